/*
 * Installs a downloaded update according to how the running program was installed.
 * process_install_env reads the environment and /proc/self/exe, and detect_install_kind turns that
 * into a kind by checking the AppImage path, then a recorded package-kind file, then the dpkg file
 * lists. install_update first checks the bytes' leading magic for that kind. An AppImage, possibly
 * unpacked from a .tar.gz by gunzip and a tar walk, replaces the real file with its old mode kept.
 * A deb or rpm is written to a newly claimed temporary file and handed to dpkg or rpm, run as root
 * directly, through pkexec, or through sudo with a password dialog.
 */
#include "src/lib/update/update_install.h"

#include "shell/restart.h"
#include "src/lib/update/update_version.h"
#include "support/fs.h"
#include "support/io_error.h"
#include "support/process.h"
#include "support/text.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace tovrana::lib {

namespace fs = std::filesystem;

namespace {

// The kernel appends this suffix to the /proc/self/exe link when the file it names has been
// removed.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// An AppImage of this program is far smaller; a larger archive member is not taken.
constexpr std::size_t kMaxAppImage = std::size_t{4} << 30;
// Names of the temporary folder tried for the package file before giving up.
constexpr int kClaimAttempts = 100;

// Splits PATH at colons and skips empty entries. Returns true as soon as one directory holds an
// executable file with that name, and false when PATH is unset.
bool is_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    for (auto dir : split_at(path, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = std::string(dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The end of what a failed package manager wrote, for the user to see why.
std::string failure_text(const std::vector<std::string>& argv, const ProcessOutput& out) {
    // Keeps only the last 600 bytes of stderr; for example, 1000 bytes of output lose their first
    // 400.
    constexpr std::size_t kKeep = 600;
    std::string_view err = out.stderr_bytes;
    if (err.size() > kKeep) err.remove_prefix(err.size() - kKeep);
    std::string detail(trim_white_space(err));
    std::string text =
        fmt::format("{} failed with {}", describe_command(argv), describe(out.status));
    if (!detail.empty()) text += ": " + detail;
    return text;
}

// stderr is captured only so that a non-zero exit can be reported together with the command and
// its status.
Result<void> run_checked(const std::vector<std::string>& argv,
                         std::optional<std::string> input = std::nullopt) {
    ProcessSpec spec;
    spec.argv = argv;
    spec.stdin_data = std::move(input);
    spec.capture_stderr = true;
    const auto out = TRY(run_process(spec));
    if (!out.status.success()) return make_error(failure_text(argv, out));
    return {};
}

// Runs the package manager as root: directly when this process already is, else through
// pkexec, else through sudo with the password asked for in a graphical prompt.
Result<void> run_as_root(std::vector<std::string> argv) {
    if (::geteuid() == 0) return run_checked(argv);
    if (is_in_path("pkexec")) {
        argv.insert(argv.begin(), "pkexec");
        return run_checked(argv);
    }
    // The dialog is only needed for sudo: zenity is tried first, then kdialog. If neither is
    // present, or sudo is missing, the function gives up.
    std::vector<std::string> prompt;
    if (is_in_path("zenity"))
        prompt = {"zenity", "--entry", "--hide-text", "--title=Authentication Required",
                  "--text=Enter your password to install the update:"};
    else if (is_in_path("kdialog"))
        prompt = {"kdialog", "--title", "Authentication Required", "--password",
                  "Enter your password to install the update:"};
    if (prompt.empty() || !is_in_path("sudo"))
        return make_error(
            "cannot get administrator rights: neither pkexec nor sudo with zenity or kdialog "
            "is available");
    ProcessSpec ask;
    ask.argv = prompt;
    ask.capture_stdout = true;
    // The dialog prints the typed password on stdout. A cancel shows up as a failed exit status.
    auto asked = TRY(run_process(ask));
    if (!asked.status.success()) return make_error("the password prompt was cancelled");
    std::string password = std::move(asked.stdout_bytes);
    // The dialog's trailing newline is dropped here and exactly one is added back when the
    // password is fed to sudo.
    if (password.ends_with('\n')) password.pop_back();
    // -S reads the password from stdin, -k ignores cached credentials so the typed password is
    // always checked, and an empty -p prompt keeps sudo's own prompt out of the captured stderr.
    argv.insert(argv.begin(), {"sudo", "-S", "-k", "-p", ""});
    return run_checked(argv, password + "\n");
}

// Six letters or digits for a name of the shared temporary folder that nobody can guess.
std::string random_name_part(std::mt19937_64& pick) {
    // The alphabet has 62 characters, so the distribution spans indexes 0 to 61.
    constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> letter(0, kLetters.size() - 1);
    std::string part(6, ' ');
    for (char& c : part) c = kLetters[letter(pick)];
    return part;
}

// The package manager reads the package from a private file of the temporary folder.
Result<void> install_package(const fs::path& temp_dir, std::string_view bytes,
                             std::string_view extension, std::vector<std::string> argv) {
    // The claim callback ignores its attempt index and draws a fresh random name on each try, up
    // to kClaimAttempts.
    std::mt19937_64 pick{std::random_device{}()};
    auto claimed = ClaimedFile::claim(
        [&](int) {
            return temp_dir /
                   fmt::format("tovrana-update-{}.{}", random_name_part(pick), extension);
        },
        kClaimAttempts);
    if (!claimed)
        return make_error(
            fmt::format("cannot create a file in {}: {}", temp_dir.string(), claimed.error()));
    const std::string& name = claimed->path().native();
    // Write, fsync and close are chained so the first failure is the one reported. The fsync makes
    // sure the bytes are on disk before the package manager reads them.
    auto written = write_all(claimed->fd(), bytes);
    if (written && ::fsync(claimed->fd()) != 0) written = make_error(io_error_text(errno));
    if (written) written = claimed->close();
    if (!written) return make_error(fmt::format("cannot write {}: {}", name, written.error()));
    // The file path becomes the last argument, for example dpkg -i
    // <temp_dir>/tovrana-update-aB3xYz.deb.
    argv.push_back(name);
    return run_as_root(std::move(argv));
}

Result<std::string> gunzip(std::string_view data) {
    z_stream z{};
    // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer instead of a raw zlib
    // stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return make_error("cannot start gzip decoding");
    std::string out;
    // The cast drops const only because zlib's next_in is declared non-const; inflate only reads
    // the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    char buf[1 << 16];
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, sizeof buf - z.avail_out);
        // The cap leaves 1 MiB above the largest AppImage for tar headers and padding; exceeding
        // it ends decoding as an error.
        if (out.size() > kMaxAppImage + (std::size_t{1} << 20)) {
            rc = Z_MEM_ERROR;
            break;
        }
        // Input is used up, output space is left, and the stream has not ended: no more data can
        // come, so rc stays Z_OK and the data is reported as incomplete.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return make_error("the update archive is not a complete gzip file");
    return out;
}

// Leading spaces and NULs are skipped, and the first space or NUL after a digit ends the number.
// For example, "00000001750\0" gives 1000. Any other character, including a base-256 size, is
// refused.
std::optional<std::uint64_t> tar_octal(std::string_view field) {
    std::uint64_t v = 0;
    bool any = false;
    for (char c : field) {
        if (c == '\0' || c == ' ') {
            if (any) break;
            continue;
        }
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    return any ? std::optional(v) : std::nullopt;
}

// A tar name field is NUL-terminated only when it is shorter than the field.
std::string_view tar_text(std::string_view field) {
    return field.substr(0, field.find('\0'));
}

}  // namespace

std::string_view kind_name(InstallKind kind) {
    switch (kind) {
        case InstallKind::appimage:
            return "appimage";
        case InstallKind::deb:
            return "deb";
        case InstallKind::rpm:
            return "rpm";
        case InstallKind::unknown:
            break;
    }
    return "";
}

// If the link cannot be read, exe stays empty, and detection then finds no package kind. An empty
// TMPDIR counts as unset.
InstallEnv process_install_env() {
    InstallEnv env;
    if (const char* a = std::getenv("APPIMAGE")) env.appimage = a;
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    // After a package manager renamed a new file over it, the link names the old one so.
    if (exe.ends_with(kDeletedSuffix)) exe.resize(exe.size() - kDeletedSuffix.size());
    env.exe = exe;
    const char* tmp = std::getenv("TMPDIR");
    env.temp_dir = tmp && *tmp ? tmp : "/tmp";
    return env;
}

// The order matters. An AppImage counts only when shell::installation_path for these paths differs
// from the executable. Next, the first word of the kind file decides; with the executable at
// /usr/bin/tovrana that file is /usr/lib/tovrana/package-kind. Only that file can yield rpm.
InstallKind detect_install_kind(const InstallEnv& env) {
    if (!env.appimage.empty() &&
        shell::installation_path(env.appimage, env.exe, env.temp_dir) != env.exe)
        return InstallKind::appimage;
    if (env.exe.empty()) return InstallKind::unknown;
    const fs::path kind_file = env.kind_file.empty() ? env.exe.parent_path().parent_path() / "lib" /
                                                           "tovrana" / "package-kind"
                                                     : env.kind_file;
    if (std::ifstream in(kind_file); in) {
        std::string kind;
        in >> kind;
        if (kind == "deb") return InstallKind::deb;
        if (kind == "rpm") return InstallKind::rpm;
    }
    // A package built without the record still lists the executable among its files.
    const std::string exe = env.exe.lexically_normal().string();
    std::error_code ec;
    for (fs::directory_iterator it(env.dpkg_info_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        std::ifstream in(it->path());
        std::string line;
        while (std::getline(in, line))
            if (line == exe) return InstallKind::deb;
    }
    return InstallKind::unknown;
}

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes) {
    // The old file is stat'ed first, both to read its mode and so that a missing target fails
    // before any new file is created.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        return make_error(fmt::format("cannot read {}: {}", target.string(), io_error_text(errno)));
    auto fail = [&](const std::string& what, const std::string& cause) {
        return make_error(fmt::format("cannot {} {}: {}", what, target.string(), cause));
    };
    // The new file starts at 0600, so it is not readable by others until fchmod gives it the old
    // permission, setuid, setgid and sticky bits.
    auto file = AtomicFile::create(target, 0600);
    if (!file) return fail("replace", file.error());
    if (auto w = file->write(bytes); !w) return fail("write", w.error());
    // The new file gets the old one's mode whatever the umask.
    if (::fchmod(file->fd(), st.st_mode & 07777) != 0) return fail("write", io_error_text(errno));
    if (auto c = file->commit(); !c) return fail("replace", c.error());
    return {};
}

// Walks 512-byte headers, each followed by data padded to 512. A 1000-byte member, for example,
// advances by 512 + 1024 = 1536. An all-zero block ends the walk. A size beyond the remaining
// bytes makes the archive invalid. A GNU 'L' record supplies the name of the next header. A ustar
// prefix is joined only to names without a slash. The first regular file ending in ".AppImage" is
// returned.
Result<std::string> appimage_from_archive(std::string_view tar_gz) {
    const std::string tar = TRY(gunzip(tar_gz));
    std::size_t at = 0;
    std::string long_name;  // from a GNU long-name record, for the entry that follows
    while (at + 512 <= tar.size()) {
        const std::string_view header(tar.data() + at, 512);
        if (header.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive
        const auto size = tar_octal(header.substr(124, 12));
        if (!size || *size > tar.size() - at - 512)
            return make_error("the update archive is not a valid tar file");
        const char type = header[156];
        std::string name = long_name.empty() ? std::string(tar_text(header.substr(0, 100)))
                                             : std::exchange(long_name, {});
        if (header.substr(257, 5) == "ustar" && !tar_text(header.substr(345, 155)).empty() &&
            name.find('/') == std::string::npos)
            name.insert(0, "/").insert(0, tar_text(header.substr(345, 155)));
        const std::string_view data(tar.data() + at + 512, *size);
        if (type == 'L') {
            long_name = std::string(tar_text(data));
        } else if ((type == '0' || type == '\0') && name.ends_with(".AppImage")) {
            if (*size > kMaxAppImage) return make_error("the AppImage in the archive is too large");
            return std::string(data);
        }
        at += 512 + (*size + 511) / 512 * 512;
    }
    return make_error("the update archive holds no AppImage");
}

Result<void> install_update(InstallKind kind, std::string_view bytes, const InstallEnv& env) {
    constexpr std::string_view kElf =
        "\x7f"
        "ELF";
    constexpr std::string_view kGzip = "\x1f\x8b";
    constexpr std::string_view kDeb = "!<arch>\n";
    constexpr std::string_view kRpm = "\xed\xab\xee\xdb";
    switch (kind) {
        case InstallKind::appimage: {
            // extracted is declared in the case block so the bytes view that is rebound to it
            // stays valid until the replacement is done.
            std::string extracted;
            if (bytes.starts_with(kGzip)) {
                extracted = TRY(appimage_from_archive(bytes));
                bytes = extracted;
            }
            if (!bytes.starts_with(kElf))
                return make_error("the downloaded update is not an AppImage");
            // Replace the file itself, not a link that points at it.
            std::error_code ec;
            // Resolving links replaces the file that a link points at while leaving the link
            // itself in place. If resolution fails, the APPIMAGE path itself is used.
            const auto real = fs::canonical(env.appimage, ec);
            return replace_file_atomically(ec ? fs::path(env.appimage) : real, bytes);
        }
        case InstallKind::deb:
            if (!bytes.starts_with(kDeb))
                return make_error("the downloaded update is not a deb package");
            return install_package(env.temp_dir, bytes, "deb", {"dpkg", "-i"});
        case InstallKind::rpm:
            if (!bytes.starts_with(kRpm))
                return make_error("the downloaded update is not an rpm package");
            return install_package(env.temp_dir, bytes, "rpm", {"rpm", "-U"});
        case InstallKind::unknown:
            break;
    }
    return make_error(
        "the program was not installed from an AppImage, a deb or an rpm package, so it cannot "
        "replace itself");
}

}  // namespace tovrana::lib

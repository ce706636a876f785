// Update commands and the shell's updater: manifest checks, minisign verification of the
// downloaded package (Ed25519 through OpenSSL), installation in place and the restart.
#include "src/lib/update.h"

#include "src/lib/commands.h"
#include "support/http.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

// Declared for posix_spawnp in run_program, so each program the installer starts gets this
// process's full environment.
extern char** environ;

namespace tovrana::lib {

using shell::Answer;
namespace asio = shell::asio;

namespace {

// Log target used by updater_check; check_latest_version logs under kTarget instead.
constexpr std::string_view kUpdaterTarget = "tovrana_shell::updater";
// The manifest platform key: check_latest_version looks it up as is, and target_keys also tries it
// with an install-kind suffix first.
constexpr std::string_view kPlatform = "linux-x86_64";
// Used only by check_latest_version; the updater's own client is made without a timeout value.
constexpr auto kLatestTimeout = std::chrono::seconds(10);
// After asking the shell to restart, how long the task waits before it reports that the
// restart did not happen (normally the process ends long before).
constexpr auto kRestartGrace = std::chrono::seconds(60);

// run_blocking needs a default-constructible result; Result<T> is not.
template <class F>
auto on_blocking_pool(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    // The optional holds the result so that run_blocking only ever sees a default-constructible
    // int; the lambda captures by reference, which stays valid because this frame is suspended
    // until the blocking call returns.
    std::optional<std::invoke_result_t<F>> out;
    co_await shell::run_blocking([&] {
        out.emplace(f());
        return 0;
    });
    co_return std::move(*out);
}

// --- version numbers ------------------------------------------------------------------

std::optional<std::uint32_t> version_piece(std::string_view piece) {
    // One leading '+' is allowed, then only ASCII digits; a value past the uint32 range, such as
    // 4294967296, makes from_chars fail and gives none.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// The empty text is not digits, so empty identifiers never pass as numbers.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Accepts only [0-9A-Za-z-]+, the characters allowed in semantic version identifiers; empty is
// rejected, which also rejects "1.2.3+" and "1.2.3-a..b".
bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '-'))
            return false;
    return true;
}

// A core version number: digits only with no leading zero, so "0" passes but "01" does not, and it
// must fit in 64 bits.
std::optional<std::uint64_t> semver_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Always gives at least one piece: "" gives one empty piece, "a..b" gives "a", "" and "b", and a
// trailing separator gives a trailing empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::string version_text(const shell::SemVer& v) {
    return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

// --- Base64 ---------------------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view in) {
    // Maps a character of the standard alphabet to its 6-bit value, or -1 for anything else,
    // including the '-' and '_' of the URL-safe alphabet.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Padding is required: the input must come in whole groups of 4 characters.
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + k];
            // '=' counts only in the third or fourth place of the last group; anywhere else it
            // falls to value() and fails, and a data character after it in the same group fails
            // too.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, written as up to three bytes: one '=' drops the last
        // byte and two drop the last two.
        const std::uint32_t n =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

// --- minisign -------------------------------------------------------------------------

struct PublicKey {
    // Fields of a decoded minisign public key: after the 2-byte algorithm tag come the 8-byte key
    // id and the 32-byte Ed25519 key, 42 bytes in all.
    std::string key_id;  // 8 bytes
    std::string key;     // 32 bytes
};

// A decoded minisign signature file: its second line holds the 2-byte algorithm, the 8-byte key id
// and the 64-byte signature, 74 bytes in all, and its fourth the 64-byte global signature.
struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
    std::string key_id;      // 8 bytes
    std::string signature;   // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes, over signature + trusted comment
};

// Splits on LF, drops one trailing CR from each line and then drops trailing empty lines, so a
// final newline adds no line; empty lines in the middle stay and are counted.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (auto line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string key_id_text(std::string_view id) {
    // minisign prints key ids as the little-endian number in upper-case hex.
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        out += fmt::format("{:02X}", static_cast<unsigned char>(*it));
    return out;
}

// The configured key is Base64 of a whole minisign public key file; inside it, the first non-empty
// line that is not an untrusted comment is itself Base64 of the raw key.
Result<PublicKey> parse_public_key(std::string_view base64_text) {
    const auto text = base64_decode(base64_text);
    if (!text) return make_error("the update public key is not valid Base64");
    std::string_view key_line;
    for (auto line : text_lines(*text))
        if (!line.empty() && !line.starts_with("untrusted comment:")) {
            key_line = line;
            break;
        }
    const auto raw = base64_decode(key_line);
    // 42 bytes: 2 for "Ed", 8 for the key id and 32 for the key; when no key line was found,
    // key_line stays empty and fails this size check.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return make_error("the update public key is not a minisign Ed25519 public key");
    return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

// The signature is Base64 of a whole minisign signature file, which must have exactly four lines:
// untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view base64_text) {
    const auto text = base64_decode(base64_text);
    if (!text) return make_error("the update signature is not valid Base64");
    const auto lines = text_lines(*text);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return make_error("the update signature is not a minisign signature file");
    const auto sig = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return make_error("the update signature is not a minisign signature file");
    Signature out;
    // The size check above makes the two-byte tag readable; any tag other than "Ed" or "ED" is
    // refused.
    const std::string_view alg(sig->data(), 2);
    if (alg == "ED")
        out.prehashed = true;
    else if (alg != "Ed")
        return make_error("the update signature uses an unsupported algorithm");
    out.key_id = sig->substr(2, 8);
    out.signature = sig->substr(10, 64);
    // The trusted comment keeps everything after "trusted comment: " exactly, spaces included,
    // because the global signature covers those bytes.
    out.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
    out.global_signature = *global;
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One-shot Ed25519 verification over the whole message, with no digest set as Ed25519 requires; a
// key that cannot be built, a context that cannot be made or a failing init all give false, which
// callers report as a failed verification.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// EVP_MAX_MD_SIZE leaves room for the 64 bytes of BLAKE2b-512; len receives the size actually
// written.
std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out), len);
}

// --- installation ---------------------------------------------------------------------

struct FdClose {
    // Owns one descriptor and closes it on scope exit; code that must see the result of close
    // takes the descriptor out with std::exchange and leaves -1.
    int fd = -1;
    ~FdClose() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops until every byte is written, since write may write fewer bytes than asked, and retries a
// call interrupted by a signal.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(io_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Checks each PATH directory for an executable with this name; empty entries are skipped rather
// than read as the current folder, and no PATH means not found.
bool is_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    for (auto dir : split(path, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = std::string(dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Outcome of run_program: the exit status, and standard output when capture was asked for.
struct ProgramRun {
    int exit_code = -1;  // -1 when ended by a signal
    std::string output;
};

// Kept small and private: the installer's three command lines only.
Result<ProgramRun> run_program(const std::vector<std::string>& argv, const std::string* input,
                               bool capture_output) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    // Both pipes are close-on-exec, so the child keeps only the copies dup2 puts on descriptors 0
    // and 1, and the parent's ends stay out of it.
    if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return make_error(io_error_text(errno));
    FdClose in_read{in_pipe[0]}, in_write{in_pipe[1]};
    if (capture_output && ::pipe2(out_pipe, O_CLOEXEC) != 0)
        return make_error(io_error_text(errno));
    FdClose out_read{out_pipe[0]}, out_write{out_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without input or capture the child inherits this process's standard input and output;
    // standard error is never redirected.
    if (input) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    if (capture_output) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; its return value is the error number itself, not -1
    // with errno.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return make_error(fmt::format("cannot run {}: {}", argv[0], io_error_text(rc)));

    ::close(std::exchange(in_read.fd, -1));
    ::close(std::exchange(out_write.fd, -1));
    // The parent's copies of the child's ends were closed just above, so once the input is written
    // and its write end closed the child sees end of input, and the output read below ends when
    // the child closes its standard output.
    if (input) {
        auto written = write_all(in_write.fd, *input);
        (void)written;  // a program that does not read its input reports through its status
        ::close(std::exchange(in_write.fd, -1));
    }
    ProgramRun run;
    if (capture_output) {
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(out_read.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of file or any error other than an interrupted read ends the capture; the output
            // read so far is kept.
            if (n <= 0) break;
            run.output.append(buf, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    // The child is always reaped, retrying when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return make_error(io_error_text(errno));
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

// Writes the package to a new private file in the temporary folder for the package manager.
Result<std::string> write_temp_package(const std::filesystem::path& temp_dir,
                                       std::string_view bytes) {
    // mkostemps keeps the 4-character ".deb" suffix and replaces only the six X before it; the
    // file is created readable by this user only.
    std::string name = (temp_dir / "tovrana-update-XXXXXX.deb").string();
    FdClose fd{::mkostemps(name.data(), 4, O_CLOEXEC)};
    if (fd.fd < 0)
        return make_error(
            fmt::format("cannot create a file in {}: {}", temp_dir.string(), io_error_text(errno)));
    auto written = write_all(fd.fd, bytes);
    // The package is flushed to disk before dpkg reads it; on either failure the partial file is
    // removed.
    if (written && ::fsync(fd.fd) != 0) written = make_error(io_error_text(errno));
    if (!written) {
        ::unlink(name.c_str());
        return make_error(fmt::format("cannot write {}: {}", name, written.error()));
    }
    return name;
}

Result<void> install_deb(const std::filesystem::path& temp_dir, std::string_view bytes) {
    const std::string package = TRY(write_temp_package(temp_dir, bytes));
    // Removes the temporary package on every return, including the early ones from TRY; the
    // reference stays valid because `package` is declared first and destroyed after it.
    struct Remove {
        const std::string& path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{package};

    // pkexec is tried first because it asks for the password itself; only without it does the code
    // fall back to a graphical prompt fed to sudo.
    if (is_in_path("pkexec")) {
        const auto run = TRY(run_program({"pkexec", "dpkg", "-i", package}, nullptr, false));
        if (run.exit_code != 0)
            return make_error(
                fmt::format("pkexec dpkg -i failed with exit status {}", run.exit_code));
        return {};
    }
    std::vector<std::string> prompt;
    if (is_in_path("zenity"))
        prompt = {"zenity", "--entry", "--hide-text", "--title=Authentication Required",
                  "--text=Enter your password to install the update:"};
    else if (is_in_path("kdialog"))
        prompt = {"kdialog", "--title", "Authentication Required", "--password",
                  "Enter your password to install the update:"};
    // Both a prompt program and sudo are needed for the fallback; if either is missing, one error
    // names all the options.
    if (prompt.empty() || !is_in_path("sudo"))
        return make_error(
            "cannot get administrator rights: neither pkexec nor sudo with zenity or kdialog "
            "is available");
    auto asked = TRY(run_program(prompt, nullptr, true));
    // A non-zero status from the dialog, as when it is closed or cancelled, is reported as a
    // cancelled prompt.
    if (asked.exit_code != 0) return make_error("the password prompt was cancelled");
    if (asked.output.ends_with('\n')) asked.output.pop_back();
    // One trailing newline is removed and one added, so sudo gets exactly one line whether or not
    // the dialog printed a newline.
    const std::string input = asked.output + "\n";
    // -S reads the password from standard input, -k ignores any cached credentials and -p ""
    // prints no prompt.
    const auto run =
        TRY(run_program({"sudo", "-S", "-k", "-p", "", "dpkg", "-i", package}, &input, false));
    if (run.exit_code != 0)
        return make_error(fmt::format("sudo dpkg -i failed with exit status {}", run.exit_code));
    return {};
}

// --- the updater ----------------------------------------------------------------------

struct Platform {
    std::string url;
    std::string signature;
};

// A parsed manifest: platforms keeps the whole validated object for the later lookup by target
// key, and single is filled only when the manifest has no platforms member.
struct Release {
    std::string version_text;
    SemanticVersion version;
    std::optional<std::string> notes;
    std::optional<boost::json::object> platforms;
    Platform single;  // used when there is no "platforms" member
};

// What updater_check hands on: version texts for the page, and the chosen package URL, signature
// and platform key.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;
    std::string target;
};

// Built by make_updater for one check or install; endpoints holds the manifest URL, and kind picks
// the platform keys and the install method.
struct Updater {
    std::vector<std::string> endpoints;
    std::string pubkey;
    http::Client client;
    SemanticVersion current;
    std::string current_text;
    InstallKind kind = InstallKind::unknown;
};

// True when s holds two ASCII digits at `at` whose value lies in [lo, hi]; a text too short gives
// false rather than reading past the end.
bool two_digits(std::string_view s, std::size_t at, int lo, int hi) {
    if (at + 2 > s.size() || !is_digits(s.substr(at, 2))) return false;
    const int v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return v >= lo && v <= hi;
}

bool is_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    if (s.size() < 20 || !is_digits(s.substr(0, 4)) || s[4] != '-' || !two_digits(s, 5, 1, 12) ||
        s[7] != '-' || !two_digits(s, 8, 1, 31) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !two_digits(s, 11, 0, 23) || s[13] != ':' || !two_digits(s, 14, 0, 59) || s[16] != ':' ||
        !two_digits(s, 17, 0, 60))
        return false;
    // Position 19 exists because the text is at least 20 characters long; a fraction needs at
    // least one digit after the dot.
    std::size_t i = 19;
    if (s[i] == '.') {
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    // After the seconds and any fraction only "Z", "z" or a ±HH:MM offset may remain: "+05:30"
    // passes, while "+0530" and "+24:00" do not.
    const std::string_view zone = s.substr(i);
    if (zone == "Z" || zone == "z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && two_digits(zone, 1, 0, 23) &&
           zone[3] == ':' && two_digits(zone, 4, 0, 59);
}

// where is appended to each message to name the place, as in "missing field `url` in platform
// `linux-x86_64`"; the top-level check passes an empty suffix.
Result<Platform> read_platform(const boost::json::object& o, std::string_view where) {
    Platform p;
    const auto* url = o.if_contains("url");
    if (!url) return make_error(fmt::format("missing field `url`{}", where));
    // Only the URL's syntax is checked here, not its scheme.
    if (!url->is_string() || !boost::urls::parse_absolute_uri(url->get_string()))
        return make_error(fmt::format("invalid `url`{}: expected an absolute URL", where));
    const auto* sig = o.if_contains("signature");
    if (!sig) return make_error(fmt::format("missing field `signature`{}", where));
    if (!sig->is_string())
        return make_error(fmt::format("invalid type of `signature`{}: expected a string", where));
    p.url = std::string(url->get_string());
    p.signature = std::string(sig->get_string());
    return p;
}

// Checks the whole manifest before anything is used: a string semantic version, optional string
// notes, an optional RFC 3339 pub_date that is checked but not kept, and either a platforms object
// whose every entry is valid or a url and signature at the top level.
Result<Release> parse_release(std::string_view body) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(body, ec);
    if (ec) return make_error(ec.message());
    if (!v.is_object()) return make_error("the release JSON is not an object");
    const auto& o = v.get_object();
    Release r;
    const auto* version = o.if_contains("version");
    if (!version) return make_error("missing field `version`");
    if (!version->is_string()) return make_error("invalid type of `version`: expected a string");
    r.version_text = std::string(version->get_string());
    auto parsed = parse_semantic_version(r.version_text);
    if (!parsed) return make_error(fmt::format("`{}` is not a semantic version", r.version_text));
    r.version = std::move(*parsed);
    // A null notes or pub_date counts as absent.
    if (const auto* notes = o.if_contains("notes"); notes && !notes->is_null()) {
        if (!notes->is_string()) return make_error("invalid type of `notes`: expected a string");
        r.notes = std::string(notes->get_string());
    }
    if (const auto* date = o.if_contains("pub_date"); date && !date->is_null()) {
        if (!date->is_string() || !is_rfc3339(date->get_string()))
            return make_error("`pub_date` is not an RFC 3339 date-time");
    }
    if (const auto* platforms = o.if_contains("platforms")) {
        if (!platforms->is_object()) return make_error("invalid type of `platforms`");
        for (const auto& [key, entry] : platforms->get_object()) {
            if (!entry.is_object())
                return make_error(
                    fmt::format("invalid entry `{}` of `platforms`", std::string_view(key)));
            TRY(read_platform(entry.get_object(),
                              fmt::format(" in platform `{}`", std::string_view(key))));
        }
        // The object is kept only after every entry passed read_platform, which updater_check
        // relies on when it reads an entry again without checking.
        r.platforms = platforms->get_object();
    } else {
        r.single = TRY(read_platform(o, ""));
    }
    return r;
}

// Platform keys in order of preference, the install-kind key first and then the plain one, e.g.
// "linux-x86_64-deb" then "linux-x86_64"; an unknown kind tries only the plain key.
std::vector<std::string> target_keys(InstallKind kind) {
    const std::string base(kPlatform);
    switch (kind) {
        case InstallKind::appimage:
            return {base + "-appimage", base};
        case InstallKind::deb:
            return {base + "-deb", base};
        case InstallKind::unknown:
            break;
    }
    return {base};
}

Result<Updater> make_updater(const shell::AppContext& ctx, InstallKind kind) {
    // The compiled plugin settings must be usable; the endpoint and key themselves come from
    // the context's settings (they carry the same values unless a test points them elsewhere).
    TRY(shell::parse_updater_settings(ctx.config->plugin_settings));
    const std::string& url = ctx.settings.update_manifest_url;
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return make_error(fmt::format("invalid endpoint URL `{}`", url));
    // Only https endpoints are accepted, so the manifest is never fetched in the clear.
    if (parsed->scheme() != "https")
        return make_error(
            fmt::format("The configured updater endpoint must use the `https` protocol: {}", url));
    Updater u;
    u.endpoints = {url};
    u.pubkey = ctx.settings.update_pubkey;
    u.current_text = version_text(ctx.config->package_version);
    // The current version is rebuilt from major, minor and patch only, so it has no pre-release
    // part and ranks above any pre-release of the same numbers.
    u.current.major = ctx.config->package_version.major;
    u.current.minor = ctx.config->package_version.minor;
    u.current.patch = ctx.config->package_version.patch;
    u.kind = kind;
    // The client's user agent is the package name followed by "-updater/" and the current version.
    u.client = TRY(http::make_client(
        {.timeout = std::nullopt,
         .ca_bundle = ctx.settings.ca_bundle,
         .user_agent = fmt::format("{}-updater/{}", ctx.config->package_name, u.current_text)}));
    return u;
}

// Tries the endpoints in order: a transport error is remembered and the next one tried, a non-2xx
// status is logged and skipped, 204 ends the check with no update, and a manifest that fails to
// parse ends it with that error.
Result<std::optional<UpdateInfo>> updater_check(const Updater& u) {
    std::optional<std::string> remembered;
    std::optional<Release> release;
    for (const auto& endpoint : u.endpoints) {
        http::Request req;
        req.url = endpoint;
        req.headers = {{"Accept", "application/json"}};
        auto resp = http::send(u.client, req);
        if (!resp) {
            log::error(kUpdaterTarget, "failed to check for updates: {}", resp.error());
            remembered = resp.error();
            continue;
        }
        if (resp->status == 204) return std::optional<UpdateInfo>();
        if (resp->status < 200 || resp->status > 299) {
            log::error(kUpdaterTarget,
                       "update endpoint did not respond with a successful status code");
            continue;
        }
        auto parsed = parse_release(resp->body);
        if (!parsed) {
            log::error(kUpdaterTarget, "failed to deserialize update response: {}", parsed.error());
            return std::move(parsed).take_error();
        }
        release = std::move(parsed).value();
        break;
    }
    // With no manifest, the last transport error is returned if there was one; when every endpoint
    // only answered with a bad status, the general message is used.
    if (!release) {
        if (remembered) return make_error(*remembered);
        return make_error("Could not fetch a valid release JSON from the remote");
    }

    UpdateInfo info;
    const auto keys = target_keys(u.kind);
    // With a platforms object the first target key present wins: for a deb install,
    // "linux-x86_64-deb" is taken over "linux-x86_64" when both exist.
    if (release->platforms) {
        bool found = false;
        for (const auto& key : keys) {
            const auto* entry = release->platforms->if_contains(key);
            if (!entry) continue;
            // Entries were checked when the manifest was read.
            auto p = read_platform(entry->get_object(), "");
            info.download_url = p->url;
            info.signature = p->signature;
            info.target = key;
            found = true;
            break;
        }
        if (!found) {
            std::string list;
            for (const auto& key : keys) list += (list.empty() ? "" : ", ") + key;
            return make_error(fmt::format(
                "None of the fallback platforms `{}` were found in the response `platforms` "
                "object",
                list));
        }
    } else {
        info.download_url = release->single.url;
        info.signature = release->single.signature;
        // A manifest without platforms serves every install kind; target then names the first key
        // even though no lookup took place.
        info.target = keys.front();
    }
    // An equal or older release means no update; since the current version carries no pre-release,
    // "1.4.0-rc.1" against a current 1.4.0 compares as older.
    if (compare_precedence(release->version, u.current) <= 0) return std::optional<UpdateInfo>();
    info.version = release->version_text;
    info.current_version = u.current_text;
    info.notes = release->notes;
    return std::optional<UpdateInfo>(std::move(info));
}

// The whole package is held in memory and returned as the response body.
Result<std::string> updater_download(const Updater& u, const UpdateInfo& info) {
    http::Request req;
    req.url = info.download_url;
    req.headers = {{"Accept", "application/octet-stream"}};
    // The page gets no progress: the chunk callback does nothing.
    req.on_chunk = [](std::string_view, std::optional<std::uint64_t>) -> Result<void> {
        return {};
    };
    auto resp = TRY(http::send(u.client, req));
    if (resp.status < 200 || resp.status > 299) {
        std::string reason = resp.reason;
        // When the server sent no reason phrase, the standard phrase for the status code is used,
        // e.g. "Not Found" for 404.
        if (reason.empty())
            reason = std::string(boost::beast::http::obsolete_reason(
                boost::beast::http::int_to_status(static_cast<unsigned>(resp.status))));
        return make_error(
            fmt::format("`Download request failed with status: {} {}`", resp.status, reason));
    }
    return std::move(resp.body);
}

// Refuses content that does not match the install kind before touching any file: an AppImage must
// start with the ELF magic and a deb package with the ar archive header.
Result<void> updater_install(const Updater& u, std::string_view bytes, const InstallEnv& env) {
    switch (u.kind) {
        case InstallKind::appimage:
            if (!bytes.starts_with("\x7f"
                                   "ELF"))
                return make_error("the downloaded update is not an AppImage");
            {
                // Replace the file itself, not a link that points at it.
                std::error_code ec;
                // If the path cannot be resolved, the unresolved path is used, and
                // replace_file_atomically then reports its own error if it cannot stat it.
                const auto real = std::filesystem::canonical(env.appimage, ec);
                return replace_file_atomically(ec ? std::filesystem::path(env.appimage) : real,
                                               bytes);
            }
        case InstallKind::deb:
            if (!bytes.starts_with("!<arch>\n"))
                return make_error("the downloaded update is not a deb package");
            return install_deb(env.temp_dir, bytes);
        case InstallKind::unknown:
            break;
    }
    return make_error(
        "the program was not installed from an AppImage or a deb package, so it cannot "
        "replace itself");
}

// Keeps two installs from writing over each other.
std::atomic<bool> g_installing{false};

// Holds the install flag for one scope: exchange sets the flag and tells whether it was already
// set, so only the first of two overlapping installs holds the slot and only the holder clears it.
struct InstallSlot {
    bool held = false;
    InstallSlot() : held(!g_installing.exchange(true)) {}
    ~InstallSlot() {
        if (held) g_installing.store(false);
    }
};

std::string check_answer(const std::optional<UpdateInfo>& update) {
    // No update gives only available: false; otherwise body carries the notes, or JSON null when
    // there are none.
    if (!update) return json::Object().boolean("available", false).ordered();
    return json::Object()
        .boolean("available", true)
        .raw("body", update->notes ? json::string(*update->notes) : "null")
        .str("currentVersion", update->current_version)
        .str("version", update->version)
        .ordered();
}

}  // namespace

// --- public functions -----------------------------------------------------------------

std::optional<std::uint32_t> next_version_number(std::string_view& rest) {
    // Takes pieces off the front of rest until one is a number, skipping the others, and leaves a
    // null view once the last piece is taken; for "1.x.2.3" successive calls give 1, 2 and 3.
    while (rest.data() != nullptr) {
        const auto at = rest.find('.');
        const std::string_view piece = rest.substr(0, at);
        if (at == std::string_view::npos)
            rest = std::string_view();  // no pieces left
        else
            rest.remove_prefix(at + 1);
        if (auto n = version_piece(piece)) return n;
    }
    return std::nullopt;
}

// Missing numbers keep VersionTriple's defaults: "1.2" sets only major and minor, "v1.2.3" skips
// "v1" and gives 2 and 3, and "1.2.3-beta" leaves patch unset because "3-beta" is not a number.
VersionTriple parse_version_triple(std::string_view text) {
    // A view with a null data pointer marks "no pieces left", so give the empty text one.
    std::string_view rest = text.data() ? text : std::string_view("");
    VersionTriple t;
    if (auto n = next_version_number(rest)) {
        t.major = *n;
        if (auto m = next_version_number(rest)) {
            t.minor = *m;
            if (auto p = next_version_number(rest)) t.patch = *p;
        }
    }
    return t;
}

// Strict semantic version parsing: the build is cut at the first '+', the pre-release at the first
// '-' of what remains, and the core must be exactly three numbers; "1.2.3-rc.1+exp.5" gives pre
// ["rc", "1"] and build "exp.5".
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        for (auto id : split(v.build, '.'))
            if (!is_identifier(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // A '-' after the first one stays part of an identifier: "1.0.0-a-b" has the single identifier
    // "a-b".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(id)) return std::nullopt;
            // Numeric pre-release identifiers may not have leading zeros, which compare_precedence
            // relies on when it compares numbers by length.
            if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = semver_number(core[0]);
    const auto minor = semver_number(core[1]);
    const auto patch = semver_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Returns -1, 0 or 1 by semantic version precedence; the build part is ignored, so versions that
// differ only in build compare equal.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A pre-release ranks below its release.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // No leading zeros, so the longer number is the larger.
            if (int c = cmp(x.size(), y.size())) return c;
            // Same length and no leading zeros, so comparing the digits as text gives the numeric
            // order: "2" < "9", while "10" beats "9" on length above.
            if (int c = x.compare(y)) return cmp(c, 0);
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = x.compare(y)) {
            return cmp(c, 0);
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher, so "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    return cmp(a.pre.size(), b.pre.size());
}

// Checks in minisign order: matching key ids, then the signature over the file or its BLAKE2b-512
// hash, then the global signature over the signature bytes followed by the trusted comment.
Result<void> verify_signature(std::string_view data, std::string_view signature_base64,
                              std::string_view pubkey_base64) {
    const PublicKey key = TRY(parse_public_key(pubkey_base64));
    const Signature sig = TRY(parse_signature(signature_base64));
    if (sig.key_id != key.key_id)
        return make_error(fmt::format(
            "The signature was created with a different key than the one provided (signature "
            "key {}, configured key {})",
            key_id_text(sig.key_id), key_id_text(key.key_id)));
    std::optional<std::string> hashed;
    if (sig.prehashed) {
        hashed = blake2b512(data);
        if (!hashed) return make_error("cannot compute the BLAKE2b-512 hash of the update");
    }
    if (!ed25519_verify(key.key, hashed ? std::string_view(*hashed) : data, sig.signature))
        return make_error("The signature verification failed");
    // The trusted comment is covered too, so it cannot be swapped under a valid signature.
    if (!ed25519_verify(key.key, sig.signature + sig.trusted_comment, sig.global_signature))
        return make_error("The signature verification failed: the trusted comment was altered");
    return {};
}

// TMPDIR is used when set and non-empty, else /tmp; exe stays empty if /proc/self/exe cannot be
// read.
InstallEnv process_install_env() {
    InstallEnv env;
    if (const char* a = std::getenv("APPIMAGE")) env.appimage = a;
    std::error_code ec;
    env.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const char* tmp = std::getenv("TMPDIR");
    env.temp_dir = tmp && *tmp ? tmp : "/tmp";
    return env;
}

// AppImage is decided first, from APPIMAGE plus an executable running under the temporary folder's
// mount; otherwise the executable path is searched for as a whole line in the *.list files of
// dpkg_info_dir.
InstallKind detect_install_kind(const InstallEnv& env) {
    if (!env.appimage.empty()) {
        // An AppImage runs from its squashfs mount, "<temp>/.mount_XXXXXX/...".
        const std::string prefix = (env.temp_dir.lexically_normal() / "").string() + ".mount_";
        // The trailing slash added by appending "" makes "/tmp" and "/tmp/" both give the prefix
        // "/tmp/.mount_".
        if (env.exe.lexically_normal().string().starts_with(prefix)) return InstallKind::appimage;
    }
    if (env.exe.empty()) return InstallKind::unknown;
    const std::string exe = env.exe.lexically_normal().string();
    std::error_code ec;
    // An unreadable folder or an iteration error ends the search quietly, leaving the kind
    // unknown.
    for (std::filesystem::directory_iterator it(env.dpkg_info_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() != ".list") continue;
        std::ifstream in(it->path());
        std::string line;
        while (std::getline(in, line))
            if (line == exe) return InstallKind::deb;
    }
    return InstallKind::unknown;
}

// Writes a hidden sibling, ".<name>.update-XXXXXX", in the same folder so that rename replaces the
// target in one step on one file system; the target keeps its permission bits, set-id bits
// included, and any failure after the temporary file exists removes it.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        return make_error(fmt::format("cannot read {}: {}", target.string(), io_error_text(errno)));
    const auto folder = target.parent_path();
    std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    FdClose fd{::mkostemp(temp.data(), O_CLOEXEC)};
    if (fd.fd < 0)
        return make_error(
            fmt::format("cannot create a file in {}: {}", folder.string(), io_error_text(errno)));
    auto fail = [&](std::string what) -> Result<void> {
        ::unlink(temp.c_str());
        return make_error(std::move(what));
    };
    if (auto w = write_all(fd.fd, bytes); !w)
        return fail(fmt::format("cannot write {}: {}", temp, w.error()));
    if (::fchmod(fd.fd, st.st_mode & 07777) != 0 || ::fsync(fd.fd) != 0)
        return fail(fmt::format("cannot write {}: {}", temp, io_error_text(errno)));
    // close is checked because a write error can surface there; the descriptor is taken out first
    // so FdClose does not close it again.
    if (::close(std::exchange(fd.fd, -1)) != 0)
        return fail(fmt::format("cannot write {}: {}", temp, io_error_text(errno)));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(fmt::format("cannot replace {}: {}", target.string(), io_error_text(errno)));
    // Make the rename itself durable; the new file is complete either way.
    FdClose dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

// A lighter check for the page: a 10-second client with no user agent, a lenient read where every
// missing or mistyped member falls back, only the plain platform key, and no signature work.
asio::awaitable<Answer> check_latest_version(Args args) {
    const auto app = args.app_ptr();
    const shell::AppContext& ctx = *app->context;
    const std::string current = version_text(ctx.config->package_version);
    auto client = http::make_client(
        {.timeout = kLatestTimeout, .ca_bundle = ctx.settings.ca_bundle, .user_agent = {}});
    if (!client) co_return Answer::error(client.error());
    http::Request req;
    req.url = ctx.settings.update_manifest_url;
    // req and client are captured by reference; they outlive the blocking call because this
    // coroutine waits for it.
    auto resp = co_await on_blocking_pool([&] { return http::send(*client, req); });
    if (!resp) co_return Answer::error(fmt::format("Network error: {}", resp.error()));

    // The status is not looked at: a JSON error body is read as a manifest.
    boost::system::error_code ec;
    const auto manifest = boost::json::parse(resp->body, ec);
    if (ec) co_return Answer::error(fmt::format("Parse error: {}", ec.message()));

    const boost::json::object* root = manifest.if_object();
    auto member = [](const boost::json::object* o, std::string_view key) {
        return o ? o->if_contains(key) : nullptr;
    };
    // A reply without a string version is treated as version "0.0.0".
    std::string latest = "0.0.0";
    if (const auto* v = member(root, "version"); v && v->is_string())
        latest = std::string(v->get_string());
    const bool available = parse_version_triple(latest) > parse_version_triple(current);
    std::string download_url;
    if (const auto* platforms = member(root, "platforms"); platforms && platforms->is_object())
        if (const auto* entry = member(&platforms->get_object(), kPlatform);
            entry && entry->is_object())
            if (const auto* url = member(&entry->get_object(), "url"); url && url->is_string())
                download_url = std::string(url->get_string());
    log::info(kTarget, "[Updater] current={} latest={} available={} platform={}", current, latest,
              available, kPlatform);
    std::string notes;
    if (const auto* n = member(root, "notes"); n && n->is_string())
        notes = std::string(n->get_string());
    co_return Answer::json_text(json::Object()
                                    .boolean("available", available)
                                    .str("currentVersion", current)
                                    .str("downloadUrl", download_url)
                                    .str("latestVersion", latest)
                                    .str("notes", notes)
                                    .ordered());
}

asio::awaitable<Answer> check_for_updates_in(std::shared_ptr<const shell::AppHandle> app,
                                             InstallEnv env) {
    // detect_install_kind reads directories and files, so it runs on the blocking pool; the
    // install env is a parameter so a caller can pass one other than the process's.
    const InstallKind kind = co_await on_blocking_pool([&] { return detect_install_kind(env); });
    auto updater = make_updater(*app->context, kind);
    if (!updater) co_return Answer::error(fmt::format("Updater unavailable: {}", updater.error()));
    auto update = co_await on_blocking_pool([&] { return updater_check(*updater); });
    if (!update) co_return Answer::error(fmt::format("Update check failed: {}", update.error()));
    co_return Answer::json_text(check_answer(*update));
}

asio::awaitable<Answer> download_and_install_update_in(std::shared_ptr<const shell::AppHandle> app,
                                                       InstallEnv env) {
    const InstallKind kind = co_await on_blocking_pool([&] { return detect_install_kind(env); });
    auto updater = make_updater(*app->context, kind);
    if (!updater) co_return Answer::error(fmt::format("Updater unavailable: {}", updater.error()));
    auto update = co_await on_blocking_pool([&] { return updater_check(*updater); });
    if (!update) co_return Answer::error(fmt::format("Update check failed: {}", update.error()));
    // The check runs again here, and finding no newer release is an error for this command.
    if (!*update) co_return Answer::error("Already up to date");

    Result<void> installed;
    {
        // The slot lives only for this block, so the flag is cleared as soon as the install ends,
        // before any restart wait.
        InstallSlot slot;
        if (!slot.held)
            co_return Answer::error("Install failed: another update is being installed right now");
        // Download, verification and installation run as one step on the blocking pool; an error
        // at any stage skips the rest.
        installed = co_await on_blocking_pool([&]() -> Result<void> {
            const std::string bytes = TRY(updater_download(*updater, **update));
            // Nothing is written anywhere unless the package carries the configured key's
            // signature.
            TRY_VOID(verify_signature(bytes, (*update)->signature, updater->pubkey));
            return updater_install(*updater, bytes, env);
        });
    }
    if (!installed) co_return Answer::error(fmt::format("Install failed: {}", installed.error()));

    // Without a restart callback, or when the grace period runs out, control reaches the error
    // below even though the install succeeded.
    if (app->restart) {
        app->restart();
        // The shell ends the process; the call is answered only if that does not happen.
        asio::steady_timer wait(co_await asio::this_coro::executor, kRestartGrace);
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Answer::error(
        "The update was installed, but the program did not restart: start it again to use the "
        "new version");
}

// The public commands use the running process's install environment.
asio::awaitable<Answer> check_for_updates(Args args) {
    co_return co_await check_for_updates_in(args.app_ptr(), process_install_env());
}

asio::awaitable<Answer> download_and_install_update(Args args) {
    co_return co_await download_and_install_update_in(args.app_ptr(), process_install_env());
}

}  // namespace tovrana::lib

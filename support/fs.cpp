// Whole-file reads and all-or-nothing writes of user data.
#include "support/fs.h"

#include "support/io_error.h"
#include "support/text.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>

namespace tovrana {

namespace {

namespace stdfs = std::filesystem;

using Fd = UniqueFd;

Error os_error(int err) {
    return make_error(io_error_text(err));
}

template <class Buffer>
Result<Buffer> read_all(const stdfs::path& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return os_error(errno);
    Buffer out;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

// Every temporary of a target begins with this, so that a later save can find the ones that a
// killed writer left behind.
std::string temp_prefix(const stdfs::path& target) {
    // Shortened so that the temporary name stays within the file system's name limit.
    return fmt::format(".{}.tmp-", target.filename().string().substr(0, 100));
}

// Unique within the process by the counter and between processes by the pid; O_EXCL settles
// whatever is left.
std::string temp_name(const stdfs::path& target, unsigned attempt) {
    static std::atomic<std::uint64_t> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format("{}{}-{}-{:x}-{}", temp_prefix(target), ::getpid(), counter.fetch_add(1),
                       static_cast<std::uint64_t>(ticks) & 0xFFFFFF, attempt);
}

bool all_of(std::string_view text, bool (*accept)(char)) {
    if (text.empty()) return false;
    for (char c : text)
        if (!accept(c)) return false;
    return true;
}

// What temp_name makes for any target: ".{name}.tmp-{pid}-{counter}-{hex}-{attempt}".
bool is_temp_name(std::string_view name) {
    const auto tmp = name.rfind(".tmp-");
    if (!name.starts_with('.') || tmp == std::string_view::npos || tmp == 0) return false;
    std::string_view rest = name.substr(tmp + 5);
    const auto decimal = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    bool (*const fields[])(char) = {decimal, decimal, hex, decimal};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const auto dash = i + 1 < std::size(fields) ? rest.find('-') : rest.size();
        if (dash == std::string_view::npos || !all_of(rest.substr(0, dash), fields[i]))
            return false;
        rest.remove_prefix(std::min(rest.size(), dash + 1));
    }
    return true;
}

// A writer holds an exclusive lock on its temporary from creation until after the rename, and
// the system drops the lock when the writer dies. An unlocked temporary is therefore litter of
// a killed save, and goes; a locked one belongs to a save in progress and stays.
template <class Match>
void remove_unlocked_temporaries(const stdfs::path& dir, Match match) {
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return;
    DIR* listing = ::fdopendir(::dup(d.fd));
    if (!listing) return;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name(e->d_name);
        if (!match(name)) continue;
        Fd f(::openat(d.fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Unlinked while still locked, so that no writer can take the lock on it in between.
        if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(d.fd, e->d_name, 0);
    }
    ::closedir(listing);
}

void remove_stale_temporaries(const stdfs::path& target) {
    const std::string prefix = temp_prefix(target);
    remove_unlocked_temporaries(target.parent_path(),
                                [&](std::string_view name) { return name.starts_with(prefix); });
}

void sync_dir(const stdfs::path& dir) {
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename is already visible; a folder that cannot be flushed costs durability only.
    if (d.fd >= 0) ::fsync(d.fd);
}

// rename(2) that never replaces: renameat2 where the file system has it, else link + unlink.
int rename_no_replace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

}  // namespace

bool path_exists(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(path, ec);
}

std::string path_text(const stdfs::path& path) {
    return lossy_utf8(path.native());
}

stdfs::path bundled_library(const stdfs::path& resource_dir, std::string_view folder,
                            std::string_view name) {
    if (!resource_dir.empty()) {
        stdfs::path bundled = resource_dir / "resources" / folder / name;
        if (path_exists(bundled)) return bundled;
    }
    return stdfs::path(name);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Result<ClaimedFile> ClaimedFile::claim(const std::function<stdfs::path(int)>& name, int attempts) {
    for (int attempt = 0;; ++attempt) {
        stdfs::path path = name(attempt);
        UniqueFd made(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (made.fd >= 0) return ClaimedFile(std::move(path), std::move(made));
        if (errno != EEXIST || attempt + 1 >= attempts) return os_error(errno);
    }
}

Result<void> ClaimedFile::close() {
    const int fd = std::exchange(file_.fd, -1);
    if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
    return {};
}

ClaimedFile::~ClaimedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

void remove_stale_temporaries_in(const stdfs::path& dir) {
    remove_unlocked_temporaries(dir, is_temp_name);
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_file(const stdfs::path& path) {
    return read_all<std::string>(path);
}

Result<std::vector<std::uint8_t>> read_file_bytes(const stdfs::path& path) {
    return read_all<std::vector<std::uint8_t>>(path);
}

Result<std::string> read_text_file(const stdfs::path& path) {
    auto text = TRY(read_file(path));
    if (!is_valid_utf8(text)) return make_error(kNotUtf8);
    return text;
}

Result<void> create_dir_all(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return make_error(io_error_text(ec));
    return {};
}

Result<AtomicFile> AtomicFile::create(const stdfs::path& target, mode_t mode) {
    remove_stale_temporaries(target);
    const stdfs::path dir = target.parent_path();
    for (unsigned attempt = 0;; ++attempt) {
        stdfs::path temp = dir / temp_name(target, attempt);
        const int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            if (errno != EEXIST || attempt >= 16) return os_error(errno);
            continue;
        }
        AtomicFile file(target, std::move(temp), fd);
        // Another save may have found the new file before the lock and taken it for litter.
        struct stat st {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) return os_error(errno);
        if (st.st_nlink == 0) {
            file.done_ = true;  // already gone; nothing to remove
            continue;
        }
        // The lock lives on this second descriptor, so that closing the first one (which
        // reports late write errors) before the rename keeps the file locked.
        file.lock_fd_ = ::dup(fd);
        if (file.lock_fd_ < 0) return os_error(errno);
        return file;
    }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      lock_fd_(other.lock_fd_),
      done_(other.done_) {
    other.fd_ = -1;
    other.lock_fd_ = -1;
    other.done_ = true;
}

AtomicFile::~AtomicFile() {
    discard();
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!done_) {
        ::unlink(temp_.c_str());
        done_ = true;
    }
    release_lock();
}

void AtomicFile::release_lock() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

Result<void> AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) return os_error(EBADF);
    return write_all(fd_, bytes);
}

Result<void> AtomicFile::commit(Overwrite overwrite) {
    if (fd_ < 0 || done_) return os_error(EBADF);
    int err = 0;
    if (::fsync(fd_) != 0) err = errno;
    // close() reports deferred write errors on some file systems (NFS).
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    if (err == 0) {
        const int rc = overwrite == Overwrite::replace
                           ? ::rename(temp_.c_str(), target_.c_str())
                           : rename_no_replace(temp_.c_str(), target_.c_str());
        if (rc != 0) err = errno;
    }
    if (err != 0) {
        discard();
        return os_error(err);
    }
    done_ = true;
    release_lock();
    sync_dir(target_.parent_path());
    return {};
}

Result<void> write_file_atomic(const stdfs::path& target, std::string_view bytes, mode_t mode) {
    auto file = TRY(AtomicFile::create(target, mode));
    TRY_VOID(file.write(bytes));
    return file.commit(Overwrite::replace);
}

Result<std::uint64_t> copy_file_atomic(const stdfs::path& source, const stdfs::path& target,
                                       Overwrite overwrite, mode_t mode) {
    // O_NONBLOCK so that opening a pipe does not wait for a writer; it is refused below.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return make_error(kNotRegularFile);
    const int flags = ::fcntl(in.fd, F_GETFL);
    if (flags >= 0) ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);

    auto out = TRY(AtomicFile::create(target, mode));
    std::uint64_t total = 0;
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        TRY_VOID(write_all(out.fd(), std::string_view(chunk.data(), static_cast<std::size_t>(n))));
        total += static_cast<std::uint64_t>(n);
    }
    TRY_VOID(out.commit(overwrite));
    return total;
}

}  // namespace tovrana

/*
 * Keeps the process log. `write` checks the level against an atomic maximum, formats one line, and
 * then, under a shared lock, hands that line to each registered output in the order they were
 * added. Adding or clearing outputs takes the lock exclusively, so it waits for writes already in
 * progress. Each output locks its own mutex while writing. `FileOutput` counts its bytes and, when
 * the next line would pass its limit, deletes the file and starts a new one.
 */
#include "support/log.h"

#include "support/io_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <shared_mutex>
#include <vector>

namespace tovrana::log {
namespace {

// Relaxed order is enough because only the number itself is read. The starting value of info
// leaves debug and trace off.
std::atomic<int> g_max_level{static_cast<int>(Level::info)};

std::shared_mutex g_outputs_mutex;
std::vector<std::shared_ptr<Output>>& outputs() {
    static auto* list =
        new std::vector<std::shared_ptr<Output>>();  // never destroyed: threads may log at exit
    return *list;
}

// Retries after a signal interrupts the call and continues after short writes. Any other failure
// returns false, and bytes already written stay in the file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// O_APPEND puts every write at the current end of the file. The 0666 mode is narrowed by the
// process umask when the file is created.
int open_append(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

// Lower numbers are more severe. With the maximum at info (3), warn (2) passes and debug (4) does
// not.
bool enabled(Level level) {
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void set_max_level(Level level) {
    g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

// Values outside the enumeration fall back to "INFO".
std::string_view level_name(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
    }
    return "INFO";
}

// Gives "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" with a newline, in UTC. `to_time_t` drops
// any fraction of the second.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                       level_name(level), message);
}

// Flushes after every line so that the line appears at once.
void StreamOutput::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

// The constructor is private, so this is the only way to get a `FileOutput`. If `fstat` fails, the
// count stays 0. An existing file already at or over the limit is deleted and started empty.
Result<std::unique_ptr<FileOutput>> FileOutput::open(std::filesystem::path path,
                                                     std::uint64_t limit) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return make_error(
            fmt::format("mkdir {}: {}", path.parent_path().string(), io_error_text(ec)));
    std::unique_ptr<FileOutput> out(new FileOutput(std::move(path), limit));
    out->fd_ = open_append(out->path_);
    if (out->fd_ < 0)
        return make_error(fmt::format("open {}: {}", out->path_.string(), io_error_text(errno)));
    struct stat st {};
    if (::fstat(out->fd_, &st) == 0) out->count_ = static_cast<std::uint64_t>(st.st_size);
    if (out->count_ >= limit && !out->reopen_empty())
        return make_error(fmt::format("reopen {}: {}", out->path_.string(), io_error_text(errno)));
    return out;
}

FileOutput::~FileOutput() {
    if (fd_ >= 0) ::close(fd_);
}

// The path is unlinked and then created again. The count is zeroed even when the new open fails,
// which leaves `fd_` at -1.
bool FileOutput::reopen_empty() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    count_ = 0;
    ::unlink(path_.c_str());
    fd_ = open_append(path_);
    return fd_ >= 0;
}

// The `count_ != 0` test lets a line longer than the limit into an empty file rather than starting
// over without end. With the limit at 40000 and 39990 bytes written, a 20-byte line first empties
// the file. After a failed open, `fd_` is -1, and the next write tries to reopen the file. A
// failed write leaves the count unchanged.
void FileOutput::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (count_ != 0 && count_ + line.size() > limit_) {
        if (!reopen_empty()) return;  // this record is lost in the file; standard output has it
    }
    if (fd_ < 0 && !reopen_empty()) return;
    if (write_all(fd_, line)) count_ += line.size();
}

std::uint64_t FileOutput::byte_count() {
    std::lock_guard lock(mutex_);
    return count_;
}

void add_output(std::shared_ptr<Output> output) {
    std::unique_lock lock(g_outputs_mutex);
    outputs().push_back(std::move(output));
}

void clear_outputs() {
    std::unique_lock lock(g_outputs_mutex);
    outputs().clear();
}

// `fflush(nullptr)` flushes every stdio output stream. `FileOutput` writes to its descriptor
// directly, so this does not touch it.
void flush() {
    std::fflush(nullptr);
}

// Checks the level again, because callers may reach this function directly without going through
// the templates.
void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    const std::string line = format_line(level, target, message, std::chrono::system_clock::now());
    std::shared_lock lock(g_outputs_mutex);
    for (const auto& out : outputs()) out->write(line);
}

}  // namespace tovrana::log

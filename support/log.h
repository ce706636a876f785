// The process-wide log: levels, targets (the module path of the writer) and the outputs
// that every record reaches as one line. Any thread may write; each output serialises its
// own writes, so lines never interleave.
#pragma once

#include "support/result.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovrana::log {

enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

inline constexpr std::uint64_t kFileLimit = 40000;

bool enabled(Level level);
void set_max_level(Level level);

std::string_view level_name(Level level);
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

// A destination for formatted lines.
class Output {
  public:
    virtual ~Output() = default;
    virtual void write(std::string_view line) = 0;
};

// Writes to a stdio stream (standard output for the program, standard error for the harness).
class StreamOutput final : public Output {
  public:
    explicit StreamOutput(std::FILE* stream) : stream_(stream) {}
    void write(std::string_view line) override;

  private:
    std::mutex mutex_;
    std::FILE* stream_;
};

// The log file: deleted and begun anew whenever the next line would take it past the limit.
class FileOutput final : public Output {
  public:
    static Result<std::unique_ptr<FileOutput>> open(std::filesystem::path path,
                                                    std::uint64_t limit = kFileLimit);
    ~FileOutput() override;
    void write(std::string_view line) override;
    std::uint64_t byte_count();

  private:
    FileOutput(std::filesystem::path path, std::uint64_t limit)
        : path_(std::move(path)), limit_(limit) {}
    bool reopen_empty();

    std::mutex mutex_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t count_ = 0;
    std::uint64_t limit_;
};

void add_output(std::shared_ptr<Output> output);
void clear_outputs();
void flush();

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::error)) write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::warn)) write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::info)) write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::debug)) write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tovrana::log

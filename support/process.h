// Child programs: started directly (no shell), waited for, optionally fed and read. Safe to
// call from any thread of a multi-threaded process (posix_spawn, no fork).
#pragma once

#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrana {

struct ProcessSpec {
    // argv[0] without a '/' is looked up through the PATH of this process.
    std::vector<std::string> argv;
    // "NAME=value" entries added to this process's environment (replacing a variable of the
    // same name) for the child only.
    std::vector<std::string> extra_env;
    // The child starts there; a relative argv[0] with a '/' is then taken from there too.
    std::optional<std::filesystem::path> working_dir;
    // Bytes written to the child's standard input; without it the child reads /dev/null.
    std::optional<std::string> stdin_data;
    bool capture_stdout = false;  // otherwise /dev/null
    bool capture_stderr = false;  // otherwise /dev/null
    // A child still running by then is killed (SIGKILL), and the output says it timed out: no
    // child may hold its caller for ever. Each caller sets a limit that no real run meets.
    std::chrono::milliseconds time_limit = std::chrono::minutes(10);
};

struct ExitStatus {
    bool exited = true;  // false: ended by a signal
    int code = 0;        // the exit code, or the signal number
    bool success() const { return exited && code == 0; }
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    // The I/O error text when the input could not be written whole (the child closed its
    // standard input early); the child was still waited for.
    std::optional<std::string> stdin_error;
    bool timed_out = false;  // killed at the time limit; `status` tells the signal
};

// Where a run failed: the child never started, or talking to it or waiting for it failed.
enum class ProcessFailure { start, wait };

// Runs the program to its end or to its time limit. The error is an I/O error text, e.g.
// "No such file or directory (os error 2)" for a program that is not installed; `failed_at`
// tells whether the child had started.
Result<ProcessOutput> run_process(const ProcessSpec& options, ProcessFailure* failed_at = nullptr);

// "{what} did not finish within {n} seconds": the text of a child killed at its limit.
std::string timed_out_text(std::string_view what, std::chrono::milliseconds limit);

// "exit status: 4" or "signal: 9".
std::string describe(const ExitStatus& status);

// The command line for messages: each argument as a quoted JSON string, space-separated.
std::string describe_command(const std::vector<std::string>& argv);

}  // namespace tovrana

// Child programs: started directly (no shell), waited for, optionally fed and read. Safe to
// call from any thread of a multi-threaded process (posix_spawn, no fork).
#pragma once

#include "support/result.h"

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
};

// Runs the program to its end. The error is the start failure as an I/O error text, e.g.
// "No such file or directory (os error 2)" for a program that is not installed.
Result<ProcessOutput> run_process(const ProcessSpec& options);

// "exit status: 4" or "signal: 9".
std::string describe(const ExitStatus& status);

// The command line for messages: each argument as a quoted JSON string, space-separated.
std::string describe_command(const std::vector<std::string>& argv);

}  // namespace tovrana

// The child-program runner with real programs: statuses, start errors, the three streams,
// environment, working directory, descriptors that must not leak, and calls from threads.
#include "support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

using tovrana::ProcessSpec;
using tovrana::run_process;

namespace {

// Runs one shell line with standard output captured. Standard error is not captured and no input
// is fed unless a test adds it.
ProcessSpec shell_line(const std::string& line) {
    ProcessSpec options;
    options.argv = {"sh", "-c", line};
    options.capture_stdout = true;
    return options;
}

// A start failure is recorded and gives an empty string, so the caller's comparison fails as well.
std::string out_of(const ProcessSpec& options) {
    auto r = run_process(options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->stdout_bytes : "";
}

}  // namespace

// A killed child has exited false, and code holds the signal number. Success means a normal exit
// with code 0.
TEST(Process, AnswersTheExitStatusOrTheSignal) {
    const struct {
        const char* line;
        bool exited;
        int code;
        const char* text;
    } cases[] = {{"exit 0", true, 0, "exit status: 0"},
                 {"exit 4", true, 4, "exit status: 4"},
                 {"exit 255", true, 255, "exit status: 255"},
                 {"kill -9 $$", false, 9, "signal: 9"},
                 {"kill -TERM $$", false, 15, "signal: 15"}};
    for (const auto& c : cases) {
        auto r = run_process(shell_line(c.line));
        ASSERT_TRUE(r.ok()) << c.line;
        EXPECT_EQ(r->status.exited, c.exited) << c.line;
        EXPECT_EQ(r->status.code, c.code) << c.line;
        EXPECT_EQ(r->status.success(), c.exited && c.code == 0) << c.line;
        EXPECT_EQ(tovrana::describe(r->status), c.text) << c.line;
    }
}

// Errors are the system's text followed by "(os error N)". A name without a slash is searched for,
// and both an empty argv and an empty name fail as "not found".
TEST(Process, AProgramThatCannotStartGivesTheSystemsText) {
    tovrana::test::TempDir dir{"tovrana-process"};
    const auto plain = dir.path() / "not-executable";
    // The temporary stream is closed at the end of the statement, so the script exists but has no
    // execute bit.
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    const struct {
        std::vector<std::string> argv;
        std::string error;
    } cases[] = {
        {{"tovrana-no-such-program-here"}, "No such file or directory (os error 2)"},
        {{(dir.path() / "missing").string()}, "No such file or directory (os error 2)"},
        {{plain.string()}, "Permission denied (os error 13)"},
        {{dir.path().string()}, "Permission denied (os error 13)"},
        {{}, "No such file or directory (os error 2)"},
        {{""}, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        ProcessSpec options;
        options.argv = c.argv;
        auto r = run_process(options);
        ASSERT_FALSE(r.ok()) << (c.argv.empty() ? "(none)" : c.argv[0]);
        EXPECT_EQ(r.error(), c.error);
    }
}

// $$ is the shell's own process id, so readlink reads the shell's descriptors, not its own.
TEST(Process, StreamsAreDevNullUnlessCapturedOrFed) {
    // The shell's own descriptors, not those of a helper it starts.
    ProcessSpec options = shell_line("readlink /proc/$$/fd/0; readlink /proc/$$/fd/2");
    EXPECT_EQ(out_of(options), "/dev/null\n/dev/null\n");

    // With capture off, standard output also goes to /dev/null. The shell reports that target
    // through the captured standard error.
    options = shell_line("fd1=$(readlink /proc/$$/fd/1); echo \"$fd1\" >&2");
    options.capture_stdout = false;
    options.capture_stderr = true;
    auto r = run_process(options);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stderr_bytes, "/dev/null\n");
    EXPECT_EQ(r->stdout_bytes, "");

    // Reading standard input that is /dev/null ends at once.
    options = ProcessSpec{};
    // cat finishes at once, since its input is /dev/null and not a pipe left open.
    options.argv = {"cat"};
    options.capture_stdout = true;
    EXPECT_EQ(out_of(options), "");
}

// The two streams come back in separate buffers. No order between them is kept or checked.
TEST(Process, CapturesBothOutputsApart) {
    ProcessSpec options = shell_line("printf 'out 1\\n'; printf 'err\\n' >&2; printf 'out 2'");
    options.capture_stderr = true;
    auto r = run_process(options);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_bytes, "out 1\nout 2");
    EXPECT_EQ(r->stderr_bytes, "err\n");
}

// Three mebibytes are sent in and copied to both outputs at once.
TEST(Process, FeedsStandardInputWhileDrainingLargeOutputs) {
    // Larger than any pipe buffer in both directions: a runner that writes all input
    // before reading would never finish.
    std::string input(3 * 1024 * 1024, '\0');
    // Multiplying the index by 7 walks through every byte value, zero included, so binary data
    // must pass through unchanged.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
    ProcessSpec options;
    options.argv = {"sh", "-c", "tee /dev/stderr"};
    options.stdin_data = input;
    options.capture_stdout = true;
    options.capture_stderr = true;
    auto r = run_process(options);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_bytes, input);
    EXPECT_EQ(r->stderr_bytes, input);
}

// head reads 10 bytes and exits, and the shell then exits 3. The rest of the input meets a closed
// pipe. The runner must survive this and still report the status.
TEST(Process, AChildThatStopsReadingDoesNotEndTheCaller) {
    ProcessSpec options = shell_line("head -c 10 >/dev/null; exit 3");
    options.stdin_data = std::string(4 * 1024 * 1024, 'x');
    auto r = run_process(options);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(tovrana::describe(r->status), "exit status: 3");
    // The caller hears that its input did not all arrive.
    EXPECT_EQ(r->stdin_error, "Broken pipe (os error 32)");
}

// Input the child reads in full leaves no stdin error, and a prompt child is never marked as timed
// out.
TEST(Process, InputThatFitsIsNoError) {
    ProcessSpec options = shell_line("cat >/dev/null");
    options.stdin_data = "short";
    auto r = run_process(options);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->stdin_error);
    EXPECT_FALSE(r->timed_out);
}

// Every case outlives its 200 ms limit and must end killed by signal 9, with the timeout flag set.
TEST(Process, AChildPastItsTimeLimitIsKilled) {
    using namespace std::chrono_literals;
    const struct {
        const char* line;
        bool capture;
        bool feed;
    } cases[] = {
        {"exec sleep 60", false, false},  // no pipe to wait on: only the child itself
        {"exec sleep 60", true, false},
        {"exec sleep 60", false, true},             // its input pipe full and never read
        {"sleep 60 & wait", true, false},           // a grandchild holds the pipes as well
        {"while :; do echo x; done", true, false},  // output without end
    };
    // In the grandchild case the pipes stay open after the shell is killed, so the runner must not
    // wait for them to close.
    for (const auto& c : cases) {
        ProcessSpec options = shell_line(c.line);
        options.capture_stdout = c.capture;
        options.time_limit = 200ms;
        if (c.feed) options.stdin_data = std::string(1 << 20, 'x');
        auto r = run_process(options);
        ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
        EXPECT_TRUE(r->timed_out) << c.line;
        EXPECT_EQ(tovrana::describe(r->status), "signal: 9") << c.line;
    }
    // The limit is written in whole seconds after the given program name.
    EXPECT_EQ(tovrana::timed_out_text("The OCR program", 300s),
              "The OCR program did not finish within 300 seconds");
}

// The old handler is restored right after the run, before any assert can return early, so later
// tests see SIGCHLD as normal.
TEST(Process, AChildThatCannotBeWaitedForIsAWaitFailure) {
    // With SIGCHLD ignored the kernel reaps children itself, so waiting for one fails.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    // The stage is set to start first. The wait failure below then has to overwrite it.
    tovrana::ProcessFailure stage = tovrana::ProcessFailure::start;
    auto r = run_process(shell_line("exit 0"), &stage);
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No child processes (os error 10)");
    EXPECT_EQ(stage, tovrana::ProcessFailure::wait);

    // The stage is not checked after a success. A start failure afterwards sets it back to start.
    EXPECT_TRUE(run_process(shell_line("exit 0"), &stage).ok());
    ProcessSpec absent;
    absent.argv = {"/nonexistent/program"};
    EXPECT_FALSE(run_process(absent, &stage).ok());
    EXPECT_EQ(stage, tovrana::ProcessFailure::start);
}

// extra_env entries are NAME=value, and the value may hold spaces and "=". They can override
// inherited variables such as HOME.
TEST(Process, AddsEnvironmentAndChangesDirectoryForTheChildOnly) {
    tovrana::test::TempDir dir{"tovrana-process"};
    ProcessSpec options = shell_line("printf '%s|%s|%s' \"$TOVRANA_X\" \"$HOME\" \"$(pwd)\"");
    options.extra_env = {"TOVRANA_X=a b=c", "HOME=/nowhere"};
    options.working_dir = dir.path();
    EXPECT_EQ(out_of(options), "a b=c|/nowhere|" + dir.path().string());
    // The runner's own environment is left untouched.
    EXPECT_EQ(std::getenv("TOVRANA_X"), nullptr);

    // A working folder that does not exist is a start error with the system's ENOENT text.
    options.working_dir = dir.path() / "missing";
    auto r = run_process(options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Only the shell's descriptors 0, 1 and 2 may show up, even though this process holds another
// descriptor without close-on-exec.
TEST(Process, OnlyTheThreeStandardDescriptorsReachTheChild) {
    // Opened without close-on-exec, as code outside our control might.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    EXPECT_EQ(out_of(shell_line("ls /proc/$$/fd")), "0\n1\n2\n");
    ::close(leaky);
}

// Sixteen children run at once. Each thread must get back the output and status of its own child.
TEST(Process, ThreadsRunChildrenAtTheSameTime) {
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 16; ++i)
        runs.push_back(std::async(std::launch::async, [i] {
            auto r = run_process(
                shell_line("printf %s " + std::to_string(i) + "; exit " + std::to_string(i)));
            return r.ok() ? r->stdout_bytes + "/" + tovrana::describe(r->status) : r.error();
        }));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(runs[i].get(), std::to_string(i) + "/exit status: " + std::to_string(i));
}

// Each argument is double-quoted with its inner quotes escaped, so empty arguments and spaces stay
// visible.
TEST(Process, CommandLinesAreWrittenArgumentByArgument) {
    EXPECT_EQ(tovrana::describe_command({"gio", "open", ""}), R"("gio" "open" "")");
    EXPECT_EQ(tovrana::describe_command({"xdg-open", "a b\"c"}), R"("xdg-open" "a b\"c")");
}

// Saves killed at random moments, as a crash or a power cut would: the harness saves a 64 KB
// speaking-practice text over and over in one process and is killed with SIGKILL; each time the
// file must be one whole earlier save (or absent before the first), and at most one temporary
// may be left beside it, which the next save removes.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace tovrana::test;

namespace {

constexpr std::size_t kTextSize = 64 * 1024;

// A run of the harness on a script of commands, stopped by SIGKILL after `delay`.
void run_and_kill(const fs::path& script, const fs::path& home, std::chrono::milliseconds delay) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char program[] = TOVRANA_INVOKE;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(KilledSaves, NeverTearAFileNorPileUpTemporaries) {
    TempDir root("tovrana-killed");
    const fs::path home = root / "home";
    fs::create_directories(home);
    std::string script;
    for (int i = 0; i < 200; ++i)
        script += "speak_save {\"uid\":\"u\",\"jsonData\":\"" +
                  std::string(kTextSize, static_cast<char>('a' + i % 26)) + "\"}\n";
    write_file(root / "script", script);

    const fs::path store = home / ".tovrana";
    const fs::path file = store / "speak_u.json";
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_ms(5, 150);
    for (int round = 0; round < 40; ++round) {
        run_and_kill(root / "script", home, std::chrono::milliseconds(delay_ms(random)));
        SCOPED_TRACE("round " + std::to_string(round));
        if (fs::exists(file)) {
            const std::string text = read_file(file);
            ASSERT_EQ(text.size(), kTextSize);
            EXPECT_EQ(text, std::string(kTextSize, text[0]));  // one save, whole
        }
        const auto names = entries(store);
        std::size_t others = 0;
        for (const auto& n : names) others += n != "speak_u.json";
        EXPECT_LE(others, 1u);
    }
}

}  // namespace

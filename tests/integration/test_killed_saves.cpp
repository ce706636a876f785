// Saves killed at random moments, as a crash or a power cut would: the harness saves a 64 KB
// speaking-practice text over and over in one process and is killed with SIGKILL; each time the
// file must be one whole earlier save (or absent before the first), and at most one temporary
// may be left beside it, which the next save removes. Imports into the reading library are
// killed the same way: each copies to a new name, and the next import or listing clears the
// leftover copy.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace tovrana::test;

namespace {

constexpr std::size_t kTextSize = 64 * 1024;

// A run of the harness on a script of commands, stopped by SIGKILL after `delay`, or waited
// for to its end without one.
void run_and_kill(const fs::path& script, const fs::path& home,
                  std::optional<std::chrono::milliseconds> delay) {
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
    if (delay) {
        std::this_thread::sleep_for(*delay);
        ::kill(pid, SIGKILL);
    }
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

namespace {

// The reading library's files folder below the data folder of a home, whatever the bundle's name.
fs::path reading_files(const fs::path& home, const std::string& uid) {
    const fs::path data = home / ".local" / "share";
    for (const auto& name : entries(data))
        if (fs::exists(data / name / "reading")) return data / name / "reading" / uid / "files";
    return {};
}

TEST(KilledImports, LeaveNoTemporaryForLong) {
    TempDir root("tovrana-killed-import");
    const fs::path home = root / "home";
    fs::create_directories(home);
    const std::string book = filler(40 << 20);
    write_file(root / "book.pdf", book);
    const std::string user = "reading_set_user {\"uid\":\"u\"}\n";
    write_file(root / "import", user + "reading_import_file {\"srcPath\":\"" +
                                    (root / "book.pdf").string() +
                                    "\",\"originalName\":\"book.pdf\"}\n");
    write_file(root / "list", user + "reading_list_books {}\n");

    // Kills spread over the time one whole import takes, so that most land within the copy.
    const auto start = std::chrono::steady_clock::now();
    run_and_kill(root / "import", home, std::nullopt);
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const fs::path files = reading_files(home, "u");
    ASSERT_FALSE(files.empty());
    std::mt19937 random(2024);
    std::uniform_int_distribution<long> delay_ms(1, std::max<long>(2, whole.count()));

    int left_behind = 0;
    for (int round = 0; round < 40; ++round) {
        run_and_kill(root / "import", home, std::chrono::milliseconds(delay_ms(random)));
        SCOPED_TRACE("round " + std::to_string(round));
        int hidden = 0;
        for (const auto& name : entries(files)) {
            if (name.starts_with('.')) {
                ++hidden;
                continue;
            }
            EXPECT_EQ(fs::file_size(files / name), book.size()) << name;  // only whole copies
            fs::remove(files / name);  // room for the next rounds
        }
        // The import of a round clears what the one before left, unless it dies before that.
        EXPECT_LE(hidden, 1);
        left_behind += hidden;
    }
    EXPECT_GT(left_behind, 0) << "no kill met a copy: the loop tested nothing";

    run_and_kill(root / "list", home, std::nullopt);
    for (const auto& name : entries(files)) EXPECT_FALSE(name.starts_with('.')) << name;
}

}  // namespace

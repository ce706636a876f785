// Restarting after an update: the program that starts is the one now installed at the path,
// not the image the running process was loaded from.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
    return out;
}

TEST(Restart, ANewExecutableRenamedOverTheRunningOneIsWhatStarts) {
    const tovrana::test::TempDir dir("tovrana-restart");
    const fs::path installed = dir / "tovrana";
    fs::copy_file(RESTART_PROBE_OLD, installed);
    fs::copy_file(RESTART_PROBE_NEW, dir / "tovrana.new");
    const std::string out = run_output("PROBE_REPLACEMENT='" + (dir / "tovrana.new").string() +
                                       "' '" + installed.string() + "' --flag 2>&1");
    EXPECT_EQ(out, "old --flag\nnew --flag\n") << "the arguments carry over, the new build runs";
    EXPECT_FALSE(fs::exists(dir / "tovrana.new"));
}

}  // namespace

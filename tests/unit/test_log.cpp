// Log lines and the log file's rotation.
#include "support/log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using tovrana::log::FileOutput;
using tovrana::log::Level;

namespace {

using tovrana::test::read_file;
using tovrana::test::TempDir;

// Writes n bytes of 'x' to p, so a test can start from an existing log of a known size.
void write_bytes(const fs::path& p, std::size_t n) {
    tovrana::test::write_file(p, std::string(n, 'x'));
}

}  // namespace

// The line is the bracketed date, time, target and upper-case level, then a space, the message
// unchanged and one newline. Embedded newlines are not escaped, and an empty message still gets
// the space.
TEST(LogLine, LayoutIsUtcWithTargetBeforeLevel) {
    // 2026-12-16 23:59:59 UTC, whatever the local time zone says.
    const auto when = std::chrono::system_clock::from_time_t(1797465599);
    EXPECT_EQ(tovrana::log::format_line(Level::info, "tovrana_lib::reading", "[Reading] ok", when),
              "[2026-12-16][23:59:59][tovrana_lib::reading][INFO] [Reading] ok\n");
    EXPECT_EQ(tovrana::log::format_line(Level::warn, "t", "a\nb", when),
              "[2026-12-16][23:59:59][t][WARN] a\nb\n");
    EXPECT_EQ(tovrana::log::format_line(Level::error, "t", "", when),
              "[2026-12-16][23:59:59][t][ERROR] \n");
}

TEST(LogLevel, InfoAndAboveOnly) {
    // With the maximum set to info, error, warn and info pass, while debug and trace are filtered
    // out.
    tovrana::log::set_max_level(Level::info);
    EXPECT_TRUE(tovrana::log::enabled(Level::error));
    EXPECT_TRUE(tovrana::log::enabled(Level::warn));
    EXPECT_TRUE(tovrana::log::enabled(Level::info));
    EXPECT_FALSE(tovrana::log::enabled(Level::debug));
    EXPECT_FALSE(tovrana::log::enabled(Level::trace));
}

struct RotationCase {
    std::size_t existing;    // bytes in the file at start (npos: no file)
    std::size_t line;        // length of the one line written
    std::size_t file_after;  // bytes in the file afterwards
};

// GoogleTest calls this to print a failing parameter readably instead of as raw bytes.
void PrintTo(const RotationCase& c, std::ostream* os) {
    if (c.existing == std::string::npos)
        *os << "no file";
    else
        *os << c.existing << " bytes";
    *os << " + line of " << c.line;
}

class LogRotation : public ::testing::TestWithParam<RotationCase> {};

// Each written line is `c.line` bytes including its newline. The test checks that the size on disk
// and the writer's own count agree afterwards.
TEST_P(LogRotation, KeepsOneFileWithinTheLimit) {
    const auto c = GetParam();
    TempDir dir("tovrana-log");
    const auto path = dir.path() / "logs" / "Tovrana.log";
    if (c.existing != std::string::npos) {
        fs::create_directories(path.parent_path());
        write_bytes(path, c.existing);
    }
    auto out = FileOutput::open(path, 40000);
    ASSERT_TRUE(out.ok()) << out.error();
    (*out)->write(std::string(c.line - 1, 'y') + "\n");
    EXPECT_EQ(fs::file_size(path), c.file_after);
    EXPECT_EQ((*out)->byte_count(), c.file_after);
    EXPECT_EQ(fs::directory_iterator(path.parent_path())->path(), path);  // no second file is kept
}

// Appending is kept while the old size plus the line stays within 40000 bytes. For example, 39999
// + 1 = 40000 appends, but 39999 + 2 = 40001 empties the file first, leaving just the 2-byte line.
// A line longer than the limit is still written whole.
INSTANTIATE_TEST_SUITE_P(
    Limits, LogRotation,
    ::testing::Values(RotationCase{std::string::npos, 10, 10},  // directory and file are created
                      RotationCase{39999, 1, 40000},  // reaching the limit exactly appends
                      RotationCase{39999, 2, 2},      // passing it starts anew with the line
                      RotationCase{40000, 10, 10},    // a full file is emptied at open
                      RotationCase{0, 50000, 50000},  // a long line lands whole in an empty file
                      RotationCase{100, 50000, 50000}));

// The 50000-byte line overfills the file, so the next write starts afresh and the file holds only
// "b\n".
TEST(LogRotationAfterLongLine, NextRecordStartsANewFile) {
    TempDir dir("tovrana-log");
    const auto path = dir.path() / "Tovrana.log";
    auto out = FileOutput::open(path, 40000);
    ASSERT_TRUE(out.ok());
    (*out)->write(std::string(49999, 'a') + "\n");
    (*out)->write("b\n");
    EXPECT_EQ(read_file(path), "b\n");
}

// Eight writers share one output across several rotations. Whatever the last rotation left must
// consist only of whole 97-byte lines, and the writer's count must match the file.
TEST(LogRotationThreads, LinesStayWholeAndCountsAgree) {
    TempDir dir("tovrana-log");
    const auto path = dir.path() / "Tovrana.log";
    auto opened = FileOutput::open(path, 40000);
    ASSERT_TRUE(opened.ok());
    FileOutput& out = **opened;

    // 8 threads x 500 lines of 97 bytes = 388,000 bytes: about ten rotations.
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&out, t] {
            for (int i = 0; i < kLines; ++i) {
                std::string line =
                    "thread " + std::to_string(t) + " line " + std::to_string(i) + " ";
                line.resize(96, '.');
                out.write(line + "\n");
            }
        });
    }
    for (auto& th : threads) th.join();

    const std::string content = read_file(path);
    EXPECT_EQ(content.size(), out.byte_count());
    EXPECT_LE(content.size(), 40000u);
    // A size that is not a multiple of 97 would mean a line was split by a rotation or interleaved
    // with another.
    EXPECT_EQ(content.size() % 97, 0u);
    std::istringstream lines(content);
    std::string l;
    while (std::getline(lines, l)) {
        ASSERT_EQ(l.size(), 96u);
        ASSERT_EQ(l.rfind("thread ", 0), 0u);
    }
}

// Whole-file reads and all-or-nothing writes: the target is whole or untouched, and no
// temporary file outlives a write.
#include "support/fs.h"
#include "support/io_error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// names lists the entries of the fixture folder, which TempDir makes fresh for each test.
class SupportFs : public ::testing::Test {
  protected:
    std::vector<std::string> names() const { return tovrana::test::entries(dir); }
    static std::string slurp(const fs::path& p) { return tovrana::test::read_file(p); }
    static void put(const fs::path& p, const std::string& bytes) {
        tovrana::test::write_file(p, bytes);
    }

    // temp must be declared before dir, because dir binds to its path.
    tovrana::test::TempDir temp{"tovrana-fs"};
    const fs::path& dir = temp.path();
};

}  // namespace

TEST_F(SupportFs, AtomicWriteCreatesAndReplacesWithTheAskedMode) {
    const fs::path target = dir / "library.json";
    ASSERT_TRUE(tovrana::write_file_atomic(target, "first").ok());
    EXPECT_EQ(slurp(target), "first");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The default mode is 0600 minus the umask bits; with umask 022 it stays 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);

    // 3 << 20 is 3 MiB, replacing the earlier five-byte content.
    const std::string big(3 << 20, 'x');
    ASSERT_TRUE(tovrana::write_file_atomic(target, big, 0640).ok());
    EXPECT_EQ(slurp(target), big);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // An asked mode is masked the same way: 0640 stays 0640 under umask 022 but becomes 0600 under
    // 077.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    // Only the target remains, so no temporary outlived either write.
    EXPECT_EQ(names(), std::vector<std::string>{"library.json"});
}

TEST_F(SupportFs, AKilledSaveLeavesOneTemporaryThatTheNextSaveRemoves) {
    const fs::path target = dir / "library.json";
    for (int round = 0; round < 5; ++round) {
        // Each round forks a child that starts a save and dies by SIGKILL, so neither a destructor
        // nor a commit runs in it.
        const pid_t child = ::fork();
        if (child == 0) {
            // Killed in the middle of a save: no destructor, no rename.
            auto file = tovrana::AtomicFile::create(target);
            if (file) static_cast<void>(file->write("half a library"));
            ::kill(::getpid(), SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have died from the signal, not by returning.
        ASSERT_TRUE(WIFSIGNALED(status));
        // Round 0 has no target yet, so only the child's temporary is there: 1 entry. Later rounds
        // have the target plus the new temporary: 2 entries.
        EXPECT_EQ(names().size(), round == 0 ? 1u : 2u) << "round " << round;
        const std::string saved = "round " + std::to_string(round);
        // Each save clears stale temporaries of its own target, so they never pile up across
        // rounds.
        ASSERT_TRUE(tovrana::write_file_atomic(target, saved).ok());
        EXPECT_EQ(names(), std::vector<std::string>{"library.json"}) << "round " << round;
        EXPECT_EQ(slurp(target), saved);
    }
}

TEST_F(SupportFs, ASaveInProgressAndOtherFilesTemporariesAreLeftAlone) {
    const fs::path target = dir / "library.json";
    auto live = tovrana::AtomicFile::create(target);
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(live->write("the slower save").ok());
    // Another target's temporary, even one that nobody holds, is not this save's to remove.
    put(dir / ".speak.json.tmp-1-0-0-0", "other");

    ASSERT_TRUE(tovrana::write_file_atomic(target, "the quicker save").ok());
    // A temporary still held by a live AtomicFile for the same target is left alone.
    EXPECT_TRUE(fs::exists(live->temp_path()));
    EXPECT_TRUE(fs::exists(dir / ".speak.json.tmp-1-0-0-0"));
    // The last commit wins, so the slower save replaces the quicker one.
    ASSERT_TRUE(live->commit().ok());
    EXPECT_EQ(slurp(target), "the slower save");
}

// remove_stale_temporaries_in sweeps a whole folder but removes only names of the writer's shape
// that no live writer holds. The live temporary for b.pdf therefore stays.
TEST_F(SupportFs, AFolderSweepTakesOnlyUnlockedTemporaries) {
    auto live = tovrana::AtomicFile::create(dir / "b.pdf");
    ASSERT_TRUE(live.ok());
    const std::string live_name = live->temp_path().filename().string();
    // These show the removed shape: a dot, the target name, ".tmp-", then four hyphen-separated
    // parts, the third one hex such as 1f2e or ab. The target name may itself contain ".tmp-".
    const std::vector<std::string> stale = {".a.pdf.tmp-12-0-1f2e-0", ".x.tmp-y.tmp-1-2-ab-3"};
    // Files that only look alike: the user's, or not of the shape a writer gives its temporary.
    const std::vector<std::string> kept = {"a.pdf",
                                           ".hidden",
                                           "a.pdf.tmp-1-2-3-4",
                                           ".a.pdf.tmp-1-2-3",
                                           ".a.pdf.tmp-1-2-3-4-5",
                                           ".a.pdf.tmp-1-2-XY-4",
                                           ".a.pdf.tmp-x-2-3-4",
                                           ".tmp-1-2-3-4"};
    for (const auto& name : stale) put(dir / name, "left by a killed import");
    // Each kept name breaks one rule: no leading dot, three or five parts, "XY" in the hex part,
    // "x" in the first part, or an empty target name.
    for (const auto& name : kept) put(dir / name, "someone's");

    tovrana::remove_stale_temporaries_in(dir);
    std::vector<std::string> expected = kept;
    expected.push_back(live_name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    // A successful commit after the sweep shows its temporary survived.
    ASSERT_TRUE(live->commit().ok());
}

TEST_F(SupportFs, FailedWritesLeaveTheTargetAndNoTemporaryFile) {
    fs::create_directory(dir / "folder");
    put(dir / "folder" / "inside", "keep");
    // Writing over a folder fails with EISDIR and leaves the folder's contents alone.
    auto r = tovrana::write_file_atomic(dir / "folder", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), tovrana::io_error_text(EISDIR));
    EXPECT_EQ(slurp(dir / "folder" / "inside"), "keep");

    // A missing parent folder fails. Error texts are the system message followed by "(os error
    // N)".
    r = tovrana::write_file_atomic(dir / "missing" / "f", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

    put(dir / "taken", "old");
    {
        auto file = tovrana::AtomicFile::create(dir / "taken");
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write("new").ok());
        // Overwrite::refuse fails with EEXIST when the target exists, and the target keeps its old
        // bytes.
        auto commit = file->commit(tovrana::Overwrite::refuse);
        ASSERT_FALSE(commit.ok());
        EXPECT_EQ(commit.error(), "File exists (os error 17)");
    }
    {
        // Abandoned before commit: as if the program failed half-way through.
        auto file = tovrana::AtomicFile::create(dir / "taken");
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write("half").ok());
        // While the object lives, its temporary sits in the target's own folder.
        EXPECT_TRUE(fs::exists(file->temp_path()));
        EXPECT_EQ(file->temp_path().parent_path(), dir);
    }
    // Both objects are gone: the target still holds "old" and no temporary remains, so destruction
    // without a commit removes the temporary.
    EXPECT_EQ(slurp(dir / "taken"), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "taken"}));
}

TEST_F(SupportFs, ReadsGiveTheBytesOrTheIoErrorText) {
    // The bytes include a NUL, so the string is built with an explicit length of 4.
    const std::string binary("a\0\xFF\n", 4);
    put(dir / "bin", binary);
    // read_file returns the raw bytes, NUL included, with no text check.
    EXPECT_EQ(*tovrana::read_file(dir / "bin"), binary);
    const auto bytes = tovrana::read_file_bytes(dir / "bin");
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), binary);

    // read_text_file adds a UTF-8 check and fails with its own message.
    const auto not_text = tovrana::read_text_file(dir / "bin");
    ASSERT_FALSE(not_text.ok());
    EXPECT_EQ(not_text.error(), "stream did not contain valid UTF-8");
    put(dir / "text", "héllo");
    EXPECT_EQ(*tovrana::read_text_file(dir / "text"), "héllo");

    EXPECT_EQ(tovrana::read_file(dir / "none").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(tovrana::read_file(dir).error(), "Is a directory (os error 21)");
}

TEST_F(SupportFs, CopyClaimsTheTargetAndRefusesWhatIsNotAFile) {
    const std::string body(2'500'000, 'b');  // more than one copy chunk
    put(dir / "src", body);
    fs::create_directory(dir / "out");
    // On success the result is the number of bytes copied.
    auto n = tovrana::copy_file_atomic(dir / "src", dir / "out" / "copy");
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, body.size());
    EXPECT_EQ(slurp(dir / "out" / "copy"), body);

    put(dir / "src", "changed");
    // By default the copy refuses an existing target with EEXIST and keeps the earlier copy.
    auto again = tovrana::copy_file_atomic(dir / "src", dir / "out" / "copy");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "File exists (os error 17)");
    EXPECT_EQ(slurp(dir / "out" / "copy"), body);
    ASSERT_TRUE(
        tovrana::copy_file_atomic(dir / "src", dir / "out" / "copy", tovrana::Overwrite::replace)
            .ok());
    EXPECT_EQ(slurp(dir / "out" / "copy"), "changed");

    // A folder as the source fails with EISDIR.
    EXPECT_EQ(tovrana::copy_file_atomic(dir / "out", dir / "out" / "d").error(),
              "Is a directory (os error 21)");
    EXPECT_EQ(tovrana::copy_file_atomic(dir / "nothing", dir / "out" / "n").error(),
              "No such file or directory (os error 2)");
    // A pipe with no writer would block a plain open and never end a read.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The pipe is refused as not a regular file, so the copy does not block.
    EXPECT_EQ(tovrana::copy_file_atomic(dir / "pipe", dir / "out" / "p").error(),
              tovrana::kNotRegularFile);

    std::vector<std::string> left;
    // No temporary from the failed copies is left in out.
    for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"copy"});
}

// path_exists follows links. A link to a file exists; a dangling link does not, and neither does a
// path below a plain file.
TEST_F(SupportFs, PathsExistByTheirTargetAndShowAsLossyText) {
    put(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    const std::pair<fs::path, bool> cases[] = {
        {dir / "file", true},      {dir / "folder", true},   {dir / "link", true},
        {dir / "dangling", false}, {dir / "missing", false}, {dir / "file" / "below", false},
    };
    for (const auto& [path, exists] : cases) EXPECT_EQ(tovrana::path_exists(path), exists) << path;
    // path_text replaces the byte that is not valid UTF-8 and keeps the valid sequence after it.
    EXPECT_EQ(tovrana::path_text("/m\xFF/caf\xC3\xA9"), "/m\xEF\xBF\xBD/caf\xC3\xA9");
}

TEST_F(SupportFs, ADescriptorIsClosedOnceByItsLastOwner) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        tovrana::UniqueFd read(fds[0]);
        tovrana::UniqueFd moved(std::move(read));
        // A moved-from UniqueFd holds -1, so it closes nothing when destroyed.
        EXPECT_EQ(read.fd, -1);
        EXPECT_EQ(moved.fd, fds[0]);
        tovrana::UniqueFd write(fds[1]);
        write = std::move(moved);  // closes the write end, takes the read end
        // F_GETFD fails on a closed descriptor, which shows the assignment closed the write end.
        EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
        EXPECT_EQ(write.fd, fds[0]);
    }
    // Leaving the scope closed the read end through its one remaining owner.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST_F(SupportFs, AClaimedFileIsNewOursAndRemovedWhenItGoes) {
    put(dir / "taken-0", "someone else's");
    fs::create_symlink(dir / "elsewhere", dir / "taken-1");
    // name maps an attempt number to a candidate path, and claim tries the attempts in turn up to
    // the given count.
    auto name = [&](int attempt) { return dir / ("taken-" + std::to_string(attempt)); };
    {
        // taken-0 is a file and taken-1 is a link, so the claim skips both without following the
        // link and creates taken-2.
        auto claimed = tovrana::ClaimedFile::claim(name, 5);
        ASSERT_TRUE(claimed.ok()) << claimed.error();
        EXPECT_EQ(claimed->path(), dir / "taken-2");
        struct stat st {};
        ASSERT_EQ(::lstat(claimed->path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mode is exactly 0600, and the file is new and empty.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        // Ownership moves with the claim. When kept goes out of scope the file is removed, even
        // though something was written to it.
        const tovrana::ClaimedFile kept = std::move(claimed).value();
        put(kept.path(), "written by a child");
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"taken-0", "taken-1"}));
    EXPECT_EQ(slurp(dir / "taken-0"), "someone else's");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));  // never written through the link

    // With only two attempts, both candidate names are taken, so the claim fails with EEXIST.
    EXPECT_EQ(tovrana::ClaimedFile::claim(name, 2).error(), "File exists (os error 17)");
    // A candidate in a missing folder fails with ENOENT.
    EXPECT_EQ(tovrana::ClaimedFile::claim([&](int) { return dir / "no" / "f"; }, 3).error(),
              "No such file or directory (os error 2)");
}

TEST_F(SupportFs, AClaimedFileIsWrittenThroughItsOwnDescriptorUntilClosed) {
    // The same name is used for every attempt, and only one attempt is allowed.
    auto claimed = tovrana::ClaimedFile::claim([&](int) { return dir / "mine"; }, 1);
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    ASSERT_TRUE(tovrana::write_all(claimed->fd(), "written").ok());
    // The descriptor stays on the claimed file whatever becomes of the name.
    fs::rename(dir / "mine", dir / "moved");
    put(dir / "mine", "planted");
    // The second write still lands in the renamed file, not in the planted one.
    ASSERT_TRUE(tovrana::write_all(claimed->fd(), " whole").ok());
    EXPECT_TRUE(claimed->close().ok());
    // After close, fd() gives -1.
    EXPECT_EQ(claimed->fd(), -1);
    EXPECT_TRUE(claimed->close().ok());  // nothing left to close
    EXPECT_EQ(slurp(dir / "moved"), "written whole");
    EXPECT_EQ(slurp(dir / "mine"), "planted");
}

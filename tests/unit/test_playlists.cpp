// Playlist copies and audio-folder listings, run as the command table runs them, in a temporary
// home and data directory.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/lib/playlists/playlists.h"
#include "support/io_error.h"
#include "tests/support/app.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using tovrana::lib::Args;
using namespace tovrana::test;

namespace {

// Every name in a folder, hidden ones (and left-over temporary files) included.
std::set<std::string> names_in(const fs::path& dir) {
    // Gathers every entry's name into a set, so a test can compare a whole folder at once. The
    // directory_iterator throws when the folder is missing, so a check against an empty set also
    // proves the folder was created.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Each test gets its own temporary tree: a home folder and a data home under it, and a counter for
// source files. Nothing carries over between tests.
class Playlists : public ::testing::Test {
  protected:
    // The handle sees only the two variables passed here. That is how the playlist folder ends up
    // under the temporary data home and not the real one.
    void SetUp() override {
        app = app_with(
            {{"HOME", (root / "home").string()}, {"XDG_DATA_HOME", (root / "data").string()}});
        playlists = root / "data" / "playlists";  // no bundle identifier: the data home itself
    }

    // Builds a fresh handle whose path lookups read only the given variables. With an empty map
    // there is no data home at all, which the unknown-path test relies on.
    static std::shared_ptr<shell::AppHandle> app_with(std::map<std::string, std::string> vars) {
        auto a = std::make_shared<shell::AppHandle>();
        a->path_env = path_env_with(std::move(vars));
        return a;
    }

    // Sends the request as the command table would, with keys playlistId and filePaths, and waits
    // on await_answer for the result. A handle passed as with replaces the fixture's own for this
    // one call.
    Answer copy(const std::string& playlist_id, const std::vector<std::string>& files,
                std::shared_ptr<shell::AppHandle> with = nullptr) const {
        shell::Payload p;
        bj::array paths;
        for (const auto& f : files) paths.emplace_back(f);
        p.data = bj::object{{"playlistId", playlist_id}, {"filePaths", std::move(paths)}};
        return tovrana::test::await_answer(tovrana::lib::copy_files_to_playlist_dir(
            Args("copy_files_to_playlist_dir", std::move(p), with ? with : app)));
    }
    // The destination paths of a successful copy, in answer order.
    std::vector<std::string> copied(const std::string& playlist_id,
                                    const std::vector<std::string>& files) const {
        // A failed copy is recorded as a test failure and gives an empty list. The caller's size
        // check then stops before it indexes into the result.
        const Answer a = copy(playlist_id, files);
        EXPECT_FALSE(a.is_error()) << a.text;
        std::vector<std::string> out;
        if (a.is_error()) return out;
        // A successful answer is a JSON array with one object per source, in the order the sources
        // were given.
        const bj::value parsed = bj::parse(a.text);
        for (const auto& v : parsed.as_array())
            out.emplace_back(v.as_object().at("destPath").as_string());
        return out;
    }
    // Unlike copy, the listing command gives its Answer directly, so nothing is awaited here.
    Answer list(const std::string& dir) const {
        shell::Payload p;
        p.data = bj::object{{"dirPath", dir}};
        return tovrana::lib::read_audio_files_in_dir(
            Args("read_audio_files_in_dir", std::move(p), app));
    }
    // A source file in a folder of its own, so that several sources can share a name.
    std::string source(const std::string& name, const std::string& bytes) {
        // The counter gives each source its own numbered subfolder, for example root/src/0/a.mp3
        // and then root/src/1/a.mp3. Equal names can then be copied into one playlist to force
        // clashes.
        const fs::path p = root / "src" / std::to_string(sources++) / name;
        write_file(p, bytes);
        return p.string();
    }

    // temp must be declared before root. Members are built in declaration order, and root is a
    // reference into temp's path.
    TempDir temp{"tovrana-playlists"};
    const fs::path& root = temp.path();
    // Filled in by SetUp once root is known.
    fs::path playlists;
    std::shared_ptr<shell::AppHandle> app;
    int sources = 0;
};

}  // namespace

// A trailing slash or a final "." still names the folder. A path whose last part is "..", the
// root, an empty path or "." alone has no file name.
TEST(PlaylistNames, FileNamesAndNumberedCandidates) {
    const struct {
        const char* path;
        const char* name;  // nullptr: none
    } names[] = {{"/m/a.mp3", "a.mp3"}, {"a.mp3", "a.mp3"}, {"/m/dir/", "dir"},
                 {"/m/dir/.", "dir"},   {"/m/..", nullptr}, {"..", nullptr},
                 {"/", nullptr},        {"", nullptr},      {".", nullptr}};
    for (const auto& c : names) {
        const auto got = tovrana::lib::path_file_name(c.path);
        if (c.name == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.path;
        } else {
            EXPECT_EQ(got.value_or("<none>"), c.name) << c.path;
        }
    }

    // The number goes before the last extension only. A trailing dot is dropped ("song." becomes
    // "song_2"), and a name that only starts with a dot counts as having no extension (".bashrc"
    // becomes ".bashrc_2").
    const struct {
        const char* name;
        const char* second;
    } candidates[] = {{"a.mp3", "a_2.mp3"},     {"README", "README_2"},
                      {"song.", "song_2"},      {"archive.tar.gz", "archive.tar_2.gz"},
                      {".bashrc", ".bashrc_2"}, {".hidden.ogg", ".hidden_2.ogg"}};
    for (const auto& c : candidates)
        EXPECT_EQ(tovrana::lib::numbered_name(c.name, 2), c.second) << c.name;
    // Numbers with more than one digit are inserted the same way.
    EXPECT_EQ(tovrana::lib::numbered_name("a.mp3", 13), "a_13.mp3");
}

TEST(PlaylistNames, AudioExtensions) {
    for (const char* yes : {"a.mp3", "b.MP3", "c.Flac", "d.m4a", "e.wav", "f.ogg", "g.aac",
                            "h.opus", "i.wma", "j.aiff", "k.mp4", "l.MOV", "m.webm", "n.mkv",
                            "o.m4v", ".hidden.ogg", "x.tar.mp3", "Kelvin.m\u212Av"})
        EXPECT_TRUE(tovrana::lib::has_audio_extension(yes)) << yes;
    // A dot with nothing before it, a missing dot, a later extension, a trailing space, a partial
    // extension and "aif" are all rejected.
    for (const char* no : {".mp3", "mp3", "a.mp3.txt", "a.", "a.mp", "a.mp3 ", "a.aif"})
        EXPECT_FALSE(tovrana::lib::has_audio_extension(no)) << no;
}

TEST_F(Playlists, ListsAudioFilesOfOneFolderSortedByBytes) {
    const fs::path dir = root / "music";
    for (const char* name : {"b.MP3", "a.wav", "c.txt", ".mp3", "B.flac", ".hidden.ogg", "noext",
                             "song.", "x.mp3/inner.mp3"})
        write_file(dir / name, "audio");
    fs::create_symlink(dir / "a.wav", dir / "linked.opus");
    fs::create_symlink(dir / "gone.wav", dir / "broken.mp3");
    fs::create_symlink(dir / "x.mp3", dir / "folderlink.mkv");

    // Only files directly in the folder are listed. The x.mp3 subfolder, its inner file, the
    // dangling link and the link to a folder are all left out.
    const Answer a = list(dir.string());
    ASSERT_FALSE(a.is_error()) << a.text;
    std::vector<std::string> got;
    const bj::value parsed = bj::parse(a.text);
    for (const auto& v : parsed.as_array()) {
        const auto& o = v.as_object();
        const std::string name(o.at("name").as_string());
        // Each entry's path is the folder as given joined with the entry's name.
        EXPECT_EQ(o.at("path").as_string(), (dir / name).string());
        got.push_back(name);
    }
    // Byte order: '.' before upper case before lower case; links to files count.
    const std::vector<std::string> expected = {".hidden.ogg", "B.flac", "a.wav", "b.MP3",
                                               "linked.opus"};
    EXPECT_EQ(got, expected);
}

// The folder text is not normalised. With a trailing slash, each path is that text with the name
// appended directly.
TEST_F(Playlists, ListingKeepsTheFolderTextAsGiven) {
    write_file(root / "music" / "a.mp3", "x");
    const std::string with_slash = (root / "music").string() + "/";
    const Answer a = list(with_slash);
    ASSERT_FALSE(a.is_error()) << a.text;
    // The keys come in a fixed order: name, then path.
    EXPECT_EQ(a.text, "[{\"name\":\"a.mp3\",\"path\":\"" + with_slash + "a.mp3\"}]");

    // An empty folder gives an empty array, not an error.
    fs::create_directories(root / "empty");
    EXPECT_EQ(list((root / "empty").string()).text, "[]");
}

// A plain file, a missing path, a dangling link and an empty path all give the same fixed text,
// not a system error.
TEST_F(Playlists, ListingSomethingThatIsNoFolder) {
    write_file(root / "file.mp3", "x");
    fs::create_symlink(root / "nowhere", root / "dangling");
    for (const fs::path& p : {root / "file.mp3", root / "missing", root / "dangling", fs::path()}) {
        const Answer a = list(p.string());
        EXPECT_TRUE(a.is_error()) << p;
        EXPECT_EQ(a.text, "Not a directory") << p;
    }
    // This part is skipped for root, which can read a folder whatever its permission bits.
    if (::geteuid() != 0) {
        fs::create_directories(root / "locked");
        // With every bit removed, reading the folder fails with EACCES, and the answer carries
        // that code's text.
        fs::permissions(root / "locked", fs::perms::none);
        const Answer a = list((root / "locked").string());
        EXPECT_TRUE(a.is_error());
        EXPECT_EQ(a.text, tovrana::io_error_text(EACCES));
    }
}

// Each source's contents are its name plus its index, so each destination can be traced to the
// exact source copied into it.
TEST_F(Playlists, NameClashesTakeTheNextFreeNumber) {
    const struct {
        const char* name;
        int times;
        std::vector<std::string> dests;
    } cases[] = {{"a.mp3", 3, {"a.mp3", "a_2.mp3", "a_3.mp3"}},
                 {"README", 2, {"README", "README_2"}},
                 {"song.", 2, {"song.", "song_2"}},
                 {"archive.tar.gz", 2, {"archive.tar.gz", "archive.tar_2.gz"}}};
    // All cases copy into p1, but their names differ, so one case's numbering never affects
    // another's.
    for (const auto& c : cases) {
        std::vector<std::string> files;
        for (int i = 0; i < c.times; ++i)
            files.push_back(source(c.name, c.name + std::to_string(i)));
        const auto dests = copied("p1", files);
        ASSERT_EQ(dests.size(), c.dests.size()) << c.name;
        for (std::size_t i = 0; i < dests.size(); ++i) {
            EXPECT_EQ(dests[i], (playlists / "p1" / c.dests[i]).string());
            EXPECT_EQ(read_file(dests[i]), c.name + std::to_string(i)) << dests[i];
        }
    }
    // A later call finds the names taken by an earlier one and never writes over them.
    const auto again = copied("p1", {source("a.mp3", "fourth")});
    // The fourth a.mp3 skips a.mp3, a_2.mp3 and a_3.mp3, which the first case's call left behind.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], (playlists / "p1" / "a_4.mp3").string());
    // The first copy still holds "a.mp30", its name plus index 0.
    EXPECT_EQ(read_file(playlists / "p1" / "a.mp3"), "a.mp30");
}

// The answer pairs each destination with its source, with destPath before srcPath.
TEST_F(Playlists, AnswerListsEachCopyWithItsSource) {
    const std::string src = source("tune.ogg", "abc");
    const Answer a = copy("mix", {src});
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "[{\"destPath\":\"" + (playlists / "mix" / "tune.ogg").string() +
                          "\",\"srcPath\":\"" + src + "\"}]");
}

// A dangling link already holds the name a.mp3. The copy treats the link itself as taken, picks
// a_2.mp3, and the link's target is never created.
TEST_F(Playlists, ADanglingLinkInThePlaylistIsNeverWrittenThrough) {
    fs::create_directories(playlists / "p");
    const fs::path outside = root / "outside.mp3";
    fs::create_symlink(outside, playlists / "p" / "a.mp3");
    const auto dests = copied("p", {source("a.mp3", "data")});
    ASSERT_EQ(dests.size(), 1u);
    EXPECT_EQ(dests[0], (playlists / "p" / "a_2.mp3").string());
    EXPECT_FALSE(fs::exists(outside));
}

// The mode 0740 is set on the source, so both the execute bit and a group bit have to survive the
// copy.
TEST_F(Playlists, CopiesKeepPermissionBits) {
    const std::string src = source("run.sh.mp3", "#!");
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                             fs::perms::group_read);
    const auto dests = copied("p", {src});
    ASSERT_EQ(dests.size(), 1u);
    EXPECT_EQ(fs::status(dests[0]).permissions(), fs::status(src).permissions());
}

// The missing second source stops the call with ENOENT. The first copy stays, and the third source
// is never copied.
TEST_F(Playlists, AFailedCopyStopsAndKeepsEarlierCopies) {
    const std::string first = source("one.mp3", "1");
    const std::string third = source("three.mp3", "3");
    const Answer a = copy("p", {first, (root / "missing.mp3").string(), third});
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, tovrana::io_error_text(ENOENT));
    EXPECT_EQ(names_in(playlists / "p"), std::set<std::string>{"one.mp3"});

    // A folder is no file to copy; nothing, not even a temporary file, is left behind.
    fs::create_directories(root / "album.mp3");
    // The source folder is named like audio but still fails with EISDIR. Folder q exists
    // afterwards, since names_in would otherwise throw, and it holds nothing.
    const Answer folder = copy("q", {(root / "album.mp3").string()});
    EXPECT_TRUE(folder.is_error());
    EXPECT_EQ(folder.text, tovrana::io_error_text(EISDIR));
    EXPECT_TRUE(names_in(playlists / "q").empty());
}

// Each call copies one.mp3 first and only then meets the bad path. Four calls therefore leave
// one.mp3 through one_4.mp3.
TEST_F(Playlists, SourcesWithoutAFileName) {
    const std::string first = source("one.mp3", "1");
    for (const std::string bad : {"/music/..", "..", "/", ""}) {
        const Answer a = copy("p", {first, bad});
        EXPECT_TRUE(a.is_error()) << bad;
        // The error text ends with the bad path exactly as given, even when it is empty.
        EXPECT_EQ(a.text, "No filename: " + bad);
    }
    // The copy before the bad path stays, once per call.
    EXPECT_EQ(names_in(playlists / "p"),
              (std::set<std::string>{"one.mp3", "one_2.mp3", "one_3.mp3", "one_4.mp3"}));
}

// The cases show slashes and ".." parts removed from the id. An id that is empty or only ".."
// gives the playlists folder itself.
TEST_F(Playlists, PlaylistIdsStayInsideThePlaylistsFolder) {
    const struct {
        const char* id;
        fs::path folder;
    } cases[] = {{"../x", playlists / "x"}, {"a/b", playlists / "ab"}, {"a/../b", playlists / "ab"},
                 {"..", playlists},         {"", playlists},           {"/etc", playlists / "etc"}};
    for (const auto& c : cases) {
        EXPECT_EQ(tovrana::lib::playlist_dir(root / "data", c.id), c.folder) << c.id;
        // A real copy for each id must land in the same folder that playlist_dir reports.
        const auto dests = copied(c.id, {source("t.mp3", c.id)});
        ASSERT_EQ(dests.size(), 1u) << c.id;
        EXPECT_EQ(fs::path(dests[0]).parent_path(), c.folder) << c.id;
    }
    // No id reached a folder beside playlists in the data home.
    EXPECT_FALSE(fs::exists(root / "data" / "x"));
    EXPECT_FALSE(fs::exists(root / "data" / "b"));
}

// A handle with no variables has no data home, and the copy fails with that fixed text.
TEST_F(Playlists, NoDataDirectoryOrNoFolder) {
    const Answer unknown = copy("p", {source("a.mp3", "x")}, app_with({}));
    EXPECT_TRUE(unknown.is_error());
    EXPECT_EQ(unknown.text, "app_data_dir: unknown path");

    // A plain file where the playlists folder should be makes creating the playlist folder fail
    // with ENOTDIR.
    write_file(root / "data" / "playlists", "a file where the folder belongs");
    const Answer blocked = copy("p", {source("a.mp3", "x")});
    EXPECT_TRUE(blocked.is_error());
    EXPECT_EQ(blocked.text, tovrana::io_error_text(ENOTDIR));
}

// Two calls copy twelve sources each into one playlist at the same time, all with the same name.
// Every source's contents are distinct, so a lost or overwritten copy shows up as a missing
// content.
TEST_F(Playlists, ConcurrentCopiesIntoOnePlaylistNeverOverwrite) {
    constexpr int kPerCall = 12;
    std::vector<std::string> left, right;
    std::set<std::string> contents;
    for (int i = 0; i < kPerCall; ++i) {
        left.push_back(source("same.mp3", "L" + std::to_string(i)));
        right.push_back(source("same.mp3", "R" + std::to_string(i)));
        contents.insert("L" + std::to_string(i));
        contents.insert("R" + std::to_string(i));
    }
    // std::async with launch::async runs the second call on its own thread, while this thread runs
    // the first.
    auto other = std::async(std::launch::async, [&] { return copy("p", right); });
    const Answer mine = copy("p", left);
    const Answer theirs = other.get();
    ASSERT_FALSE(mine.is_error()) << mine.text;
    ASSERT_FALSE(theirs.is_error()) << theirs.text;

    std::set<std::string> found;
    for (const auto& name : names_in(playlists / "p"))
        found.insert(read_file(playlists / "p" / name));
    // Twenty-four names and all twenty-four contents: each copy claimed a name of its own.
    EXPECT_EQ(names_in(playlists / "p").size(), 2u * kPerCall);
    EXPECT_EQ(found, contents);
}

// The speaking-practice store in a temporary home folder: what is stored, where, and every
// error a user can meet.
#include "shell/handle.h"
#include "src/speak_storage/speak_storage.h"
#include "support/io_error.h"
#include "support/log.h"
#include "tests/support/app.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using tovrana::lib::Args;
using namespace tovrana::speak_storage;
using namespace tovrana::test;

namespace {

// Each test gets a fresh temporary root with a home folder inside. The app handle sees that folder
// as HOME, so the store is expected at home/.tovrana.
class SpeakStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        home = root / "home";
        fs::create_directories(home);
        app = std::make_shared<shell::AppHandle>();
        app->path_env = tovrana::test::path_env_with({{"HOME", home.string()}});
        store = home / ".tovrana";
    }
    // Builds a payload with uid and jsonData fields and calls speak_save directly, passing the
    // fixture's app handle.
    Answer save(const std::string& uid, const std::string& data) const {
        shell::Payload p;
        p.data = bj::object{{"uid", uid}, {"jsonData", data}};
        return speak_save(Args("speak_save", std::move(p), app));
    }
    Answer load(const std::string& uid) const {
        shell::Payload p;
        p.data = bj::object{{"uid", uid}};
        return speak_load(Args("speak_load", std::move(p), app));
    }
    // The text that a successful load answers.
    std::string loaded(const std::string& uid) const {
        const Answer a = load(uid);
        EXPECT_FALSE(a.is_error()) << a.text;
        // The answer text is a JSON string, so it is parsed and unwrapped. On error a marker is
        // returned so that the caller's comparison also fails.
        return a.is_error() ? "<error>" : std::string(bj::parse(a.text).as_string());
    }

    // Declaration order matters: root binds to temp.path(), so temp must be constructed first.
    TempDir temp{"tovrana-speak"};
    const fs::path& root = temp.path();
    fs::path home, store;
    std::shared_ptr<shell::AppHandle> app;
};

}  // namespace

// Every uid gives speak_<kept characters>.json. Dots, slashes and symbols are dropped, and a uid
// with nothing left gives speak_.json.
TEST(SpeakStoragePaths, FileNamesKeepOnlyLettersDigitsUnderscoreAndHyphen) {
    const auto env = tovrana::test::path_env_with({{"HOME", "/h"}});
    const struct {
        const char* uid;
        const char* file;
    } cases[] = {
        {"user1", "speak_user1.json"},
        {"user.1", "speak_user1.json"},
        {"../x", "speak_x.json"},
        {"a/../../b", "speak_ab.json"},
        {"..", "speak_.json"},
        {"@#$", "speak_.json"},
        {"Ab_9-z", "speak_Ab_9-z.json"},
        {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "speak_привет.json"},
        {"Vi\xe1\xbb\x87t", "speak_Việt.json"},  // precomposed letter kept
        {"e\xcc\x81x", "speak_ex.json"},         // separate combining acute dropped
        {"bad\xff"
         "byte",
         "speak_badbyte.json"},  // not UTF-8
    };
    for (const auto& c : cases) {
        const fs::path p = speak_file_path(env, c.uid);
        // The parent is /h/.tovrana for every case, so "../x" and "a/../../b" cannot leave the
        // folder.
        EXPECT_EQ(p.parent_path(), fs::path("/h/.tovrana")) << c.uid;
        EXPECT_EQ(p.filename().string(), c.file) << c.uid;
    }
}

// HOME set gives HOME/.tovrana. HOME missing or not valid UTF-8 gives /tmp/.tovrana. An empty HOME
// gives the relative path .tovrana.
TEST(SpeakStoragePaths, FolderFromHome) {
    EXPECT_EQ(speak_storage_dir(tovrana::test::path_env_with({{"HOME", "/home/u"}})),
              fs::path("/home/u/.tovrana"));
    EXPECT_EQ(speak_storage_dir(tovrana::test::path_env_with({})), fs::path("/tmp/.tovrana"));
    EXPECT_EQ(speak_storage_dir(tovrana::test::path_env_with({{"HOME", ""}})),
              fs::path(".tovrana"));
    EXPECT_EQ(speak_storage_dir(tovrana::test::path_env_with({{"HOME", "/h\xff"}})),
              fs::path("/tmp/.tovrana"));
}

TEST_F(SpeakStorage, SavedTextComesBackUnchanged) {
    // Texts are stored as given: text that is not JSON, empty text, line breaks and quotes all
    // come back byte for byte.
    const std::string texts[] = {"[{\"score\":0.5}]", "not json at all", "",
                                 "line\nbreak \"quoted\" \xe2\x80\xa8 é", "[]"};
    for (const std::string& text : texts) {
        const Answer saved = save("u1", text);
        ASSERT_FALSE(saved.is_error()) << saved.text;
        // A successful save answers the JSON literal null.
        EXPECT_EQ(saved.text, "null");
        EXPECT_EQ(read_file(store / "speak_u1.json"), text);
        EXPECT_EQ(loaded("u1"), text);
    }
    // Nothing but the store file is left in the folder.
    std::set<std::string> names;
    // No temporary file from the write is left beside the store file.
    for (const auto& e : fs::directory_iterator(store)) names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"speak_u1.json"});
    // The store file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(store / "speak_u1.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SpeakStorage, NothingStoredAnswersAnEmptyList) {
    // Load answers JSON text, so the empty list is "[]" in quotes. A missing file reads as an
    // empty history.
    EXPECT_EQ(load("never-saved").text, "\"[]\"");
    EXPECT_EQ(load("").text, "\"[]\"");
    EXPECT_FALSE(fs::exists(store));  // loading creates nothing

    // Unlike load, save requires a uid and fails before creating the folder.
    const Answer a = save("", "[1]");
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "uid required");
    EXPECT_FALSE(fs::exists(store));

    fs::create_directories(store);
    // A link whose target does not exist also counts as nothing stored.
    fs::create_symlink(store / "gone", store / "speak_dangling.json");
    EXPECT_EQ(load("dangling").text, "\"[]\"");
}

TEST_F(SpeakStorage, UsersAreKeptApartUnlessTheirIdsFilterAlike) {
    ASSERT_FALSE(save("alice", "A").is_error());
    ASSERT_FALSE(save("bob", "B").is_error());
    EXPECT_EQ(loaded("alice"), "A");
    EXPECT_EQ(loaded("bob"), "B");

    // Ids that filter to the same name share one file; ids with nothing left share speak_.json.
    ASSERT_FALSE(save("user.1", "first").is_error());
    EXPECT_EQ(loaded("user1"), "first");
    // "@@" keeps no characters and "..." keeps none either, so both use speak_.json.
    ASSERT_FALSE(save("@@", "nobody").is_error());
    EXPECT_EQ(read_file(store / "speak_.json"), "nobody");
    EXPECT_EQ(loaded("..."), "nobody");
}

TEST_F(SpeakStorage, IdsThatTryToEscapeStayInTheFolder) {
    // Each uid is saved with itself as the text, and every save must succeed.
    for (const char* uid : {"../x", "../../etc/passwd", "/abs", "..\\..\\y"})
        ASSERT_FALSE(save(uid, uid).is_error()) << uid;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(store)) names.insert(e.path().filename());
    // Only allowed characters survive, so "../../etc/passwd" becomes speak_etcpasswd.json and
    // "..\\..\\y" becomes speak_y.json.
    EXPECT_EQ(names, (std::set<std::string>{"speak_x.json", "speak_etcpasswd.json",
                                            "speak_abs.json", "speak_y.json"}));
    std::set<std::string> at_home;
    for (const auto& e : fs::directory_iterator(home)) at_home.insert(e.path().filename());
    // Nothing was written beside the store folder.
    EXPECT_EQ(at_home, std::set<std::string>{".tovrana"});
    EXPECT_FALSE(fs::exists(root / "speak_x.json"));
}

TEST_F(SpeakStorage, AFileThatIsNotUtf8) {
    // The file holds bytes that are not valid UTF-8. The reader's message comes back prefixed with
    // "read: ".
    write_file(store / "speak_u.json", "[\"\xc3\x28\"]");
    const Answer a = load("u");
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "read: stream did not contain valid UTF-8");
}

// Each error names the failing step first ("mkdir: ", "write: " or "read: "), followed by the
// system error text.
TEST_F(SpeakStorage, FolderAndFileErrors) {
    // The store folder's place is taken by a file.
    write_file(store, "not a folder");
    Answer a = save("u", "x");
    EXPECT_TRUE(a.is_error());
    // rfind at position 0 is a starts-with check; the OS error number then appears in parentheses.
    EXPECT_EQ(a.text.rfind("mkdir: ", 0), 0u) << a.text;
    EXPECT_NE(a.text.find("(os error "), std::string::npos) << a.text;
    // Removed so that the next case starts with no store.
    fs::remove(store);

    // The store file's place is taken by a folder.
    fs::create_directories(store / "speak_d.json");
    a = save("d", "x");
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "write: " + tovrana::io_error_text(EISDIR));
    a = load("d");
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "read: " + tovrana::io_error_text(EISDIR));
}

TEST_F(SpeakStorage, AFailedSaveKeepsTheEarlierText) {
    // The superuser ignores permission bits, so the failures below would not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    ASSERT_FALSE(save("u", "kept").is_error());
    // Without write permission on the folder, no new entry can be made inside it. The save fails
    // with EACCES, and the earlier file is left as it was.
    fs::permissions(store, fs::perms::owner_read | fs::perms::owner_exec);
    const Answer a = save("u", "lost?");
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "write: " + tovrana::io_error_text(EACCES));
    EXPECT_EQ(loaded("u"), "kept");

    // A file that exists but cannot be read is an error, not an empty history.
    fs::permissions(store, fs::perms::owner_all);
    // The folder is writable again, but the file itself has no permission bits at all.
    fs::permissions(store / "speak_u.json", fs::perms::none);
    const Answer unreadable = load("u");
    EXPECT_TRUE(unreadable.is_error());
    EXPECT_EQ(unreadable.text, "read: " + tovrana::io_error_text(EACCES));
}

// An empty HOME is set, not missing: the store is ".tovrana" where the program runs, never the
// shared temporary folder that any local user could have made first.
TEST_F(SpeakStorage, AnEmptyHomeKeepsTheStoreInTheCurrentDirectory) {
    const fs::path cwd = root / "cwd";
    fs::create_directories(cwd);
    const fs::path before = fs::current_path();
    // The current directory is changed around the calls and restored before any assertion. A
    // failing ASSERT returns at once and would otherwise leave the process, and every later test,
    // in cwd.
    fs::current_path(cwd);
    app->path_env = tovrana::test::path_env_with({{"HOME", ""}});
    const Answer saved = save("empty-home-user", "[1]");
    const std::string back = loaded("empty-home-user");
    fs::current_path(before);

    ASSERT_FALSE(saved.is_error()) << saved.text;
    EXPECT_EQ(read_file(cwd / ".tovrana" / "speak_empty-home-user.json"), "[1]");
    EXPECT_EQ(back, "[1]");
    EXPECT_FALSE(fs::exists("/tmp/.tovrana/speak_empty-home-user.json"));
}

// check_private_dir passes only for a real folder whose mode grants nothing to group or others.
// 0700 passes and 0750 fails. A link to the 0700 folder, a plain file and a missing path all fail
// too.
TEST_F(SpeakStorage, ASharedFolderMustBeThisUsersAlone) {
    const fs::path mine = root / "mine";
    fs::create_directories(mine);
    fs::permissions(mine, fs::perms::owner_all);
    EXPECT_TRUE(check_private_dir(mine).ok());

    fs::permissions(mine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_FALSE(check_private_dir(mine).ok());

    fs::permissions(mine, fs::perms::owner_all);
    fs::create_directory_symlink(mine, root / "link");
    EXPECT_FALSE(check_private_dir(root / "link").ok());

    write_file(root / "plain", "x");
    EXPECT_FALSE(check_private_dir(root / "plain").ok());
    EXPECT_FALSE(check_private_dir(root / "missing").ok());
}

TEST_F(SpeakStorage, DebugRecordsTellBytesAndUid) {
    LogCapture capture;
    // Debug records are enabled only around the two calls. The results are kept in bools so the
    // level is back to info before any assertion can return.
    tovrana::log::set_max_level(tovrana::log::Level::debug);
    const bool saved = !save("u.1", "hello").is_error();
    const bool read = !load("u.1").is_error();
    tovrana::log::set_max_level(tovrana::log::Level::info);
    EXPECT_TRUE(saved && read);
    // The record gives the text's byte count (5 for "hello") and the uid as sent, not its filtered
    // file name.
    EXPECT_TRUE(capture.has(
        "[tovrana_lib::speak_storage][DEBUG] [SpeakStorage] saved 5 bytes for uid u.1"));
    EXPECT_TRUE(capture.has(
        "[tovrana_lib::speak_storage][DEBUG] [SpeakStorage] loaded 5 bytes for uid u.1"));
}

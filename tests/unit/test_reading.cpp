// The reading library: its stored form, the folder of each user, and the commands run as the
// command table runs them, in a temporary data directory.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/reading/commands.h"
#include "src/reading/store.h"
#include "support/json.h"
#include "support/log.h"
#include "tests/support/app.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <unistd.h>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using tovrana::lib::Args;
using namespace tovrana::reading;
using namespace tovrana::test;

namespace {

using AsyncBody = shell::asio::awaitable<Answer> (*)(Args);

// Each test gets a fresh temporary root, with HOME and XDG_DATA_HOME pointing inside it, so
// libraries live under root/data/reading/<user folder>. The current user is read through the free
// function current_reading_user and outlives any one fixture. For that reason SetUp and TearDown
// both sign out.
class Reading : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "home");
        app = std::make_shared<shell::AppHandle>();
        const std::map<std::string, std::string> vars = {
            {"HOME", (root / "home").string()}, {"XDG_DATA_HOME", (root / "data").string()}};
        app->path_env = path_env_with(vars);
        data = root / "data";  // no bundle identifier: the data directory itself
        // The user is signed out first, then the log is cleared, so has() checks in the test see
        // only lines written by the test itself.
        set_user("");
        log.clear();
    }
    void TearDown() override { set_user(""); }

    // The uid goes through reading_set_user as the command table would send it, as a payload
    // object {"uid": uid}.
    Answer set_user(const std::string& uid) {
        shell::Payload p;
        p.data = bj::object{{"uid", uid}};
        return reading_set_user(Args("reading_set_user", std::move(p), app));
    }
    // The async command body runs on the runtime's worker pool, and the call blocks on its future.
    // Each command, including its file writes, finishes before the caller goes on. Several threads
    // call this at once in OverlappingChangesAreAllKept.
    Answer run(AsyncBody body, bj::object args = {}) const {
        shell::Payload p;
        p.data = std::move(args);
        auto future = shell::asio::co_spawn(shell::runtime().workers(),
                                            body(Args("reading", std::move(p), app)),
                                            shell::asio::use_future);
        return future.get();
    }
    // srcPath is the file to copy and originalName is the name shown for the book. The stored
    // copy's extension comes from the source path, not from this name.
    Answer import(const fs::path& src, const std::string& name) const {
        return run(reading_import_file, {{"srcPath", src.string()}, {"originalName", name}});
    }
    // The imported book as the answer gives it.
    bj::object import_ok(const fs::path& src, const std::string& name) const {
        const Answer a = import(src, name);
        EXPECT_FALSE(a.is_error()) << a.text;
        return a.is_error() ? bj::object{} : bj::parse(a.text).as_object();
    }
    std::vector<bj::object> list() const {
        const Answer a = run(reading_list_books);
        EXPECT_FALSE(a.is_error()) << a.text;
        std::vector<bj::object> out;
        if (a.is_error()) return out;
        const bj::value parsed = bj::parse(a.text);
        for (const auto& v : parsed.as_array()) out.push_back(v.as_object());
        return out;
    }
    fs::path user_dir(const std::string& folder) const { return data / "reading" / folder; }
    // The source document is written under root/docs, replacing any earlier file of the same name.
    // By default it holds a short PDF-like body.
    fs::path source(const std::string& name, const std::string& bytes = "%PDF-1.4 body") const {
        write_file(root / "docs" / name, bytes);
        return root / "docs" / name;
    }

    // Members initialise in declaration order. temp must exist before root binds to its path, and
    // SetUp then builds data and app from root.
    LogCapture log;
    TempDir temp{"tovrana-reading"};
    const fs::path& root = temp.path();
    fs::path data;
    std::shared_ptr<shell::AppHandle> app;
};

// Every optional field is set, and the name contains quotes, so both the escaping and the full
// field order are exercised.
Book sample_book() {
    Book b;
    b.id = "b1";
    b.original_name = "Tale \"2\".pdf";
    b.type = "pdf";
    b.size_bytes = 42;
    b.added_at = "2025-03-01T08:15:30.250+00:00";
    b.last_read_at = "2025-03-02T00:00:00+00:00";
    b.last_position = BookPosition{7, 12.0};
    b.file_path = "/x/b1.pdf";
    b.asset_url = "asset://localhost/%2Fx%2Fb1.pdf";
    return b;
}

}  // namespace

// Per this table, slashes and dots are removed from the uid, and a uid that leaves nothing becomes
// __anonymous__. No uid can name a folder outside reading.
TEST(ReadingStore, UserFoldersPassThroughTheIdFilter) {
    const struct {
        const char* uid;
        const char* folder;
    } cases[] = {{"u1", "u1"},
                 {"a/../b", "ab"},
                 {"..", "__anonymous__"},
                 {"../..", "__anonymous__"},
                 {"", "__anonymous__"},
                 {"/etc/passwd", "etcpasswd"}};
    for (const auto& c : cases) EXPECT_EQ(user_folder_name(c.uid), c.folder) << c.uid;

    // With only HOME set, the data directory becomes HOME/.local/share. Both library_path and
    // reading_files_dir apply the same folder-name rule.
    shell::AppHandle app;
    app.path_env.getenv = [](const char* n) -> std::string {
        return std::string(n) == "HOME" ? "/h" : "";
    };
    EXPECT_EQ(library_path(app, "a/../b")->string(), "/h/.local/share/reading/ab/library.json");
    EXPECT_EQ(reading_files_dir(app, "")->string(), "/h/.local/share/reading/__anonymous__/files");

    // With neither variable set, every path-based call fails with "unknown path".
    shell::AppHandle nowhere;
    nowhere.path_env.getenv = [](const char*) { return std::string(); };
    EXPECT_EQ(library_path(nowhere, "u").error(), "unknown path");
    EXPECT_EQ(load_library(nowhere, "u").error(), "unknown path");
    EXPECT_EQ(save_library(nowhere, "u", {}).error(), "unknown path");
}

TEST(ReadingStore, LibraryFileLayout) {
    // The file form uses two-space indentation and has no trailing newline, even for an empty
    // library.
    EXPECT_EQ(library_file_text({}), "{\n  \"books\": []\n}");

    // bare leaves sizeBytes, lastReadAt, lastPosition and assetUrl unset. The file writes 0, null
    // and null for the first three and omits an empty assetUrl, while an empty filePath is still
    // written.
    Book bare;
    bare.id = "b2";
    bare.original_name = "é\n";
    bare.type = "image";
    bare.added_at = "t";
    const std::string expected =
        "{\n"
        "  \"books\": [\n"
        "    {\n"
        "      \"id\": \"b1\",\n"
        "      \"originalName\": \"Tale \\\"2\\\".pdf\",\n"
        "      \"type\": \"pdf\",\n"
        "      \"sizeBytes\": 42,\n"
        "      \"addedAt\": \"2025-03-01T08:15:30.250+00:00\",\n"
        "      \"lastReadAt\": \"2025-03-02T00:00:00+00:00\",\n"
        "      \"lastPosition\": {\n"
        "        \"page\": 7,\n"
        "        \"scroll\": 12.0\n"
        "      },\n"
        "      \"filePath\": \"/x/b1.pdf\",\n"
        "      \"assetUrl\": \"asset://localhost/%2Fx%2Fb1.pdf\"\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"b2\",\n"
        "      \"originalName\": \"é\\n\",\n"
        "      \"type\": \"image\",\n"
        "      \"sizeBytes\": 0,\n"
        "      \"addedAt\": \"t\",\n"
        "      \"lastReadAt\": null,\n"
        "      \"lastPosition\": null,\n"
        "      \"filePath\": \"\"\n"
        "    }\n"
        "  ]\n"
        "}";
    const std::vector<Book> books = {sample_book(), bare};
    EXPECT_EQ(library_file_text(books), expected);

    // Parsing the written text and writing it again gives identical text, so a load followed by a
    // save changes nothing.
    const auto back = parse_library(expected);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ(library_file_text(*back), expected);

    // book_json is the compact form, with the same members in the same order. null stands for
    // absent values, and an empty assetUrl is left out as in the file.
    EXPECT_EQ(
        book_json(sample_book()),
        R"({"id":"b1","originalName":"Tale \"2\".pdf","type":"pdf","sizeBytes":42,)"
        R"("addedAt":"2025-03-01T08:15:30.250+00:00","lastReadAt":"2025-03-02T00:00:00+00:00",)"
        R"("lastPosition":{"page":7,"scroll":12.0},"filePath":"/x/b1.pdf",)"
        R"("assetUrl":"asset://localhost/%2Fx%2Fb1.pdf"})");
    EXPECT_EQ(book_json(bare),
              R"({"id":"b2","originalName":"é\n","type":"image","sizeBytes":0,"addedAt":"t",)"
              R"("lastReadAt":null,"lastPosition":null,"filePath":""})");
}

TEST(ReadingStore, APositionKeepsItsValueThroughEveryRewrite) {
    // A scroll offset with all seventeen digits: read one unit in the last place off, it
    // crept at each save of any book.
    std::string text = R"({"books":[{"id":"b1","originalName":"a.pdf","type":"pdf","sizeBytes":1,)"
                       R"("addedAt":"t","lastPosition":{"page":4,"scroll":12.111111000000097}}]})";
    // Three parse-and-write cycles must keep the exact double. This needs the writer to print
    // enough digits to round-trip and the reader to land on the same double.
    for (int rewrite = 0; rewrite < 3; ++rewrite) {
        const auto books = parse_library(text);
        ASSERT_TRUE(books.has_value());
        ASSERT_TRUE((*books)[0].last_position.has_value());
        EXPECT_EQ((*books)[0].last_position->scroll, 12.111111000000097);
        text = library_file_text(*books);
    }
    EXPECT_NE(text.find("\"scroll\": 12.111111000000097\n"), std::string::npos) << text;

    // Beyond the range of a double: read as infinite it was written back as null, and the
    // next load found the whole file unparsable.
    EXPECT_FALSE(parse_library(R"({"books":[{"id":"b1","originalName":"a.pdf","type":"pdf",)"
                               R"("sizeBytes":1,"addedAt":"t",)"
                               R"("lastPosition":{"page":4,"scroll":1.5e400}}]})"));
}

// parse_library is all or nothing. Any malformed book, wrong type or out-of-range number fails the
// whole parse instead of dropping only that book.
TEST(ReadingStore, OneBadBookSpoilsTheWholeFile) {
    const std::string ok_book =
        R"({"id":"a","originalName":"n","type":"pdf","sizeBytes":1,"addedAt":"t"})";
    auto with = [](const std::string& member) {
        return R"({"books":[{"id":"a","originalName":"n","type":"pdf","addedAt":"t",)" + member +
               "}]}";
    };
    // Rejected cases: empty input, non-JSON, trailing text, a non-object root, books missing or
    // not an array, and duplicate keys at either level. Also rejected: a missing sizeBytes, and a
    // sizeBytes that is not a plain non-negative integer (1.0 and 1e2 included). The rest are a
    // wrongly typed lastReadAt or filePath, a page outside 32-bit unsigned, a missing or string
    // scroll, and a non-object element.
    const std::string bad[] = {
        "",
        "not json",
        R"({"books":[]} x)",
        R"([])",
        R"({"books":{}})",
        R"({"other":[]})",
        R"({"books":[],"books":[]})",
        with(R"("sizeBytes":1,"id":"b")"),
        R"({"books":[{"id":"a","originalName":"n","type":"pdf","sizeBytes":1}]})",
        with(R"("sizeBytes":-1)"),
        with(R"("sizeBytes":1.5)"),
        with(R"("sizeBytes":1.0)"),
        with(R"("sizeBytes":1e2)"),
        with(R"("sizeBytes":"1")"),
        with(R"("sizeBytes":1,"lastReadAt":5)"),
        with(R"("sizeBytes":1,"filePath":null)"),
        with(R"("sizeBytes":1,"lastPosition":{"page":4294967296,"scroll":0})"),
        with(R"("sizeBytes":1,"lastPosition":{"page":-1,"scroll":0})"),
        with(R"("sizeBytes":1,"lastPosition":{"page":1})"),
        with(R"("sizeBytes":1,"lastPosition":{"page":1,"scroll":"0"})"),
        R"({"books":[)" + ok_book + R"(,7]})",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_library(text).has_value()) << text;

    // Accepted edges: sizeBytes up to the 64-bit maximum, page up to 2^32-1, and an integer scroll
    // read as a double. Unknown members at both levels are ignored. An absent filePath and
    // assetUrl read as empty.
    const auto good = parse_library(
        with(R"("sizeBytes":18446744073709551615,"lastReadAt":null,"extra":{"x":[1,{}]},)"
             R"("lastPosition":{"page":4294967295,"scroll":3,"zoom":2})"));
    ASSERT_TRUE(good.has_value());
    const Book& b = good->at(0);
    EXPECT_EQ(b.size_bytes, UINT64_MAX);
    EXPECT_FALSE(b.last_read_at.has_value());
    EXPECT_EQ(b.last_position->page, 4294967295u);
    EXPECT_EQ(b.last_position->scroll, 3.0);
    EXPECT_EQ(b.file_path, "");
    EXPECT_EQ(b.asset_url, "");
}

// Without a stored filePath, the path is files/<id><ext>. An image keeps its own extension and
// case, including a bare trailing dot; a name with no dot is appended whole after a dot. Type
// "epub" gives ".epub", and any other type, even "Epub", gives ".pdf". A non-empty stored filePath
// is returned unchanged.
TEST(ReadingStore, BookFilePathDerivation) {
    const fs::path files = "/d/files";
    const struct {
        const char* type;
        const char* original_name;
        const char* id;
        const char* file_path;
        const char* expected;  // empty: no path
    } cases[] = {
        {"image", "scan.JPG", "X", "", "/d/files/X.JPG"},
        {"image", "scan", "X", "", "/d/files/X.scan"},
        {"image", "scan.", "X", "", "/d/files/X."},
        {"epub", "book.pdf", "X", "", "/d/files/X.epub"},
        {"txt", "a.txt", "X", "", "/d/files/X.pdf"},
        {"Epub", "a.epub", "X", "", "/d/files/X.pdf"},
        {"pdf", "a.pdf", "X", "/else/where.pdf", "/else/where.pdf"},
        // Records the program never writes must not name anything outside the folder.
        {"pdf", "a.pdf", "../../victim", "", ""},
        {"pdf", "a.pdf", "/etc/passwd", "", ""},
        {"image", "a/b", "X", "", ""},
        {"image", "x.", ".", "", ""},
    };
    for (const auto& c : cases) {
        Book b;
        b.type = c.type;
        b.original_name = c.original_name;
        b.id = c.id;
        b.file_path = c.file_path;
        const auto path = book_file_path(b, files);
        // The cases with no path are those whose file name would contain a slash or come out as
        // ".." ("." plus the extension ".").
        if (*c.expected == '\0') {
            EXPECT_FALSE(path.has_value()) << c.id << " " << c.original_name;
        } else {
            ASSERT_TRUE(path.has_value()) << c.id;
            EXPECT_EQ(path->string(), c.expected);
        }
    }
}

// Letters, digits and -._~!'()* pass through. Every other byte, including '/', becomes %XX in
// uppercase hex. Invalid UTF-8 is first replaced with U+FFFD, so 0xFF turns into %EF%BF%BD.
TEST(ReadingStore, AssetUrlEncodesEveryOtherByte) {
    const struct {
        std::string path;
        const char* url;
    } cases[] = {
        {"/home/ann/My Book.pdf", "asset://localhost/%2Fhome%2Fann%2FMy%20Book.pdf"},
        {"/!'()*-._~Az09", "asset://localhost/%2F!'()*-._~Az09"},
        {"/é%", "asset://localhost/%2F%C3%A9%25"},
        {"/a\xFF", "asset://localhost/%2Fa%EF%BF%BD"},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_url_for_path(c.path), c.url) << c.path;
}

// A missing file loads as an empty library and creates no folder. A directory or invalid UTF-8 is
// an error carrying an OS-style message. Valid JSON that parse_library rejects loads as empty with
// unparsable_on_disk set.
TEST_F(Reading, LoadingTellsMissingUnreadableAndUnparsableApart) {
    const fs::path path = user_dir("u") / "library.json";
    auto lib = load_library(path);
    ASSERT_TRUE(lib.ok());
    EXPECT_TRUE(lib->books.empty());
    EXPECT_FALSE(fs::exists(user_dir("u")));

    fs::create_directories(path);
    EXPECT_EQ(load_library(path).error(), "Is a directory (os error 21)");
    fs::remove(path);

    write_file(path, "{\"books\":[]}\xFF");
    EXPECT_EQ(load_library(path).error(), "stream did not contain valid UTF-8");

    write_file(path, "{\"books\": [{}]}");
    lib = load_library(path);
    ASSERT_TRUE(lib.ok());
    EXPECT_TRUE(lib->books.empty());
    EXPECT_TRUE(lib->unparsable_on_disk);

    // save_library creates the missing user folder before writing the empty library.
    ASSERT_TRUE(save_library(*app, "v", {}).ok());
    EXPECT_EQ(read_file(user_dir("v") / "library.json"), "{\n  \"books\": []\n}");
}

// set_user answers JSON null and logs the uid. An empty uid signs out.
TEST_F(Reading, SetUserLogsAndAnswersNull) {
    EXPECT_EQ(set_user("user-7").text, "null");
    EXPECT_EQ(current_reading_user(), "user-7");
    EXPECT_TRUE(log.has("[tovrana_lib::reading][INFO] [Reading] set_user uid=user-7"));
    EXPECT_EQ(set_user("").text, "null");
    EXPECT_EQ(current_reading_user(), "");
}

TEST_F(Reading, ImportListReadSaveDelete) {
    set_user("u1");
    const std::string body = "%PDF-1.7\n\0binary\xFF";
    const auto src = source("My Book.pdf", body);
    const auto book = import_ok(src, "My Book");
    ASSERT_FALSE(book.empty());

    const std::string id(book.at("id").as_string());
    // The id must be a version 4 UUID written in lowercase hex.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The stored copy is files/<id> plus the source's own extension, and the answer's filePath and
    // assetUrl are derived from it.
    const fs::path stored = user_dir("u1") / "files" / (id + ".pdf");
    EXPECT_EQ(book.at("filePath").as_string(), stored.string());
    EXPECT_EQ(book.at("assetUrl").as_string(), asset_url_for_path(stored));
    EXPECT_EQ(book.at("type").as_string(), "pdf");
    EXPECT_EQ(book.at("originalName").as_string(), "My Book");
    EXPECT_EQ(book.at("sizeBytes").as_int64(), static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(book.at("lastReadAt").is_null());
    EXPECT_TRUE(book.at("lastPosition").is_null());
    EXPECT_EQ(read_file(stored), body);
    // The import log line pairs the shown name with the stored path.
    EXPECT_TRUE(log.has("[Reading] Imported 'My Book' → " + stored.string()));

    auto books = list();
    ASSERT_EQ(books.size(), 1u);
    // Listing returns exactly the object the import answered.
    EXPECT_EQ(books[0], book);

    // read_file answers with raw bytes, not text, and they must equal the source.
    const Answer bytes = run(reading_read_file, {{"id", id}});
    ASSERT_EQ(bytes.kind, Answer::Kind::bytes);
    EXPECT_EQ(std::string(bytes.bytes.begin(), bytes.bytes.end()), body);
    EXPECT_TRUE(log.has(fmt::format("[Reading] read_file 'My Book' ({} bytes)", body.size())));

    const Answer url = run(reading_get_asset_url, {{"id", id}});
    EXPECT_EQ(url.text, tovrana::json::string(asset_url_for_path(stored)));

    // save_position answers null, sets lastPosition and stamps lastReadAt. The library file keeps
    // the short form 0.1 for scroll.
    EXPECT_EQ(run(reading_save_position, {{"id", id}, {"page", 3}, {"scroll", 0.1}}).text, "null");
    books = list();
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0].at("lastPosition"), (bj::object{{"page", 3}, {"scroll", 0.1}}));
    EXPECT_TRUE(books[0].at("lastReadAt").is_string());
    const std::string file = read_file(user_dir("u1") / "library.json");
    EXPECT_NE(file.find("        \"page\": 3,\n        \"scroll\": 0.1\n"), std::string::npos);

    // Delete removes the stored copy and the record, rewrites the library, and leaves the source
    // document in place.
    EXPECT_EQ(run(reading_delete_book, {{"id", id}}).text, "null");
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(read_file(user_dir("u1") / "library.json"), "{\n  \"books\": []\n}");
    EXPECT_TRUE(log.has("[Reading] Deleted 'My Book' (" + id + ")"));
    EXPECT_TRUE(fs::exists(src));
}

// The type comes from the source name's last extension, compared without regard to case: pdf,
// image for jpeg and webp, epub, and pdf for anything else. The stored suffix keeps the source's
// extension as written. A name with no extension, or a dot-file such as ".hidden", gets ".pdf".
TEST_F(Reading, ImportChoosesTypeAndStoredExtensionFromTheSourceName) {
    set_user("u1");
    const struct {
        const char* name;
        const char* type;
        const char* suffix;  // after the id
    } cases[] = {
        {"Book.PDF", "pdf", ".PDF"},    {"photo.JpEg", "image", ".JpEg"},
        {"pic.webp", "image", ".webp"}, {"novel.EPUB", "epub", ".EPUB"},
        {"notes.txt", "pdf", ".txt"},   {"README", "pdf", ".pdf"},
        {".hidden", "pdf", ".pdf"},     {"memo.", "pdf", "."},
        {"a.tar.gz", "pdf", ".gz"},
    };
    for (const auto& c : cases) {
        const auto book = import_ok(source(c.name), "shown name");
        ASSERT_FALSE(book.empty()) << c.name;
        const std::string id(book.at("id").as_string());
        EXPECT_EQ(book.at("type").as_string(), c.type) << c.name;
        EXPECT_EQ(book.at("filePath").as_string(),
                  (user_dir("u1") / "files" / (id + c.suffix)).string())
            << c.name;
    }
    // The same file twice: two books, two copies.
    const auto a = import_ok(source("same.pdf"), "same");
    const auto b = import_ok(source("same.pdf"), "same");
    EXPECT_NE(a.at("id"), b.at("id"));
    EXPECT_TRUE(fs::exists(std::string(a.at("filePath").as_string())));
    EXPECT_TRUE(fs::exists(std::string(b.at("filePath").as_string())));
    EXPECT_EQ(list().size(), std::size(cases) + 2);
}

// A signed-out import is refused before the reading folder is created.
TEST_F(Reading, ImportErrorsLeaveNothingBehind) {
    const auto src = source("a.pdf");
    EXPECT_EQ(import(src, "a").text, "Not authenticated");
    EXPECT_FALSE(fs::exists(data / "reading"));

    set_user("u1");
    const std::string missing = (root / "docs" / "nope.pdf").string();
    EXPECT_EQ(import(missing, "n").text, "File not found: " + missing);
    // A folder given as the source fails in the copy step with the OS message.
    EXPECT_EQ(import(root / "docs", "folder").text, "Copy failed: Is a directory (os error 21)");

    // A library that cannot be read: the import fails and its copy goes too.
    write_file(user_dir("u1") / "library.json", "\xFF");
    EXPECT_EQ(import(src, "a").text, "stream did not contain valid UTF-8");
    // The unreadable library is left as it was, and the copy made for the import is removed again,
    // leaving the files folder empty.
    EXPECT_EQ(read_file(user_dir("u1") / "library.json"), "\xFF");
    EXPECT_TRUE(fs::is_empty(user_dir("u1") / "files"));
    EXPECT_EQ(run(reading_list_books).text, "stream did not contain valid UTF-8");

    // A handle that resolves no paths makes every command answer "unknown path". The swap back
    // restores the fixture's handle for later steps and TearDown.
    shell::AppHandle nowhere;
    nowhere.path_env.getenv = [](const char*) { return std::string(); };
    auto lost = std::make_shared<shell::AppHandle>(nowhere);
    std::swap(app, lost);
    EXPECT_EQ(import(src, "a").text, "unknown path");
    EXPECT_EQ(run(reading_list_books).text, "unknown path");
    EXPECT_EQ(run(reading_read_file, {{"id", "x"}}).text, "unknown path");
    std::swap(app, lost);
}

// Each user has a folder of their own. An id from another user's library is not found, either for
// reading or for deleting.
TEST_F(Reading, UsersAreKeptApart) {
    set_user("alice");
    const auto a = import_ok(source("a.pdf"), "A");
    set_user("bob");
    EXPECT_TRUE(list().empty());
    const std::string a_id(a.at("id").as_string());
    EXPECT_EQ(run(reading_read_file, {{"id", a_id}}).text, "Book not found: " + a_id);
    EXPECT_EQ(run(reading_delete_book, {{"id", a_id}}).text, "Book not found: " + a_id);
    const auto b = import_ok(source("b.pdf"), "B");

    set_user("alice");
    auto books = list();
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0].at("originalName"), "A");
    set_user("bob");
    books = list();
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0].at("originalName"), "B");
    EXPECT_TRUE(fs::exists(user_dir("alice") / "library.json"));
    EXPECT_TRUE(fs::exists(user_dir("bob") / "library.json"));
}

// While signed out, the anonymous library is never listed and cannot gain imports. Commands that
// take an id still work on it: asset URL, read, save position and delete.
TEST_F(Reading, SignedOutUsesTheAnonymousLibraryButNeverListsOrFillsIt) {
    const fs::path files = user_dir("__anonymous__") / "files";
    write_file(files / "anon.pdf", "anon bytes");
    write_file(user_dir("__anonymous__") / "library.json",
               R"({"books":[{"id":"anon","originalName":"Anon","type":"pdf","sizeBytes":10,)"
               R"("addedAt":"2025-01-01T00:00:00+00:00"}]})");

    EXPECT_EQ(run(reading_list_books).text, "[]");
    EXPECT_EQ(run(reading_get_asset_url, {{"id", "anon"}}).text,
              tovrana::json::string(asset_url_for_path(files / "anon.pdf")));
    const Answer bytes = run(reading_read_file, {{"id", "anon"}});
    EXPECT_EQ(std::string(bytes.bytes.begin(), bytes.bytes.end()), "anon bytes");
    EXPECT_EQ(run(reading_save_position, {{"id", "anon"}, {"page", 2}, {"scroll", 12}}).text,
              "null");
    const auto lib = load_library(user_dir("__anonymous__") / "library.json");
    ASSERT_EQ(lib->books.size(), 1u);
    EXPECT_EQ(lib->books[0].last_position->page, 2u);
    EXPECT_EQ(run(reading_delete_book, {{"id", "anon"}}).text, "null");
    EXPECT_FALSE(fs::exists(files / "anon.pdf"));
    EXPECT_EQ(import(source("a.pdf"), "a").text, "Not authenticated");
}

// The sort key is lastReadAt when present, else addedAt, compared as text with the newest first.
// Equal keys keep their stored order, and an empty key sorts last. filePath and assetUrl are
// recomputed from the files folder, replacing the stale stored URL. A book whose file is missing
// is skipped.
TEST_F(Reading, ListOrdersByLastReadElseAddedAndFillsPaths) {
    set_user("u1");
    const fs::path files = user_dir("u1") / "files";
    for (const char* id : {"A", "B", "C", "D", "E"})
        write_file(files / (std::string(id) + ".pdf"), "x");
    auto book = [](const char* id, const char* added, const char* read) {
        std::string s = fmt::format(
            R"({{"id":"{}","originalName":"{}","type":"pdf","sizeBytes":1,"addedAt":"{}")", id, id,
            added);
        if (read) s += fmt::format(R"(,"lastReadAt":"{}")", read);
        return s + R"(,"assetUrl":"asset://localhost/stale"})";
    };
    const struct {
        std::vector<std::string> books;
        std::vector<std::string> order;
    } cases[] = {
        // Added last month and read an hour ago, against added yesterday and never read.
        {{book("A", "2025-02-01T00:00:00+00:00", "2025-03-10T11:00:00+00:00"),
          book("B", "2025-03-09T00:00:00+00:00", nullptr)},
         {"A", "B"}},
        {{book("A", "2025-02-01T00:00:00+00:00", "2025-03-03T12:00:00+00:00"),
          book("B", "2025-03-09T00:00:00+00:00", nullptr)},
         {"B", "A"}},
        // Equal keys keep their stored order; an empty last-read text sorts after every stamp.
        {{book("C", "2025-01-01T00:00:00+00:00", ""),
          book("A", "2025-01-05T00:00:00+00:00", nullptr),
          book("B", "2025-01-05T00:00:00+00:00", nullptr),
          book("D", "2025-01-02T00:00:00+00:00", nullptr),
          book("E", "2025-01-01T00:00:00+00:00", "2025-01-05T00:00:00+00:00")},
         {"A", "B", "E", "D", "C"}},
        // A book whose file is gone is left out of the answer.
        {{book("A", "2025-01-01T00:00:00+00:00", nullptr),
          book("Z", "2025-01-09T00:00:00+00:00", nullptr)},
         {"A"}},
    };
    for (const auto& c : cases) {
        std::string text = R"({"books":[)";
        // The book texts are joined with commas into one library file, which is written fresh for
        // each case.
        for (std::size_t i = 0; i < c.books.size(); ++i) text += (i ? "," : "") + c.books[i];
        text += "]}";
        write_file(user_dir("u1") / "library.json", text);
        std::vector<std::string> order;
        for (const auto& b : list()) {
            order.emplace_back(b.at("id").as_string());
            const fs::path path = files / (order.back() + ".pdf");
            EXPECT_EQ(b.at("filePath").as_string(), path.string());
            EXPECT_EQ(b.at("assetUrl").as_string(), asset_url_for_path(path));
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(read_file(user_dir("u1") / "library.json"), text);  // listing saves nothing
    }
}

// When a stored file is removed by hand, listing skips the book and read_file reports the missing
// path. The asset URL is still answered from the record, and delete still removes the record.
TEST_F(Reading, ABookWhoseFileWasRemovedByHand) {
    set_user("u1");
    const auto book = import_ok(source("gone.pdf"), "Gone");
    const std::string id(book.at("id").as_string());
    const std::string path(book.at("filePath").as_string());
    fs::remove(path);

    EXPECT_TRUE(list().empty());
    EXPECT_EQ(run(reading_read_file, {{"id", id}}).text, "File not found on disk: " + path);
    EXPECT_EQ(run(reading_get_asset_url, {{"id", id}}).text,
              tovrana::json::string(asset_url_for_path(path)));
    EXPECT_EQ(run(reading_delete_book, {{"id", id}}).text, "null");
    EXPECT_TRUE(load_library(*app, "u1")->books.empty());
}

// Unknown ids, path-like ones included, make every command answer "Book not found: <id>". The
// library file stays byte-identical.
TEST_F(Reading, UnknownIdsChangeNothing) {
    set_user("u1");
    import_ok(source("a.pdf"), "A");
    const std::string before = read_file(user_dir("u1") / "library.json");
    for (const char* id : {"nope", "", "../../etc/passwd", "/etc/passwd"}) {
        const std::string expected = std::string("Book not found: ") + id;
        EXPECT_EQ(run(reading_save_position, {{"id", id}, {"page", 1}, {"scroll", 0}}).text,
                  expected);
        EXPECT_EQ(run(reading_delete_book, {{"id", id}}).text, expected);
        EXPECT_EQ(run(reading_read_file, {{"id", id}}).text, expected);
        EXPECT_EQ(run(reading_get_asset_url, {{"id", id}}).text, expected);
    }
    EXPECT_EQ(read_file(user_dir("u1") / "library.json"), before);
}

// A stored id with parent-directory steps is skipped by listing. read_file and the asset URL
// refuse it as an invalid file name, and delete removes only the record. The file outside the
// folder is left untouched.
TEST_F(Reading, AStoredIdNeverLeadsOutOfTheFilesFolder) {
    set_user("u1");
    // Where "files/../../victim.pdf" would lead.
    const fs::path victim = data / "reading" / "victim.pdf";
    write_file(victim, "not yours");
    write_file(user_dir("u1") / "library.json",
               R"({"books":[{"id":"../../victim","originalName":"v","type":"pdf","sizeBytes":1,)"
               R"("addedAt":"t","filePath":""}]})");

    EXPECT_TRUE(list().empty());
    EXPECT_EQ(run(reading_read_file, {{"id", "../../victim"}}).text,
              "Invalid file name for book: ../../victim");
    EXPECT_EQ(run(reading_get_asset_url, {{"id", "../../victim"}}).text,
              "Invalid file name for book: ../../victim");
    EXPECT_EQ(run(reading_delete_book, {{"id", "../../victim"}}).text, "null");
    EXPECT_EQ(read_file(victim), "not yours");
    EXPECT_TRUE(load_library(*app, "u1")->books.empty());
}

// An unparsable library reads as empty, and save_position then finds nothing and writes nothing.
TEST_F(Reading, AnUnparsableLibraryReadsEmptyAndIsKeptWhenReplaced) {
    set_user("u1");
    const fs::path path = user_dir("u1") / "library.json";
    const std::string broken = R"({"books":[{"id":"old","originalName":"Old"}]})";
    write_file(path, broken);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(run(reading_save_position, {{"id", "old"}, {"page", 1}, {"scroll", 0}}).text,
              "Book not found: old");
    EXPECT_EQ(read_file(path), broken);

    // The first import replaces the file and keeps the old text in a copy whose name starts with
    // library.json.unparsable-.
    import_ok(source("new.pdf"), "New");
    const auto lib = load_library(path);
    ASSERT_EQ(lib->books.size(), 1u);
    EXPECT_EQ(lib->books[0].original_name, "New");
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(user_dir("u1")))
        if (e.path().filename().string().starts_with("library.json.unparsable-"))
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), broken);

    import_ok(source("more.pdf"), "More");  // a parsable index is replaced without a copy
    EXPECT_EQ(load_library(path)->books.size(), 2u);
    int copies = 0;
    for (const auto& e : fs::directory_iterator(user_dir("u1")))
        copies += e.path().filename().string().starts_with("library.json.");
    EXPECT_EQ(copies, 1);
}

// Position saves and imports run at once for one user. No update or import may be lost, and each
// book's final position must be its last update: page t*1000+20, scroll 10.0.
TEST_F(Reading, OverlappingChangesAreAllKept) {
    set_user("u1");
    constexpr int kBooks = 4, kUpdates = 20, kImports = 6;
    std::vector<std::string> ids;
    for (int i = 0; i < kBooks; ++i)
        ids.emplace_back(import_ok(source(fmt::format("b{}.pdf", i)), "b").at("id").as_string());

    std::vector<std::thread> threads;
    for (int t = 0; t < kBooks; ++t)
        threads.emplace_back([&, t] {
            for (int u = 1; u <= kUpdates; ++u)
                EXPECT_EQ(run(reading_save_position,
                              {{"id", ids[t]}, {"page", t * 1000 + u}, {"scroll", 0.5 * u}})
                              .text,
                          "null");
        });
    for (int t = 0; t < kImports; ++t)
        threads.emplace_back(
            [&, t] { EXPECT_FALSE(import(source(fmt::format("c{}.pdf", t)), "c").is_error()); });
    for (auto& th : threads) th.join();

    const std::string text = read_file(user_dir("u1") / "library.json");
    const auto books = parse_library(text);
    ASSERT_TRUE(books.has_value()) << text;
    // Imports append, so the first kBooks records stay in their original import order.
    ASSERT_EQ(books->size(), static_cast<std::size_t>(kBooks + kImports));
    for (int t = 0; t < kBooks; ++t) {
        const Book& b = books->at(static_cast<std::size_t>(t));
        EXPECT_EQ(b.id, ids[t]);
        ASSERT_TRUE(b.last_position.has_value());
        EXPECT_EQ(b.last_position->page, static_cast<std::uint32_t>(t * 1000 + kUpdates));
        EXPECT_EQ(b.last_position->scroll, 0.5 * kUpdates);
    }
    // Only the files folder and library.json may remain, so no temporary or extra copy is left
    // behind.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(user_dir("u1")))
        left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"files", "library.json"}));
}

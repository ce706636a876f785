// The media cache's naming rule, and the commands that need no network:
// looking a URL up and clearing the folder, in a temporary data directory.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/media_cache/media_cache.h"
#include "support/encoding.h"
#include "support/log.h"
#include "tests/support/app.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using tovrana::lib::Args;
using namespace tovrana::media_cache;
using namespace tovrana::test;

namespace {

using AsyncBody = shell::asio::awaitable<Answer> (*)(Args);

// Each test gets a fresh test application with its own data directory, plus a capture of log
// output. `cache` is where the commands are expected to keep their files.
class MediaCache : public ::testing::Test {
  protected:
    // Builds the command's arguments, starts the coroutine and blocks until its answer is ready.
    Answer run(AsyncBody body, bj::object args = {}) {
        return await_answer(body(test_app.args("media_cache", std::move(args))));
    }

    LogCapture log;
    TestApp test_app;
    const fs::path& root = test_app.root();
    const std::shared_ptr<shell::AppHandle>& app = test_app.handle();
    const fs::path cache = test_app.data_dir() / "media_cache";
};

}  // namespace

// The name is the SHA-256 hex of the whole URL, a dot and an extension. The extension is taken
// from the text before the first "?", after its last dot, or the whole text if there is no dot. An
// empty result stays empty, and up to five ASCII letters or digits are kept with their case.
// Anything else becomes "mp4": "example" has seven letters, "mpeg4a" has six, and "flac#t=1" keeps
// its fragment.
TEST(MediaCacheName, ExtensionRule) {
    const struct {
        const char* url;
        const char* extension;
    } cases[] = {
        {"https://cdn.example/music/song.MP3?sig=a.b.c", "MP3"},  // case kept, query ignored
        {"https://media.example/video", "mp4"},                   // last dot in the host
        {"https://media.io", "io"},
        {"https://media.video", "video"},
        {"https://media.example", "mp4"},             // seven letters
        {"https://m.example/track.flac#t=1", "mp4"},  // the fragment is not cut off
        {"https://m.example/a.mpeg4a", "mp4"},        // six characters
        {"https://m.example/a.webm", "webm"},
        {"https://m.example/a.m4a", "m4a"},
        {"https://m.example/a.", ""},  // the name ends with the dot
        {"https://m.example/a.b?c.d", "b"},
        {"https://m.example/a.mp-3", "mp4"},
        {"https://m.example/a.\xC3\xA9", "mp4"},  // letters outside ASCII
        {"video", "video"},                       // no dot: the whole text
        {"?a.b", ""},                             // nothing before the query
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_cache_file_name(c.url),
                  tovrana::sha256_hex(c.url) + "." + std::string(c.extension))
            << c.url;
    // Pins the hash itself against a fixed digest; "abc" has no dot, so it is also its own
    // extension.
    EXPECT_EQ(media_cache_file_name("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.abc");
}

// A URL with no cached file answers JSON null, and the lookup creates the folder as it goes.
TEST_F(MediaCache, LookupOfAnUncachedUrlIsNullAndMakesTheFolder) {
    const Answer a = run(get_cached_media_url, {{"url", "https://m.example/a.mp3"}});
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_TRUE(fs::is_directory(cache));
}

// The lookup needs only a file under the computed name, whatever it holds. The answer is that
// file's full path as a JSON string.
TEST_F(MediaCache, LookupFindsAFileByItsName) {
    const std::string url = "https://m.example/a.mp3?x=1";
    fs::create_directories(cache);
    write_file(cache / media_cache_file_name(url), "bytes");
    const Answer a = run(get_cached_media_url, {{"url", url}});
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).as_string(), (cache / media_cache_file_name(url)).string());
}

// With no folder yet, clearing answers 0, leaves the folder uncreated and logs no "Cleared" line.
TEST_F(MediaCache, ClearBeforeAnythingWasCachedIsZeroAndMakesNothing) {
    const Answer a = run(clear_media_cache);
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "0");
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(log.has("Cleared"));
}

// Only regular files directly in the folder are removed and counted, 3 here. A file inside a
// subfolder and an empty subfolder both stay.
TEST_F(MediaCache, ClearCountsFilesAndLeavesFolders) {
    fs::create_directories(cache / "sub");
    fs::create_directories(cache / "empty");
    write_file(cache / "sub" / "inner.mp3", "x");
    for (const char* name : {"a.mp3", "b.mp4", "c.webm"}) write_file(cache / name, name);
    const Answer a = run(clear_media_cache);
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "3");
    EXPECT_TRUE(fs::exists(cache / "sub" / "inner.mp3"));
    EXPECT_TRUE(fs::is_directory(cache / "empty"));
    EXPECT_FALSE(fs::exists(cache / "a.mp3"));
    EXPECT_TRUE(log.has("[tovrana_lib::media_cache][INFO] [MediaCache] Cleared 3 cached files"));
}

TEST_F(MediaCache, EveryCommandNeedsTheDataDirectory) {
    // Every environment lookup returns an empty string, so the data directory cannot be found and
    // each command answers "unknown path".
    app->path_env.getenv = [](const char*) { return std::string(); };
    const bj::object url{{"url", "https://m.example/a.mp3"}};
    EXPECT_EQ(run(get_cached_media_url, url).text, "unknown path");
    EXPECT_EQ(run(cache_media_url, url).text, "unknown path");
    EXPECT_EQ(run(clear_media_cache).text, "unknown path");
}

TEST_F(MediaCache, AFolderThatCannotBeMadeIsAnIoError) {
    // A regular file where the folder belongs makes both commands that need the folder fail with
    // an OS error text ending in "(os error N)". The file itself is left in place.
    write_file(cache, "a file where the folder should be");
    const bj::object url{{"url", "https://m.example/a.mp3"}};
    for (AsyncBody body : {get_cached_media_url, cache_media_url}) {
        const Answer a = run(body, url);
        EXPECT_TRUE(a.is_error());
        EXPECT_THAT(a.text, testing::MatchesRegex(".+ \\(os error [0-9]+\\)"));
    }
    EXPECT_TRUE(fs::is_regular_file(cache));
}

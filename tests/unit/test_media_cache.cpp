// The media cache's naming rule and status texts, and the commands that need no network:
// looking a URL up and clearing the folder, in a temporary data directory.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/media_cache/media_cache.h"
#include "support/encoding.h"
#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using tovrana::lib::Args;
using namespace tovrana::media_cache;

namespace {

struct Capture : tovrana::log::Output {
    std::mutex m;
    std::vector<std::string> lines;
    void write(std::string_view line) override {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        return std::exchange(lines, {});
    }
};

Capture& capture() {
    static auto c = [] {
        auto out = std::make_shared<Capture>();
        tovrana::log::add_output(out);
        return out;
    }();
    return *c;
}

using AsyncBody = shell::asio::awaitable<Answer> (*)(Args);

Answer run(AsyncBody body, const std::shared_ptr<shell::AppHandle>& app, bj::object args = {}) {
    shell::Payload p;
    p.data = std::move(args);
    auto future = shell::asio::co_spawn(shell::runtime().workers(),
                                        body(Args("media_cache", std::move(p), app)),
                                        shell::asio::use_future);
    return future.get();
}

class MediaCache : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovrana-media-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        app = std::make_shared<shell::AppHandle>();
        const std::map<std::string, std::string> vars = {
            {"HOME", (root / "home").string()}, {"XDG_DATA_HOME", (root / "data").string()}};
        app->path_env.getenv = [vars](const char* name) -> std::string {
            auto it = vars.find(name);
            return it == vars.end() ? "" : it->second;
        };
        // No bundle identifier in a bare handle: the data directory itself.
        cache = root / "data" / "media_cache";
        capture().take();
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root, cache;
    std::shared_ptr<shell::AppHandle> app;
};

}  // namespace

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
    EXPECT_EQ(media_cache_file_name("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.abc");
}

TEST_F(MediaCache, LookupOfAnUncachedUrlIsNullAndMakesTheFolder) {
    const Answer a = run(get_cached_media_url, app, {{"url", "https://m.example/a.mp3"}});
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_TRUE(fs::is_directory(cache));
}

TEST_F(MediaCache, LookupFindsAFileByItsName) {
    const std::string url = "https://m.example/a.mp3?x=1";
    fs::create_directories(cache);
    std::ofstream(cache / media_cache_file_name(url)) << "bytes";
    const Answer a = run(get_cached_media_url, app, {{"url", url}});
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).as_string(), (cache / media_cache_file_name(url)).string());
}

TEST_F(MediaCache, ClearBeforeAnythingWasCachedIsZeroAndMakesNothing) {
    const Answer a = run(clear_media_cache, app);
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "0");
    EXPECT_FALSE(fs::exists(cache));
    for (const auto& line : capture().take()) EXPECT_EQ(line.find("Cleared"), std::string::npos);
}

TEST_F(MediaCache, ClearCountsFilesAndLeavesFolders) {
    fs::create_directories(cache / "sub");
    fs::create_directories(cache / "empty");
    std::ofstream(cache / "sub" / "inner.mp3") << "x";
    for (const char* name : {"a.mp3", "b.mp4", "c.webm"}) std::ofstream(cache / name) << name;
    const Answer a = run(clear_media_cache, app);
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(a.text, "3");
    EXPECT_TRUE(fs::exists(cache / "sub" / "inner.mp3"));
    EXPECT_TRUE(fs::is_directory(cache / "empty"));
    EXPECT_FALSE(fs::exists(cache / "a.mp3"));
    bool logged = false;
    for (const auto& line : capture().take())
        logged =
            logged ||
            line.find("[tovrana_lib::media_cache][INFO] [MediaCache] Cleared 3 cached files") !=
                std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(MediaCache, EveryCommandNeedsTheDataDirectory) {
    app->path_env.getenv = [](const char*) { return std::string(); };
    const bj::object url{{"url", "https://m.example/a.mp3"}};
    EXPECT_EQ(run(get_cached_media_url, app, url).text, "unknown path");
    EXPECT_EQ(run(cache_media_url, app, url).text, "unknown path");
    EXPECT_EQ(run(clear_media_cache, app).text, "unknown path");
}

TEST_F(MediaCache, AFolderThatCannotBeMadeIsAnIoError) {
    fs::create_directories(root / "data");
    std::ofstream(cache) << "a file where the folder should be";
    const bj::object url{{"url", "https://m.example/a.mp3"}};
    for (AsyncBody body : {get_cached_media_url, cache_media_url}) {
        const Answer a = run(body, app, url);
        EXPECT_TRUE(a.is_error());
        EXPECT_THAT(a.text, testing::MatchesRegex(".+ \\(os error [0-9]+\\)"));
    }
    EXPECT_TRUE(fs::is_regular_file(cache));
}

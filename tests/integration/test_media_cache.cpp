// Media caching against a plain HTTP server on 127.0.0.1: downloads, answers from the cache
// without a request, refused statuses, dead servers and cut bodies, none of which may leave a
// file behind.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/media_cache/media_cache.h"
#include "support/log.h"
#include "tests/support/app.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using testing::StartsWith;
using tovrana::lib::Args;
using namespace tovrana::media_cache;
using namespace tovrana::test;

namespace {

// 2,000 lines built from the target, query included, so each URL gets a distinct and multi-line
// body that can be compared after caching.
std::string body_for(const std::string& target) {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += target + ":" + std::to_string(i) + "\n";
    return body;
}

// One request per connection, one connection at a time:
//   /cut/...      announces 100000 bytes, sends 10 and hangs up
//   /status/N...  answers status N
//   anything else 200 with a body made from the target
void serve_media(const SeenRequest& request, Connection& c) {
    const std::string& target = request.target;
    if (target.starts_with("/cut/")) {
        c.write(response_head(200, 100'000) + "0123456789");
        return;
    }
    unsigned status = 200;
    // stoul stops at the first non-digit, so "/status/404/a.mp3" gives 404.
    if (target.starts_with("/status/")) status = std::stoul(target.substr(8));
    std::string body;
    // A 2xx status other than 200, such as 204, sends an empty body; statuses from 400 up send a
    // short text.
    if (status == 200) body = body_for(target);
    if (status >= 400) body = "not here";
    c.write(response(status, body, "audio/mpeg"));
}

using AsyncBody = shell::asio::awaitable<Answer> (*)(Args);

class MediaCacheHttp : public ::testing::Test {
  protected:
    // Spawns the command on the runtime's worker pool and returns a future, so several runs can be
    // in flight at once.
    std::future<Answer> start(AsyncBody body, const std::string& url) const {
        return shell::asio::co_spawn(shell::runtime().workers(),
                                     body(test_app.args("media_cache", bj::object{{"url", url}})),
                                     shell::asio::use_future);
    }
    Answer run(AsyncBody body, const std::string& url) const { return start(body, url).get(); }
    // The path a successful answer names.
    fs::path cached(const std::string& url) const {
        const Answer a = run(cache_media_url, url);
        EXPECT_FALSE(a.is_error()) << a.text;
        return a.is_error() ? fs::path() : fs::path(std::string(bj::parse(a.text).as_string()));
    }
    // Counts requests whose target matches exactly, query included.
    std::size_t hits(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : server.seen()) n += r.target == target;
        return n;
    }

    // Declared first so that it is in place before the app and the server start logging.
    LogCapture log;
    TestApp test_app;
    const fs::path& root = test_app.root();
    const fs::path cache = test_app.data_dir() / "media_cache";
    LoopbackServer server{serve_media};
};

}  // namespace

TEST_F(MediaCacheHttp, DownloadsOnceThenAnswersFromTheCache) {
    // The query holds a dot, yet the stored name keeps ".MP3" in its original case.
    const std::string url = server.url("/music/song.MP3?sig=a.b");
    const fs::path path = cached(url);
    EXPECT_EQ(path, cache / media_cache_file_name(url));
    EXPECT_THAT(path.string(), testing::EndsWith(".MP3"));
    EXPECT_EQ(read_file(path), body_for("/music/song.MP3?sig=a.b"));
    EXPECT_TRUE(log.has("[tovrana_lib::media_cache][INFO] [MediaCache] Cached " + url + " \u2192 " +
                        media_cache_file_name(url)));

    // The second call is answered from the cache: the server saw the target only once.
    EXPECT_EQ(cached(url), path);
    EXPECT_EQ(hits("/music/song.MP3?sig=a.b"), 1u);
    const Answer found = run(get_cached_media_url, url);
    EXPECT_EQ(bj::parse(found.text).as_string(), path.string());
    EXPECT_EQ(entries(cache).size(), 1u);  // no working file left over
}

TEST_F(MediaCacheHttp, UrlsWithoutAnExtensionAreStoredAsMp4) {
    const fs::path path = cached(server.url("/video"));
    EXPECT_THAT(path.string(), testing::EndsWith(".mp4"));
    EXPECT_EQ(read_file(path), body_for("/video"));
}

// 404 and 500 answer their status text and store nothing. The 204 is stored as an empty file,
// which is the single entry counted afterwards.
TEST_F(MediaCacheHttp, RefusedStatusesAnswerTheirTextAndStoreNothing) {
    const struct {
        const char* target;
        const char* error;
    } cases[] = {
        {"/status/404/a.mp3", "HTTP 404 Not Found"},
        {"/status/500/a.mp3", "HTTP 500 Internal Server Error"},
        {"/status/204/a.mp3", nullptr},  // any 2xx is a body, even an empty one
    };
    for (const auto& c : cases) {
        const Answer a = run(cache_media_url, server.url(c.target));
        if (c.error) {
            EXPECT_TRUE(a.is_error());
            EXPECT_EQ(a.text, c.error);
        } else {
            EXPECT_FALSE(a.is_error()) << a.text;
        }
    }
    EXPECT_EQ(entries(cache).size(), 1u);
    EXPECT_EQ(run(get_cached_media_url, server.url("/status/404/a.mp3")).text, "null");
}

TEST_F(MediaCacheHttp, ACutBodyLeavesNoFile) {
    const Answer a = run(cache_media_url, server.url("/cut/a.mp3"));
    EXPECT_TRUE(a.is_error());
    EXPECT_FALSE(a.text.empty());
    EXPECT_TRUE(entries(cache).empty());
}

// A closed port fails at connect with the client's message, and an unparsable URL also fails;
// neither leaves a file.
TEST_F(MediaCacheHttp, AServerThatIsNotThereIsTheClientsError) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/a.mp3";
    const Answer a = run(cache_media_url, url);
    EXPECT_TRUE(a.is_error());
    EXPECT_THAT(a.text, StartsWith("Couldn't connect to server"));
    EXPECT_TRUE(entries(cache).empty());

    const Answer bad = run(cache_media_url, "not a url");
    EXPECT_TRUE(bad.is_error());
    EXPECT_FALSE(bad.text.empty());
}

TEST_F(MediaCacheHttp, OnlyHttpSchemesAreFetched) {
    const fs::path secret = root / "secret.txt";
    write_file(secret, "private");
    const Answer a = run(cache_media_url, "file://" + secret.string());
    EXPECT_TRUE(a.is_error());
    EXPECT_TRUE(entries(cache).empty());
}

// Four concurrent downloads of one URL each answer the same path, and a single whole file remains.
TEST_F(MediaCacheHttp, SimultaneousDownloadsOfOneUrlEachAnswerAWholeFile) {
    const std::string url = server.url("/same.mp3");
    std::vector<std::future<Answer>> running;
    for (int i = 0; i < 4; ++i) running.push_back(start(cache_media_url, url));
    for (auto& f : running) {
        const Answer a = f.get();
        ASSERT_FALSE(a.is_error()) << a.text;
        EXPECT_EQ(bj::parse(a.text).as_string(), (cache / media_cache_file_name(url)).string());
    }
    EXPECT_EQ(read_file(cache / media_cache_file_name(url)), body_for("/same.mp3"));
    EXPECT_EQ(entries(cache).size(), 1u);
}

// The clear command answers the number of files it deleted, 2 here, and keeps the subdirectory.
TEST_F(MediaCacheHttp, ClearDeletesWhatWasDownloaded) {
    cached(server.url("/a.mp3"));
    cached(server.url("/b.webm"));
    fs::create_directories(cache / "keep");
    const Answer a = run(clear_media_cache, "");
    EXPECT_EQ(a.text, "2");
    EXPECT_EQ(entries(cache), std::vector<std::string>{"keep"});
    EXPECT_EQ(run(get_cached_media_url, server.url("/a.mp3")).text, "null");
}

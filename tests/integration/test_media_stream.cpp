// The media stream server on loopback: a file given out by its asset path is answered by
// ranges under its token, and nothing else is answered; the path is checked at each request.
#include "shell/media_stream.h"

#include "support/http.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using tovrana::http::Headers;
using tovrana::http::Method;

// Each test gets its own temporary folder with a "home" subfolder as the only scope directory, and
// a server started with a lookup callback. The callback captures `this` and reads `scope` each
// time it runs, so the fixture must stay where it was built.
struct Fixture {
    tovrana::test::TempDir dir{"tovrana-media-stream"};
    fs::path inside = dir.path() / "home";
    shell::AssetScope scope;
    std::shared_ptr<shell::MediaStreams> streams;
    tovrana::http::Client client;

    Fixture() {
        fs::create_directories(inside);
        scope.dirs = {inside.string()};
        auto started = shell::start_media_streams(
            shell::MediaStreamOptions{.allow_origin = "http://localhost:3002"},
            [this](const std::string& p) { return shell::lookup_asset(scope, p); });
        EXPECT_TRUE(started) << (started ? "" : started.error());
        streams = *started;
        client = *tovrana::http::make_client({.timeout = std::chrono::seconds(10)});
    }

    // Sends one request through the shared client. A transport failure is recorded as a test
    // failure and a default Response is returned, so the calling test goes on and its status
    // checks fail instead of crashing.
    tovrana::http::Response get(const std::string& url, Headers headers = {},
                                Method method = Method::get) {
        tovrana::http::Request r;
        r.method = method;
        r.url = url;
        r.headers = std::move(headers);
        auto res = tovrana::http::send(client, r);
        EXPECT_TRUE(res) << (res ? "" : res.error());
        return res ? *res : tovrana::http::Response{};
    }
};

// Byte i is 'a' + i % 26, so every offset has a known value and a range taken from the wrong place
// shows up in the body comparison. For example, byte 27 is 'b'. The same bytes are returned so
// tests can cut the expected ranges from them.
std::string fill_file(const fs::path& path, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    tovrana::test::write_file(path, bytes);
    return bytes;
}

}  // namespace

TEST(MediaStream, AnswersRangesOfTheFileItWasGiven) {
    Fixture f;
    // More than one chunk of the server, so that a long answer is sent in pieces.
    const std::string bytes = fill_file(f.inside / "talk.mp3", 700 * 1024 + 5);
    const std::string url = shell::media_stream_url(*f.streams, (f.inside / "talk.mp3").string());
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:"));
    // Asking again for the same path gives the same address, so the token is reused and not issued
    // again.
    EXPECT_EQ(shell::media_stream_url(*f.streams, (f.inside / "talk.mp3").string()), url);

    const struct {
        const char* range;
        long status;
        std::size_t first, length;
        const char* content_range;
    } cases[] = {
        {"", 200, 0, bytes.size(), nullptr},
        {"bytes=0-", 206, 0, bytes.size(), "bytes 0-716804/716805"},
        {"bytes=700000-700009", 206, 700000, 10, "bytes 700000-700009/716805"},
        {"bytes=-5", 206, bytes.size() - 5, 5, "bytes 716800-716804/716805"},
        {"bytes=716805-", 416, 0, 0, "bytes */716805"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        Headers h;
        // An empty range text means the request carries no Range header at all.
        if (*c.range) h.emplace_back("Range", c.range);
        const auto res = f.get(url, h);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, bytes.substr(c.first, c.length));
        const std::string* cr = res.header("content-range");
        // A missing header is compared as an empty string, which is the expectation for the cases
        // with a null content_range.
        EXPECT_EQ(cr ? *cr : "", c.content_range ? c.content_range : "");
        // The 416 answer has no body, so its content type is not checked.
        if (c.status != 416) {
            ASSERT_TRUE(res.header("content-type"));
            EXPECT_EQ(*res.header("content-type"), "audio/mpeg");
        }
    }
}

TEST(MediaStream, AnswersNothingElse) {
    Fixture f;
    fill_file(f.inside / "a.wav", 100);
    fill_file(f.dir.path() / "outside.wav", 100);
    // The link sits inside the scope but points at a file in the parent folder, which is outside
    // it.
    fs::create_symlink(f.dir.path() / "outside.wav", f.inside / "link.wav");
    const std::string good = shell::media_stream_url(*f.streams, (f.inside / "a.wav").string());
    const std::string linked =
        shell::media_stream_url(*f.streams, (f.inside / "link.wav").string());
    // Keeps everything up to and including the last '/', so base plus a made-up token forms an
    // address the server never issued.
    const std::string base = good.substr(0, good.rfind('/') + 1);

    // An address-shaped token that was never issued is unknown, so the answer is 404.
    EXPECT_EQ(f.get(base + "0123456789abcdef").status, 404);
    // The bare prefix with no token is also 404.
    EXPECT_EQ(f.get(base).status, 404);
    // The address is valid but the method is not GET, which gives 405 rather than 404.
    EXPECT_EQ(f.get(good, {}, Method::post).status, 405);
    // A link out of the scope is refused where it leads, as by the asset protocol.
    EXPECT_EQ(f.get(linked).status, 403);
    // The file gone after its address was given: not found, no stale answer.
    fs::remove(f.inside / "a.wav");
    EXPECT_EQ(f.get(good).status, 404);
}

// With max_tokens = 2, issuing addresses for a, b and c evicts a's token, so its first address
// answers 404.
TEST(MediaStream, ForgetsTheOldestAddressBeyondItsLimit) {
    tovrana::test::TempDir dir{"tovrana-media-stream"};
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) fill_file(dir.path() / name, 10);
    shell::AssetScope scope{{dir.path().string()}};
    auto streams = *shell::start_media_streams(
        shell::MediaStreamOptions{.allow_origin = "http://localhost:3002", .max_tokens = 2},
        [&](const std::string& p) { return shell::lookup_asset(scope, p); });
    const std::string first = shell::media_stream_url(*streams, (dir.path() / "a.wav").string());
    shell::media_stream_url(*streams, (dir.path() / "b.wav").string());
    shell::media_stream_url(*streams, (dir.path() / "c.wav").string());
    auto client = *tovrana::http::make_client({.timeout = std::chrono::seconds(10)});
    tovrana::http::Request r;
    r.url = first;
    EXPECT_EQ(tovrana::http::send(client, r)->status, 404);

    // Asked for again, an address is the newest: the one asked for longest ago goes instead.
    const std::string again = shell::media_stream_url(*streams, (dir.path() / "a.wav").string());
    const std::string b = shell::media_stream_url(*streams, (dir.path() / "b.wav").string());
    EXPECT_EQ(shell::media_stream_url(*streams, (dir.path() / "a.wav").string()), again);
    shell::media_stream_url(*streams, (dir.path() / "c.wav").string());
    r.url = again;
    EXPECT_EQ(tovrana::http::send(client, r)->status, 200);
    r.url = b;
    EXPECT_EQ(tovrana::http::send(client, r)->status, 404);
}

// Media caching against a plain HTTP server on 127.0.0.1: downloads, answers from the cache
// without a request, refused statuses, dead servers and cut bodies, none of which may leave a
// file behind.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/media_cache/media_cache.h"
#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using shell::Answer;
using testing::StartsWith;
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
    bool has(const std::string& text) {
        std::lock_guard lock(m);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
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

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
}

// Serves one request per connection, one connection at a time:
//   /cut/...      announces 100000 bytes, sends 10 and hangs up
//   /status/N...  answers status N
//   anything else 200 with a body made from the target
class MediaServer {
  public:
    MediaServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~MediaServer() {
        io_.stop();
        thread_.join();
    }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + target;
    }
    int hits(const std::string& target) {
        std::lock_guard lock(m_);
        return hits_[target];
    }
    static std::string body_for(const std::string& target) {
        std::string body;
        for (int i = 0; i < 2000; ++i) body += target + ":" + std::to_string(i) + "\n";
        return body;
    }

  private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec) serve(std::move(socket));
            accept();
        });
    }
    void serve(tcp::socket socket) {
        beast::error_code ec;
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> req;
        bhttp::read(socket, buffer, req, ec);
        if (ec) return;
        const std::string target(req.target());
        {
            std::lock_guard lock(m_);
            ++hits_[target];
        }
        if (target.starts_with("/cut/")) {
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n0123456789";
            asio::write(socket, asio::buffer(head), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        unsigned status = 200;
        if (target.starts_with("/status/")) status = std::stoul(target.substr(8));
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
        res.set(bhttp::field::content_type, "audio/mpeg");
        res.keep_alive(false);
        if (status == 200) res.body() = body_for(target);
        if (status >= 400) res.body() = "not here";
        res.prepare_payload();
        bhttp::write(socket, res, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex m_;
    std::map<std::string, int> hits_;
};

using AsyncBody = shell::asio::awaitable<Answer> (*)(Args);

class MediaCacheHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovrana-media-http-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        app = std::make_shared<shell::AppHandle>();
        const std::map<std::string, std::string> vars = {
            {"HOME", (root / "home").string()}, {"XDG_DATA_HOME", (root / "data").string()}};
        app->path_env.getenv = [vars](const char* name) -> std::string {
            auto it = vars.find(name);
            return it == vars.end() ? "" : it->second;
        };
        cache = root / "data" / "media_cache";
        capture();
    }
    void TearDown() override { fs::remove_all(root); }

    std::future<Answer> start(AsyncBody body, const std::string& url) const {
        shell::Payload p;
        p.data = bj::object{{"url", url}};
        return shell::asio::co_spawn(shell::runtime().workers(),
                                     body(Args("media_cache", std::move(p), app)),
                                     shell::asio::use_future);
    }
    Answer run(AsyncBody body, const std::string& url) const { return start(body, url).get(); }
    // The path a successful answer names.
    fs::path cached(const std::string& url) const {
        const Answer a = run(cache_media_url, url);
        EXPECT_FALSE(a.is_error()) << a.text;
        return a.is_error() ? fs::path() : fs::path(std::string(bj::parse(a.text).as_string()));
    }

    fs::path root, cache;
    std::shared_ptr<shell::AppHandle> app;
    MediaServer server;
};

}  // namespace

TEST_F(MediaCacheHttp, DownloadsOnceThenAnswersFromTheCache) {
    const std::string url = server.url("/music/song.MP3?sig=a.b");
    const fs::path path = cached(url);
    EXPECT_EQ(path, cache / media_cache_file_name(url));
    EXPECT_THAT(path.string(), testing::EndsWith(".MP3"));
    EXPECT_EQ(slurp(path), MediaServer::body_for("/music/song.MP3?sig=a.b"));
    EXPECT_TRUE(capture().has("[tovrana_lib::media_cache][INFO] [MediaCache] Cached " + url +
                              " \u2192 " + media_cache_file_name(url)));

    EXPECT_EQ(cached(url), path);
    EXPECT_EQ(server.hits("/music/song.MP3?sig=a.b"), 1);
    const Answer found = run(get_cached_media_url, url);
    EXPECT_EQ(bj::parse(found.text).as_string(), path.string());
    EXPECT_EQ(entries(cache).size(), 1u);  // no working file left over
}

TEST_F(MediaCacheHttp, UrlsWithoutAnExtensionAreStoredAsMp4) {
    const fs::path path = cached(server.url("/video"));
    EXPECT_THAT(path.string(), testing::EndsWith(".mp4"));
    EXPECT_EQ(slurp(path), MediaServer::body_for("/video"));
}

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

TEST_F(MediaCacheHttp, AServerThatIsNotThereIsTheClientsError) {
    tcp::endpoint closed;
    {
        asio::io_context io;
        tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        closed = probe.local_endpoint();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/a.mp3";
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
    std::ofstream(secret) << "private";
    const Answer a = run(cache_media_url, "file://" + secret.string());
    EXPECT_TRUE(a.is_error());
    EXPECT_TRUE(entries(cache).empty());
}

TEST_F(MediaCacheHttp, SimultaneousDownloadsOfOneUrlEachAnswerAWholeFile) {
    const std::string url = server.url("/same.mp3");
    std::vector<std::future<Answer>> running;
    for (int i = 0; i < 4; ++i) running.push_back(start(cache_media_url, url));
    for (auto& f : running) {
        const Answer a = f.get();
        ASSERT_FALSE(a.is_error()) << a.text;
        EXPECT_EQ(bj::parse(a.text).as_string(), (cache / media_cache_file_name(url)).string());
    }
    EXPECT_EQ(slurp(cache / media_cache_file_name(url)), MediaServer::body_for("/same.mp3"));
    EXPECT_EQ(entries(cache).size(), 1u);
}

TEST_F(MediaCacheHttp, ClearDeletesWhatWasDownloaded) {
    cached(server.url("/a.mp3"));
    cached(server.url("/b.webm"));
    fs::create_directories(cache / "keep");
    const Answer a = run(clear_media_cache, "");
    EXPECT_EQ(a.text, "2");
    EXPECT_EQ(entries(cache), std::vector<std::string>{"keep"});
    EXPECT_EQ(run(get_cached_media_url, server.url("/a.mp3")).text, "null");
}

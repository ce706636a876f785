// Shell pieces without a display: base directories, event names, updater settings,
// the APPIMAGE warning, the local server.
#include "shell/app.h"
#include "shell/context.h"
#include "shell/handle.h"
#include "shell/localhost.h"
#include "shell/opener.h"
#include "tests/support/app.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;

// Each case pairs an environment with the expected app_data folder. XDG_DATA_HOME counts only when
// it is absolute, so "relative" falls back to HOME/.local/share. With neither variable set, the
// resolver fails with the text "unknown path". The identifier is appended last, so HOME=/home/u
// gives /home/u/.local/share/com.example.app.
TEST(BaseDirectories, DataHomeRules) {
    const struct {
        std::map<std::string, std::string> vars;
        std::string app_data;  // empty: unresolved
    } cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.example.app"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, "/data/com.example.app"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}},
         "/home/u/.local/share/com.example.app"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // The environment comes from path_env_with, so the resolver never reads the real process
        // variables.
        auto r = shell::resolve_dir(shell::BaseDir::app_data, "com.example.app",
                                    tovrana::test::path_env_with(c.vars));
        if (c.app_data.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "unknown path");
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->string(), c.app_data);
        }
    }
    // Logs sit under the same data home as app_data, in a logs folder: HOME=/h and identifier "id"
    // give /h/.local/share/id/logs.
    auto logs = shell::resolve_dir(shell::BaseDir::app_log, "id",
                                   tovrana::test::path_env_with({{"HOME", "/h"}}));
    EXPECT_EQ(logs->string(), "/h/.local/share/id/logs");
}

TEST(BaseDirectories, UserDirectoriesComeFromTheUserDirsFile) {
    const tovrana::test::TempDir temp("tovrana-home");
    const fs::path& home = temp.path();
    // The file mixes a comment line with two entries. "$HOME" inside the quotes is replaced by the
    // HOME value from the given environment.
    tovrana::test::write_file(home / ".config" / "user-dirs.dirs",
                              "# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
                              "XDG_DESKTOP_DIR=\"$HOME/\"\n");
    const auto env = tovrana::test::path_env_with({{"HOME", home.string()}});
    EXPECT_EQ(shell::resolve_dir(shell::BaseDir::audio, "id", env)->string(),
              (home / "Music").string());
    EXPECT_FALSE(shell::resolve_dir(shell::BaseDir::desktop, "id", env).ok());  // no desktop folder
    // Download has no entry in the file, and the resolve fails rather than falling back to a
    // folder under HOME.
    EXPECT_FALSE(shell::resolve_dir(shell::BaseDir::download, "id", env).ok());
}

// delivered counts calls to the sink, so the final count shows that a rejected name is turned away
// before anything is delivered.
TEST(Events, NamesAreCheckedBeforeAnyListener) {
    int delivered = 0;
    shell::AppHandle app;
    app.emit_sink = [&](std::string_view, const std::string&) -> tovrana::Result<void> {
        ++delivered;
        return {};
    };
    // Accepted names use letters, digits, hyphen, slash, colon and underscore.
    for (const char* ok : {"kokoro-download-progress", "gemma4-chunk-3f2a", "a/b:c_d", "X9"})
        EXPECT_TRUE(shell::emit(app, ok, "null").ok()) << ok;
    // Rejected: the empty name, a space, a dot, a quote, bytes above ASCII and a semicolon.
    for (const char* bad : {"", "has space", "dot.name", "quote'", "\xc3\xa9", "semi;"})
        EXPECT_FALSE(shell::emit(app, bad, "null").ok()) << bad;
    // Four is the number of accepted names above; any rejected name reaching the sink would raise
    // it.
    EXPECT_EQ(delivered, 4);
}

TEST(UpdaterSettings, EndpointsMustBeHttps) {
    EXPECT_TRUE(
        shell::parse_updater_settings(
            R"({"updater":{"dialog":false,"endpoints":["https://u.example/latest.json"],"pubkey":"k"}})")
            .ok());
    // The dialog value is not type-checked, and an empty endpoint list passes because there is no
    // endpoint to test.
    EXPECT_TRUE(shell::parse_updater_settings(
                    R"({"updater":{"dialog":"anything","endpoints":[],"pubkey":"k"}})")
                    .ok());
    // Rejected: a plain http endpoint, an endpoint that is not a URL, and settings with no pubkey.
    for (const char* bad :
         {R"({"updater":{"endpoints":["http://u.example/latest.json"],"pubkey":"k"}})",
          R"({"updater":{"endpoints":["not a url"],"pubkey":"k"}})",
          R"({"updater":{"endpoints":["https://u.example/"]}})"})
        EXPECT_FALSE(shell::parse_updater_settings(bad).ok()) << bad;
    // The compiled-in deployment passes the check.
    EXPECT_TRUE(shell::parse_updater_settings(shell::app_config().plugin_settings).ok());
}

TEST(AppConfig, PolicyTextAndIdentity) {
    const auto& c = shell::app_config();
    EXPECT_EQ(c.version, "1.3.82");
    EXPECT_EQ(c.package_version.major, 1u);
    EXPECT_EQ(c.package_version.minor, 3u);
    EXPECT_EQ(c.package_version.patch, 82u);
    // At four bytes per pixel, 4096 bytes hold 1024 pixels.
    EXPECT_EQ(c.icon_rgba.size(), 4096u);
    const std::string csp(c.content_security_policy);
    // rfind with a start position of 0 can only match at the beginning, so this is a starts-with
    // check.
    EXPECT_EQ(csp.rfind("default-src 'self' tovrana: asset: data: blob:; worker-src 'self' "
                        "tovrana: asset: blob:; ",
                        0),
              0u);
    EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'; font-src 'self' data: https:;"),
              std::string::npos);
    EXPECT_EQ(csp.back(), ';');
    int directives = 0;
    // Every directive ends in a semicolon, including the last one (checked above), so counting
    // semicolons counts directives.
    for (char ch : csp) directives += ch == ';';
    EXPECT_EQ(directives, 10);
    EXPECT_EQ(c.asset_scope.size(), 6u);
}

// An empty result means no warning. With both leading arguments empty there is no warning. With
// either one set, the warning is silenced only when the executable lies under a .mount_ folder
// inside the temporary folder given last.
TEST(AppImageWarning, OnlyOutsideAMountedImage) {
    EXPECT_EQ(shell::appimage_warning("", "", "/usr/bin/tovrana", "/tmp"), "");
    EXPECT_EQ(shell::appimage_warning("/a.AppImage", "", "/tmp/.mount_abc/usr/bin/tovrana", "/tmp"),
              "");
    EXPECT_NE(shell::appimage_warning("/a.AppImage", "", "/usr/bin/tovrana", "/tmp"), "");
    EXPECT_NE(shell::appimage_warning("", "/x", "/tmp/other/tovrana", "/tmp"), "");
}

TEST(LocalServer, TargetPath) {
    // The query and fragment are cut off, and percent escapes are not decoded. An absolute URI
    // gives just its path. A target the parser rejects, like "/bad path", comes back unchanged.
    EXPECT_EQ(shell::target_path("/privacy?x=1#f"), "/privacy");
    EXPECT_EQ(shell::target_path("/a%20b"), "/a%20b");
    EXPECT_EQ(shell::target_path("http://localhost:3002/x?y"), "/x");
    EXPECT_EQ(shell::target_path("/bad path"), "/bad path");
    // Plain paths skip the parser; each must come out as the parser reads it.
    for (std::string_view target : {"/", "/index.html", "/a:b@c/d", "/!$&'()*+,;=~-._", "//host/x",
                                    "/a//b", "/./a/../b", "/assets/main.js", "///", "/a?", "/a#"}) {
        // The URI parser is the reference here. "//host/x" reads as a network-path reference with
        // authority "host" and path "/x", so target_path must also return "/x". Likewise "/a?" and
        // "/a#" must give "/a".
        const auto ref = boost::urls::parse_uri_reference(target);
        ASSERT_TRUE(ref) << target;
        EXPECT_EQ(shell::target_path(target), std::string(ref->encoded_path())) << target;
    }
}

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Sends one HTTP/1.1 GET with Host localhost on an already connected socket and reads exactly one
// response, so the same socket can carry more requests. Returns the Cache-Control value, a bar,
// then the body; port is not used.
std::string get(const std::string& port, const std::string& target, asio::ip::tcp::socket& s,
                unsigned* status = nullptr) {
    // Beast encodes the version as major times ten plus minor, so 11 is HTTP/1.1, which keeps the
    // connection open by default.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    if (status) *status = res.result_int();
    (void)port;
    return std::string(res[http::field::cache_control]) + "|" + res.body();
}

}  // namespace

TEST(LocalServer, AnswersRequestsOnKeptAliveConnectionsOneAtATime) {
    // inside counts handler calls running right now; overlap counts calls that started while
    // another call was still inside.
    std::atomic<int> inside{0}, overlap{0};
    shell::LocalServerOptions options;
    options.addresses = {"127.0.0.1"};
    // Port 0 lets the system choose a free port, and bound_addresses reports the one it chose.
    options.port = 0;
    auto server = shell::start_local_server(options, [&](std::string_view, std::string_view path) {
        // fetch_add returns the value before the increment, so anything but 0 means another call
        // was running. The 5 ms sleep widens that window.
        if (inside.fetch_add(1) != 0) overlap++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        inside--;
        shell::HttpReply r;
        r.headers.emplace_back("Cache-Control", "no-cache");
        r.body = shell::HttpBody::owned(std::vector<std::uint8_t>(path.begin(), path.end()));
        return r;
    });
    ASSERT_TRUE(server.ok()) << server.error();
    const auto addr = shell::bound_addresses(**server).at(0);
    const std::string port = addr.substr(addr.rfind(':') + 1);

    // Two keep-alive connections used in turn: the second must not wait for the first to close.
    asio::io_context ioc;
    asio::ip::tcp::resolver resolver(ioc);
    asio::ip::tcp::socket a(ioc), b(ioc);
    // Both connections are open before any request is sent. If the server served one connection
    // until it closed, the request on b would wait forever.
    asio::connect(a, resolver.resolve("127.0.0.1", port));
    asio::connect(b, resolver.resolve("127.0.0.1", port));
    // The handler gets the path without the query, so "/one?q=1" echoes "/one".
    EXPECT_EQ(get(port, "/one?q=1", a), "no-cache|/one");
    EXPECT_EQ(get(port, "/two", b), "no-cache|/two");
    EXPECT_EQ(get(port, "/three", a), "no-cache|/three");

    // Many clients at once are still served one request at a time.
    std::vector<std::thread> clients;
    // Six threads, each with its own io_context and connection, send five requests each: 30
    // requests that may arrive together.
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&, i] {
            asio::io_context io;
            asio::ip::tcp::resolver r(io);
            asio::ip::tcp::socket s(io);
            asio::connect(s, r.resolve("127.0.0.1", port));
            for (int k = 0; k < 5; ++k) get(port, "/c" + std::to_string(i), s);
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(overlap.load(), 0);
}

// Accepted: http and https with a host, mailto with an address, and tel. Rejected also: an empty
// mailto, https without a host, and an upper-case scheme, so the scheme check is case-sensitive.
TEST(LinkOpener, AcceptsWebMailAndPhoneAddressesOnly) {
    for (const char* ok :
         {"https://example.org/x", "http://a.b", "mailto:someone@example.org", "tel:123"})
        EXPECT_TRUE(shell::opener_accepts(ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "https:///x",
                            "ftp://x.y", "/home/u/a.pdf", "mailto:", "HTTPS://x.y", ""})
        EXPECT_FALSE(shell::opener_accepts(bad)) << bad;
}

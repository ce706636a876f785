// The local UI server against what other local programs can do to it: hold its port on one
// loopback address, flood it with idle connections, use up the descriptors, mix HEAD and GET.
#include "shell/localhost.h"
#include "shell/pending_bytes.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool host_has_ipv6_loopback() {
    asio::io_context ioc;
    tcp::acceptor probe(ioc);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

shell::HttpReply page(std::string_view, std::string_view path) {
    shell::HttpReply r;
    r.headers.emplace_back("Content-Type", "text/plain");
    std::vector<std::uint8_t> body(path.begin(), path.end());
    body.resize(801, '.');
    r.body = shell::HttpBody::owned(std::move(body));
    return r;
}

std::uint16_t start(shell::LocalServerOptions options) {
    auto server = shell::start_local_server(options, page);
    EXPECT_TRUE(server.ok()) << server.error();
    if (!server) return 0;
    const auto addr = shell::bound_addresses(**server).at(0);
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

shell::LocalServerOptions loopback_v4() {
    shell::LocalServerOptions o;
    o.addresses = {"127.0.0.1"};
    o.port = 0;
    return o;
}

// One request on `s`, read with a deadline so that a server that never answers fails the test.
bool answered(tcp::socket& s, http::verb method, const std::string& target,
              std::string* body = nullptr) {
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "localhost");
    boost::system::error_code ec;
    http::write(s, req, ec);
    if (ec) return false;
    static thread_local boost::beast::flat_buffer buffer;
    buffer.clear();
    http::response_parser<http::string_body> parser;
    if (method == http::verb::head) parser.skip(true);
    http::read(s, buffer, parser, ec);
    if (ec || parser.get().result_int() != 200) return false;
    if (body) *body = parser.get().body();
    return true;
}

tcp::socket connect_to(asio::io_context& ioc, std::uint16_t port) {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    struct timeval tv {
        5, 0
    };  // no test waits for ever on a silent server
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

bool closed_by_server(tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace

TEST(LocalServer, BindsBothLoopbackAddressesOnOnePort) {
    if (!host_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on this host";
    shell::LocalServerOptions options;
    options.port = 0;
    auto server = shell::start_local_server(options, page);
    ASSERT_TRUE(server.ok()) << server.error();
    const auto addresses = shell::bound_addresses(**server);
    ASSERT_EQ(addresses.size(), 2u);
    const std::string port = addresses[0].substr(addresses[0].rfind(':') + 1);
    EXPECT_EQ(addresses[0], "127.0.0.1:" + port);
    EXPECT_EQ(addresses[1], "::1:" + port);
}

// Another program that holds the port on either loopback address would answer the window in
// our name: the start must fail instead.
TEST(LocalServer, RefusesToStartWhenEitherLoopbackAddressIsTaken) {
    for (const char* taken_on : {"127.0.0.1", "::1"}) {
        asio::io_context ioc;
        const auto address = asio::ip::make_address(taken_on);
        if (address.is_v6() && !host_has_ipv6_loopback()) continue;
        tcp::acceptor taken(ioc);
        taken.open(address.is_v6() ? tcp::v6() : tcp::v4());
        if (address.is_v6()) taken.set_option(asio::ip::v6_only(true));
        taken.bind(tcp::endpoint(address, 0));
        taken.listen();
        shell::LocalServerOptions options;
        options.port = taken.local_endpoint().port();
        auto server = shell::start_local_server(options, page);
        EXPECT_FALSE(server.ok()) << taken_on;
    }
}

TEST(LocalServer, HeadAnswersHeadersOnlyAndKeepsTheConnectionInStep) {
    const auto port = start(loopback_v4());
    asio::io_context ioc;
    auto s = connect_to(ioc, port);
    std::string body;
    ASSERT_TRUE(answered(s, http::verb::head, "/first"));
    ASSERT_TRUE(answered(s, http::verb::get, "/second", &body));
    EXPECT_EQ(body.substr(0, 7), "/second");
    EXPECT_EQ(body.size(), 801u);
}

TEST(LocalServer, ClosesIdleConnectionsBeyondTheCapLongestWaitingFirst) {
    auto options = loopback_v4();
    options.max_idle_connections = 4;
    const auto port = start(options);
    asio::io_context ioc;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(connect_to(ioc, port));
        std::this_thread::sleep_for(5ms);  // a distinct waiting order
    }
    auto fresh = connect_to(ioc, port);
    EXPECT_TRUE(answered(fresh, http::verb::get, "/page"));
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(closed_by_server(idle[i])) << i;
    EXPECT_TRUE(answered(idle[9], http::verb::get, "/still-open"));
}

TEST(LocalServer, ClosesAConnectionThatStaysIdle) {
    auto options = loopback_v4();
    options.idle_timeout = 100ms;
    const auto port = start(options);
    asio::io_context ioc;
    auto s = connect_to(ioc, port);
    ASSERT_TRUE(answered(s, http::verb::get, "/one"));
    EXPECT_TRUE(closed_by_server(s));  // within the 5 s receive limit
}

// Without descriptors `accept` fails while the connection stays queued; retrying at once
// would burn a core. The server waits, and answers once descriptors are free again.
TEST(LocalServer, BacksOffWhileOutOfDescriptorsAndRecovers) {
    const auto port = start(loopback_v4());
    asio::io_context ioc;
    tcp::socket(ioc).open(tcp::v4());  // the client's reactor takes its descriptors now
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    // Use every descriptor but one, which the client's socket takes.
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    ::close(filler.back());
    filler.pop_back();
    auto s = connect_to(ioc, port);

    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(500ms);
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu_us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    const long spent = cpu_us(after) - cpu_us(before);

    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(spent, 250000) << "the accept loop kept a core busy";
    EXPECT_TRUE(answered(s, http::verb::get, "/after"));
}

TEST(PendingBytes, AnswersNobodyFetchesAreFreedWhenTheirTimeIsUp) {
    shell::set_pending_bytes_lifetime(100ms);
    const auto before = shell::pending_bytes_count();
    const auto token = shell::put_pending_bytes(shell::Bytes(1024, 7));
    EXPECT_EQ(shell::pending_bytes_count(), before + 1);
    for (int i = 0; i < 100 && shell::pending_bytes_count() > before; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shell::pending_bytes_count(), before);
    EXPECT_FALSE(shell::take_pending_bytes(token));
    shell::set_pending_bytes_lifetime(std::chrono::minutes(1));

    const auto kept = shell::put_pending_bytes(shell::Bytes{1, 2, 3});
    EXPECT_EQ(shell::take_pending_bytes(kept), (shell::Bytes{1, 2, 3}));
    EXPECT_FALSE(shell::take_pending_bytes(kept)) << "a token is good for one fetch";
}

namespace {

// The raw answer to `request` on a fresh connection, with "<closed>" added when the server
// closes it; one that stays quiet and open for a second is taken as kept open.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
    asio::io_context ioc;
    auto s = connect_to(ioc, port);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(request), ec);
    std::string out;
    char chunk[4096];
    // Plain reads: the socket's receive time limit holds for them, not for the library's.
    for (;;) {
        const auto n = ::recv(s.native_handle(), chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return out + "<closed>";
        if (n < 0) return out;
        out.append(chunk, static_cast<std::size_t>(n));
        if (out.find("\r\n\r\n") != std::string::npos) {
            struct timeval tv {
                1, 0
            };
            ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
}

std::string header_of(const std::string& answer, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = answer.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return answer.substr(from, answer.find("\r\n", from) - from);
}

}  // namespace

// Only a request that carries the window's cookie gets a proof, and the proof holds for the
// target it answered and for no other: what any other client gets proves nothing.
TEST(LocalServer, ProvesItselfOnlyToTheWindowAndOnlyForTheTargetAsked) {
    const auto port = start(loopback_v4());
    const std::string cookie =
        std::string(shell::kWindowCookie) + "=" + shell::window_cookie_value();
    struct Case {
        std::string cookie_header;
        bool proven;
    };
    const std::vector<Case> cases = {
        {"", false},
        {std::string(shell::kWindowCookie) + "=" + std::string(48, '0'), false},
        {std::string(shell::kWindowCookie) + "=" + shell::window_cookie_value() + "x", false},
        {"x" + cookie, false},
        {cookie, true},
        {"a=b; " + cookie + "; c=d", true},
    };
    for (const auto& c : cases) {
        std::string request = "GET /page?q=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
        if (!c.cookie_header.empty()) request += "Cookie: " + c.cookie_header + "\r\n";
        const std::string answer = raw_exchange(port, request + "\r\n");
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        const std::string proof = header_of(answer, shell::kPageProofHeader);
        EXPECT_EQ(!proof.empty(), c.proven) << c.cookie_header;
        if (!c.proven) continue;
        EXPECT_TRUE(shell::is_page_proof("/page?q=1", proof));
        for (const char* other : {"/page", "/page?q=2", "/other?q=1", ""})
            EXPECT_FALSE(shell::is_page_proof(other, proof)) << other;
    }
    EXPECT_FALSE(shell::is_page_proof("/", ""));
    EXPECT_FALSE(shell::is_page_proof("/", shell::window_cookie_value()));
}

// It serves reads only: another method, a body or an oversized head is refused at once, and
// a connection that offered a body is closed without the body being read.
TEST(LocalServer, RefusesOtherMethodsBodiesAndLongHeads) {
    const auto port = start(loopback_v4());
    struct Case {
        std::string request;
        std::string status_line;
        bool closes;
    };
    const std::string big_head =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(shell::kMaxRequestHead, 'a') +
        "\r\n\r\n";
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 66060288\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed", true},
        {"PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", true},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
         "HTTP/1.1 413 Payload Too Large", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", true},
        {big_head, "HTTP/1.1 431 Request Header Fields Too Large", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK", false},
        {"HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", true},
    };
    for (const auto& c : cases) {
        const std::string answer = raw_exchange(port, c.request);
        EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n"))
            << c.request.substr(0, 40) << answer;
        EXPECT_EQ(answer.ends_with("<closed>"), c.closes) << c.request.substr(0, 40) << answer;
        if (c.status_line.find(" 405 ") != std::string::npos) {
            EXPECT_EQ(header_of(answer, "Allow"), "GET, HEAD");
        }
    }
}

// No other program can listen beside us on the IPv6 loopback port, on ::1 or on all addresses.
TEST(LocalServer, LeavesNoOtherListenerOnItsIpv6Port) {
    if (!host_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on this host";
    shell::LocalServerOptions options;
    options.port = 0;
    auto server = shell::start_local_server(options, page);
    ASSERT_TRUE(server.ok()) << server.error();
    const auto addresses = shell::bound_addresses(**server);
    ASSERT_EQ(addresses.size(), 2u);
    const auto port =
        static_cast<std::uint16_t>(std::stoi(addresses[1].substr(addresses[1].rfind(':') + 1)));
    asio::io_context ioc;
    for (const char* address : {"::1", "::"}) {
        tcp::acceptor other(ioc);
        other.open(tcp::v6());
        other.set_option(asio::ip::v6_only(true));
        other.set_option(tcp::acceptor::reuse_address(true));
        boost::system::error_code ec;
        other.bind(tcp::endpoint(asio::ip::make_address(address), port), ec);
        EXPECT_EQ(ec, asio::error::address_in_use) << address;
    }
}

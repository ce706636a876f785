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
    r.body.assign(path.begin(), path.end());
    r.body.resize(801, '.');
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

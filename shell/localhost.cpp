#include "shell/localhost.h"

#include "support/ids.h"
#include "support/io_error.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include <set>
#include <thread>

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tovrana::make_error;
using tovrana::Result;

struct LocalServer {
    asio::io_context ioc{1};
    std::vector<tcp::acceptor> acceptors;
    HttpHandler handler;
    std::thread thread;
};

const std::string& page_proof_key() {
    static const std::string key = tovrana::random_hex_token();
    return key;
}

std::string target_path(std::string_view target) {
    auto ref = boost::urls::parse_uri_reference(target);
    if (!ref) return std::string(target);
    return std::string(ref->encoded_path());
}

namespace {

asio::awaitable<void> serve(std::shared_ptr<LocalServer> server, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        auto [ec, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
        auto& req = parser.get();
        // The handler runs right here, on the server's only thread: requests are serialised.
        HttpReply reply = server->handler(req.method_string(), target_path(req.target()));
        http::response<http::vector_body<std::uint8_t>> res{static_cast<http::status>(reply.status),
                                                            req.version()};
        for (auto& [k, v] : reply.headers) res.set(k, v);
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] =
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<LocalServer> server, tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // Without it the last segment of an answer can wait for a delayed acknowledgement.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(server->ioc, serve(server, std::move(socket)), asio::detached);
    }
}

}  // namespace

Result<std::shared_ptr<LocalServer>> start_local_server(const std::string& host, std::uint16_t port,
                                                        HttpHandler handler) {
    auto server = std::make_shared<LocalServer>();
    server->handler = std::move(handler);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
        return make_error(fmt::format("cannot resolve {}: {}", host, gai_strerror(rc)));

    std::set<std::string> seen;
    std::string last_error = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        const std::string name = ep.address().to_string();
        if (!seen.insert(name).second) continue;
        tcp::acceptor acc(server->ioc);
        boost::system::error_code ec;
        acc.open(ep.protocol(), ec);
        // Children the web view starts must not inherit the listening socket.
        if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
        if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acc.bind(ep, ec);
        if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            // An address this host cannot have (no IPv6, say) is skipped; one that another
            // program holds would let its server answer the window in our name.
            if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
                last_error = fmt::format("{}: {}", name, ec.message());
                continue;
            }
            ::freeaddrinfo(list);
            return make_error(fmt::format("{}:{}: {}", name, port, ec.message()));
        }
        server->acceptors.push_back(std::move(acc));
    }
    ::freeaddrinfo(list);
    if (server->acceptors.empty()) return make_error(last_error);

    for (auto& acc : server->acceptors)
        asio::co_spawn(server->ioc, accept_loop(server, acc), asio::detached);
    server->thread = std::thread([s = server.get()] { s->ioc.run(); });
    server->thread.detach();  // runs until the process leaves
    return server;
}

std::vector<std::string> bound_addresses(const LocalServer& server) {
    std::vector<std::string> out;
    for (const auto& acc : server.acceptors) {
        boost::system::error_code ec;
        auto ep = acc.local_endpoint(ec);
        if (!ec) out.push_back(fmt::format("{}:{}", ep.address().to_string(), ep.port()));
    }
    return out;
}

}  // namespace shell

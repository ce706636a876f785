#include "shell/localhost.h"

#include "support/ids.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>

#include <cerrno>
#include <list>
#include <thread>

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tovrana::make_error;
using tovrana::Result;

struct Connection {
    beast::tcp_stream* stream = nullptr;
    bool idle = true;
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
};

struct LocalServer {
    asio::io_context ioc{1};
    std::vector<tcp::acceptor> acceptors;
    HttpHandler handler;
    LocalServerOptions options;
    // Only the server's thread touches the connections.
    std::list<Connection> connections;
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

// Closes the connection that has waited longest for a request; false when none waits.
bool close_longest_idle(LocalServer& server) {
    auto oldest = server.connections.end();
    for (auto it = server.connections.begin(); it != server.connections.end(); ++it)
        if (it->idle && (oldest == server.connections.end() || it->idle_since < oldest->idle_since))
            oldest = it;
    if (oldest == server.connections.end()) return false;
    beast::error_code ignored;
    oldest->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    oldest->stream->socket().close(ignored);
    oldest->idle = false;  // its coroutine ends and removes it
    return true;
}

void keep_idle_under_cap(LocalServer& server) {
    std::size_t idle = 0;
    for (const auto& c : server.connections) idle += c.idle ? 1 : 0;
    while (idle > server.options.max_idle_connections && close_longest_idle(server)) --idle;
}

asio::awaitable<void> serve(std::shared_ptr<LocalServer> server, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    server->connections.push_back(Connection{&stream});
    const auto self = std::prev(server->connections.end());
    keep_idle_under_cap(*server);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::uint64_t{64} * 1024 * 1024);
        self->idle = true;
        self->idle_since = std::chrono::steady_clock::now();
        stream.expires_after(server->options.idle_timeout);
        auto [ec, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec || !stream.socket().is_open()) break;
        self->idle = false;
        auto& req = parser.get();
        // The handler runs right here, on the server's only thread: requests are serialised.
        HttpReply reply = server->handler(req.method_string(), target_path(req.target()));
        http::response<http::vector_body<std::uint8_t>> res{static_cast<http::status>(reply.status),
                                                            req.version()};
        for (auto& [k, v] : reply.headers) res.set(k, v);
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            // The GET answer's headers with its length, and no body bytes: the next answer on
            // the connection must follow at once.
            res.content_length(reply.body.size());
        } else {
            res.body() = std::move(reply.body);
            res.prepare_payload();
        }
        stream.expires_after(server->options.write_timeout);
        auto [wec, wn] =
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    server->connections.erase(self);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> accept_loop(std::shared_ptr<LocalServer> server, tcp::acceptor& acceptor) {
    asio::steady_timer pause(server->ioc);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (out_of_descriptors(ec)) {
            // The connection stays queued and the acceptor stays readable: retrying at once
            // would spin. Free what we can and wait a little.
            close_longest_idle(*server);
            pause.expires_after(server->options.accept_backoff);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (ec) continue;
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // Without it the last segment of an answer can wait for a delayed acknowledgement.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(server->ioc, serve(server, std::move(socket)), asio::detached);
    }
}

// An address this host cannot have at all (no IPv6) is skipped; any other failure, a taken
// port above all, ends the start.
bool host_lacks_address(const boost::system::error_code& ec, const asio::ip::address& address) {
    return address.is_v6() &&
           (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL);
}

}  // namespace

Result<std::shared_ptr<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                        HttpHandler handler) {
    auto server = std::make_shared<LocalServer>();
    server->handler = std::move(handler);
    server->options = options;

    std::uint16_t port = options.port;
    for (const auto& text : options.addresses) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) return make_error(fmt::format("{}: {}", text, ec.message()));
        const tcp::endpoint ep(address, port);
        tcp::acceptor acc(server->ioc);
        acc.open(ep.protocol(), ec);
        // Children the web view starts must not inherit the listening socket.
        if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
        if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && address.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acc.bind(ep, ec);
        if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec && host_lacks_address(ec, address)) continue;
        if (ec) return make_error(fmt::format("{} port {}: {}", text, port, ec.message()));
        if (port == 0) port = acc.local_endpoint().port();
        server->acceptors.push_back(std::move(acc));
    }
    if (server->acceptors.empty()) return make_error("no loopback address can be bound");

    for (auto& acc : server->acceptors)
        asio::co_spawn(server->ioc, accept_loop(server, acc), asio::detached);
    std::thread([s = server] { s->ioc.run(); }).detach();  // runs until the process leaves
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

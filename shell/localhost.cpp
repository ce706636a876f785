#include "shell/localhost.h"

#include "support/encoding.h"
#include "support/ids.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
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

HttpBody HttpBody::owned(std::vector<std::uint8_t> bytes) {
    return shared(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

HttpBody HttpBody::shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    HttpBody body;
    if (bytes && !bytes->empty()) body.parts.emplace_back(*bytes);
    body.keep = std::move(bytes);
    return body;
}

std::size_t HttpBody::size() const {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
}

struct Connection {
    beast::tcp_stream* stream = nullptr;
    bool idle = true;
    // Since it waits for a request, or since its answer started: either way, since it last
    // asked anything of us.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

struct LocalServer {
    asio::io_context ioc{1};
    std::vector<tcp::acceptor> acceptors;
    HttpHandler handler;
    LocalServerOptions options;
    // Only the server's thread touches the connections.
    std::list<Connection> connections;
    std::size_t peak = 0;  // the most connections since memory was last given back
    std::atomic<std::size_t> count{0};
};

namespace {

struct Secrets {
    std::string cookie = tovrana::random_hex_token();
    std::string key = tovrana::random_hex_token();
};

const Secrets& secrets() {
    static const Secrets s;
    return s;
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const std::string& window_cookie_value() {
    return secrets().cookie;
}

namespace {

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// The proof's HMAC keyed, with the cookie and the newline that follow it taken in: every proof
// goes on from a copy, since keying anew for each answer cost more than the rest of it. One
// per thread, as a context is not safe to share.
const EVP_MAC_CTX* proof_start() {
    thread_local const MacContext start = [] {
        const Secrets& s = secrets();
        MacContext ctx(nullptr, &EVP_MAC_CTX_free);
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac) return ctx;
        ctx.reset(EVP_MAC_CTX_new(mac));
        EVP_MAC_free(mac);  // the context holds the algorithm itself
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        const auto* cookie = reinterpret_cast<const unsigned char*>(s.cookie.data());
        if (!ctx ||
            EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(s.key.data()),
                         s.key.size(), params) != 1 ||
            EVP_MAC_update(ctx.get(), cookie, s.cookie.size()) != 1 ||
            EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>("\n"), 1) != 1)
            ctx.reset();
        return ctx;
    }();
    return start.get();
}

}  // namespace

std::string page_proof(std::string_view target) {
    const EVP_MAC_CTX* start = proof_start();
    if (!start) return {};
    const MacContext ctx(EVP_MAC_CTX_dup(start), &EVP_MAC_CTX_free);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!ctx ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(target.data()),
                       target.size()) != 1 ||
        EVP_MAC_final(ctx.get(), mac, &length, sizeof mac) != 1)
        return {};
    return tovrana::hex_lower(mac, length);
}

bool is_page_proof(std::string_view target, std::string_view value) {
    const std::string want = page_proof(target);
    return !want.empty() && same_secret(value, want);
}

bool carries_window_cookie(std::string_view header) {
    const std::string_view name = kWindowCookie;
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=' &&
            same_secret(pair.substr(name.size() + 1), window_cookie_value()))
            return true;
    }
    return false;
}

namespace {

// Letters, digits and the marks a path segment may hold as they are, and '/'.
bool is_plain_path_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

}  // namespace

std::string target_path(std::string_view target) {
    // What the window asks for is a plain absolute path, which is its own path: the parser is
    // for the rest (a query, escapes, a full URL, or "//" that would start an authority).
    if (target.starts_with('/') && !target.starts_with("//") &&
        std::all_of(target.begin(), target.end(), is_plain_path_char))
        return std::string(target);
    auto ref = boost::urls::parse_uri_reference(target);
    if (!ref) return std::string(target);
    return std::string(ref->encoded_path());
}

namespace {

void close_connection(Connection& c) {
    beast::error_code ignored;
    c.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream->socket().close(ignored);
}

// Closes the connection that has waited longest, of the idle ones only or of all; false when
// there is none. Its coroutine ends and removes it.
bool close_longest_waiting(LocalServer& server, bool idle_only) {
    auto oldest = server.connections.end();
    for (auto it = server.connections.begin(); it != server.connections.end(); ++it) {
        if (!it->stream->socket().is_open() || (idle_only && !it->idle)) continue;
        if (oldest == server.connections.end() || it->since < oldest->since) oldest = it;
    }
    if (oldest == server.connections.end()) return false;
    close_connection(*oldest);
    return true;
}

std::size_t open_count(const LocalServer& server, bool idle_only) {
    std::size_t n = 0;
    for (const auto& c : server.connections)
        n += c.stream->socket().is_open() && (!idle_only || c.idle) ? 1 : 0;
    return n;
}

void keep_under_caps(LocalServer& server) {
    for (std::size_t idle = open_count(server, true);
         idle > server.options.max_idle_connections && close_longest_waiting(server, true);)
        --idle;
    for (std::size_t all = open_count(server, false);
         all > server.options.max_connections && close_longest_waiting(server, false);)
        --all;
}

void set_idle(Connection& c, bool idle) {
    c.idle = idle;
    c.since = std::chrono::steady_clock::now();
}

// A flood leaves the allocator holding pages it no longer uses; once most of its connections
// have gone, they go back to the system.
void forget(LocalServer& server, std::list<Connection>::iterator self) {
    server.connections.erase(self);
    server.count = server.connections.size();
    if (server.peak >= 32 && server.connections.size() <= server.peak / 4) {
        ::malloc_trim(0);
        server.peak = server.connections.size();
    }
}

// The status line and headers of one answer, written by hand: it is most of the work of a
// small answer, and the body goes out from its own buffers.
void write_head(std::string& out, unsigned version, unsigned status,
                const std::vector<std::pair<std::string, std::string>>& headers,
                std::size_t content_length, bool keep_alive) {
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [k, v] : headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "Content-Length: ";
    out += std::to_string(content_length);
    out += "\r\n\r\n";
}

// A refusal that ends the connection: nothing of a body the peer may still be sending is read.
HttpReply refusal(unsigned status, std::string_view allow = {}) {
    HttpReply r;
    r.status = status;
    if (!allow.empty()) r.headers.emplace_back("Allow", std::string(allow));
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

asio::awaitable<void> serve(std::shared_ptr<LocalServer> server, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    server->connections.push_back(Connection{&stream});
    const auto self = std::prev(server->connections.end());
    server->count = server->connections.size();
    server->peak = std::max(server->peak, server->connections.size());
    keep_under_caps(*server);
    beast::flat_buffer buffer(kMaxRequestHead);
    std::string head;
    std::vector<asio::const_buffer> buffers;
    bool refused = false;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
        // Bodies are refused by their announced length, never read: no limit to trip first.
        parser.body_limit(boost::none);
        set_idle(*self, true);
        stream.expires_after(server->options.idle_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!stream.socket().is_open()) break;
        const bool head_too_long = ec == http::error::header_limit;
        if (ec && !head_too_long) break;
        set_idle(*self, false);
        auto& req = parser.get();
        const bool get = req.method() == http::verb::get;
        const bool head_only = req.method() == http::verb::head;
        // The window only ever reads: a body would be bytes we must take in for nothing.
        const bool has_body =
            !head_too_long && (parser.chunked() || parser.content_length().value_or(0) > 0);
        HttpReply reply;
        bool keep_alive = !head_too_long && req.keep_alive();
        refused = head_too_long || (!get && !head_only) || has_body;
        if (head_too_long) {
            reply = refusal(431);
        } else if (!get && !head_only) {
            reply = refusal(405, "GET, HEAD");
            keep_alive = false;
        } else if (has_body) {
            reply = refusal(413);
            keep_alive = false;
        } else {
            // The handler runs right here, on the server's only thread: requests are serialised.
            reply = server->handler(req.method_string(), target_path(req.target()));
            if (const auto cookie = req.find(http::field::cookie);
                cookie != req.end() && carries_window_cookie(cookie->value())) {
                const std::string proof = page_proof(req.target());
                if (!proof.empty()) reply.headers.emplace_back(kPageProofHeader, proof);
            }
        }
        const std::size_t length = reply.body.size();
        write_head(head, head_too_long ? 11 : req.version(), reply.status, reply.headers, length,
                   keep_alive);
        buffers.clear();
        buffers.emplace_back(head.data(), head.size());
        // A HEAD answer has the GET answer's headers with its length, and no body bytes: the
        // next answer on the connection must follow at once.
        if (!head_only)
            for (const auto& p : reply.body.parts) buffers.emplace_back(p.data(), p.size());
        stream.expires_after(server->options.write_timeout);
        auto [wec, wn] =
            co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (refused && stream.socket().is_open()) {
        // Closing with the peer's bytes unread would reset the connection and lose the
        // refusal on its way; a little of them is read and dropped first, then no more.
        std::array<char, 4096> scrap;
        std::size_t dropped = 0;
        stream.expires_after(std::chrono::seconds(1));
        while (dropped < kMaxRequestHead * 4) {
            auto [rec, rn] = co_await stream.async_read_some(asio::buffer(scrap),
                                                             asio::as_tuple(asio::use_awaitable));
            if (rec) break;
            dropped += rn;
        }
    }
    forget(*server, self);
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
            close_longest_waiting(*server, true) || close_longest_waiting(*server, false);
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

// Only a host without IPv6 at all lets ::1 go: the web view cannot reach it there either.
bool host_lacks_ipv6(const boost::system::error_code& ec, const asio::ip::address& address) {
    return address.is_v6() &&
           (ec == asio::error::address_family_not_supported || ec.value() == EPROTONOSUPPORT);
}

// ::1 may not exist yet (loopback brought up without IPv6, or IPv6 switched on later). Bound
// all the same, the address is ours the moment it appears, and nobody else can listen there.
// A kernel too old for the option refuses the bind below when ::1 is absent, and the start
// fails rather than leave the address to whoever comes next.
void hold_even_if_absent(tcp::acceptor& acc) {
#ifndef IPV6_FREEBIND
    constexpr int IPV6_FREEBIND = 78;  // the kernel's number; older C libraries lack the name
#endif
    const int on = 1;
    ::setsockopt(acc.native_handle(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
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
        if (!ec && address.is_v6()) hold_even_if_absent(acc);
        if (!ec) acc.bind(ep, ec);
        if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec && host_lacks_ipv6(ec, address)) continue;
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

std::size_t open_connections(const LocalServer& server) {
    return server.count.load();
}

}  // namespace shell

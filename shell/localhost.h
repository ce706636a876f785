// The local HTTP server that serves the UI bundle to the window: one thread, both loopback
// addresses, one request after the other (not one connection after the other:
// the web view keeps several keep-alive connections open). It answers GET and HEAD only, and
// what any number of peers can make it hold is bounded: connections, request heads, and
// bodies, which come from shared buffers rather than a copy per answer.
#pragma once

#include "shell/local_ui.h"
#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The bytes of one answer, in order. `keep` holds whatever they point into until the answer
// has been written, so that bytes many answers share are never copied for one of them.
struct HttpBody {
    std::vector<std::span<const std::uint8_t>> parts;
    std::shared_ptr<const void> keep;

    static HttpBody owned(std::vector<std::uint8_t> bytes);
    static HttpBody shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    std::size_t size() const;
};

struct HttpReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpBody body;
};

using HttpHandler = std::function<HttpReply(std::string_view method, std::string_view path)>;

struct LocalServer;

struct LocalServerOptions {
    // Both loopback addresses, whatever `localhost` resolves to: the web view may try either,
    // and one left free would let another program answer the window. ::1 is held even while
    // the host has no such address yet, so that nobody can take it once it appears; it is
    // skipped only on a host without IPv6, where the web view cannot reach it either.
    std::vector<std::string> addresses = {"127.0.0.1", "::1"};
    std::uint16_t port =
        kLocalUiPort;  // 0: the first address picks a free port, the others share it
    // Beyond this many connections the one that has waited longest (for a request, or for its
    // answer to be read) is closed, so that sockets held open by other processes can use up
    // neither our descriptors nor our memory, nor keep the window from being served.
    std::size_t max_connections = 128;
    // Connections waiting for a request beyond this many are closed, the longest waiting first.
    std::size_t max_idle_connections = 64;
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // The pause before accepting again when the process has no descriptor left.
    std::chrono::milliseconds accept_backoff{50};
};

// The largest request head read; a longer one is answered 431 and the connection closed.
inline constexpr std::size_t kMaxRequestHead = std::size_t{16} * 1024;

// Fails when one of the addresses is taken or cannot be bound.
tovrana::Result<std::shared_ptr<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                                 HttpHandler handler);
std::vector<std::string> bound_addresses(const LocalServer& server);
std::size_t open_connections(const LocalServer& server);

// The window proves to our server who asks, and our server proves to the window who answers.
// The window holds a cookie drawn at each start, which the page cannot read (HttpOnly) and
// which no other local client has; our server answers a request that carries it with a proof
// header derived from it, the request target and a key that never leaves this process. A
// server of another program that answers the window's address sees the cookie but cannot
// derive the proof, and what our server sends to any other client holds neither.
inline constexpr const char* kWindowCookie = "tovrana-window";
inline constexpr const char* kPageProofHeader = "X-Tovrana-Page";
const std::string& window_cookie_value();
// The proof for a request target (path and query as sent); empty when the random source failed.
std::string page_proof(std::string_view target);
bool is_page_proof(std::string_view target, std::string_view value);
// True when a Cookie header value holds the window's cookie.
bool carries_window_cookie(std::string_view cookie_header);

// The path component of a request target; the whole target when it does not parse.
std::string target_path(std::string_view target);

}  // namespace shell

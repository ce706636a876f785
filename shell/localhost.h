// The local HTTP server that serves the UI bundle to the window: one thread, both loopback
// addresses, one request after the other (not one connection after the other:
// the web view keeps several keep-alive connections open).
#pragma once

#include "shell/local_ui.h"
#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct HttpReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

using HttpHandler = std::function<HttpReply(std::string_view method, std::string_view path)>;

struct LocalServer;

struct LocalServerOptions {
    // Both loopback addresses, whatever `localhost` resolves to: the web view may try either,
    // and one left free would let another program answer the window. ::1 is skipped only on a
    // host without IPv6, where the web view cannot reach it either.
    std::vector<std::string> addresses = {"127.0.0.1", "::1"};
    std::uint16_t port =
        kLocalUiPort;  // 0: the first address picks a free port, the others share it
    // Connections waiting for a request beyond this many are closed, the longest waiting first,
    // so that sockets held open by another process cannot use up our descriptors.
    std::size_t max_idle_connections = 64;
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // The pause before accepting again when the process has no descriptor left.
    std::chrono::milliseconds accept_backoff{50};
};

// Fails when one of the addresses is taken or cannot be bound.
tovrana::Result<std::shared_ptr<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                                 HttpHandler handler);
std::vector<std::string> bound_addresses(const LocalServer& server);

// Every answer of the UI server carries this header with a key drawn at each start; the window
// trusts a document only when its main response holds the key, so a server of another program
// that answers the window's address is never taken for ours.
inline constexpr const char* kPageProofHeader = "X-Tovrana-Page";
const std::string& page_proof_key();

// The path component of a request target; the whole target when it does not parse.
std::string target_path(std::string_view target);

}  // namespace shell

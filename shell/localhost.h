// The local HTTP server that serves the UI bundle to the window: one thread, every address
// the host name resolves to, one request after the other (not one connection after the other:
// the web view keeps several keep-alive connections open).
#pragma once

#include "support/result.h"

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

// Binds every address of `host` on `port`; fails when one of them is taken or none binds.
tovrana::Result<std::shared_ptr<LocalServer>> start_local_server(const std::string& host,
                                                                 std::uint16_t port,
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

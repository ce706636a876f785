// The program's HTTP(S) client on libcurl: one blocking request per call, run on the blocking
// pool by its callers. Errors are libcurl's own texts.
#pragma once

#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrana::http {

struct ClientOptions {
    std::optional<std::chrono::milliseconds> timeout;  // for the whole request; none: no limit
    std::string ca_bundle;   // a PEM file trusted in addition to the system store; empty: none
    std::string user_agent;  // empty: no User-Agent header
};

struct Client {
    ClientOptions options;
    std::string extra_ca_pem;  // the contents of `ca_bundle`, read once
};

// Fails when the CA bundle cannot be read or holds no certificate.
Result<Client> make_client(ClientOptions options);

enum class Method { get, post };

// Receives each piece of the body with the announced total length (none when not announced);
// an error ends the transfer and becomes the request's error.
using ChunkFn =
    std::function<Result<void>(std::string_view chunk, std::optional<std::uint64_t> total)>;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

// What becomes of a response's body once its status and headers are known: `skip` ends the
// transfer there, and `send` answers the response with an empty body.
enum class BodyUse { read, skip };

// Called once with the final response (after redirects and interim 1xx answers), its body
// still empty, before the first body byte reaches `on_chunk`.
using HeadFn = std::function<BodyUse(const Response& head)>;

// An `on_head` that notes the status and reads the body of a 200 to 299 answer only.
HeadFn read_success_only(std::optional<long>& status);

struct Request {
    Method method = Method::get;
    std::string url;
    Headers headers;
    std::string body;  // sent with POST
    HeadFn on_head;
    ChunkFn on_chunk;
    bool keep_body = true;  // collect the body into Response::body
};

struct Response {
    long status = 0;
    std::string reason;  // the status line's reason phrase; empty when the server sent none
    Headers headers;     // of the final response (after redirects); names in lower case
    std::optional<std::uint64_t> content_length;
    std::string body;

    // The first header with this lower-case name, or null.
    const std::string* header(std::string_view lower_name) const;
};

// Sends one request, following redirects over HTTP(S). Any status is a response. A transfer
// that fails after `on_head` ran is still an error: the caller knows from its own `on_head`
// whether the status had arrived.
Result<Response> send(const Client& client, const Request& request);

}  // namespace tovrana::http

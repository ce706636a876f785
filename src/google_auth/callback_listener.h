// The loopback listener's wait for the redirect: every connection served on its own until
// the deadline, the requests that are not this attempt's redirect answered and passed over,
// and the redirect answered with the success page.
#pragma once

#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/google_auth/sign_in.h"
#include "src/google_auth/token_exchange.h"
#include "support/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovrana::google_auth {

// The value of a query parameter in the request line of an HTTP request: the first pair
// with exactly that name, percent-decoded ('+' kept); empty when the decoded bytes are not
// UTF-8; none when the request line, its target, its query or the pair is missing.
std::optional<std::string> query_param(std::string_view request, std::string_view name);

// The request's first line with its query left out, "(empty)" for an empty request.
std::string callback_log_line(std::string_view request);

// What a request head that reached the listener is: the redirect of this attempt (the path
// "/" with the attempt's state), a request for another path, or one whose state is missing or
// another's.
enum class CallbackRequest { callback, other_path, foreign };
CallbackRequest classify_request(std::string_view request, std::string_view state);

struct CallbackWaits {
    std::chrono::steady_clock::duration callback = kCallbackWait;  // for the whole attempt
    std::chrono::steady_clock::duration request = kRequestWait;    // for each connection's head
};

// Waits for the redirect, answers the browser and exchanges the code.
shell::asio::awaitable<Result<AuthResult>> take_callback(const shell::AppHandle& app,
                                                         SignInAttempt& attempt,
                                                         const EnvLookup& env, CallbackWaits waits);

}  // namespace tovrana::google_auth

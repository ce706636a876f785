// The loopback listener's one redirect: reading the browser's request, answering it with the
// success page and checking that the code belongs to this attempt.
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

// Waits up to `wait` for the redirect, answers the browser and exchanges the code.
shell::asio::awaitable<Result<AuthResult>> take_callback(const shell::AppHandle& app,
                                                         SignInAttempt& attempt,
                                                         const EnvLookup& env,
                                                         std::chrono::steady_clock::duration wait);

}  // namespace tovrana::google_auth

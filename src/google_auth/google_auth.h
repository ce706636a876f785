// Google sign-in in the system browser: the authorisation-code flow with PKCE and a one-shot
// loopback redirect listener, the token and user-info requests, and the report to the page
// (an event to every listener and a navigation of the main window to the landing route).
#pragma once

#include "shell/config.h"
#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrana::google_auth {

inline constexpr std::string_view kTarget = "tovrana_lib::google_auth";
inline constexpr std::string_view kResultEvent = "google-auth-result";
inline constexpr std::string_view kErrorEvent = "google-auth-error";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::chrono::seconds kCallbackWait{120};

// An environment variable's value, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// `DESKTOP_FRONTEND_URL` verbatim when set to UTF-8 text, else the local UI server's origin.
// Read anew at each call.
std::string frontend_base_url(const EnvLookup& env);
std::string frontend_base_url();

// RFC 3986 unreserved bytes stay, every other byte becomes "%XX" (upper-case hex).
std::string percent_encode_component(std::string_view text);

// The application/x-www-form-urlencoded serialisation ('+' for spaces).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// Base64url without padding.
std::string base64url(std::string_view bytes);

// The S256 challenge of a PKCE verifier.
std::string code_challenge(std::string_view verifier);

// The value of a query parameter in the request line of an HTTP request: the first pair
// with exactly that name, percent-decoded ('+' kept); empty when the decoded bytes are not
// UTF-8; none when the request line, its target, its query or the pair is missing.
std::optional<std::string> query_param(std::string_view request, std::string_view name);

// The request's first line with its query left out, "(empty)" for an empty request.
std::string callback_log_line(std::string_view request);

// The authorisation address for one attempt.
struct AuthorizationRequest {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string state;
};
std::string authorization_url(std::string_view endpoint, const AuthorizationRequest& request);

struct TokenResponse {
    std::optional<std::string> id_token;
    std::optional<std::string> access_token;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};
Result<TokenResponse> parse_token_response(std::string_view body);

struct UserInfoResponse {
    std::optional<std::string> email;
};
Result<UserInfoResponse> parse_userinfo_response(std::string_view body);

struct AuthResult {
    std::string id_token;
    std::string access_token;
    std::string email;
};
std::string auth_result_json(const AuthResult& result);

// The page the browser shows once a code has arrived.
std::string success_page(std::string_view landing_url);

// The scripts evaluated in the main window.
std::string success_script(std::string_view frontend_base, const AuthResult& result);
std::string error_script(std::string_view frontend_base, std::string_view error);

// Everything one sign-in attempt owns, moved into its callback task.
struct SignInAttempt {
    boost::asio::ip::tcp::acceptor listener;
    std::string redirect_uri;
    std::string code_verifier;
    std::string client_id;
    std::string client_secret;
    std::string state;  // sent with the authorisation request, required back with the code
};

// Exchanges the code for tokens and fetches the e-mail address (blocking).
Result<AuthResult> exchange_code(const shell::Settings& settings, const SignInAttempt& attempt,
                                 const std::string& code);

// What a test replaces: the environment, the browser and the time the callback may take.
struct Hooks {
    EnvLookup getenv = process_env;
    std::function<Result<void>(std::string_view url)> open_browser;  // empty: the desktop opener
    std::chrono::steady_clock::duration callback_wait = kCallbackWait;
};

// Call it outside a co_await expression and await the task it returns (GCC 12 destroys the
// arguments of a call inside one twice).
shell::asio::awaitable<shell::Answer> open_google_auth_with(
    std::shared_ptr<const shell::AppHandle> app, Hooks hooks);

// The `open_google_auth` command.
shell::asio::awaitable<shell::Answer> open_google_auth(tovrana::lib::Args args);

}  // namespace tovrana::google_auth

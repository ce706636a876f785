// What one sign-in attempt owns and the names its parts share: the log target, the events,
// the wait for the browser, the environment lookup and the settings.
#pragma once

#include "shell/config.h"
#include "shell/handle.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrana::google_auth {

inline constexpr std::string_view kTarget = "tovrana_lib::google_auth";
inline constexpr std::string_view kResultEvent = "google-auth-result";
inline constexpr std::string_view kErrorEvent = "google-auth-error";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::chrono::seconds kCallbackWait{120};
// A browser sends its request as it connects; a connection silent this long is not the redirect.
inline constexpr std::chrono::seconds kRequestWait{10};

// An environment variable's value, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Everything one sign-in attempt owns, moved into its callback task.
struct SignInAttempt {
    boost::asio::ip::tcp::acceptor listener;
    std::string redirect_uri;
    std::string code_verifier;
    std::string client_id;
    std::string client_secret;
    std::string state;  // sent with the authorisation request, required back with the code
};

// The application's settings, or empty ones for a handle without a context.
const shell::Settings& settings_of(const shell::AppHandle& app);

}  // namespace tovrana::google_auth

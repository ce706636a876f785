// Google sign-in in the system browser: the authorisation-code flow with PKCE and a loopback
// redirect listener, the token and user-info requests, and the report to the page
// (an event to every listener and a navigation of the main window to the landing route).
// This header is the module's face; each part has its own file.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/google_auth/address.h"
#include "src/google_auth/callback_listener.h"
#include "src/google_auth/events.h"
#include "src/google_auth/sign_in.h"
#include "src/google_auth/success_page.h"
#include "src/google_auth/token_exchange.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace tovrana::google_auth {

// What a test replaces: the environment, the browser and the time the callback may take.
struct Hooks {
    EnvLookup getenv = process_env;
    std::function<Result<void>(std::string_view url)> open_browser;  // empty: the desktop opener
    std::chrono::steady_clock::duration callback_wait = kCallbackWait;
    std::chrono::steady_clock::duration request_wait = kRequestWait;
};

// Call it outside a co_await expression and await the task it returns (GCC 12 destroys the
// arguments of a call inside one twice).
shell::asio::awaitable<shell::Answer> open_google_auth_with(
    std::shared_ptr<const shell::AppHandle> app, Hooks hooks);

// The `open_google_auth` command.
shell::asio::awaitable<shell::Answer> open_google_auth(tovrana::lib::Args args);

}  // namespace tovrana::google_auth

/*
 * Turns a finished sign-in into what the page sees: an event with a JSON payload, and a script
 * that moves the main window to the landing route. On success the tokens go in the address
 * fragment; on failure the error text does. report chooses between the two paths, and the script
 * builders encode each value before quoting the whole address as a JavaScript string.
 */
#include "src/google_auth/events.h"

#include "src/google_auth/address.h"
#include "support/json.h"
#include "support/log.h"

#include <fmt/format.h>

namespace tovrana::google_auth {

namespace {

bool navigate_main(const shell::AppHandle& app, const std::string& script) {
    // A missing evaluation hook counts as a failed navigation.
    if (!app.eval_in_window) return false;
    return app.eval_in_window(kMainWindow, script).ok();
}

}  // namespace

std::string auth_result_json(const AuthResult& result) {
    return json::Object()
        .str("id_token", result.id_token)
        .str("access_token", result.access_token)
        .str("email", result.email)
        .ordered();
}

std::string success_script(std::string_view frontend_base, const AuthResult& result) {
    const std::string address = fmt::format(
        "{}/desktop-auth#id_token={}&access_token={}&email={}", frontend_base,
        percent_encode_component(result.id_token), percent_encode_component(result.access_token),
        percent_encode_component(result.email));
    // Percent-encoding each value keeps a '&' or '#' inside a token from splitting the fragment.
    // json::string then quotes the address so it can sit in the script as a string literal.
    return fmt::format("window.location.href = {};", json::string(address));
}

std::string error_script(std::string_view frontend_base, std::string_view error) {
    const std::string address =
        fmt::format("{}/desktop-auth#error={}", frontend_base, percent_encode_component(error));
    return fmt::format("window.location.href = {}; ", json::string(address));
}

void report(const shell::AppHandle& app, const EnvLookup& env, const Result<AuthResult>& outcome) {
    if (outcome) {
        const AuthResult& result = *outcome;
        log::info(kTarget, "OAuth success for: {}", result.email);
        (void)shell::emit(app, kResultEvent, auth_result_json(result));
        if (navigate_main(app, success_script(frontend_base_url(env), result)))
            log::info(kTarget, "Navigating WKWebView to /desktop-auth (base={}) for: {}",
                      frontend_base_url(env), result.email);
        else
            log::error(kTarget, "Could not get webview window 'main' for navigation");
        return;
    }
    log::error(kTarget, "OAuth error: {}", outcome.error());
    (void)shell::emit(app, kErrorEvent, json::string(outcome.error()));
    (void)navigate_main(app, error_script(frontend_base_url(env), outcome.error()));
}

}  // namespace tovrana::google_auth

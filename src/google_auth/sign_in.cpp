/*
 * Reads environment variables from the process and gives the application's settings, falling back
 * to one shared empty set when the handle has no context.
 */
#include "src/google_auth/sign_in.h"

#include <cstdlib>

namespace tovrana::google_auth {

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

const shell::Settings& settings_of(const shell::AppHandle& app) {
    static const shell::Settings kNone;
    return app.context ? app.context->settings : kNone;
}

}  // namespace tovrana::google_auth

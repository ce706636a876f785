// Telling the page how a sign-in ended: the event to every listener and the navigation of the
// main window to the landing route.
#pragma once

#include "shell/handle.h"
#include "src/google_auth/sign_in.h"
#include "src/google_auth/token_exchange.h"
#include "support/result.h"

#include <string>
#include <string_view>

namespace tovrana::google_auth {

std::string auth_result_json(const AuthResult& result);

// The scripts evaluated in the main window.
std::string success_script(std::string_view frontend_base, const AuthResult& result);
std::string error_script(std::string_view frontend_base, std::string_view error);

// The events and the navigation for a finished attempt; failures to emit or navigate are logged.
void report(const shell::AppHandle& app, const EnvLookup& env, const Result<AuthResult>& outcome);

}  // namespace tovrana::google_auth

// Trading the authorisation code for tokens and the e-mail address: the two requests and the
// reading of their replies.
#pragma once

#include "shell/config.h"
#include "src/google_auth/sign_in.h"
#include "support/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrana::google_auth {

// The application/x-www-form-urlencoded serialisation ('+' for spaces).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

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

// Exchanges the code for tokens and fetches the e-mail address (blocking).
Result<AuthResult> exchange_code(const shell::Settings& settings, const SignInAttempt& attempt,
                                 const std::string& code);

}  // namespace tovrana::google_auth

// The addresses of a sign-in: the authorisation address with its PKCE challenge and state,
// and the front end's base address that the page lands on.
#pragma once

#include "src/google_auth/sign_in.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrana::google_auth {

// `DESKTOP_FRONTEND_URL` verbatim when set to UTF-8 text, else the local UI server's origin.
// Read anew at each call.
std::string frontend_base_url(const EnvLookup& env);
std::string frontend_base_url();

// RFC 3986 unreserved bytes stay, every other byte becomes "%XX" (upper-case hex).
std::string percent_encode_component(std::string_view text);

// Base64url without padding.
std::string base64url(std::string_view bytes);

// The S256 challenge of a PKCE verifier.
std::string code_challenge(std::string_view verifier);

// `bytes` from the secure random source as Base64url; none when the source fails.
std::optional<std::string> random_base64url(std::size_t bytes);

// The authorisation address for one attempt.
struct AuthorizationRequest {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string state;
};
std::string authorization_url(std::string_view endpoint, const AuthorizationRequest& request);

}  // namespace tovrana::google_auth

/*
 * Builds the pieces of a sign-in address: percent-encoded query values, Base64url without padding,
 * the S256 PKCE challenge, random secrets and the finished authorisation address. random_base64url
 * supplies the verifier and state, code_challenge turns the verifier into the challenge, and
 * authorization_url encodes the remaining fields itself. The front end's base address is looked up
 * in the environment on every call.
 */
#include "src/google_auth/address.h"

#include "src/lib/app/window.h"
#include "support/encoding.h"
#include "support/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tovrana::google_auth {

namespace {

// Only ASCII letters, digits and "-._~" pass. A multi-byte UTF-8 character is escaped byte by
// byte, so "é" (C3 A9) becomes "%C3%A9".
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string frontend_base_url(const EnvLookup& env) {
    // A value that is set but is not UTF-8 is treated like an unset one.
    if (auto v = env("DESKTOP_FRONTEND_URL"); v && is_valid_utf8(*v)) return *v;
    return lib::kLocalhostUrl;
}

std::string frontend_base_url() {
    return frontend_base_url(process_env);
}

std::string percent_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::string code_challenge(std::string_view verifier) {
    const Sha256Digest digest = sha256(verifier);
    // A SHA-256 digest is 32 bytes, so every challenge is 43 characters.
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> random_base64url(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        return std::nullopt;
    std::string out = base64url(raw);
    // Overwrites the raw random bytes before the buffer is freed. The encoded copy that is
    // returned still carries the same secret.
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

std::string authorization_url(std::string_view endpoint, const AuthorizationRequest& r) {
    // The challenge is inserted unencoded because Base64url uses only unreserved characters. The
    // spaces in the scope are written already encoded as %20.
    return fmt::format(
        "{}?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email%20profile"
        "&code_challenge={}&code_challenge_method=S256&access_type=offline"
        "&prompt=select_account&state={}",
        endpoint, percent_encode_component(r.client_id), percent_encode_component(r.redirect_uri),
        r.challenge, percent_encode_component(r.state));
}

}  // namespace tovrana::google_auth

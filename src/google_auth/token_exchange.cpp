/*
 * Trades an authorisation code for tokens with a form-encoded POST to the configured token URL,
 * then fetches the e-mail with a bearer GET to the user-info URL, both through one HTTP client.
 * Replies are parsed from JSON into optional fields, so a missing or null member is none and a
 * member of another type fails the decode. Each failure comes back as an error whose prefix names
 * the step that failed.
 */
#include "src/google_auth/token_exchange.h"

#include "src/lib/args.h"
#include "support/http.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/json.hpp>

namespace tovrana::google_auth {

namespace bjson = boost::json;

namespace {

Error decode_error(std::string_view detail) {
    return make_error(fmt::format("error decoding response body: {}", detail));
}

// Reads an optional text member: absent or null is none, another type is an error.
Result<std::optional<std::string>> optional_member(const bjson::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string())
        return decode_error(
            fmt::format("{} for key `{}`", lib::describe_unexpected(*v, "a string"), key));
    return std::optional<std::string>(std::string(v->get_string()));
}

// Input that is valid JSON but not an object, such as an array or a number, is refused with the
// record name in the message.
Result<bjson::object> parse_object(std::string_view body, std::string_view record) {
    boost::system::error_code ec;
    bjson::value v = bjson::parse(body, ec);
    if (ec) return decode_error(ec.message());
    if (!v.is_object())
        return decode_error(lib::describe_unexpected(v, fmt::format("struct {}", record)));
    return std::move(v.as_object());
}

// Rejects every control character except tab, which includes CR and LF, and also DEL; bytes from
// 0x80 up pass, so UTF-8 text is kept.
bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Letters, digits and "*-._" stay as they are, a space becomes '+', and every other byte
    // becomes %XX in upper-case hex; "a b/c" becomes "a+b%2Fc".
    auto encode = [](std::string& out, std::string_view text) {
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_')
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else
                out += fmt::format("%{:02X}", c);
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        // '&' goes before every pair but the first; an empty field list gives an empty string.
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

Result<TokenResponse> parse_token_response(std::string_view body) {
    // The first member present with a wrong type stops the parse and its error is returned.
    const bjson::object o = TRY(parse_object(body, "TokenResponse"));
    TokenResponse r;
    r.id_token = TRY(optional_member(o, "id_token"));
    r.access_token = TRY(optional_member(o, "access_token"));
    r.error = TRY(optional_member(o, "error"));
    r.error_description = TRY(optional_member(o, "error_description"));
    return r;
}

Result<UserInfoResponse> parse_userinfo_response(std::string_view body) {
    const bjson::object o = TRY(parse_object(body, "UserInfoResponse"));
    UserInfoResponse r;
    r.email = TRY(optional_member(o, "email"));
    return r;
}

Result<AuthResult> exchange_code(const shell::Settings& settings, const SignInAttempt& attempt,
                                 const std::string& code) {
    // Timeout and user agent are left at their defaults; only the CA bundle comes from the
    // settings.
    auto client =
        http::make_client({.timeout = {}, .ca_bundle = settings.ca_bundle, .user_agent = {}});
    if (!client) return make_error(fmt::format("Token request failed: {}", client.error()));

    http::Request token_request;
    token_request.method = http::Method::post;
    token_request.url = settings.oauth_token_url;
    token_request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    token_request.body = form_urlencode({{"code", code},
                                         {"client_id", attempt.client_id},
                                         {"client_secret", attempt.client_secret},
                                         {"redirect_uri", attempt.redirect_uri},
                                         {"grant_type", "authorization_code"},
                                         {"code_verifier", attempt.code_verifier}});
    auto token_reply = http::send(*client, token_request);
    // The body held the code and the client secret; it is wiped right after sending, whether or
    // not the send succeeded.
    OPENSSL_cleanse(token_request.body.data(), token_request.body.size());
    if (!token_reply)
        return make_error(fmt::format("Token request failed: {}", token_reply.error()));
    auto tokens = parse_token_response(token_reply->body);
    if (!tokens) return make_error(fmt::format("Token parse failed: {}", tokens.error()));
    // A reply that carries `error` fails even if tokens are also present, because this check comes
    // before the token checks.
    if (tokens->error)
        return make_error(fmt::format("Token exchange error: {} \u2014 {}", *tokens->error,
                                      tokens->error_description.value_or("")));
    if (!tokens->id_token) return make_error("No id_token in response");
    if (!tokens->access_token) return make_error("No access_token in response");

    // The token comes from the network: it must not be able to add header lines.
    if (!is_valid_header_value(*tokens->access_token))
        return make_error("UserInfo request failed: builder error: invalid header value");
    http::Request userinfo_request;
    userinfo_request.url = settings.oauth_userinfo_url;
    userinfo_request.headers = {{"Authorization", "Bearer " + *tokens->access_token}};
    auto userinfo_reply = http::send(*client, userinfo_request);
    if (!userinfo_reply)
        return make_error(fmt::format("UserInfo request failed: {}", userinfo_reply.error()));
    auto userinfo = parse_userinfo_response(userinfo_reply->body);
    if (!userinfo) return make_error(fmt::format("UserInfo parse failed: {}", userinfo.error()));

    // A user-info reply without an e-mail gives an empty address instead of an error.
    return AuthResult{std::move(*tokens->id_token), std::move(*tokens->access_token),
                      userinfo->email.value_or("")};
}

}  // namespace tovrana::google_auth

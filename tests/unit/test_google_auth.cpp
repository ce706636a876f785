// The sign-in's text rules: the redirect's query, the encodings, the PKCE values, the replies
// it reads and what it places into the browser page and the main window's script.
#include "src/google_auth/google_auth.h"
#include "support/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace ga = tovrana::google_auth;
using testing::HasSubstr;
using testing::Not;

namespace {

// Only ASCII letters, digits and "-._~" stay. Every other byte, each byte of a multi-byte
// character included, becomes "%" and two upper-case hex digits.
TEST(GoogleAuthText, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(ga::percent_encode_component("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(ga::percent_encode_component("http://127.0.0.1:5000"),
              "http%3A%2F%2F127.0.0.1%3A5000");
    EXPECT_EQ(ga::percent_encode_component("a b+c@d&e#f'g\""), "a%20b%2Bc%40d%26e%23f%27g%22");
    EXPECT_EQ(ga::percent_encode_component("\xc3\xa9\n"), "%C3%A9%0A");
}

// Unlike percent_encode_component, a space becomes "+", "*" stays and "~" becomes %7E. Pairs join
// with "&" in the given order, and an empty value still gets its "=".
TEST(GoogleAuthText, FormEncodingFollowsTheFormRules) {
    EXPECT_EQ(ga::form_urlencode({{"code", "4/0A b*~"}, {"grant_type", "authorization_code"}}),
              "code=4%2F0A+b*%7E&grant_type=authorization_code");
    EXPECT_EQ(ga::form_urlencode({{"a&b", "c=d"}, {"e", ""}}), "a%26b=c%3Dd&e=");
}

// The challenge is the unpadded URL-safe Base64 of the verifier's SHA-256.
TEST(GoogleAuthText, ChallengeIsTheS256OfTheVerifier) {
    // The worked example of the PKCE standard.
    EXPECT_EQ(ga::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::string sixty_four(64, '\xfb');
    // 64 bytes encode to 86 characters without padding (64 × 4 / 3 rounded up). The 32-byte digest
    // gives 43.
    const std::string verifier = ga::base64url(sixty_four);
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_EQ(verifier.substr(0, 4), "-_v7");  // "+/v7" in standard Base64
    EXPECT_EQ(verifier.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(ga::code_challenge(verifier).size(), 43u);
}

// Only the first request line is read, and the value ends at the next space. A name must match
// exactly and is not decoded. The first occurrence with "=" wins, so a bare "code" yields to a
// later "code=late". The value is split at its first "=". "%XX" is decoded while "+" stays, and
// malformed escapes are kept verbatim. Bytes that decode to something other than UTF-8 give a
// value that is present but empty. Spaces and tabs around the line's parts are tolerated.
TEST(GoogleAuthText, QueryParameterOfTheRequestLine) {
    struct Case {
        std::string request, name;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {"GET /?code=4%2F0Ab&scope=x HTTP/1.1\r\nHost: h\r\n\r\n", "code", "4/0Ab"},
        {"GET /?code=first&code=second HTTP/1.1\r\n", "code", "first"},
        {"GET /?code HTTP/1.1\r\n", "code", std::nullopt},
        {"GET /?code&code=late HTTP/1.1\r\n", "code", "late"},
        {"GET /?code=%zz%4 HTTP/1.1\r\n", "code", "%zz%4"},
        {"GET /?code=a+b%2b HTTP/1.1\r\n", "code", "a+b+"},
        {"GET /?code=%ff%fe HTTP/1.1\r\n", "code", ""},  // not UTF-8: present but empty
        {"GET /?Code=x HTTP/1.1\r\n", "code", std::nullopt},
        {"GET /?c%6fde=x HTTP/1.1\r\n", "code", std::nullopt},  // the name is not decoded
        {"GET /?code= HTTP/1.1\r\n", "code", ""},
        {"GET /?a=b=c HTTP/1.1\r\n", "a", "b=c"},
        {"GET /path HTTP/1.1\r\n", "code", std::nullopt},
        {"GET\r\n", "code", std::nullopt},
        {"", "code", std::nullopt},
        {"  GET \t /?code=x  HTTP/1.1", "code", "x"},
        {"GET /\r\n?code=x HTTP/1.1", "code", std::nullopt},  // only the first line counts
        {"GET /?error=access_denied&state=s HTTP/1.1\r\n", "error", "access_denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(ga::query_param(c.request, c.name), c.value) << c.request;
}

// The logged text is the first request line with the query removed, so code and state stay out of
// the log. An empty request logs "(empty)".
TEST(GoogleAuthText, CallbackLogLineLeavesTheQueryOut) {
    EXPECT_EQ(ga::callback_log_line("GET /?code=secret&state=s HTTP/1.1\r\nHost: x\r\n"),
              "GET / HTTP/1.1");
    EXPECT_EQ(ga::callback_log_line("GET /favicon.ico HTTP/1.1\r\n"), "GET /favicon.ico HTTP/1.1");
    EXPECT_EQ(ga::callback_log_line("GET /?code=secret"), "GET /");
    EXPECT_EQ(ga::callback_log_line(""), "(empty)");
}

TEST(GoogleAuthText, FrontendBaseIsTheEnvironmentVerbatim) {
    std::map<std::string, std::string> env;
    // Reads from a local map so each step can set the variable before calling.
    const ga::EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
        if (auto it = env.find(name); it != env.end()) return it->second;
        return std::nullopt;
    };
    // The default is used only while the variable is unset or not valid UTF-8. Any other value
    // comes back as it is, whether empty or with a trailing slash.
    EXPECT_EQ(ga::frontend_base_url(lookup), "http://localhost:3002");
    env["DESKTOP_FRONTEND_URL"] = "https://app.example/";
    EXPECT_EQ(ga::frontend_base_url(lookup), "https://app.example/");
    env["DESKTOP_FRONTEND_URL"] = "";
    EXPECT_EQ(ga::frontend_base_url(lookup), "");
    env["DESKTOP_FRONTEND_URL"] = "\xff";
    EXPECT_EQ(ga::frontend_base_url(lookup), "http://localhost:3002");
}

// Null counts as a missing member and unknown members are ignored. A member of the wrong type, a
// non-object, or incomplete JSON fails with the "error decoding response body: " prefix.
TEST(GoogleAuthText, ReplyRecordsTreatNullAsAbsentAndRefuseOtherTypes) {
    auto t = ga::parse_token_response(
        R"({"id_token":"i","access_token":null,"error":"e","extra":[1],"error_description":"d"})");
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->id_token, "i");
    EXPECT_EQ(t->access_token, std::nullopt);
    EXPECT_EQ(t->error, "e");
    EXPECT_EQ(t->error_description, "d");
    for (const char* bad : {R"({"error":1})", R"([])", "", "{", R"({"id_token":{}})"}) {
        auto r = ga::parse_token_response(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_THAT(r.error(), testing::StartsWith("error decoding response body: ")) << bad;
    }
    // The userinfo reply follows the same rules: email is optional, and a boolean in its place is
    // refused.
    EXPECT_EQ(ga::parse_userinfo_response(R"({"id":"1"})")->email, std::nullopt);
    EXPECT_EQ(ga::parse_userinfo_response(R"({"email":"a@b"})")->email, "a@b");
    EXPECT_FALSE(ga::parse_userinfo_response(R"({"email":false})").ok());
}

// The values are percent-encoded into the fragment after "/desktop-auth", and the whole address is
// written as a JSON string literal. error_script, unlike success_script, ends with a space after
// the semicolon.
TEST(GoogleAuthText, ScriptsCarryTheAddressAsJson) {
    const ga::AuthResult r{"h.p.s", "ya29/+", "a+b@c.example"};
    EXPECT_EQ(ga::auth_result_json(r),
              R"({"id_token":"h.p.s","access_token":"ya29/+","email":"a+b@c.example"})");
    EXPECT_EQ(ga::success_script("http://localhost:3002", r),
              "window.location.href = \"http://localhost:3002/desktop-auth#id_token=h.p.s"
              "&access_token=ya29%2F%2B&email=a%2Bb%40c.example\";");
    EXPECT_EQ(ga::error_script("http://localhost:3002", "Google OAuth denied: access_denied"),
              "window.location.href = \"http://localhost:3002/desktop-auth#error=Google%20OAuth"
              "%20denied%3A%20access_denied\"; ");
    // A base that would close a quoted string stays inside the JSON text.
    const std::string hostile = "x';alert(1);//\"\xe2\x80\xa8";
    const std::string script = ga::error_script(hostile, "e");
    EXPECT_EQ(script, "window.location.href = " +
                          tovrana::json::string(hostile + "/desktop-auth#error=e") + "; ");
    EXPECT_THAT(script, Not(HasSubstr("\xe2\x80\xa8")));
    EXPECT_THAT(script, HasSubstr("\\\""));
}

TEST(GoogleAuthText, SuccessPageHoldsTheLandingAddressSafely) {
    const std::string page = ga::success_page("http://localhost:3002/desktop-auth");
    EXPECT_THAT(page, HasSubstr("<html lang=\"vi\">"));
    EXPECT_THAT(page, HasSubstr("<title>Quenwick - Đăng nhập thành công</title>"));
    EXPECT_THAT(page, HasSubstr("id=\"open-app\" class=\"btn btn-primary\" "
                                "href='http://localhost:3002/desktop-auth'>Mở lại ứng dụng</a>"));
    EXPECT_THAT(page, HasSubstr("const openUrl = \"http://localhost:3002/desktop-auth\";"));
    EXPECT_THAT(page, HasSubstr("id=\"close-tab\""));
    EXPECT_THAT(page, HasSubstr("<span class=\"brand\">Quenwick Tovrana</span>."));

    const std::string evil = ga::success_page("x'><script>alert(1)</script>");
    EXPECT_THAT(evil, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(evil, HasSubstr("href='x&#39;&gt;&lt;script&gt;"));
    EXPECT_THAT(evil, HasSubstr("const openUrl = \"x'>\\u003cscript>alert(1)\\u003c/script>\";"));
}

// Parameters come in a fixed order. The four given values (client id, redirect address, challenge,
// state) are percent-encoded, and response type, scope, method, access type and prompt are
// constants.
TEST(GoogleAuthText, AuthorizationAddressListsTheParametersInOrder) {
    EXPECT_EQ(ga::authorization_url("https://accounts.example/o/oauth2/v2/auth",
                                    {"id 1/x", "http://127.0.0.1:4321", "CHAL", "ST-_"}),
              "https://accounts.example/o/oauth2/v2/auth?client_id=id%201%2Fx"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4321&response_type=code"
              "&scope=openid%20email%20profile&code_challenge=CHAL&code_challenge_method=S256"
              "&access_type=offline&prompt=select_account&state=ST-_");
}

}  // namespace

// Google sign-in: the command that opens the browser on the authorisation address, and the
// detached task that takes the one redirect on the loopback listener, exchanges the code and
// tells the page the outcome. Tokens, codes and the client secret never reach the log.
#include "src/google_auth/google_auth.h"

#include "src/lib/open_url.h"
#include "src/lib/window.h"
#include "support/encoding.h"
#include "support/http.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdlib>
#include <exception>
#include <variant>

namespace tovrana::google_auth {

namespace asio = boost::asio;
namespace bjson = boost::json;
using asio::ip::tcp;
using shell::Answer;

namespace {

constexpr std::size_t kVerifierBytes = 64;
constexpr std::size_t kStateBytes = 32;
constexpr std::size_t kRequestBuffer = 8192;

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = hex_value(raw[i + 1]);
            const int lo = hex_value(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += raw[i];
    }
    return out;
}

// The first line without its line end; none for an empty text.
std::optional<std::string_view> first_line(std::string_view request) {
    if (request.empty()) return std::nullopt;
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first `count` characters of a UTF-8 text.
std::string_view leading_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == count) break;
    }
    return text.substr(0, i);
}

std::optional<std::string> random_base64url(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        return std::nullopt;
    std::string out = base64url(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string html_attribute(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A JSON string that cannot end the <script> element it stands in.
std::string script_string(std::string_view text) {
    const std::string encoded = json::string(text);
    std::string out;
    for (char c : encoded) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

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

Result<bjson::object> parse_object(std::string_view body, std::string_view record) {
    boost::system::error_code ec;
    bjson::value v = bjson::parse(body, ec);
    if (ec) return decode_error(ec.message());
    if (!v.is_object())
        return decode_error(lib::describe_unexpected(v, fmt::format("struct {}", record)));
    return std::move(v.as_object());
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

const shell::Settings& settings_of(const shell::AppHandle& app) {
    static const shell::Settings kNone;
    return app.context ? app.context->settings : kNone;
}

std::string effective(const EnvLookup& env, const char* name, const std::string& setting) {
    if (auto v = env(name); v && is_valid_utf8(*v)) return *v;
    return setting;
}

// --- the callback task ------------------------------------------------------------------

struct Accepted {
    std::optional<tcp::socket> socket;  // optional: the task's result must be default-constructible
    boost::system::error_code error;
};

asio::awaitable<Accepted> accept_once(tcp::acceptor& listener) {
    Accepted out;
    auto token = asio::redirect_error(asio::use_awaitable, out.error);
    tcp::socket socket = co_await listener.async_accept(token);
    if (!out.error) out.socket.emplace(std::move(socket));
    co_return out;
}

// True when the deadline passed, false when the wait was cancelled.
asio::awaitable<bool> expire(asio::steady_timer& timer) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer.async_wait(token);
    co_return !ec;
}

void close_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::awaitable<Result<AuthResult>> take_callback(const shell::AppHandle& app,
                                                  SignInAttempt& attempt, const EnvLookup& env,
                                                  std::chrono::steady_clock::duration wait) {
    using namespace asio::experimental::awaitable_operators;
    log::info(kTarget, "Waiting for OAuth callback...");

    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, wait);
    auto accepting = accept_once(attempt.listener);
    auto expiring = expire(timer);
    auto race = std::move(accepting) || std::move(expiring);
    std::variant<Accepted, bool> first = co_await std::move(race);
    if (first.index() == 1)
        co_return make_error("OAuth timeout: browser did not complete login within 120 seconds");
    Accepted& accepted = std::get<0>(first);
    if (accepted.error || !accepted.socket)
        co_return make_error(fmt::format("Accept error: {}", io_error_text(accepted.error)));
    tcp::socket& socket = *accepted.socket;

    std::array<char, kRequestBuffer> buffer{};
    boost::system::error_code read_error;
    auto read_token = asio::redirect_error(asio::use_awaitable, read_error);
    const auto into = asio::buffer(buffer);
    std::size_t n = co_await socket.async_read_some(into, read_token);
    if (read_error == asio::error::eof) {
        n = 0;  // the browser connected and closed: an empty request
    } else if (read_error) {
        close_connection(socket);
        co_return make_error(io_error_text(read_error));
    }
    const std::string request = lossy_utf8(std::string_view(buffer.data(), n));
    log::info(kTarget, "Callback: {}", callback_log_line(request));

    const auto code = query_param(request, "code");
    if (!code) {
        close_connection(socket);
        if (auto denied = query_param(request, "error"))
            co_return make_error(fmt::format("Google OAuth denied: {}", *denied));
        co_return make_error(
            fmt::format("No code in callback. Path: {}", first_line(request).value_or("")));
    }
    // A code only counts with the state this attempt sent: another page or program that
    // reaches the port cannot slip its own code into the sign-in.
    const auto state = query_param(request, "state");
    if (!state || !same_secret(*state, attempt.state)) {
        close_connection(socket);
        co_return make_error("OAuth state mismatch: the callback did not come from this sign-in");
    }

    const std::string page = success_page(frontend_base_url(env) + "/desktop-auth");
    const std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        page.size(), page);
    boost::system::error_code write_error;  // the browser may be gone: nothing to do then
    auto write_token = asio::redirect_error(asio::use_awaitable, write_error);
    const auto out = asio::buffer(response);
    co_await asio::async_write(socket, out, write_token);
    close_connection(socket);

    log::info(kTarget, "Exchanging code for tokens...");
    // run_blocking needs a default-constructible result; Result<T> is not.
    std::optional<Result<AuthResult>> exchanged;
    const shell::Settings& settings = settings_of(app);
    const std::string& code_text = *code;
    auto work = [&exchanged, &settings, &attempt, &code_text] {
        exchanged.emplace(exchange_code(settings, attempt, code_text));
        return 0;
    };
    co_await shell::run_blocking(work);
    co_return std::move(*exchanged);
}

bool navigate_main(const shell::AppHandle& app, const std::string& script) {
    if (!app.eval_in_window) return false;
    return app.eval_in_window(kMainWindow, script).ok();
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

asio::awaitable<void> oauth_callback_task(std::shared_ptr<const shell::AppHandle> app,
                                          SignInAttempt attempt, EnvLookup env,
                                          std::chrono::steady_clock::duration wait) {
    std::optional<Result<AuthResult>> outcome;
    try {
        Result<AuthResult> taken = co_await take_callback(*app, attempt, env, wait);
        outcome.emplace(std::move(taken));
    } catch (const std::exception& e) {
        outcome.emplace(make_error(e.what()));
    } catch (...) {
        outcome.emplace(make_error("unknown error"));
    }
    report(*app, env, *outcome);
}

// A strand keeps the accept and the deadline that races it on one thread at a time.
void start_callback_task(std::shared_ptr<const shell::AppHandle> app, SignInAttempt attempt,
                         EnvLookup env, std::chrono::steady_clock::duration wait) {
    auto strand = asio::make_strand(shell::runtime().workers());
    asio::co_spawn(strand,
                   oauth_callback_task(std::move(app), std::move(attempt), std::move(env), wait),
                   [](std::exception_ptr) {});
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string frontend_base_url(const EnvLookup& env) {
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

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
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
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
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
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> query_param(std::string_view request, std::string_view name) {
    const auto line = first_line(request);
    if (!line) return std::nullopt;
    // The request target: the second piece between runs of white space.
    std::string_view rest = *line;
    std::string_view pieces[2];
    for (auto& piece : pieces) {
        std::size_t start = 0;
        while (start < rest.size() && is_space(rest[start])) ++start;
        std::size_t end = start;
        while (end < rest.size() && !is_space(rest[end])) ++end;
        piece = rest.substr(start, end - start);
        rest.remove_prefix(end);
    }
    const std::string_view target = pieces[1];
    if (target.empty()) return std::nullopt;
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::string value = percent_decode(pair.substr(eq + 1));
            if (!is_valid_utf8(value)) value.clear();
            return value;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::string callback_log_line(std::string_view request) {
    if (request.empty()) return "(empty)";
    std::string line(first_line(request).value_or(""));
    const auto question = line.find('?');
    if (question != std::string::npos) line.erase(question, line.find(' ', question) - question);
    return line;
}

std::string authorization_url(std::string_view endpoint, const AuthorizationRequest& r) {
    return fmt::format(
        "{}?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email%20profile"
        "&code_challenge={}&code_challenge_method=S256&access_type=offline"
        "&prompt=select_account&state={}",
        endpoint, percent_encode_component(r.client_id), percent_encode_component(r.redirect_uri),
        r.challenge, percent_encode_component(r.state));
}

Result<TokenResponse> parse_token_response(std::string_view body) {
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
    return fmt::format("window.location.href = {};", json::string(address));
}

std::string error_script(std::string_view frontend_base, std::string_view error) {
    const std::string address =
        fmt::format("{}/desktop-auth#error={}", frontend_base, percent_encode_component(error));
    return fmt::format("window.location.href = {}; ", json::string(address));
}

std::string success_page(std::string_view landing_url) {
    constexpr std::string_view kHead = R"(<!doctype html>
<html lang="vi">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quenwick - Đăng nhập thành công</title>
<style>
  * { box-sizing: border-box; }
  html, body { margin: 0; min-height: 100%; }
  body {
    min-height: 100vh;
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 24px;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    color: #f8fbff;
    background:
      radial-gradient(circle at 18% 20%, rgba(45, 212, 191, 0.18), transparent 42%),
      radial-gradient(circle at 82% 78%, rgba(34, 211, 238, 0.16), transparent 45%),
      linear-gradient(160deg, #08122a 0%, #122545 100%);
  }
  .card {
    width: 100%;
    max-width: 560px;
    padding: 40px 32px;
    border-radius: 22px;
    text-align: center;
    background: rgba(255, 255, 255, 0.06);
    border: 1px solid rgba(255, 255, 255, 0.12);
    box-shadow: 0 24px 60px rgba(0, 0, 0, 0.35);
    backdrop-filter: blur(12px);
  }
  .badge {
    width: 72px;
    height: 72px;
    margin: 0 auto 20px;
    border-radius: 50%;
    display: flex;
    align-items: center;
    justify-content: center;
    font-size: 36px;
    font-weight: 700;
    color: #08122a;
    background: linear-gradient(135deg, #2dd4bf, #22d3ee);
  }
  h1 { margin: 0 0 12px; font-size: 28px; line-height: 1.25; }
  p { margin: 0 0 10px; line-height: 1.6; color: #a8b7cf; }
  .brand { color: #f8fbff; font-weight: 600; }
  .actions {
    display: flex;
    flex-wrap: wrap;
    gap: 12px;
    justify-content: center;
    margin-top: 24px;
  }
  .btn {
    display: inline-block;
    padding: 12px 22px;
    border: 0;
    border-radius: 12px;
    font: inherit;
    font-weight: 600;
    text-decoration: none;
    cursor: pointer;
  }
  .btn-primary { color: #08122a; background: linear-gradient(135deg, #2dd4bf, #22d3ee); }
  .btn-secondary { color: #f8fbff; background: rgba(148, 163, 184, 0.22); }
  .note { margin-top: 20px; font-size: 13px; }
  @media (max-width: 540px) {
    h1 { font-size: 22px; }
  }
</style>
</head>
<body>
<main class="card">
  <div class="badge" aria-hidden="true">&#x2713;</div>
  <h1>Đăng nhập thành công</h1>
  <p>Tài khoản của bạn đã được xác thực trong <span class="brand">Quenwick Tovrana</span>.</p>
  <p>Bạn có thể quay lại ứng dụng ngay bây giờ.</p>
  <div class="actions">
    <a id="open-app" class="btn btn-primary" href=')";
    constexpr std::string_view kMiddle = R"('>Mở lại ứng dụng</a>
    <button id="close-tab" class="btn btn-secondary" type="button">Đóng tab này</button>
  </div>
  <p class="note">Trang sẽ tự thử quay lại ứng dụng sau 1 giây.</p>
</main>
<script>
  const openUrl = )";
    constexpr std::string_view kTail = R"(;
  function tryClose() {
    try { window.close(); } catch (e) {}
  }
  document.getElementById("open-app").addEventListener("click", function () {
    setTimeout(tryClose, 900);
  });
  document.getElementById("close-tab").addEventListener("click", function () {
    tryClose();
  });
  setTimeout(function () {
    try { window.location.href = openUrl; } catch (e) {}
  }, 1000);
</script>
</body>
</html>
)";
    std::string page;
    page += kHead;
    page += html_attribute(landing_url);
    page += kMiddle;
    page += script_string(landing_url);
    page += kTail;
    return page;
}

Result<AuthResult> exchange_code(const shell::Settings& settings, const SignInAttempt& attempt,
                                 const std::string& code) {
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
    OPENSSL_cleanse(token_request.body.data(), token_request.body.size());
    if (!token_reply)
        return make_error(fmt::format("Token request failed: {}", token_reply.error()));
    auto tokens = parse_token_response(token_reply->body);
    if (!tokens) return make_error(fmt::format("Token parse failed: {}", tokens.error()));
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

    return AuthResult{std::move(*tokens->id_token), std::move(*tokens->access_token),
                      userinfo->email.value_or("")};
}

asio::awaitable<Answer> open_google_auth_with(std::shared_ptr<const shell::AppHandle> app,
                                              Hooks hooks) {
    const shell::Settings& settings = settings_of(*app);
    boost::system::error_code ec;
    tcp::acceptor listener(shell::runtime().workers());
    listener.open(tcp::v4(), ec);
    if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Answer::error(fmt::format("Failed to bind: {}", io_error_text(ec)));
    listener.non_blocking(true, ec);
    if (ec) co_return Answer::error(fmt::format("set_nonblocking failed: {}", io_error_text(ec)));
    const unsigned short port = listener.local_endpoint(ec).port();
    if (ec) co_return Answer::error(fmt::format("Failed to bind: {}", io_error_text(ec)));
    std::string redirect_uri = fmt::format("http://127.0.0.1:{}", port);

    auto verifier = random_base64url(kVerifierBytes);
    auto state = random_base64url(kStateBytes);
    if (!verifier || !state)
        co_return Answer::error("Failed to start sign-in: the secure random source failed");
    const std::string challenge = code_challenge(*verifier);

    std::string client_id =
        effective(hooks.getenv, "GOOGLE_OAUTH_CLIENT_ID", settings.oauth_client_id);
    std::string client_secret =
        effective(hooks.getenv, "GOOGLE_CLIENT_SECRET", settings.oauth_client_secret);
    if (client_id.empty())
        co_return Answer::error("Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID");
    if (client_secret.empty())
        co_return Answer::error("Google OAuth not configured: set GOOGLE_CLIENT_SECRET");

    const std::string url =
        authorization_url(settings.oauth_auth_url, {client_id, redirect_uri, challenge, *state});
    log::info(kTarget, "Opening Google OAuth URL (port={})", port);
    log::info(kTarget, "[Auth] frontend_base={}  client_id={}...", frontend_base_url(hooks.getenv),
              leading_chars(client_id, 12));

    std::function<Result<void>(std::string_view)> open = hooks.open_browser;
    if (!open) open = lib::open_with_desktop;
    Result<void> opened;
    auto work = [&opened, &open, &url] {
        opened = open(url);
        return 0;
    };
    co_await shell::run_blocking(work);
    if (!opened) co_return Answer::error(fmt::format("Failed to open browser: {}", opened.error()));

    start_callback_task(
        app,
        SignInAttempt{std::move(listener), std::move(redirect_uri), std::move(*verifier),
                      std::move(client_id), std::move(client_secret), std::move(*state)},
        hooks.getenv, hooks.callback_wait);
    co_return Answer::json_text(
        json::string(fmt::format("Browser opened, listening on port {}", port)));
}

asio::awaitable<Answer> open_google_auth(lib::Args args) {
    // The call stands apart from the co_await: GCC 12 would destroy its arguments twice.
    auto task = open_google_auth_with(args.app_ptr(), Hooks{});
    Answer answer = co_await std::move(task);
    co_return answer;
}

}  // namespace tovrana::google_auth

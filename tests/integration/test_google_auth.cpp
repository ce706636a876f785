// The browser sign-in end to end: loopback token and user-info servers, the test in the role
// of the browser (it reads the authorisation address and calls the redirect itself), and an
// application handle that records the events and the scripts sent to the main window.
#include "shell/context.h"
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/google_auth/google_auth.h"
#include "support/json.h"
#include "support/log.h"
#include "tests/support/app.h"
#include "tests/support/loopback_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace ga = tovrana::google_auth;
using asio::ip::tcp;
using shell::Answer;
using testing::HasSubstr;
using testing::StartsWith;
using tovrana::test::Route;
using tovrana::test::RoutedServer;

namespace {

// Every wait in these tests, and the time limit for open's answer, is bounded by this.
constexpr auto kLimit = std::chrono::seconds(30);  // fail fast instead of hanging

// Everything the sign-in tells the outside world, in arrival order.
struct Recorder : tovrana::log::Output {
    // m guards every vector here. The fixture's event and window lambdas also take it and notify
    // cv, so a single wait can watch log lines, events and window scripts together.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> events;  // name, payload
    std::vector<std::pair<std::string, std::string>> evals;   // window label, script
    std::vector<std::string> lines;

    // Receives every log line while the recorder is registered as an output.
    void write(std::string_view line) override {
        std::lock_guard lock(m);
        lines.emplace_back(line);
        cv.notify_all();
    }
    template <class P>
    bool wait(P done) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kLimit, [&] { return done(); });
    }
    bool logged(const std::string& part) {
        std::lock_guard lock(m);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all_lines() {
        std::lock_guard lock(m);
        std::string out;
        for (const auto& l : lines) out += l;
        return out;
    }
};

// Returns the percent-decoded value of the first parameter named key. It returns empty when the
// URL does not parse or has no such parameter, so "absent" and "empty" look the same.
std::string query_value(const std::string& url, const std::string& key) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    for (auto param : parsed->params())
        if (param.key == key) return param.value;
    return {};
}

// Sends raw bytes to the loopback listener and answers everything the listener writes back.
// With `split`, the bytes go in two TCP pieces, the second a moment after the first; with
// `end_send`, the sending side is shut down after them.
std::string browser_send(unsigned short port, const std::string& raw,
                         std::optional<std::size_t> split = std::nullopt, bool end_send = false) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return "connect failed";
    // For an empty request the sending side is ended at once, so the listener sees a connection
    // that closes without sending a byte.
    if (raw.empty()) socket.shutdown(tcp::socket::shutdown_send, ec);
    if (split) {
        // no_delay keeps the two writes from being sent as one segment, and the 200 ms pause lets
        // the listener read the first piece on its own.
        socket.set_option(tcp::no_delay(true), ec);
        asio::write(socket, asio::buffer(raw.substr(0, *split)), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        asio::write(socket, asio::buffer(raw.substr(*split)), ec);
    } else if (!raw.empty()) {
        asio::write(socket, asio::buffer(raw), ec);
    }
    // Ending the sending side gives the listener end of input, so a request without its final
    // blank line still gets an answer instead of a wait.
    if (end_send) socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string reply;
    // Reads until the listener closes. The error that ends the read is ignored, so the result is
    // whatever arrived, possibly nothing.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
}

unsigned short port_of(const std::string& authorization_url) {
    return static_cast<unsigned short>(
        std::stoi(query_value(authorization_url, "redirect_uri").substr(17)));
}

class GoogleAuthTest : public testing::Test {
  protected:
    // Builds a real application context. The token and user-info addresses point at the loopback
    // server; the authorisation address is only read back by the test and is never fetched.
    void SetUp() override {
        auto built = shell::build_app_context();
        ASSERT_TRUE(built.ok());
        ctx_ = std::make_unique<shell::AppContext>(std::move(built).value());
        auto& s = ctx_->settings;
        s.oauth_client_id = "1234567890123-abcdefghij.apps.example";
        s.oauth_client_secret = "QWERTY-secret-value-never-logged";
        s.oauth_auth_url = "https://accounts.example/o/oauth2/v2/auth";
        s.oauth_token_url = server_.url("/token");
        s.oauth_userinfo_url = server_.url("/oauth2/v2/userinfo");

        // The recorder is registered as a log output for the whole test, and TearDown removes all
        // outputs again.
        rec_ = std::make_shared<Recorder>();
        tovrana::log::add_output(rec_);
        app_ = std::make_shared<shell::AppHandle>();
        app_->context = ctx_.get();
        // Records the event name and payload under the recorder's lock and wakes any wait.
        app_->emit_sink = [rec = rec_](std::string_view name,
                                       const std::string& payload) -> tovrana::Result<void> {
            std::lock_guard lock(rec->m);
            rec->events.emplace_back(name, payload);
            rec->cv.notify_all();
            return {};
        };
        // When main_window_ is false this fails as a missing window would and records nothing.
        // This lets tests follow the path where navigation cannot happen.
        app_->eval_in_window = [rec = rec_, this](
                                   std::string_view label,
                                   const std::string& script) -> tovrana::Result<void> {
            if (!main_window_) return tovrana::make_error("window `main` not found");
            std::lock_guard lock(rec->m);
            rec->evals.emplace_back(label, script);
            rec->cv.notify_all();
            return {};
        };
        // The attempt reads its environment through this hook, so env_ stands in for the process
        // environment and each case can set or clear variables.
        hooks_.getenv = [this](const char* name) -> std::optional<std::string> {
            if (auto it = env_.find(name); it != env_.end()) return it->second;
            return std::nullopt;
        };
        // Records every address it is asked to open. If browser_error_ is set the launch fails; if
        // request_ is not set no browser runs, and the attempt can only time out.
        hooks_.open_browser = [this](std::string_view url) -> tovrana::Result<void> {
            std::lock_guard lock(browser_mutex_);
            opened_.emplace_back(url);
            if (!browser_error_.empty()) return tovrana::make_error(browser_error_);
            if (!request_) return {};
            // A browser opens the address on its own time: the redirect comes after the
            // command has started the callback task.
            const std::string state = query_value(std::string(url), "state");
            // Replaces every {state} (seven characters) with this attempt's state, so scripted
            // requests carry the real value.
            auto with_state = [&state](std::string raw) {
                for (auto at = raw.find("{state}"); at != std::string::npos;
                     at = raw.find("{state}"))
                    raw.replace(at, 7, state);
                return raw;
            };
            // Copies are made here because the task outlives this call and its locals.
            std::vector<std::string> strays;
            for (const auto& stray : strays_) strays.push_back(with_state(stray));
            const unsigned short port = port_of(std::string(url));
            // The future is stored in browser_, so browser_reply can wait for the task and get the
            // redirect's reply.
            browser_ =
                std::async(std::launch::async, [this, port, raw = with_state(*request_), strays] {
                    if (before_browser_) before_browser_(port);
                    // Each stray is sent with the sending side shut, so even a request that never
                    // ends gets answered or closed before the next one goes.
                    for (const auto& stray : strays)
                        stray_replies_.push_back(browser_send(port, stray, std::nullopt, true));
                    // The task still connects through before_browser_ but never sends the
                    // redirect.
                    if (no_redirect_) return std::string();
                    return browser_send(port, raw, split_);
                });
            return {};
        };
    }
    void TearDown() override { tovrana::log::clear_outputs(); }

    Answer open() {
        // This returns once the attempt has answered the command; the sign-in itself is reported
        // later through events and the window.
        return tovrana::test::await_answer(ga::open_google_auth_with(app_, hooks_), kLimit);
    }
    // Runs one sign-in with the browser sending `request` and waits for its report.
    Answer sign_in(const std::string& request) {
        request_ = request;
        Answer a = open();
        EXPECT_FALSE(a.is_error()) << a.text;
        // Waiting only for the event would race with the window script and the log lines that come
        // after it.
        EXPECT_TRUE(rec_->wait([&] { return reported(); })) << rec_->all_lines();
        return a;
    }
    // The report's last step has happened (called under the recorder's lock).
    bool reported() {
        if (rec_->events.empty()) return false;
        // An error is reported by an event and then a window script. The script is skipped when
        // there is no main window.
        if (rec_->events[0].first == "google-auth-error")
            return !main_window_ || !rec_->evals.empty();
        // A success ends with a log line about either the navigation or the failed window lookup.
        for (const auto& l : rec_->lines)
            if (l.find("Navigating WKWebView") != std::string::npos ||
                l.find("Could not get webview window") != std::string::npos)
                return true;
        return false;
    }
    std::string browser_reply() {
        // get waits for the browser task, so stray_replies_ is complete once it returns. A future
        // can be read only once, so a second call finds it invalid and returns "no browser".
        if (!browser_.valid()) return "no browser";
        return browser_.get();
    }
    std::string opened_url() {
        std::lock_guard lock(browser_mutex_);
        return opened_.empty() ? "" : opened_.front();
    }
    void token_reply(unsigned status, std::string body) {
        server_.route("/token", {status, std::move(body)});
    }
    void userinfo_reply(unsigned status, std::string body) {
        server_.route("/oauth2/v2/userinfo", {status, std::move(body)});
    }
    void expect_error_report(const std::string& text) {
        ASSERT_EQ(rec_->events.size(), 1u);
        EXPECT_EQ(rec_->events[0].first, "google-auth-error");
        EXPECT_EQ(rec_->events[0].second, tovrana::json::string(text));
        ASSERT_EQ(rec_->evals.size(), 1u);
        EXPECT_EQ(rec_->evals[0].first, "main");
        EXPECT_EQ(rec_->evals[0].second, ga::error_script("http://localhost:3002", text));
        EXPECT_TRUE(rec_->logged("OAuth error: " + text)) << rec_->all_lines();
    }

    // A path without a route gets 404 with an empty JSON object.
    RoutedServer server_{nullptr, {404, "{}"}};
    std::unique_ptr<shell::AppContext> ctx_;
    std::shared_ptr<Recorder> rec_;
    std::shared_ptr<shell::AppHandle> app_;
    ga::Hooks hooks_;
    std::map<std::string, std::string> env_;
    bool main_window_ = true;
    // Guards opened_, browser_error_ and request_ between the open_browser hook and the test's
    // reads.
    std::mutex browser_mutex_;
    std::vector<std::string> opened_;
    std::string browser_error_;
    // While this is unset, open_browser starts no browser task.
    std::optional<std::string> request_;
    // What else reaches the listener, in the browser's thread and before the redirect: requests
    // that are not the redirect (their replies in order), and whatever `before_browser_` does.
    std::vector<std::string> strays_;
    // Filled by the browser task and read only after browser_reply has waited for that task.
    std::vector<std::string> stray_replies_;
    std::function<void(unsigned short port)> before_browser_;
    std::optional<std::size_t> split_;  // the redirect in two pieces, split there
    bool no_redirect_ = false;
    // Connections the test holds open without a word, and their own I/O context.
    asio::io_context held_io_;
    std::vector<tcp::socket> held_;
    // Declared last so it is destroyed first. A future from std::async waits in its destructor for
    // the task, so strays_, stray_replies_, before_browser_ and held_ are still alive while the
    // task runs.
    std::future<std::string> browser_;
};

// The code decodes to 4/0AbCd; the token request must carry it encoded again as 4%2F0AbCd.
constexpr const char* kRedirect =
    "GET /?state={state}&code=4%2F0AbCd&scope=email%20profile HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n\r\n";

TEST_F(GoogleAuthTest, FullSignInReachesTheEventTheWindowAndTheBrowser) {
    token_reply(200, R"({"id_token":"id.tok.en","access_token":"ya29/a+b","expires_in":3599})");
    userinfo_reply(200, R"({"email":"learner+1@mail.example","verified_email":true})");
    // The trailing slash is kept when the path is joined, which is why the expected navigation
    // target has a double slash.
    env_["DESKTOP_FRONTEND_URL"] = "https://app.example/";

    const Answer a = sign_in(kRedirect);
    const std::string url = opened_url();
    const std::string redirect = query_value(url, "redirect_uri");
    ASSERT_THAT(redirect, StartsWith("http://127.0.0.1:"));
    const std::string port = redirect.substr(17);
    EXPECT_EQ(a.text, tovrana::json::string("Browser opened, listening on port " + port));

    // The authorisation address, parameter by parameter and in order.
    const std::string verifier_seen = [&] {
        const auto seen = server_.seen();
        if (seen.empty()) return std::string();
        return query_value("http://x/?" + seen[0].body, "code_verifier");
    }();
    ASSERT_EQ(verifier_seen.size(), 86u);
    // The exact string fixes the parameter order and the percent-encoding of the redirect and the
    // scope. The challenge must match the verifier the token server received.
    EXPECT_EQ(url,
              "https://accounts.example/o/oauth2/v2/auth?client_id=1234567890123-abcdefghij."
              "apps.example&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                  port + "&response_type=code&scope=openid%20email%20profile&code_challenge=" +
                  ga::code_challenge(verifier_seen) +
                  "&code_challenge_method=S256&access_type=offline&prompt=select_account"
                  "&state=" +
                  query_value(url, "state"));
    EXPECT_EQ(query_value(url, "state").size(), 43u);

    // The token request carries the decoded code form-encoded again, then the bearer.
    const auto seen = server_.seen();
    // First the token exchange, then user info, and no other request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/token");
    EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].body,
              "code=4%2F0AbCd&client_id=1234567890123-abcdefghij.apps.example"
              "&client_secret=QWERTY-secret-value-never-logged"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                  port + "&grant_type=authorization_code&code_verifier=" + verifier_seen);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/oauth2/v2/userinfo");
    // The access token goes into the header as it arrived, without encoding.
    EXPECT_EQ(seen[1].header("authorization"), "Bearer ya29/a+b");

    ASSERT_EQ(rec_->events.size(), 1u);
    EXPECT_EQ(rec_->events[0].first, "google-auth-result");
    EXPECT_EQ(
        rec_->events[0].second,
        R"({"id_token":"id.tok.en","access_token":"ya29/a+b","email":"learner+1@mail.example"})");
    ASSERT_EQ(rec_->evals.size(), 1u);
    EXPECT_EQ(rec_->evals[0].first, "main");
    // The fragment values are form-encoded: / becomes %2F, + becomes %2B and @ becomes %40.
    EXPECT_EQ(rec_->evals[0].second,
              "window.location.href = \"https://app.example//desktop-auth#id_token=id.tok.en"
              "&access_token=ya29%2Fa%2Bb&email=learner%2B1%40mail.example\";");

    const std::string reply = browser_reply();
    const std::string page = ga::success_page("https://app.example//desktop-auth");
    // The browser gets the success page with its exact Content-Length and Connection: close.
    EXPECT_EQ(reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);

    EXPECT_TRUE(rec_->logged("Opening Google OAuth URL (port=" + port + ")"));
    // Only the first 12 characters of the client id appear in the log.
    EXPECT_TRUE(
        rec_->logged("[Auth] frontend_base=https://app.example/  client_id=123456789012..."));
    EXPECT_TRUE(rec_->logged("Callback: GET / HTTP/1.1"));
    EXPECT_TRUE(rec_->logged("OAuth success for: learner+1@mail.example"));
    EXPECT_TRUE(
        rec_->logged("Navigating WKWebView to /desktop-auth (base=https://app.example/) for: "
                     "learner+1@mail.example"));
    const std::string log = rec_->all_lines();
    // No part of the code, the tokens, the client secret or the verifier may reach the log.
    for (const std::string secret :
         {std::string("0AbCd"), std::string("ya29"), std::string("id.tok.en"),
          std::string("QWERTY"), verifier_seen})
        EXPECT_THAT(log, testing::Not(HasSubstr(secret))) << secret;
}

TEST_F(GoogleAuthTest, UserInfoWithoutEmailStillSignsIn) {
    // A null error field in an otherwise good token reply is tolerated.
    token_reply(200, R"({"id_token":"i","access_token":"a","error":null})");
    // A failed user-info call only leaves the email empty in the event and the fragment.
    userinfo_reply(401, R"({"error":{"code":401,"message":"no"}})");
    sign_in(kRedirect);
    ASSERT_EQ(rec_->events.size(), 1u);
    EXPECT_EQ(rec_->events[0].second, R"({"id_token":"i","access_token":"a","email":""})");
    EXPECT_EQ(rec_->evals[0].second,
              "window.location.href = \"http://localhost:3002/desktop-auth#id_token=i"
              "&access_token=a&email=\";");
}

TEST_F(GoogleAuthTest, WithoutTheMainWindowTheEventIsStillSent) {
    main_window_ = false;
    token_reply(200, R"({"id_token":"i","access_token":"a"})");
    userinfo_reply(200, R"({"email":"e@x.example"})");
    sign_in(kRedirect);
    // The failed window lookup is logged, but the result event has already gone out.
    EXPECT_TRUE(rec_->logged("Could not get webview window 'main' for navigation"));
    ASSERT_EQ(rec_->events.size(), 1u);
    EXPECT_EQ(rec_->events[0].first, "google-auth-result");
    EXPECT_FALSE(rec_->logged("Navigating WKWebView"));
}

// page says whether the browser's reply starts with 200 OK or is empty; requests counts calls to
// the loopback token and user-info routes.
struct FailureCase {
    const char* name;
    std::string request;  // "{state}" becomes the attempt's state
    Route token;
    std::string error;
    bool page;        // the browser gets the success page
    size_t requests;  // to the token and user-info servers
};

// Gives gtest the case name to print instead of a byte dump of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class GoogleAuthFailure : public GoogleAuthTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(GoogleAuthFailure, IsReportedByEventAndNavigation) {
    const FailureCase& c = GetParam();
    token_reply(c.token.status, c.token.body);
    userinfo_reply(200, R"({"email":"e@x.example"})");
    sign_in(c.request);
    expect_error_report(c.error);
    const std::string reply = browser_reply();
    if (c.page)
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    else
        EXPECT_EQ(reply, "");
    EXPECT_EQ(server_.seen().size(), c.requests);
}

const Route kGoodToken{200, R"({"id_token":"i","access_token":"a"})"};

// A denial stops before any request and closes the browser's connection without a page. Token
// failures still show the browser the page and stop before user info. An access token that cannot
// go in a header stops the user-info request before it is sent, so the count stays at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleAuthFailure,
    testing::Values(
        FailureCase{"Denied", "GET /?error=access_denied&state={state} HTTP/1.1\r\n\r\n",
                    kGoodToken, "Google OAuth denied: access_denied", false, 0},
        FailureCase{"TokenErrorBody",
                    kRedirect,
                    {400, R"({"error":"invalid_grant"})"},
                    "Token exchange error: invalid_grant \u2014 ",
                    true,
                    1},
        FailureCase{"TokenErrorWithDescription",
                    kRedirect,
                    {400, R"({"error":"invalid_client","error_description":"Unauthorized"})"},
                    "Token exchange error: invalid_client \u2014 Unauthorized",
                    true,
                    1},
        FailureCase{"NoIdToken",
                    kRedirect,
                    {200, R"({"access_token":"a"})"},
                    "No id_token in response",
                    true,
                    1},
        FailureCase{"NoAccessToken",
                    kRedirect,
                    {200, R"({"id_token":"i","access_token":null})"},
                    "No access_token in response",
                    true,
                    1},
        FailureCase{"TokenNotJson",
                    kRedirect,
                    {502, "<html>bad gateway</html>"},
                    "Token parse failed: error decoding response body: syntax error",
                    true,
                    1},
        FailureCase{"TokenWrongType",
                    kRedirect,
                    {200, R"({"id_token":7,"access_token":"a"})"},
                    "Token parse failed: error decoding response body: invalid value: integer "
                    "`7`, expected a string for key `id_token`",
                    true,
                    1},
        FailureCase{"HeaderInjection",
                    kRedirect,
                    {200, R"({"id_token":"i","access_token":"a\r\nX-Evil: 1"})"},
                    "UserInfo request failed: builder error: invalid header value",
                    true,
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests that are not this attempt's redirect, as any local program can send them first:
// each is answered (or closed, when it said nothing) and the sign-in goes on.
struct StrayCase {
    const char* name;
    std::string request;  // "{state}" becomes the attempt's state
    std::string reply;    // how the listener's answer begins
};

void PrintTo(const StrayCase& c, std::ostream* os) {
    *os << c.name;
}

class GoogleAuthStray : public GoogleAuthTest, public testing::WithParamInterface<StrayCase> {};

TEST_P(GoogleAuthStray, IsAnsweredAndTheRedirectStillSignsIn) {
    const StrayCase& c = GetParam();
    token_reply(200, R"({"id_token":"i","access_token":"a"})");
    userinfo_reply(200, R"({"email":"e@x.example"})");
    // Each stray is sent twice, so the listener has to keep serving after it has answered one.
    strays_ = {c.request, c.request};
    sign_in(kRedirect);

    ASSERT_EQ(rec_->events.size(), 1u) << rec_->all_lines();
    EXPECT_EQ(rec_->events[0].first, "google-auth-result");
    EXPECT_THAT(browser_reply(), StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_EQ(stray_replies_.size(), 2u);
    for (const auto& reply : stray_replies_) {
        if (c.reply.empty())
            EXPECT_EQ(reply, "");
        else
            EXPECT_THAT(reply, StartsWith(c.reply));
    }
    // Only the redirect's code reached the token endpoint.
    const auto seen = server_.seen();
    // Token plus user info: the strays' code abc never reached the token endpoint.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0].body, StartsWith("code=4%2F0AbCd&"));
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n";
const std::string kNotOurs = "HTTP/1.1 400 Bad Request\r\n";

// Other paths, and bytes without a line end, get 404. The root path with a missing, wrong or
// extended state, or a denial without a state, gets 400. A connection that sends nothing is closed
// without a reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoogleAuthStray,
    testing::Values(
        StrayCase{"OtherPath", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound},
        StrayCase{"OtherPathWithTheState", "GET /x?code=abc&state={state} HTTP/1.1\r\n\r\n",
                  kNotFound},
        StrayCase{"WrongState", "GET /?code=abc&state=forged HTTP/1.1\r\n\r\n", kNotOurs},
        StrayCase{"NoState", "GET /?code=abc HTTP/1.1\r\n\r\n", kNotOurs},
        StrayCase{"StateWithMore", "GET /?code=abc&state={state}x HTTP/1.1\r\n\r\n", kNotOurs},
        StrayCase{"DeniedWithoutState", "GET /?error=access_denied HTTP/1.1\r\n\r\n", kNotOurs},
        StrayCase{"HeadWithoutItsEnd", "GET /?code=abc&state=forged HTTP/1.1\r\n", kNotOurs},
        StrayCase{"NotHttpFillingTheBuffer", std::string(8192, 'x'), kNotFound},
        StrayCase{"EmptyRequest", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleAuthTest, ARedirectInTwoPiecesIsRead) {
    token_reply(200, R"({"id_token":"i","access_token":"a"})");
    userinfo_reply(200, R"({"email":"e@x.example"})");
    // The first piece is the first 20 bytes of the request after the state has been filled in.
    split_ = 20;  // within the query, before the state
    sign_in(kRedirect);
    ASSERT_EQ(rec_->events.size(), 1u) << rec_->all_lines();
    EXPECT_EQ(rec_->events[0].first, "google-auth-result");
    EXPECT_THAT(browser_reply(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(GoogleAuthTest, SilentConnectionsDoNotShutOutTheRedirect) {
    token_reply(200, R"({"id_token":"i","access_token":"a"})");
    userinfo_reply(200, R"({"email":"e@x.example"})");
    // More than the listener keeps waiting at once, all open while the redirect comes.
    before_browser_ = [this](unsigned short port) {
        // Forty sockets connect and never send. The redirect then comes on one more connection
        // while all of them are still open.
        for (int i = 0; i < 40; ++i) {
            held_.emplace_back(held_io_);
            held_.back().connect({asio::ip::make_address("127.0.0.1"), port});
        }
    };
    sign_in(kRedirect);
    ASSERT_EQ(rec_->events.size(), 1u) << rec_->all_lines();
    EXPECT_EQ(rec_->events[0].first, "google-auth-result");
}

TEST_F(GoogleAuthTest, ASilentConnectionIsClosedAtItsOwnLimit) {
    token_reply(200, R"({"id_token":"i","access_token":"a"})");
    userinfo_reply(200, R"({"email":"e@x.example"})");
    // Each connection gets 200 ms to send its request.
    hooks_.request_wait = std::chrono::milliseconds(200);
    hooks_.callback_wait = std::chrono::seconds(20);  // a listener that waits on fails sooner
    bool attempt_went_on = false;
    before_browser_ = [&](unsigned short port) {
        asio::io_context io;
        tcp::socket silent(io);
        silent.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string nothing;
        boost::system::error_code ec;
        asio::read(silent, asio::dynamic_buffer(nothing), ec);  // until the listener closes it
        std::lock_guard lock(rec_->m);
        // No event yet means the listener closed the silent connection on its own while the
        // attempt kept waiting.
        attempt_went_on = rec_->events.empty();
    };
    sign_in(kRedirect);
    EXPECT_TRUE(attempt_went_on);
    ASSERT_EQ(rec_->events.size(), 1u) << rec_->all_lines();
    EXPECT_EQ(rec_->events[0].first, "google-auth-result");
}

TEST_F(GoogleAuthTest, ASilentConnectionDoesNotHoldTheAttemptPastItsDeadline) {
    hooks_.callback_wait = std::chrono::milliseconds(300);
    // The browser task holds one silent connection and never sends the redirect, so only the
    // deadline can end the attempt.
    no_redirect_ = true;
    before_browser_ = [this](unsigned short port) {
        held_.emplace_back(held_io_);
        held_.back().connect({asio::ip::make_address("127.0.0.1"), port});
    };
    // This has to be set for open_browser to start the browser task at all.
    request_ = kRedirect;
    const Answer a = open();
    ASSERT_FALSE(a.is_error()) << a.text;
    ASSERT_TRUE(rec_->wait([&] { return reported(); })) << rec_->all_lines();
    // The report text is the same as with the default wait.
    expect_error_report("OAuth timeout: browser did not complete login within 120 seconds");
}

TEST_F(GoogleAuthTest, UnreachableTokenEndpointIsARequestFailure) {
    // Port 1 on loopback is expected to have no listener, so the token request fails to connect.
    ctx_->settings.oauth_token_url = "http://127.0.0.1:1/token";
    sign_in(kRedirect);
    ASSERT_EQ(rec_->events.size(), 1u);
    EXPECT_THAT(rec_->events[0].second, StartsWith("\"Token request failed: "));
}

TEST_F(GoogleAuthTest, NoRedirectInTimeIsATimeout) {
    // request_ is not set, so no browser task runs and the 50 ms wait runs out.
    hooks_.callback_wait = std::chrono::milliseconds(50);
    const Answer a = open();
    ASSERT_FALSE(a.is_error()) << a.text;
    ASSERT_TRUE(rec_->wait([&] { return reported(); }));
    expect_error_report("OAuth timeout: browser did not complete login within 120 seconds");
    EXPECT_TRUE(rec_->logged("Waiting for OAuth callback..."));
}

TEST_F(GoogleAuthTest, UnconfiguredClientIsRefusedBeforeTheBrowser) {
    struct Case {
        std::string id_setting, secret_setting;
        std::optional<std::string> id_env, secret_env;
        std::string error;
    };
    const std::string no_id = "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID";
    const std::string no_secret = "Google OAuth not configured: set GOOGLE_CLIENT_SECRET";
    // An environment variable that is present replaces the setting, even when its value is empty;
    // a missing id is reported before a missing secret.
    for (const Case& c : std::vector<Case>{
             {"", "s", std::nullopt, std::nullopt, no_id},
             {"", "", std::nullopt, std::nullopt, no_id},
             {"id", "s", "", std::nullopt, no_id},  // set but empty still replaces the setting
             {"id", "s", std::nullopt, "", no_secret},
             {"id", "", std::nullopt, std::nullopt, no_secret},
         }) {
        ctx_->settings.oauth_client_id = c.id_setting;
        ctx_->settings.oauth_client_secret = c.secret_setting;
        env_.clear();
        if (c.id_env) env_["GOOGLE_OAUTH_CLIENT_ID"] = *c.id_env;
        if (c.secret_env) env_["GOOGLE_CLIENT_SECRET"] = *c.secret_env;
        const Answer a = open();
        EXPECT_TRUE(a.is_error());
        EXPECT_EQ(a.text, c.error);
    }
    // No row got as far as opening the browser.
    EXPECT_EQ(opened_url(), "");
}

TEST_F(GoogleAuthTest, EnvironmentClientReplacesTheSetting) {
    env_["GOOGLE_OAUTH_CLIENT_ID"] = "env id/with space";
    ctx_->settings.oauth_client_secret = "";
    env_["GOOGLE_CLIENT_SECRET"] = "env-secret";
    // The attempt ends almost at once, and waiting for its report keeps it from outliving the
    // test.
    hooks_.callback_wait = std::chrono::milliseconds(1);
    ASSERT_FALSE(open().is_error());
    EXPECT_EQ(query_value(opened_url(), "client_id"), "env id/with space");
    // In the authorisation address the space becomes %20 and the slash becomes %2F.
    EXPECT_THAT(opened_url(), HasSubstr("?client_id=env%20id%2Fwith%20space&"));
    ASSERT_TRUE(rec_->wait([&] { return reported(); }));
}

TEST_F(GoogleAuthTest, BrowserFailureLeavesNoListener) {
    browser_error_ = "Launcher xdg-open failed with exit status: 3";
    const Answer a = open();
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "Failed to open browser: Launcher xdg-open failed with exit status: 3");
    const std::string redirect = query_value(opened_url(), "redirect_uri");
    const auto port = static_cast<unsigned short>(std::stoi(redirect.substr(17)));
    // After a failed launch the listener must be gone, so connecting to its port fails.
    EXPECT_EQ(browser_send(port, "GET /?code=x HTTP/1.1\r\n\r\n"), "connect failed");
    // A failed launch is answered only through the command's result, with no event.
    EXPECT_TRUE(rec_->events.empty());
}

}  // namespace

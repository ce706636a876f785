#include "src/google_auth/callback_listener.h"

#include "src/google_auth/address.h"
#include "src/google_auth/success_page.h"
#include "support/io_error.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <variant>

namespace tovrana::google_auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kRequestBuffer = 8192;
// Connections still waiting for their request head at one time. A browser opens a few; past
// this the oldest goes, so that no crowd of idle connections shuts out the redirect.
constexpr std::size_t kMaxWaiting = 32;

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

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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

// The second piece of the first line, between runs of white space; empty when there is none.
std::string_view request_target(std::string_view line) {
    std::string_view pieces[2];
    for (auto& piece : pieces) {
        std::size_t start = 0;
        while (start < line.size() && is_space(line[start])) ++start;
        std::size_t end = start;
        while (end < line.size() && !is_space(line[end])) ++end;
        piece = line.substr(start, end - start);
        line.remove_prefix(end);
    }
    return pieces[1];
}

bool head_complete(std::string_view head) {
    return head.find("\r\n\r\n") != std::string_view::npos ||
           head.find("\n\n") != std::string_view::npos;
}

std::string plain_answer(std::string_view status, std::string_view text) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        status, text.size(), text);
}

struct Callback {
    std::string request;
    std::shared_ptr<tcp::socket> socket;
};

// What the connections of one attempt share; all of it is touched on the attempt's strand only.
struct Gate {
    Gate(const asio::any_io_executor& executor, std::string attempt_state,
         std::chrono::steady_clock::duration wait)
        : done(executor), state(std::move(attempt_state)), request_wait(wait) {}

    asio::steady_timer done;  // rings at the deadline; cancelled when the callback has come
    std::string state;
    std::chrono::steady_clock::duration request_wait;
    std::list<std::shared_ptr<tcp::socket>> waiting;  // oldest first
    std::optional<Callback> callback;
    bool over = false;  // the attempt has its outcome: later requests are not looked at
};

// The request head as far as it came within the connection's own time: up to its blank line,
// the buffer's size, the peer's end or an error, whichever comes first.
asio::awaitable<std::string> read_head(tcp::socket& socket,
                                       std::chrono::steady_clock::duration wait) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    std::string head;
    std::array<char, 2048> piece{};
    while (head.size() < kRequestBuffer && !head_complete(head)) {
        const std::size_t room = std::min(piece.size(), kRequestBuffer - head.size());
        auto reading = socket.async_read_some(asio::buffer(piece.data(), room),
                                              asio::as_tuple(asio::use_awaitable));
        auto expiring = expire(timer);
        auto race = std::move(reading) || std::move(expiring);
        auto first = co_await std::move(race);
        if (first.index() == 1) break;
        const auto [error, n] = std::get<0>(first);
        head.append(piece.data(), n);
        if (error) break;
    }
    co_return head;
}

// One connection: the callback is kept for the attempt, anything else is answered and closed.
asio::awaitable<void> serve(std::shared_ptr<Gate> gate, std::shared_ptr<tcp::socket> socket) {
    const std::string head = co_await read_head(*socket, gate->request_wait);
    gate->waiting.remove(socket);
    // Closed meanwhile: pushed out by newer connections, or the attempt is over.
    if (!socket->is_open() || gate->over || head.empty()) {
        close_connection(*socket);
        co_return;
    }
    const std::string request = lossy_utf8(head);
    const CallbackRequest kind = classify_request(request, gate->state);
    if (kind == CallbackRequest::callback) {
        gate->over = true;
        gate->callback.emplace(Callback{request, socket});
        gate->done.cancel();
        co_return;
    }
    log::info(kTarget, "Ignored a request that is not this sign-in's redirect: {}",
              callback_log_line(request));
    const std::string answer =
        kind == CallbackRequest::other_path
            ? plain_answer("404 Not Found", "Not found.")
            : plain_answer("400 Bad Request",
                           "This is not the sign-in that the application started.");
    boost::system::error_code ignored;
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_write(*socket, asio::buffer(answer), token);
    close_connection(*socket);
}

bool is_passing(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::interrupted ||
           error == asio::error::try_again || error == asio::error::connection_reset;
}

// Accepts until cancelled, each connection on its own; answers the text of an accept failure.
asio::awaitable<std::string> accept_all(tcp::acceptor& listener, std::shared_ptr<Gate> gate) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) co_return std::string();
        if (is_passing(error)) continue;
        if (error) co_return io_error_text(error);
        if (gate->waiting.size() >= kMaxWaiting) {
            close_connection(*gate->waiting.front());
            gate->waiting.pop_front();
        }
        auto connection = std::make_shared<tcp::socket>(std::move(socket));
        gate->waiting.push_back(connection);
        asio::co_spawn(executor, serve(gate, std::move(connection)), [](std::exception_ptr) {});
    }
}

// True when the deadline passed before the callback came.
asio::awaitable<bool> deadline(std::shared_ptr<Gate> gate) {
    if (gate->callback) co_return false;
    const bool passed = co_await expire(gate->done);
    co_return passed;
}

}  // namespace

CallbackRequest classify_request(std::string_view request, std::string_view state) {
    const std::string_view target = request_target(first_line(request).value_or(""));
    if (target.substr(0, target.find('?')) != "/") return CallbackRequest::other_path;
    const auto sent = query_param(request, "state");
    if (!sent || !same_secret(*sent, state)) return CallbackRequest::foreign;
    return CallbackRequest::callback;
}

std::optional<std::string> query_param(std::string_view request, std::string_view name) {
    const auto line = first_line(request);
    if (!line) return std::nullopt;
    const std::string_view target = request_target(*line);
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

asio::awaitable<Result<AuthResult>> take_callback(const shell::AppHandle& app,
                                                  SignInAttempt& attempt, const EnvLookup& env,
                                                  CallbackWaits waits) {
    using namespace asio::experimental::awaitable_operators;
    log::info(kTarget, "Waiting for OAuth callback...");

    // Every connection is served on its own until the deadline, and only the redirect of this
    // attempt ends the wait: a stray, a slow or a silent connection cannot end or hold it.
    const auto executor = co_await asio::this_coro::executor;
    auto gate = std::make_shared<Gate>(executor, attempt.state, waits.request);
    gate->done.expires_after(waits.callback);
    auto accepting = accept_all(attempt.listener, gate);
    auto expiring = deadline(gate);
    auto race = std::move(accepting) || std::move(expiring);
    std::variant<std::string, bool> first = co_await std::move(race);
    gate->over = true;
    boost::system::error_code ignored;
    attempt.listener.close(ignored);
    for (const auto& waiting : gate->waiting) close_connection(*waiting);
    gate->waiting.clear();
    if (!gate->callback) {
        if (first.index() == 0)
            co_return make_error(fmt::format("Accept error: {}", std::get<0>(first)));
        co_return make_error("OAuth timeout: browser did not complete login within 120 seconds");
    }
    const std::string request = std::move(gate->callback->request);
    tcp::socket& socket = *gate->callback->socket;
    log::info(kTarget, "Callback: {}", callback_log_line(request));

    const auto code = query_param(request, "code");
    if (!code) {
        close_connection(socket);
        if (auto denied = query_param(request, "error"))
            co_return make_error(fmt::format("Google OAuth denied: {}", *denied));
        co_return make_error(
            fmt::format("No code in callback. Path: {}", first_line(request).value_or("")));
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

}  // namespace tovrana::google_auth

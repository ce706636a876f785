#include "src/google_auth/callback_listener.h"

#include "src/google_auth/address.h"
#include "src/google_auth/success_page.h"
#include "support/io_error.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <variant>

namespace tovrana::google_auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kRequestBuffer = 8192;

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

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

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

}  // namespace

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

}  // namespace tovrana::google_auth

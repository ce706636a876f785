// Google sign-in: the command that opens the browser on the authorisation address and leaves
// the detached task that waits for the redirect, exchanges the code and tells the page the
// outcome. Tokens, codes and the client secret never reach the log.
#include "src/google_auth/google_auth.h"

#include "src/google_auth/address.h"
#include "src/google_auth/callback_listener.h"
#include "src/google_auth/events.h"
#include "src/lib/app/open_url.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace tovrana::google_auth {

namespace asio = boost::asio;
using asio::ip::tcp;
using shell::Answer;

namespace {

// 64 bytes encode to an 86-character verifier, and the 32 state bytes encode to 43 characters.
constexpr std::size_t kVerifierBytes = 64;
constexpr std::size_t kStateBytes = 32;

// The first `count` characters of a UTF-8 text.
std::string_view leading_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Counts lead bytes and skips continuation bytes (10xxxxxx). The loop stops at the lead byte
    // of character number count+1. For example, with "héllo" and a count of 2, the loop breaks at
    // index 3 and returns "hé" (3 bytes). A shorter text is returned whole.
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == count) break;
    }
    return text.substr(0, i);
}

std::string effective(const EnvLookup& env, const char* name, const std::string& setting) {
    // An environment value that is set and empty still wins, which then ends in the "not
    // configured" error below.
    if (auto v = env(name); v && is_valid_utf8(*v)) return *v;
    return setting;
}

asio::awaitable<void> oauth_callback_task(std::shared_ptr<const shell::AppHandle> app,
                                          SignInAttempt attempt, EnvLookup env,
                                          CallbackWaits waits) {
    // Result has no default state, so the outcome is held in an optional. Catching every exception
    // here guarantees that report runs. Without this, the detached spawn's empty handler would
    // drop a failure silently.
    std::optional<Result<AuthResult>> outcome;
    try {
        Result<AuthResult> taken = co_await take_callback(*app, attempt, env, waits);
        outcome.emplace(std::move(taken));
    } catch (const std::exception& e) {
        outcome.emplace(make_error(e.what()));
    } catch (...) {
        outcome.emplace(make_error("unknown error"));
    }
    report(*app, env, *outcome);
}

// A strand keeps the accepts, the connections and the deadline on one thread at a time.
void start_callback_task(std::shared_ptr<const shell::AppHandle> app, SignInAttempt attempt,
                         EnvLookup env, CallbackWaits waits) {
    // Each attempt gets its own strand on the worker pool, so the attempt's shared state needs no
    // locking.
    auto strand = asio::make_strand(shell::runtime().workers());
    asio::co_spawn(strand,
                   oauth_callback_task(std::move(app), std::move(attempt), std::move(env), waits),
                   [](std::exception_ptr) {});
}

}  // namespace

asio::awaitable<Answer> open_google_auth_with(std::shared_ptr<const shell::AppHandle> app,
                                              Hooks hooks) {
    const shell::Settings& settings = settings_of(*app);
    boost::system::error_code ec;
    tcp::acceptor listener(shell::runtime().workers());
    listener.open(tcp::v4(), ec);
    // Port 0 lets the system choose a free port, and binding to the loopback address keeps the
    // listener unreachable from other machines. The redirect address below uses this same port.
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
    // This return, like the later error returns, destroys the listener, so no browser ever
    // receives an address that points to a closed port.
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
    // Only the first 12 characters of the client id are logged, and the client secret is never
    // logged.
    log::info(kTarget, "[Auth] frontend_base={}  client_id={}...", frontend_base_url(hooks.getenv),
              leading_chars(client_id, 12));

    // Tests replace the desktop opener through the hooks.
    std::function<Result<void>(std::string_view)> open = hooks.open_browser;
    if (!open) open = lib::open_with_desktop;
    Result<void> opened;
    // The opener runs on the blocking pool. Capturing by reference works because the co_await
    // below waits for the work to finish before these locals go away.
    auto work = [&opened, &open, &url] {
        opened = open(url);
        return 0;
    };
    co_await shell::run_blocking(work);
    if (!opened) co_return Answer::error(fmt::format("Failed to open browser: {}", opened.error()));

    // The listener, verifier, client secret and state move into the detached task. The command
    // answers right away and does not wait for the sign-in's outcome, which reaches the page later
    // through report.
    start_callback_task(
        app,
        SignInAttempt{std::move(listener), std::move(redirect_uri), std::move(*verifier),
                      std::move(client_id), std::move(client_secret), std::move(*state)},
        hooks.getenv, CallbackWaits{hooks.callback_wait, hooks.request_wait});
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

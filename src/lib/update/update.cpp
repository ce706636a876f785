// The program's three update commands: its own light version check, and the check, download,
// installation and restart through the updater.
#include "src/lib/update/update.h"

#include "src/lib/app/commands.h"
#include "src/lib/update/release_manifest.h"
#include "src/lib/update/update_tasks.h"
#include "support/http.h"
#include "support/json.h"
#include "support/log.h"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <atomic>

namespace tovrana::lib {

using shell::Answer;
namespace asio = shell::asio;

namespace {

// After asking the shell to restart, how long the task waits before it reports that the
// restart did not happen (normally the process ends long before).
constexpr auto kRestartGrace = std::chrono::seconds(60);

// Only the three numeric parts are formatted, so the current version text never carries a
// pre-release or build suffix.
std::string version_text(const shell::SemVer& v) {
    return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

// Keeps two installs from writing over each other.
std::atomic<bool> g_installing{false};

// Holds the install flag for its lifetime. The constructor sets g_installing and counts as held
// only when the flag was false before. A second concurrent slot therefore sees true and is
// refused. The destructor clears the flag only for the slot that took it, so a refused slot never
// releases someone else's install.
struct InstallSlot {
    bool held = false;
    InstallSlot() : held(!g_installing.exchange(true)) {}
    ~InstallSlot() {
        if (held) g_installing.store(false);
    }
};

}  // namespace

// Detection and the updater check both run on the blocking pool because they touch files or the
// network. The updater built for the detected kind is moved into the result together with the
// optional update, so the caller can download and install with the same updater.
asio::awaitable<Result<CheckedUpdate>> check_with_updater(const shell::AppContext& ctx,
                                                          InstallEnv env) {
    const InstallKind kind = co_await on_blocking_pool([&] { return detect_install_kind(env); });
    auto updater = make_updater(ctx, kind);
    if (!updater) co_return make_error(fmt::format("Updater unavailable: {}", updater.error()));
    auto update = co_await on_blocking_pool([&] { return updater_check(*updater); });
    if (!update) co_return make_error(fmt::format("Update check failed: {}", update.error()));
    co_return CheckedUpdate{std::move(updater).value(), std::move(update).value()};
}

std::string update_record(const std::optional<UpdateInfo>& update) {
    // When an update exists, "body" is always present: it is the notes as a JSON string, or the
    // literal null when there are none.
    if (!update) return json::Object().boolean("available", false).ordered();
    return json::Object()
        .boolean("available", true)
        .raw("body", update->notes ? json::string(*update->notes) : "null")
        .str("currentVersion", update->current_version)
        .str("version", update->version)
        .ordered();
}

asio::awaitable<Answer> install_and_restart(std::shared_ptr<const shell::AppHandle> app,
                                            std::function<Result<void>()> install) {
    Result<void> installed;
    {
        // The slot lives in this inner block, so the flag is released as soon as the install
        // returns rather than held through the restart wait below.
        InstallSlot slot;
        if (!slot.held)
            co_return Answer::error("Install failed: another update is being installed right now");
        installed = co_await on_blocking_pool(install);
    }
    if (!installed) co_return Answer::error(fmt::format("Install failed: {}", installed.error()));

    // With no restart hook, or once the timer ends, the call falls through to the error that asks
    // the user to restart by hand.
    if (app->restart) {
        app->restart();
        // The shell ends the process; the call is answered only if that does not happen.
        asio::steady_timer wait(co_await asio::this_coro::executor, kRestartGrace);
        // redirect_error keeps a cancelled or failed wait from throwing out of the coroutine;
        // either way the same answer follows.
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Answer::error(
        "The update was installed, but the program did not restart: start it again to use the "
        "new version");
}

// Reads the manifest directly over HTTP, without the updater and without any signature check. A
// missing or mistyped member falls back to a default instead of failing the call.
asio::awaitable<Answer> check_latest_version(Args args) {
    const auto app = args.app_ptr();
    const shell::AppContext& ctx = *app->context;
    const std::string current = version_text(ctx.config->package_version);
    auto client = http::make_client(
        {.timeout = kManifestTimeLimit, .ca_bundle = ctx.settings.ca_bundle, .user_agent = {}});
    if (!client) co_return Answer::error(client.error());
    http::Request req;
    req.url = ctx.settings.update_manifest_url;
    auto resp = co_await on_blocking_pool([&] { return http::send(*client, req); });
    if (!resp) co_return Answer::error(fmt::format("Network error: {}", resp.error()));

    // The status is not looked at: a JSON error body is read as a manifest.
    boost::system::error_code ec;
    const auto manifest = boost::json::parse(resp->body, ec);
    if (ec) co_return Answer::error(fmt::format("Parse error: {}", ec.message()));

    const boost::json::object* root = manifest.if_object();
    auto member = [](const boost::json::object* o, std::string_view key) {
        return o ? o->if_contains(key) : nullptr;
    };
    // If the manifest has no string "version", latest stays "0.0.0", which never compares above
    // the current version, so no update is reported.
    std::string latest = "0.0.0";
    if (const auto* v = member(root, "version"); v && v->is_string())
        latest = std::string(v->get_string());
    // Pieces that are not plain numbers are skipped. For example, in "1.3.0-beta" the piece
    // "0-beta" is rejected, so patch keeps the triple's default.
    const bool available = parse_version_triple(latest) > parse_version_triple(current);
    std::string download_url;
    // The download address comes only from platforms[kPlatform].url and stays empty when any step
    // of that path is missing.
    if (const auto* platforms = member(root, "platforms"); platforms && platforms->is_object())
        if (const auto* entry = member(&platforms->get_object(), kPlatform);
            entry && entry->is_object())
            if (const auto* url = member(&entry->get_object(), "url"); url && url->is_string())
                download_url = std::string(url->get_string());
    log::info(kTarget, "[Updater] current={} latest={} available={} platform={}", current, latest,
              available, kPlatform);
    std::string notes;
    if (const auto* n = member(root, "notes"); n && n->is_string())
        notes = std::string(n->get_string());
    co_return Answer::json_text(json::Object()
                                    .boolean("available", available)
                                    .str("currentVersion", current)
                                    .str("downloadUrl", download_url)
                                    .str("latestVersion", latest)
                                    .str("notes", notes)
                                    .ordered());
}

asio::awaitable<Answer> check_for_updates_in(std::shared_ptr<const shell::AppHandle> app,
                                             InstallEnv env) {
    auto checked = co_await check_with_updater(*app->context, std::move(env));
    if (!checked) co_return Answer::error(checked.error());
    co_return Answer::json_text(update_record(checked->update));
}

asio::awaitable<Answer> download_and_install_update_in(std::shared_ptr<const shell::AppHandle> app,
                                                       InstallEnv env) {
    // env is copied into the check so it stays usable by the install lambda. That lambda captures
    // checked and env by reference, which is valid because install_and_restart is awaited while
    // this frame is alive.
    auto checked = co_await check_with_updater(*app->context, env);
    if (!checked) co_return Answer::error(checked.error());
    if (!checked->update) co_return Answer::error("Already up to date");
    // The download happens inside the install callback, so it also runs on the blocking pool and
    // under the single-install guard.
    co_return co_await install_and_restart(app, [&]() -> Result<void> {
        const std::string bytes = TRY(updater_download(checked->updater, *checked->update));
        return updater_install(checked->updater, bytes, env);
    });
}

// Both command bodies supply the installation read from the running process.
asio::awaitable<Answer> check_for_updates(Args args) {
    co_return co_await check_for_updates_in(args.app_ptr(), process_install_env());
}

asio::awaitable<Answer> download_and_install_update(Args args) {
    co_return co_await download_and_install_update_in(args.app_ptr(), process_install_env());
}

}  // namespace tovrana::lib

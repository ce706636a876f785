// The updater plugin's page commands. A check hands the page an id for the update it found;
// download, install and download_and_install name that id, so the page decides when each
// step happens. Installing ends with the restart, as the program's own command does.
#include "src/lib/update/update.h"

#include "src/lib/update/update_tasks.h"
#include "support/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace tovrana::lib {

using shell::Answer;
namespace asio = shell::asio;

namespace {

// Checks kept for later steps; the oldest go first so that repeated checks hold no memory.
constexpr std::size_t kKeptChecks = 4;

// One checked update and what later steps need: the updater used for the check, the found update,
// the check's install environment and, after a download command, the verified package. The
// pointers are shared, so a copy taken from the map keeps them alive after its entry is evicted.
struct Pending {
    std::shared_ptr<const Updater> updater;
    UpdateInfo update;
    InstallEnv env;
    std::shared_ptr<const std::string> verified;  // the downloaded package, once verified
};

// Guards the map and the id counter; neither is touched without it.
std::mutex g_mutex;
std::map<std::uint64_t, Pending> g_pending;
std::uint64_t g_next_id = 1;

// Ids count up from 1 and are never reused, so the map's first entry is the oldest. With ids 1 to
// 4 kept, a fifth check gets id 5 and id 1 is erased; a step naming 1 must then check again.
std::uint64_t keep(Pending p) {
    std::lock_guard lock(g_mutex);
    const std::uint64_t id = g_next_id++;
    g_pending.emplace(id, std::move(p));
    while (g_pending.size() > kKeptChecks) g_pending.erase(g_pending.begin());
    return id;
}

// Returns a copy, so the caller works outside the lock while other commands change the map.
std::optional<Pending> find_pending(std::uint64_t id) {
    std::lock_guard lock(g_mutex);
    auto it = g_pending.find(id);
    if (it == g_pending.end()) return std::nullopt;
    return it->second;
}

// If the entry was evicted while its download ran, the bytes are dropped, and a later install with
// that id finds no checked update.
void store_verified(std::uint64_t id, std::shared_ptr<const std::string> bytes) {
    std::lock_guard lock(g_mutex);
    if (auto it = g_pending.find(id); it != g_pending.end()) it->second.verified = std::move(bytes);
}

std::string key_of(std::string_view command) {
    return fmt::format("plugin:updater|{}", command);
}

// Accepts a non-negative integer whether the JSON value holds it as signed or unsigned. For
// example, 3 gives 3, while -1, 3.5, "3", a missing key or null are refused.
Result<std::uint64_t> rid_arg(std::string_view command, const boost::json::value& args) {
    const auto* o = args.if_object();
    const auto* v = o ? o->if_contains("rid") : nullptr;
    auto invalid = [&](std::string_view detail) {
        return make_error(
            fmt::format("invalid args `rid` for command {}: {}", key_of(command), detail));
    };
    if (!v || v->is_null()) return invalid("missing required key rid");
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return invalid("expected an update id from check");
}

Result<Pending> pending_arg(std::string_view command, const boost::json::value& args) {
    const std::uint64_t id = TRY(rid_arg(command, args));
    auto p = find_pending(id);
    if (!p) return make_error(fmt::format("no checked update has the id {}: check again", id));
    return std::move(*p);
}

// Only a found update is kept, so checks that find nothing never evict earlier ids. Absent notes
// and date are sent as JSON null.
asio::awaitable<Answer> check(std::shared_ptr<const shell::AppHandle> app, InstallEnv env) {
    auto checked = co_await check_with_updater(*app->context, env);
    if (!checked) co_return Answer::error(checked.error());
    if (!checked->update) co_return Answer::null();
    const UpdateInfo u = *checked->update;
    const std::uint64_t id =
        keep({std::make_shared<const Updater>(std::move(checked->updater)), u, env, nullptr});
    co_return Answer::json_text(json::Object()
                                    .num("rid", id)
                                    .boolean("available", true)
                                    .raw("body", u.notes ? json::string(*u.notes) : "null")
                                    .str("currentVersion", u.current_version)
                                    .raw("date", u.date ? json::string(*u.date) : "null")
                                    .str("version", u.version)
                                    .ordered());
}

// The blocking download and signature check run on the pool. Success answers null and leaves the
// verified bytes in the entry for install.
asio::awaitable<Answer> download(std::uint64_t id, const Pending& p) {
    auto bytes = co_await on_blocking_pool([&] { return updater_download(*p.updater, p.update); });
    if (!bytes) co_return Answer::error(fmt::format("Download failed: {}", bytes.error()));
    store_verified(id, std::make_shared<const std::string>(std::move(bytes).value()));
    co_return Answer::null();
}

}  // namespace

// Only check needs no id. Every other name must carry a kept id before it is matched, so an
// unknown command with a bad id gets the id error.
asio::awaitable<Answer> run_updater_plugin_command(std::string_view command,
                                                   boost::json::value args,
                                                   std::shared_ptr<const shell::AppHandle> app,
                                                   InstallEnv env) {
    if (command == "check") co_return co_await check(app, std::move(env));
    auto pending = pending_arg(command, args);
    if (!pending) co_return Answer::error(pending.error());
    const Pending p = std::move(pending).value();
    // Cannot fail: pending_arg already read this id from the same args.
    if (command == "download") co_return co_await download(*rid_arg(command, args), p);
    if (command == "install") {
        if (!p.verified)
            co_return Answer::error(
                "Install failed: the update was not downloaded: download it first");
        // Installs with the environment recorded at check time, not the one passed to this call.
        co_return co_await install_and_restart(
            app, [&] { return updater_install(*p.updater, *p.verified, p.env); });
    }
    if (command == "download_and_install")
        co_return co_await install_and_restart(app, [&]() -> Result<void> {
            const std::string bytes = TRY(updater_download(*p.updater, p.update));
            return updater_install(*p.updater, bytes, p.env);
        });
    co_return Answer::error(
        fmt::format("plugin command {} is not available in this shell", key_of(command)));
}

// Each command name maps to this same dispatcher. The environment is read anew on each call, and
// missing args become JSON null. A coroutine that ends by exception still answers with an error.
std::map<std::string, shell::PluginCommand, std::less<>> updater_plugin_commands() {
    std::map<std::string, shell::PluginCommand, std::less<>> out;
    for (const char* name : {"check", "download", "install", "download_and_install"})
        out[name] = [name](const boost::json::value* args, const shell::Responder& responder,
                           std::shared_ptr<const shell::AppHandle> app) {
            auto task = [](std::string_view command, boost::json::value a,
                           std::shared_ptr<const shell::AppHandle> h,
                           shell::Responder r) -> asio::awaitable<void> {
                Answer answer = co_await run_updater_plugin_command(command, std::move(a), h,
                                                                    process_install_env());
                r.respond(std::move(answer));
            };
            shell::spawn(task(name, args ? *args : boost::json::value(), std::move(app), responder),
                         [responder](std::exception_ptr) {
                             responder.respond(Answer::error("the updater stopped unexpectedly"));
                         });
        };
    return out;
}

}  // namespace tovrana::lib

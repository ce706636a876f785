/*
 * Resolves the application's base directories through an environment the caller supplies, checks
 * event names before handing events to the host's sink, and answers a page call through a
 * Responder. resolve_dir reads variables only through PathEnv, so another lookup can stand in for
 * the process environment. process_path_env builds that lookup from the process environment and
 * /proc/self/exe. AppHandle::path passes it the bundle identifier from its context. Responder
 * copies share one locked State, so the first respond from any copy is the only one delivered.
 */
#include "shell/handle.h"
#include "shell/invoke.h"
#include "support/fs.h"

#include <fmt/format.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace shell {

using tovrana::make_error;
using tovrana::Result;

namespace {

// XDG user directories come from ~/.config/user-dirs.dirs; a missing entry is unresolved.
std::string user_dir(const PathEnv& env, std::string_view key, const std::string& home) {
    std::string config = env.getenv("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME falls back to home + "/.config".
    if (config.empty() || config.front() != '/') config = home + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    std::string found;
    // A missing file yields no lines, so nothing is found; each later valid line for the key
    // overrides an earlier one, so the last one wins.
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string_view l(line);
        l.remove_prefix(start);
        // The key must be followed at once by '=', so a longer name that starts with the key is
        // not matched. Example: XDG_MUSIC_DIR="$HOME/Music" with home /home/u yields
        // /home/u/Music.
        if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
        std::string_view v = l.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        std::string value(v);
        if (value.starts_with("$HOME")) value.replace(0, 5, home);
        // A value that is still relative after $HOME is replaced is skipped and never counts as
        // found.
        if (value.empty() || value.front() != '/') continue;
        found = value;
    }
    // A user directory equal to the home folder means "not configured".
    if (found == home || found == home + "/") return {};
    return found;
}

}  // namespace

Result<std::filesystem::path> resolve_dir(BaseDir dir, std::string_view bundle_identifier,
                                          const PathEnv& env) {
    const std::string home = env.getenv("HOME");
    auto data_home = [&]() -> std::string {
        std::string x = env.getenv("XDG_DATA_HOME");
        // XDG_DATA_HOME counts only when absolute; otherwise home + "/.local/share", or empty when
        // HOME is not absolute, which turns into "unknown path".
        if (!x.empty() && x.front() == '/') return x;
        if (home.empty() || home.front() != '/') return {};
        return home + "/.local/share";
    };
    auto unknown = [] { return make_error("unknown path"); };
    switch (dir) {
        // app_data and app_local_data resolve to the same folder.
        case BaseDir::app_data:
        case BaseDir::app_local_data: {
            const std::string base = data_home();
            if (base.empty()) return unknown();
            return std::filesystem::path(base) / std::string(bundle_identifier);
        }
        case BaseDir::app_log: {
            const std::string base = data_home();
            if (base.empty()) return unknown();
            return std::filesystem::path(base) / std::string(bundle_identifier) / "logs";
        }
        case BaseDir::resource:
            if (env.resource_dir.empty()) return unknown();
            return env.resource_dir;
        case BaseDir::home:
            if (home.empty()) return unknown();
            return std::filesystem::path(home);
        case BaseDir::audio:
        case BaseDir::download:
        case BaseDir::document:
        case BaseDir::desktop: {
            if (home.empty()) return unknown();
            // Each of the four folders maps to its own user-dirs.dirs key; desktop is the
            // remaining case.
            const char* key = dir == BaseDir::audio      ? "XDG_MUSIC_DIR"
                              : dir == BaseDir::download ? "XDG_DOWNLOAD_DIR"
                              : dir == BaseDir::document ? "XDG_DOCUMENTS_DIR"
                                                         : "XDG_DESKTOP_DIR";
            const std::string d = user_dir(env, key, home);
            if (d.empty()) return unknown();
            return std::filesystem::path(d);
        }
        case BaseDir::temp: {
            std::string t = env.getenv("TMPDIR");
            // A non-empty TMPDIR is returned as given; otherwise /tmp.
            return std::filesystem::path(t.empty() ? "/tmp" : t);
        }
    }
    // Reached only for a value outside the listed enumerators.
    return unknown();
}

PathEnv process_path_env() {
    PathEnv env;
    env.getenv = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? v : "";
    };
    env.is_set = [](const char* name) { return std::getenv(name) != nullptr; };
    // In a build tree resources/ sits beside the executable; an installed program keeps it
    // in its library folder.
    std::error_code ec;
    // If the link cannot be read, resource_dir stays empty and BaseDir::resource resolves to
    // "unknown path".
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto dir = exe.parent_path();
        if (tovrana::path_exists(dir / "resources")) {
            env.resource_dir = dir;
        } else {
            // When neither folder holds resources, the executable's own folder is used all the
            // same.
            const auto lib = dir.parent_path() / "lib" / "tovrana";
            env.resource_dir = tovrana::path_exists(lib) ? lib : dir;
        }
    }
    return env;
}

Result<std::filesystem::path> AppHandle::path(BaseDir dir) const {
    // Without a context the bundle identifier is empty, so app_data becomes the data home with a
    // trailing separator rather than a subfolder.
    return resolve_dir(dir, context ? context->config->bundle_identifier : std::string_view{},
                       path_env);
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<void> emit(const AppHandle& app, std::string_view name, const std::string& payload) {
    // The name is checked before the sink, so an invalid name fails even when no sink is set.
    if (!is_valid_event_name(name)) return make_error(std::string(kInvalidEventNameText));
    if (!app.emit_sink) return make_error("no event listeners");
    return app.emit_sink(name, payload);
}

// --- Responder ---------------------------------------------------------------

struct Responder::State {
    std::mutex mutex;
    bool answered = false;
    std::function<void(Answer)> deliver;
};

Responder::Responder(std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void Responder::respond(Answer answer) const {
    // A default-constructed Responder has no state: respond does nothing and answered reports
    // false.
    if (!state_) return;
    std::function<void(Answer)> deliver;
    {
        std::lock_guard lock(state_->mutex);
        // The flag, set under the lock, lets only one of several callers on any thread through.
        // deliver is moved out and called after the lock is released, so a deliver that calls
        // respond or answered again does not deadlock.
        if (state_->answered) return;
        state_->answered = true;
        deliver = std::move(state_->deliver);
    }
    if (deliver) deliver(std::move(answer));
}

bool Responder::answered() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

}  // namespace shell

// What the application sees of the shell: paths, events and the windows.
#pragma once

#include "shell/context.h"
#include "support/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

enum class BaseDir {
    app_data,
    app_local_data,
    app_log,
    resource,
    home,
    audio,
    download,
    document,
    desktop,
    temp
};

struct PathEnv {
    std::function<std::string(const char*)> getenv;  // nullptr-free lookup; empty when unset
    // Whether the variable is in the environment at all, even empty; when not given, a
    // variable counts as set when its value is not empty.
    std::function<bool(const char*)> is_set;
    std::filesystem::path resource_dir;  // the folder that holds resources/
};

// Resolves a base directory; the error text is "unknown path".
tovrana::Result<std::filesystem::path> resolve_dir(BaseDir dir, std::string_view bundle_identifier,
                                                   const PathEnv& env);

// The process environment and the executable's resource folder.
PathEnv process_path_env();

struct AppHandle {
    const AppContext* context = nullptr;
    PathEnv path_env;
    // Delivers an event (already checked) to every listener; payload is written JSON.
    std::function<tovrana::Result<void>(std::string_view name, const std::string& payload)>
        emit_sink;
    // Evaluates a script in the window with the given label; error when there is none.
    std::function<tovrana::Result<void>(std::string_view label, const std::string& script)>
        eval_in_window;
    // Ends the program and starts it again (the shell's restart); empty when the host cannot.
    std::function<void()> restart;

    tovrana::Result<std::filesystem::path> path(BaseDir dir) const;
};

// Letters, digits, '-', '/', ':' and '_' only.
bool is_valid_event_name(std::string_view name);
inline constexpr std::string_view kInvalidEventNameText =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Emits an event to every listener; an invalid name fails without reaching anyone.
tovrana::Result<void> emit(const AppHandle& app, std::string_view name, const std::string& payload);

}  // namespace shell

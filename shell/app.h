// Assembling and running the shell: plugins, the setup step, the command table hook, and
// the one way the program stops on a start-up failure.
#pragma once

#include "shell/context.h"
#include "shell/handle.h"
#include "shell/invoke.h"
#include "support/result.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A page command of a plugin, called on the main thread after the access check with the
// page's arguments (null when it sent none); it answers through the responder, later if it
// runs as a task.
using PluginCommand = std::function<void(const boost::json::value* args, Responder responder,
                                         std::shared_ptr<const AppHandle> app)>;

struct Plugin {
    std::string name;
    // The plugin's page commands by name (the part after '|'); a granted command without a
    // body here is answered as not available.
    std::map<std::string, PluginCommand, std::less<>> commands;
    // Runs when the shell initialises its plugins, in registration order.
    std::function<tovrana::Result<void>(const AppContext&, AppHandle&)> init;
    // Scripts the plugin adds to every page of the main frame.
    std::vector<std::string> page_scripts;
};

struct Builder {
    std::vector<Plugin> plugins;
    std::function<tovrana::Result<void>(AppHandle&)> setup;
    InvokeHandler invoke_handler;
};

// Initialises GTK and the web view, the plugins, calls the setup step once the loop is ready
// and runs the loop; the process then leaves with the loop's exit code.
[[noreturn]] void run_app(Builder builder, AppContext context);

// Prints "<message>: <cause>" on standard error and ends the process with a failure status.
[[noreturn]] void die(std::string_view message, std::string_view cause);

// Leaves the process without running static destructors under live worker threads.
[[noreturn]] void exit_process(int code);

// The plugins the program registers.
Plugin localhost_plugin(std::uint16_t port);
Plugin updater_plugin();
Plugin shell_plugin();
Plugin dialog_plugin();
Plugin log_plugin();

// The warning for APPIMAGE / APPDIR set outside a mounted image (empty: nothing to say).
std::string appimage_warning(std::string_view appimage, std::string_view appdir,
                             std::string_view exe_path, std::string_view temp_dir);

}  // namespace shell

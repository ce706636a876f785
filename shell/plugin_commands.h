// The shell's plugin commands ("plugin:<plugin>|<command>") in one table: every command the
// capability grants, with its body and whether that body needs the window. The grants
// (shell/acl.h) and the dispatch both come from it. The bodies that need the window reach it
// through PluginWindow, which the toolkit's shell implements, or, for the event commands
// (shell/event_commands.h), through its PageEvents; the others run without a window and
// answer from their arguments and the program's settings.
#pragma once

#include "shell/app.h"
#include "shell/invoke.h"
#include "support/result.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class PluginWindow;

// A window's page listeners: event name -> the handler ids its page listens with.
using EventListeners = std::map<std::string, std::set<std::int64_t>, std::less<>>;

// What the event commands work on: the calling window's listeners, which a new document
// starts without, and the way an event (its name and its payload as written JSON) reaches
// the listeners of every window.
struct PageEvents {
    EventListeners* listeners = nullptr;
    std::function<void(std::string event, std::string payload)> emit;
};

// A plugin command as its body sees it.
struct PluginCall {
    std::string_view key;                       // "plugin:<plugin>|<command>"
    const boost::json::value* raw = nullptr;    // the page's arguments as sent (null: none)
    const boost::json::object* args = nullptr;  // the arguments' object; null when not one
    PluginWindow* window = nullptr;             // the calling window; null without a toolkit
    const PageEvents* events = nullptr;         // set with the window
    std::shared_ptr<const AppHandle> app;
    // The program's own plugins, which serve the commands that have no body here.
    std::span<const Plugin> plugins;
};

// Answers the call exactly once, now or later.
using PluginBody = void (*)(const PluginCall&, const Responder&);

struct PluginCommandRow {
    std::string_view plugin;
    std::string_view command;
    // Null: served by the program's plugin of this name when it has the command, else
    // answered as not available in this shell.
    PluginBody body = nullptr;
    bool needs_toolkit = false;
};

// Every granted command once, by plugin and command name.
std::span<const PluginCommandRow> plugin_command_table();
const PluginCommandRow* find_plugin_command(std::string_view key);

// Runs an admitted command and answers it once. The dialog's options may come wrapped as
// {"options": {...}}. A command whose body needs the window, called without one, is answered
// as not available.
void dispatch_plugin_command(PluginCall call, Responder responder);

// "plugin command {key} is not available in this shell"
std::string plugin_unavailable_text(std::string_view key);

// The arguments of a plugin command, with the one error form
// "invalid args `name` for command plugin:<plugin>|<command>: detail". A null value counts as
// absent.
tovrana::Error invalid_plugin_arg(const PluginCall& c, std::string_view name,
                                  std::string_view detail);
const boost::json::value* plugin_arg(const PluginCall& c, std::string_view name);
tovrana::Result<std::string> plugin_text(const PluginCall& c, std::string_view name);
tovrana::Result<std::optional<std::string>> plugin_optional_text(const PluginCall& c,
                                                                 std::string_view name);
tovrana::Result<std::vector<std::string>> plugin_texts(const PluginCall& c, std::string_view name);
tovrana::Result<bool> plugin_flag(const PluginCall& c, std::string_view name);  // absent: false
tovrana::Result<double> plugin_number(const PluginCall& c, std::string_view name);

// What the bodies that need the window ask of it, one member a command. Each is called on the
// main thread with the calling window's call.
class PluginWindow {
  public:
    virtual ~PluginWindow() = default;

    using Text = tovrana::Result<std::string>;  // the answer's JSON text, or its error

    virtual Text title(const PluginCall& c) = 0;
    virtual Text inner_size(const PluginCall& c) = 0;
    virtual Text outer_size(const PluginCall& c) = 0;
    virtual Text outer_position(const PluginCall& c) = 0;
    virtual Text inner_position(const PluginCall& c) = 0;
    virtual Text scale_factor(const PluginCall& c) = 0;
    virtual Text is_maximized(const PluginCall& c) = 0;
    virtual Text is_minimized(const PluginCall& c) = 0;
    virtual Text is_fullscreen(const PluginCall& c) = 0;
    virtual Text is_always_on_top(const PluginCall& c) = 0;
    virtual Text is_focused(const PluginCall& c) = 0;
    virtual Text is_decorated(const PluginCall& c) = 0;
    virtual Text is_resizable(const PluginCall& c) = 0;  // also is_maximizable
    virtual Text is_closable(const PluginCall& c) = 0;
    virtual Text is_visible(const PluginCall& c) = 0;
    virtual Text is_enabled(const PluginCall& c) = 0;
    virtual Text toggle_maximize(const PluginCall& c) = 0;
    virtual Text start_dragging(const PluginCall& c) = 0;
    virtual Text cursor_position(const PluginCall& c) = 0;
    virtual Text theme(const PluginCall& c) = 0;
    virtual Text current_monitor(const PluginCall& c) = 0;
    virtual Text primary_monitor(const PluginCall& c) = 0;
    virtual Text available_monitors(const PluginCall& c) = 0;
    virtual Text monitor_from_point(const PluginCall& c) = 0;
    virtual Text webview_size(const PluginCall& c) = 0;
    virtual Text webview_position(const PluginCall& c) = 0;
    // The labels of every window of the program (get_all_windows, get_all_webviews).
    virtual std::vector<std::string> window_labels() = 0;
    // The native file-open dialog; answers when it closes.
    virtual void open_dialog(const PluginCall& c, Responder responder) = 0;
};

}  // namespace shell

// The plugin command table, its argument reader and the bodies that need no window: the
// application's identity, path operations and the link opener's open.
#include "shell/plugin_commands.h"

#include "shell/config.h"
#include "shell/event_commands.h"
#include "shell/handle.h"
#include "shell/opener.h"
#include "shell/runtime.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

namespace shell {

namespace json = tovrana::json;
namespace fs = std::filesystem;
using tovrana::make_error;
using tovrana::Result;

// For the key "plugin:path|basename" this gives "invalid args `path` for command
// plugin:path|basename: expected a string".
tovrana::Error invalid_plugin_arg(const PluginCall& c, std::string_view name,
                                  std::string_view detail) {
    return make_error(fmt::format("invalid args `{}` for command {}: {}", name, c.key, detail));
}

// A missing args object, a missing key and a JSON null all give nullptr, so the readers below
// treat null as absent.
const boost::json::value* plugin_arg(const PluginCall& c, std::string_view name) {
    if (!c.args) return nullptr;
    const auto* v = c.args->if_contains(name);
    return v && !v->is_null() ? v : nullptr;
}

namespace {

tovrana::Error missing(const PluginCall& c, std::string_view name) {
    return invalid_plugin_arg(c, name, fmt::format("missing required key {}", name));
}

}  // namespace

Result<std::string> plugin_text(const PluginCall& c, std::string_view name) {
    const auto* v = plugin_arg(c, name);
    if (!v) return missing(c, name);
    if (!v->is_string()) return invalid_plugin_arg(c, name, "expected a string");
    return std::string(v->get_string());
}

Result<std::optional<std::string>> plugin_optional_text(const PluginCall& c,
                                                        std::string_view name) {
    const auto* v = plugin_arg(c, name);
    // Absent or null gives an empty optional without error; only a present value that is not a
    // string fails.
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return invalid_plugin_arg(c, name, "expected a string");
    return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::vector<std::string>> plugin_texts(const PluginCall& c, std::string_view name) {
    const auto* v = plugin_arg(c, name);
    if (!v) return missing(c, name);
    // An empty array gives an empty list; any element that is not a string fails the whole list.
    if (!v->is_array()) return invalid_plugin_arg(c, name, "expected a list of strings");
    std::vector<std::string> out;
    for (const auto& item : v->get_array()) {
        if (!item.is_string()) return invalid_plugin_arg(c, name, "expected a list of strings");
        out.emplace_back(item.get_string());
    }
    return out;
}

Result<bool> plugin_flag(const PluginCall& c, std::string_view name) {
    const auto* v = plugin_arg(c, name);
    // An absent or null flag counts as false.
    if (!v) return false;
    if (!v->is_bool()) return invalid_plugin_arg(c, name, "expected a boolean");
    return v->get_bool();
}

Result<double> plugin_number(const PluginCall& c, std::string_view name) {
    const auto* v = plugin_arg(c, name);
    if (!v) return missing(c, name);
    // Every JSON number is accepted; integers above 2^53 lose precision in the conversion to
    // double.
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_double()) return v->get_double();
    return invalid_plugin_arg(c, name, "expected a number");
}

std::string plugin_unavailable_text(std::string_view key) {
    return fmt::format("plugin command {} is not available in this shell", key);
}

namespace {

using Text = Result<std::string>;

// Successful text is already JSON, such as "true" or a quoted string, and is passed on as it
// stands; an error becomes an error answer.
Answer from(const Text& r) {
    return r ? Answer::json_text(*r) : Answer::error(r.error());
}

// A body that answers at once.
template <Text (*Body)(const PluginCall&)>
void answered(const PluginCall& c, const Responder& responder) {
    // Body is fixed at compile time, so each table row holds a plain function pointer to its own
    // instantiation.
    responder.respond(from(Body(c)));
}

// A body that the calling window answers.
template <Text (PluginWindow::*Member)(const PluginCall&)>
void on_window(const PluginCall& c, const Responder& responder) {
    // Calls through c.window without checking it; every row using this is marked as needing the
    // toolkit, and dispatch runs those rows only when a window made the call.
    responder.respond(from((c.window->*Member)(c)));
}

void open_dialog(const PluginCall& c, const Responder& responder) {
    c.window->open_dialog(c, responder);
}

std::string path_json(const fs::path& p) {
    return json::string(tovrana::path_text(p));
}

// --- app -------------------------------------------------------------------------

Text app_name(const PluginCall&) {
    return json::string(app_config().product_name);
}

// The shell is built with the program and carries the program's version (also shell_version).
Text app_version(const PluginCall&) {
    return json::string(app_config().version);
}

Text app_identifier(const PluginCall&) {
    return json::string(app_config().bundle_identifier);
}

Text app_bundle_type(const PluginCall&) {
    // Answers the JSON literal null.
    return std::string("null");
}

// --- path ------------------------------------------------------------------------

std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "/a/b//" gives "/a/b", "///" gives "/", and an empty text stays empty.
    return p;
}

// Lexical normal form without a trailing separator; "." for an empty result.
fs::path normal(const fs::path& p) {
    // "a/./b/../c/" normalises to "a/c/" and loses its trailing slash; an empty path normalises to
    // empty and becomes ".".
    std::string s = strip_trailing_slashes(p.lexically_normal().string());
    if (s.empty()) return ".";
    return s;
}

// A number is looked up in kNumbers; a name is lowercased with underscores and hyphens removed, so
// "App_Data", "app-data" and "appdata" all give app_data. Anything else gives nothing.
std::optional<BaseDir> base_dir_from(const boost::json::value& v) {
    static const std::pair<std::string_view, BaseDir> kNames[] = {
        {"appdata", BaseDir::app_data},  {"applocaldata", BaseDir::app_local_data},
        {"applog", BaseDir::app_log},    {"resource", BaseDir::resource},
        {"home", BaseDir::home},         {"audio", BaseDir::audio},
        {"download", BaseDir::download}, {"document", BaseDir::document},
        {"desktop", BaseDir::desktop},   {"temp", BaseDir::temp}};
    // The numbering that page-side path helpers commonly send.
    static const std::pair<std::int64_t, BaseDir> kNumbers[] = {
        {1, BaseDir::audio},           {6, BaseDir::document},
        {7, BaseDir::download},        {11, BaseDir::resource},
        {12, BaseDir::temp},           {14, BaseDir::app_data},
        {15, BaseDir::app_local_data}, {17, BaseDir::app_log},
        {18, BaseDir::desktop},        {21, BaseDir::home}};
    if (v.is_int64() || v.is_uint64()) {
        // A uint64 above the int64 range wraps to a negative number, which matches no entry.
        const auto n = v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
        for (const auto& [number, dir] : kNumbers)
            if (number == n) return dir;
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string name;
    for (char ch : v.get_string())
        if (ch != '_' && ch != '-')
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& [n, dir] : kNames)
        if (n == name) return dir;
    return std::nullopt;
}

Text path_basename(const PluginCall& c) {
    const std::string p = strip_trailing_slashes(TRY(plugin_text(c, "path")));
    const auto ext = TRY(plugin_optional_text(c, "ext"));
    std::string name = fs::path(p).filename().string();
    // "/a/b.txt/" gives "b.txt"; the root "/" and an empty path have no file name and are refused.
    if (name.empty() || name == "/")
        return make_error(fmt::format("{}: the path has no last component", c.key));
    // The suffix is cut only when the name is longer: "b.txt" with ext ".txt" gives "b", and with
    // ext "b.txt" it stays "b.txt".
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
        name.resize(name.size() - ext->size());
    return json::string(tovrana::lossy_utf8(name));
}

Text path_dirname(const PluginCall& c) {
    const fs::path p = strip_trailing_slashes(TRY(plugin_text(c, "path")));
    // "/a" has the parent "/" and passes; "a" has no parent and "/" is its own root, so both are
    // refused.
    if (p.parent_path().empty() || p == p.root_path())
        return make_error(fmt::format("{}: the path has no parent directory", c.key));
    return path_json(p.parent_path());
}

Text path_extname(const PluginCall& c) {
    const fs::path p = strip_trailing_slashes(TRY(plugin_text(c, "path")));
    const std::string ext = p.extension().string();
    // extension keeps the dot: "x.tar.gz" gives "gz", while "x.", "x" and ".bashrc" give at most
    // one character and are refused.
    if (ext.size() < 2) return make_error(fmt::format("{}: the path has no extension", c.key));
    return json::string(tovrana::lossy_utf8(ext.substr(1)));
}

Text path_is_absolute(const PluginCall& c) {
    return std::string(fs::path(TRY(plugin_text(c, "path"))).is_absolute() ? "true" : "false");
}

// Empty parts are skipped and the rest joined with "/": ["a", "", "/b"] gives "a//b", which
// normalises to "a/b", and an absolute part does not start over here.
Text path_join(const PluginCall& c) {
    std::string joined;
    for (const auto& part : TRY(plugin_texts(c, "paths"))) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return path_json(normal(joined));
}

Text path_normalize(const PluginCall& c) {
    return path_json(normal(TRY(plugin_text(c, "path"))));
}

Text path_resolve(const PluginCall& c) {
    std::error_code ec;
    // Starts from the working directory, so relative parts resolve against it.
    fs::path resolved = fs::current_path(ec);
    if (ec) return make_error(fmt::format("{}: {}", c.key, ec.message()));
    for (const auto& part : TRY(plugin_texts(c, "paths")))
        if (!part.empty()) resolved /= part;  // an absolute part starts over
    return path_json(normal(resolved));
}

Text path_resolve_directory(const PluginCall& c) {
    const auto* dir = plugin_arg(c, "directory");
    if (!dir) return missing(c, "directory");
    const auto base = base_dir_from(*dir);
    if (!base)
        return invalid_plugin_arg(c, "directory",
                                  fmt::format("unknown base directory {}", json::write(*dir)));
    // Even with valid arguments, a call without an app answers as unavailable.
    if (!c.app) return make_error(plugin_unavailable_text(c.key));
    fs::path resolved = TRY(c.app->path(*base));
    // relative_path drops any root, so "/x/y" lands under the base as "x/y" and cannot replace it.
    if (const auto rest = TRY(plugin_optional_text(c, "path")); rest && !rest->empty())
        resolved /= fs::path(*rest).relative_path();
    return path_json(normal(resolved));
}

// --- the link opener and the program's windows ------------------------------------

void shell_open(const PluginCall& c, const Responder& responder) {
    // A missing or non-string path answers at once with an error naming the command `open`.
    const auto* path = plugin_arg(c, "path");
    if (!path || !path->is_string())
        return responder.respond(Answer::error("invalid args `path` for command `open`"));
    // The launcher is waited for, which the main loop must not do.
    spawn([](std::string url, Responder answer) -> asio::awaitable<void> {
        // The coroutine's by-value parameters live in its frame until the answer is sent, so work
        // may capture url by reference.
        auto work = [&url] { return open_link(url); };
        answer.respond(co_await run_blocking(work));
    }(std::string(path->get_string()), responder));
}

Text all_windows(const PluginCall& c) {
    std::vector<std::string> labels;
    for (const auto& label : c.window->window_labels()) labels.push_back(json::string(label));
    return json::array(labels);
}

// Each window holds one web view that carries the window's label.
Text all_webviews(const PluginCall& c) {
    std::vector<std::string> views;
    for (const auto& label : c.window->window_labels())
        views.push_back(json::Object().str("label", label).str("windowLabel", label).sorted());
    return json::array(views);
}

// GTK has no switch that takes minimising away from a window.
Text always_minimizable(const PluginCall&) {
    return std::string("true");
}

using W = PluginWindow;

// Granted by the capability's permission sets (the default sets of the built-in plugins,
// start_dragging, the dialogs' open, the link opener's open and the updater's defaults). A row
// without a body is granted all the same: its command is the program's (the updater's) or not
// part of this shell, which then says so.
const PluginCommandRow kTable[] = {
    {"app", "bundle_type", answered<app_bundle_type>},
    {"app", "identifier", answered<app_identifier>},
    {"app", "name", answered<app_name>},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    {"app", "shell_version", answered<app_version>},
    {"app", "version", answered<app_version>},
    {"dialog", "open", open_dialog, true},
    {"event", "emit", emit_command, true},
    {"event", "emit_to", emit_to_command, true},
    {"event", "listen", listen_command, true},
    {"event", "unlisten", unlisten_command, true},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "new"},
    {"image", "rgba"},
    {"image", "size"},
    {"menu", "append"},
    {"menu", "create_default"},
    {"menu", "get"},
    {"menu", "insert"},
    {"menu", "is_checked"},
    {"menu", "is_enabled"},
    {"menu", "items"},
    {"menu", "new"},
    {"menu", "popup"},
    {"menu", "prepend"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "set_accelerator"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"},
    {"menu", "set_enabled"},
    {"menu", "set_icon"},
    {"menu", "set_text"},
    {"menu", "text"},
    {"path", "basename", answered<path_basename>},
    {"path", "dirname", answered<path_dirname>},
    {"path", "extname", answered<path_extname>},
    {"path", "is_absolute", answered<path_is_absolute>},
    {"path", "join", answered<path_join>},
    {"path", "normalize", answered<path_normalize>},
    {"path", "resolve", answered<path_resolve>},
    {"path", "resolve_directory", answered<path_resolve_directory>},
    {"resources", "close"},
    {"shell", "open", shell_open},
    {"tray", "get_by_id"},
    {"tray", "new"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"updater", "check"},
    {"updater", "download"},
    {"updater", "download_and_install"},
    {"updater", "install"},
    {"webview", "get_all_webviews", answered<all_webviews>, true},
    {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position", on_window<&W::webview_position>, true},
    {"webview", "webview_size", on_window<&W::webview_size>, true},
    {"window", "available_monitors", on_window<&W::available_monitors>, true},
    {"window", "current_monitor", on_window<&W::current_monitor>, true},
    {"window", "cursor_position", on_window<&W::cursor_position>, true},
    {"window", "get_all_windows", answered<all_windows>, true},
    {"window", "inner_position", on_window<&W::inner_position>, true},
    {"window", "inner_size", on_window<&W::inner_size>, true},
    {"window", "internal_toggle_maximize", on_window<&W::toggle_maximize>, true},
    {"window", "is_always_on_top", on_window<&W::is_always_on_top>, true},
    {"window", "is_closable", on_window<&W::is_closable>, true},
    {"window", "is_decorated", on_window<&W::is_decorated>, true},
    {"window", "is_enabled", on_window<&W::is_enabled>, true},
    {"window", "is_focused", on_window<&W::is_focused>, true},
    {"window", "is_fullscreen", on_window<&W::is_fullscreen>, true},
    {"window", "is_maximizable", on_window<&W::is_resizable>, true},
    {"window", "is_maximized", on_window<&W::is_maximized>, true},
    {"window", "is_minimizable", answered<always_minimizable>, true},
    {"window", "is_minimized", on_window<&W::is_minimized>, true},
    {"window", "is_resizable", on_window<&W::is_resizable>, true},
    {"window", "is_visible", on_window<&W::is_visible>, true},
    {"window", "monitor_from_point", on_window<&W::monitor_from_point>, true},
    {"window", "outer_position", on_window<&W::outer_position>, true},
    {"window", "outer_size", on_window<&W::outer_size>, true},
    {"window", "primary_monitor", on_window<&W::primary_monitor>, true},
    {"window", "scale_factor", on_window<&W::scale_factor>, true},
    {"window", "start_dragging", on_window<&W::start_dragging>, true},
    {"window", "theme", on_window<&W::theme>, true},
    {"window", "title", on_window<&W::title>, true},
};

// "plugin:<plugin>|<command>" split; nothing for another form.
std::optional<std::pair<std::string_view, std::string_view>> split_key(std::string_view key) {
    // "plugin:path|join" gives ("path", "join"), "plugin:path" gives nothing, and the split is at
    // the first bar, so "plugin:a|b|c" gives ("a", "b|c").
    constexpr std::string_view kPrefix = "plugin:";
    if (!key.starts_with(kPrefix)) return std::nullopt;
    key.remove_prefix(kPrefix.size());
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return std::pair(key.substr(0, bar), key.substr(bar + 1));
}

}  // namespace

std::span<const PluginCommandRow> plugin_command_table() {
    return kTable;
}

// Returns the first row matching both plugin and command, or nullptr for a key not in plugin form
// or not in the table.
const PluginCommandRow* find_plugin_command(std::string_view key) {
    const auto parts = split_key(key);
    if (!parts) return nullptr;
    for (const auto& row : kTable)
        if (row.plugin == parts->first && row.command == parts->second) return &row;
    return nullptr;
}

void dispatch_plugin_command(PluginCall call, Responder responder) {
    const PluginCommandRow* row = find_plugin_command(call.key);
    // The shell runs its own body only when the row has one and either needs no toolkit or the
    // call comes from a window.
    if (row && row->body && (!row->needs_toolkit || call.window)) {
        // A raw value that is not an object leaves args null, so every reader then reports its key
        // as missing.
        call.args = call.raw ? call.raw->if_object() : nullptr;
        // The dialog's options may also come wrapped as {"options": {...}}.
        if (row->plugin == "dialog" && call.args)
            if (const auto* inner = call.args->if_contains("options"); inner && inner->is_object())
                call.args = &inner->get_object();
        // The body gets the responder by reference and must answer through it itself.
        return row->body(call, responder);
    }
    // A row without a body goes to the program's plugin of the same name if that plugin registered
    // the command, with the raw, unwrapped arguments and the app.
    if (row && !row->body)
        for (const auto& p : call.plugins)
            if (p.name == row->plugin)
                if (auto it = p.commands.find(row->command); it != p.commands.end())
                    return it->second(call.raw, std::move(responder), call.app);
    // Every other case gets the unavailable answer: a key not in the table, a window-only body
    // called without a window, or a bodiless row that no plugin registered.
    responder.respond(Answer::error(plugin_unavailable_text(call.key)));
}

}  // namespace shell

// The bodies of the shell's plugin commands that the grant table admits (application
// identity, path operations, window and web-view state, the native file-open dialog). Calls
// arrive on the main thread after the access check; each gets exactly one answer.
#include "shell/config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/handle.h"
#include "shell/runtime.h"
#include "support/json.h"
#include "support/text.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

namespace shell {

namespace json = tovrana::json;
namespace fs = std::filesystem;
using tovrana::make_error;
using tovrana::Result;

namespace {

struct Call {
    const PluginTarget& target;
    std::string_view key;
    const boost::json::object* args;  // null when the page sent no object
};

tovrana::Error invalid(const Call& c, std::string_view name, std::string_view detail) {
    return make_error(fmt::format("invalid args `{}` for command {}: {}", name, c.key, detail));
}

const boost::json::value* find(const Call& c, std::string_view name) {
    if (!c.args) return nullptr;
    const auto* v = c.args->if_contains(name);
    return v && !v->is_null() ? v : nullptr;
}

Result<std::string> text_arg(const Call& c, std::string_view name) {
    const auto* v = find(c, name);
    if (!v) return invalid(c, name, fmt::format("missing required key {}", name));
    if (!v->is_string()) return invalid(c, name, "expected a string");
    return std::string(v->get_string());
}

Result<std::optional<std::string>> optional_text_arg(const Call& c, std::string_view name) {
    const auto* v = find(c, name);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return invalid(c, name, "expected a string");
    return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::vector<std::string>> texts_arg(const Call& c, std::string_view name) {
    const auto* v = find(c, name);
    if (!v) return invalid(c, name, fmt::format("missing required key {}", name));
    if (!v->is_array()) return invalid(c, name, "expected a list of strings");
    std::vector<std::string> out;
    for (const auto& item : v->get_array()) {
        if (!item.is_string()) return invalid(c, name, "expected a list of strings");
        out.emplace_back(item.get_string());
    }
    return out;
}

Result<bool> flag_arg(const Call& c, std::string_view name) {
    const auto* v = find(c, name);
    if (!v) return false;
    if (!v->is_bool()) return invalid(c, name, "expected a boolean");
    return v->get_bool();
}

Result<double> number_arg(const Call& c, std::string_view name) {
    const auto* v = find(c, name);
    if (!v) return invalid(c, name, fmt::format("missing required key {}", name));
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_double()) return v->get_double();
    return invalid(c, name, "expected a number");
}

Answer from(const Result<std::string>& r) {
    return r ? Answer::json_text(*r) : Answer::error(r.error());
}

std::string path_text(const fs::path& p) {
    return json::string(tovrana::lossy_utf8(p.native()));
}

std::string unavailable(std::string_view key) {
    return fmt::format("plugin command {} is not available in this shell", key);
}

// --- app -------------------------------------------------------------------------

Answer app_command(const Call& c, std::string_view command) {
    const auto& config = app_config();
    if (command == "name") return Answer::json_text(json::string(config.product_name));
    if (command == "version") return Answer::json_text(json::string(config.version));
    if (command == "identifier") return Answer::json_text(json::string(config.bundle_identifier));
    // The shell is built with the program and carries the program's version.
    if (command == "shell_version") return Answer::json_text(json::string(config.version));
    if (command == "bundle_type") return Answer::null();
    return Answer::error(unavailable(c.key));
}

// --- path ------------------------------------------------------------------------

std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Lexical normal form without a trailing separator; "." for an empty result.
fs::path normal(const fs::path& p) {
    std::string s = strip_trailing_slashes(p.lexically_normal().string());
    if (s.empty()) return ".";
    return s;
}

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

Result<std::string> path_command(const Call& c, std::string_view command) {
    if (command == "basename") {
        const std::string p = strip_trailing_slashes(TRY(text_arg(c, "path")));
        const auto ext = TRY(optional_text_arg(c, "ext"));
        std::string name = fs::path(p).filename().string();
        if (name.empty() || name == "/")
            return make_error(fmt::format("{}: the path has no last component", c.key));
        if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
        return json::string(tovrana::lossy_utf8(name));
    }
    if (command == "dirname") {
        const fs::path p = strip_trailing_slashes(TRY(text_arg(c, "path")));
        if (p.parent_path().empty() || p == p.root_path())
            return make_error(fmt::format("{}: the path has no parent directory", c.key));
        return path_text(p.parent_path());
    }
    if (command == "extname") {
        const fs::path p = strip_trailing_slashes(TRY(text_arg(c, "path")));
        const std::string ext = p.extension().string();
        if (ext.size() < 2) return make_error(fmt::format("{}: the path has no extension", c.key));
        return json::string(tovrana::lossy_utf8(ext.substr(1)));
    }
    if (command == "is_absolute") {
        return std::string(fs::path(TRY(text_arg(c, "path"))).is_absolute() ? "true" : "false");
    }
    if (command == "join") {
        std::string joined;
        for (const auto& part : TRY(texts_arg(c, "paths"))) {
            if (part.empty()) continue;
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        return path_text(normal(joined));
    }
    if (command == "normalize") return path_text(normal(TRY(text_arg(c, "path"))));
    if (command == "resolve") {
        std::error_code ec;
        fs::path resolved = fs::current_path(ec);
        if (ec) return make_error(fmt::format("{}: {}", c.key, ec.message()));
        for (const auto& part : TRY(texts_arg(c, "paths")))
            if (!part.empty()) resolved /= part;  // an absolute part starts over
        return path_text(normal(resolved));
    }
    if (command == "resolve_directory") {
        const auto* dir = find(c, "directory");
        if (!dir) return invalid(c, "directory", "missing required key directory");
        const auto base = base_dir_from(*dir);
        if (!base)
            return invalid(c, "directory",
                           fmt::format("unknown base directory {}", json::write(*dir)));
        fs::path resolved = TRY(gtk_app_handle().path(*base));
        if (const auto rest = TRY(optional_text_arg(c, "path")); rest && !rest->empty())
            resolved /= fs::path(*rest).relative_path();
        return path_text(normal(resolved));
    }
    return make_error(unavailable(c.key));
}

// --- window and web view ---------------------------------------------------------

int scale_of(GtkWidget* widget) {
    return std::max(1, gtk_widget_get_scale_factor(widget));
}

std::string size_json(int width, int height, int scale) {
    return json::Object()
        .num("width", std::max(0, width) * scale)
        .num("height", std::max(0, height) * scale)
        .sorted();
}

std::string position_json(int x, int y, int scale) {
    return json::Object().num("x", x * scale).num("y", y * scale).sorted();
}

std::string rect_json(const GdkRectangle& r, int scale) {
    return json::Object()
        .raw("position", position_json(r.x, r.y, scale))
        .raw("size", size_json(r.width, r.height, scale))
        .sorted();
}

std::string monitor_json(GdkMonitor* monitor) {
    if (!monitor) return "null";
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    return json::Object()
        .raw("name", model ? json::string(tovrana::lossy_utf8(model)) : "null")
        .raw("position", position_json(geometry.x, geometry.y, scale))
        .raw("size", size_json(geometry.width, geometry.height, scale))
        .num("scaleFactor", static_cast<double>(scale))
        .raw("workArea", rect_json(work, scale))
        .sorted();
}

GdkDevice* pointer_device(GtkWidget* widget) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

bool is_dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return prefer_dark || name.find("dark") != std::string::npos;
}

std::string boolean(bool b) {
    return b ? "true" : "false";
}

Result<std::string> window_command(const Call& c, std::string_view command) {
    GtkWidget* widget = c.target.window;
    GtkWindow* window = GTK_WINDOW(widget);
    const int scale = scale_of(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    const auto shown = [&]() -> Result<void> {
        if (!gdk) return make_error(fmt::format("{}: the window is not shown", c.key));
        return {};
    };

    if (command == "title") {
        const char* title = gtk_window_get_title(window);
        return json::string(tovrana::lossy_utf8(title ? title : ""));
    }
    if (command == "inner_size") {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        return size_json(w, h, scale);
    }
    if (command == "outer_size" || command == "outer_position") {
        TRY_VOID(shown());
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return command == "outer_size" ? size_json(frame.width, frame.height, scale)
                                       : position_json(frame.x, frame.y, scale);
    }
    if (command == "inner_position") {
        TRY_VOID(shown());
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        return position_json(x, y, scale);
    }
    if (command == "scale_factor") return json::number(static_cast<double>(scale));
    if (command == "is_maximized") return boolean(gtk_window_is_maximized(window));
    if (command == "is_minimized") return boolean(state & GDK_WINDOW_STATE_ICONIFIED);
    if (command == "is_fullscreen") return boolean(state & GDK_WINDOW_STATE_FULLSCREEN);
    if (command == "is_always_on_top") return boolean(state & GDK_WINDOW_STATE_ABOVE);
    if (command == "is_focused") return boolean(gtk_window_is_active(window));
    if (command == "is_decorated") return boolean(gtk_window_get_decorated(window));
    if (command == "is_resizable" || command == "is_maximizable")
        return boolean(gtk_window_get_resizable(window));
    // GTK has no switch that takes minimising away from a window.
    if (command == "is_minimizable") return boolean(true);
    if (command == "is_closable") return boolean(gtk_window_get_deletable(window));
    if (command == "is_visible") return boolean(gtk_widget_get_visible(widget));
    if (command == "is_enabled") return boolean(gtk_widget_get_sensitive(widget));
    if (command == "internal_toggle_maximize") {
        if (gtk_window_get_resizable(window)) {
            if (gtk_window_is_maximized(window))
                gtk_window_unmaximize(window);
            else
                gtk_window_maximize(window);
        }
        return std::string("null");
    }
    if (command == "start_dragging" || command == "cursor_position") {
        GdkDevice* pointer = pointer_device(widget);
        if (!pointer) return make_error(fmt::format("{}: no pointer device", c.key));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        if (command == "cursor_position")
            return json::Object()
                .num("x", static_cast<double>(x * scale))
                .num("y", static_cast<double>(y * scale))
                .sorted();
        TRY_VOID(shown());
        gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        return std::string("null");
    }
    if (command == "theme") return json::string(is_dark_theme() ? "dark" : "light");
    if (command == "get_all_windows") {
        std::vector<std::string> labels;
        for (const auto& label : c.target.window_labels) labels.push_back(json::string(label));
        return json::array(labels);
    }
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (command == "current_monitor") {
        TRY_VOID(shown());
        return monitor_json(gdk_display_get_monitor_at_window(display, gdk));
    }
    if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
    if (command == "available_monitors") {
        std::vector<std::string> monitors;
        monitors.reserve(static_cast<std::size_t>(gdk_display_get_n_monitors(display)));
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return json::array(monitors);
    }
    if (command == "monitor_from_point") {
        const double x = TRY(number_arg(c, "x")), y = TRY(number_arg(c, "y"));
        if (!std::isfinite(x) || !std::isfinite(y)) return invalid(c, "x", "expected a number");
        // The point is in physical pixels; the display speaks in logical ones.
        const int lx = static_cast<int>(std::floor(x / scale));
        const int ly = static_cast<int>(std::floor(y / scale));
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g{};
            gdk_monitor_get_geometry(m, &g);
            if (lx >= g.x && lx < g.x + g.width && ly >= g.y && ly < g.y + g.height)
                return monitor_json(m);
        }
        return std::string("null");
    }
    return make_error(unavailable(c.key));
}

Result<std::string> webview_command(const Call& c, std::string_view command) {
    GtkWidget* view = GTK_WIDGET(c.target.view);
    const int scale = scale_of(view);
    if (command == "get_all_webviews") {
        // Each window holds one web view that carries the window's label.
        std::vector<std::string> views;
        for (const auto& label : c.target.window_labels)
            views.push_back(json::Object().str("label", label).str("windowLabel", label).sorted());
        return json::array(views);
    }
    if (command == "webview_size") {
        GtkAllocation a{};
        gtk_widget_get_allocation(view, &a);
        return size_json(a.width, a.height, scale);
    }
    if (command == "webview_position") {
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(view, c.target.window, 0, 0, &x, &y))
            return make_error(fmt::format("{}: the web view is not shown", c.key));
        return position_json(x, y, scale);
    }
    return make_error(unavailable(c.key));
}

// --- the native file-open dialog --------------------------------------------------

// Matches the extension whatever its letter case, as desktop file dialogs usually do.
std::string extension_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (char ch : extension) {
        const auto u = static_cast<unsigned char>(ch);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (ch == '[' || ch == ']' || ch == '*' || ch == '?') {
            pattern += '[';
            pattern += ch;
            pattern += ']';
        } else {
            pattern += ch;
        }
    }
    return pattern;
}

struct DialogOptions {
    bool multiple = false;
    bool directory = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

Result<DialogOptions> dialog_options(const Call& c) {
    DialogOptions o;
    o.multiple = TRY(flag_arg(c, "multiple"));
    o.directory = TRY(flag_arg(c, "directory"));
    o.title = TRY(optional_text_arg(c, "title"));
    o.default_path = TRY(optional_text_arg(c, "defaultPath"));
    if (const auto* filters = find(c, "filters")) {
        const auto bad = [&] {
            return invalid(c, "filters", "expected a list of {name, extensions} records");
        };
        if (!filters->is_array()) return bad();
        for (const auto& f : filters->get_array()) {
            const auto* obj = f.if_object();
            const auto* name = obj ? obj->if_contains("name") : nullptr;
            const auto* exts = obj ? obj->if_contains("extensions") : nullptr;
            if (!name || !name->is_string() || !exts || !exts->is_array()) return bad();
            std::vector<std::string> extensions;
            for (const auto& e : exts->get_array()) {
                if (!e.is_string()) return bad();
                extensions.emplace_back(e.get_string());
            }
            o.filters.emplace_back(std::string(name->get_string()), std::move(extensions));
        }
    }
    return o;
}

struct PendingDialog {
    Responder responder;
    bool multiple;
};

std::string chosen_paths(GtkFileChooser* chooser, bool multiple) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* f = files; f; f = f->next) {
        gchar* path = g_file_get_path(G_FILE(f->data));
        if (path) paths.push_back(json::string(tovrana::lossy_utf8(path)));
        g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    if (paths.empty()) return "null";
    return multiple ? json::array(paths) : paths.front();
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    expect_main_thread(__func__);
    auto* pending = static_cast<PendingDialog*>(data);
    const std::string answer = response == GTK_RESPONSE_ACCEPT
                                   ? chosen_paths(GTK_FILE_CHOOSER(dialog), pending->multiple)
                                   : "null";
    pending->responder.respond(Answer::json_text(answer));
    delete pending;
    // The signal emission holds its own reference until the handler returns.
    g_object_unref(dialog);
}

void open_dialog(const Call& c, Responder responder) {
    expect_main_thread(__func__);
    auto options = dialog_options(c);
    if (!options) return responder.respond(Answer::error(options.error()));
    const auto& o = *options;
#if TOVRANA_TEST_HOOKS
    auto test_answer = next_chooser_answer();
    if (test_answer && !*test_answer)
        return responder.respond(Answer::error("test file chooser: " + test_answer->error()));
#endif
    const GtkFileChooserAction action =
        o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(o.title ? o.title->c_str() : nullptr,
                                    GTK_WINDOW(c.target.window), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& [name, extensions] : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& e : extensions)
            gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (o.default_path && !o.default_path->empty()) {
        std::error_code ec;
        if (fs::is_directory(*o.default_path, ec))
            gtk_file_chooser_set_current_folder(chooser, o.default_path->c_str());
        else
            gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
    }
    auto* pending = new PendingDialog{std::move(responder), o.multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
    // Shown without a nested loop: other page calls go on while the dialog is open.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
#if TOVRANA_TEST_HOOKS
    if (test_answer) answer_chooser_for_test(GTK_NATIVE_DIALOG(dialog), **test_answer);
#endif
}

}  // namespace

void run_plugin_command(const PluginTarget& target, std::string_view key,
                        const boost::json::value* args, Responder responder) {
    expect_main_thread(__func__);
    // Keys reach here only after the access check, so they have the "plugin:" form.
    const auto bar = key.find('|');
    const std::string_view plugin = key.substr(7, bar == std::string_view::npos ? 0 : bar - 7);
    const std::string_view command =
        bar == std::string_view::npos ? std::string_view() : key.substr(bar + 1);
    const boost::json::object* object = args ? args->if_object() : nullptr;
    // The dialog's options may also come wrapped as {"options": {...}}.
    if (plugin == "dialog" && object)
        if (const auto* inner = object->if_contains("options"); inner && inner->is_object())
            object = &inner->get_object();
    const Call call{target, key, object};

    if (plugin == "app") return responder.respond(app_command(call, command));
    if (plugin == "path") return responder.respond(from(path_command(call, command)));
    if (plugin == "window") return responder.respond(from(window_command(call, command)));
    if (plugin == "webview") return responder.respond(from(webview_command(call, command)));
    if (plugin == "dialog" && command == "open") return open_dialog(call, std::move(responder));
    for (const auto& p : gtk_builder().plugins)
        if (p.name == plugin)
            if (auto it = p.commands.find(command); it != p.commands.end())
                return it->second(args, std::move(responder), gtk_app_handle_ptr());
    responder.respond(Answer::error(unavailable(key)));
}

}  // namespace shell

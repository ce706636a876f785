// The plugin command bodies that need the window: its and the web view's state, the monitors,
// moving and maximising, and the native file-open dialog. The table that names them is
// shell/plugin_commands.cpp (the event commands' bodies are shell/event_commands.cpp); calls
// arrive on the main thread after the access check.
#include "shell/config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/handle.h"
#include "shell/plugin_commands.h"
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

// --- window and web view ---------------------------------------------------------

int scale_of(GtkWidget* widget) {
    // Clamped to at least 1, so the multiplications below never zero a size and the divisions in
    // monitor_from_point never divide by zero.
    return std::max(1, gtk_widget_get_scale_factor(widget));
}

// Logical sizes times the scale give physical pixels, and negative sizes clamp to 0; for example,
// 800 by 600 at scale 2 gives width 1600 and height 1200.
std::string size_json(int width, int height, int scale) {
    return json::Object()
        .num("width", std::max(0, width) * scale)
        .num("height", std::max(0, height) * scale)
        .sorted();
}

// Unlike sizes, positions are not clamped: a monitor left of or above the origin keeps its
// negative coordinates, e.g. x -960 at scale 2 gives -1920.
std::string position_json(int x, int y, int scale) {
    return json::Object().num("x", x * scale).num("y", y * scale).sorted();
}

// Nests a position object and a size object, both scaled by the same factor.
std::string rect_json(const GdkRectangle& r, int scale) {
    return json::Object()
        .raw("position", position_json(r.x, r.y, scale))
        .raw("size", size_json(r.width, r.height, scale))
        .sorted();
}

// Uses the monitor's own scale factor, not the calling window's, so each monitor's geometry and
// work area come out in that monitor's physical pixels. A null monitor gives the JSON literal
// null, so callers can return or embed the text as it is.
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

// Null when the display has no default seat; pointer_position turns that into an error answer.
GdkDevice* pointer_device(GtkWidget* widget) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// Dark when the prefer-dark setting is on or the theme name contains "dark" in any letter case
// (e.g. "Adwaita-Dark"). Without a settings object it answers light.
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

// JSON literal text, returned as the answer without further encoding.
std::string boolean(bool b) {
    return b ? "true" : "false";
}

// The calling window as the bodies of the table see it.
class GtkPluginWindow final : public PluginWindow {
  public:
    // Takes the scale, the GdkWindow and its state once, at construction. The GdkWindow is null
    // until the widget is realized; state_ then stays empty and shown() refuses the geometry
    // calls. target_ is held by reference, so this object must not outlive the PluginTarget it was
    // made from.
    explicit GtkPluginWindow(const PluginTarget& target)
        : target_(target),
          widget_(target.window),
          window_(GTK_WINDOW(target.window)),
          scale_(scale_of(target.window)),
          gdk_(gtk_widget_get_window(target.window)),
          state_(gdk_ ? gdk_window_get_state(gdk_) : GdkWindowState{}) {}

    // A window without a title answers the empty string.
    Text title(const PluginCall&) override {
        const char* title = gtk_window_get_title(window_);
        return json::string(tovrana::lossy_utf8(title ? title : ""));
    }
    Text inner_size(const PluginCall&) override {
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        return size_json(w, h, scale_);
    }
    // Frame extents include the window decorations, so this size and outer_position differ from
    // the inner ones by the decoration size.
    Text outer_size(const PluginCall& c) override {
        TRY_VOID(shown(c));
        const GdkRectangle frame = frame_extents();
        return size_json(frame.width, frame.height, scale_);
    }
    Text outer_position(const PluginCall& c) override {
        TRY_VOID(shown(c));
        const GdkRectangle frame = frame_extents();
        return position_json(frame.x, frame.y, scale_);
    }
    // The client area's origin in root-window logical coordinates, scaled like the other
    // positions.
    Text inner_position(const PluginCall& c) override {
        TRY_VOID(shown(c));
        int x = 0, y = 0;
        gdk_window_get_origin(gdk_, &x, &y);
        return position_json(x, y, scale_);
    }
    Text scale_factor(const PluginCall&) override {
        return json::number(static_cast<double>(scale_));
    }
    Text is_maximized(const PluginCall&) override {
        return boolean(gtk_window_is_maximized(window_));
    }
    // This flag and the two below read the state captured at construction, not a fresh query.
    Text is_minimized(const PluginCall&) override {
        return boolean(state_ & GDK_WINDOW_STATE_ICONIFIED);
    }
    Text is_fullscreen(const PluginCall&) override {
        return boolean(state_ & GDK_WINDOW_STATE_FULLSCREEN);
    }
    Text is_always_on_top(const PluginCall&) override {
        return boolean(state_ & GDK_WINDOW_STATE_ABOVE);
    }
    Text is_focused(const PluginCall&) override { return boolean(gtk_window_is_active(window_)); }
    Text is_decorated(const PluginCall&) override {
        return boolean(gtk_window_get_decorated(window_));
    }
    Text is_resizable(const PluginCall&) override {
        return boolean(gtk_window_get_resizable(window_));
    }
    Text is_closable(const PluginCall&) override {
        return boolean(gtk_window_get_deletable(window_));
    }
    Text is_visible(const PluginCall&) override { return boolean(gtk_widget_get_visible(widget_)); }
    Text is_enabled(const PluginCall&) override {
        return boolean(gtk_widget_get_sensitive(widget_));
    }
    // A window that cannot be resized is left as it is; either way the answer is null.
    Text toggle_maximize(const PluginCall&) override {
        if (gtk_window_get_resizable(window_)) {
            if (gtk_window_is_maximized(window_))
                gtk_window_unmaximize(window_);
            else
                gtk_window_maximize(window_);
        }
        return std::string("null");
    }
    // The pointer position is read first, so a missing pointer device is reported before a window
    // that is not shown. The drag starts from the pointer's root coordinates in logical pixels.
    Text start_dragging(const PluginCall& c) override {
        auto [x, y] = TRY(pointer_position(c));
        TRY_VOID(shown(c));
        gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        return std::string("null");
    }
    // The pointer's logical root position is converted to physical pixels with the calling
    // window's scale.
    Text cursor_position(const PluginCall& c) override {
        auto [x, y] = TRY(pointer_position(c));
        return json::Object()
            .num("x", static_cast<double>(x * scale_))
            .num("y", static_cast<double>(y * scale_))
            .sorted();
    }
    Text theme(const PluginCall&) override {
        return json::string(is_dark_theme() ? "dark" : "light");
    }
    // Needs the GdkWindow, so this is refused while the window is not shown.
    Text current_monitor(const PluginCall& c) override {
        TRY_VOID(shown(c));
        return monitor_json(gdk_display_get_monitor_at_window(display(), gdk_));
    }
    Text primary_monitor(const PluginCall&) override {
        return monitor_json(gdk_display_get_primary_monitor(display()));
    }
    // One entry per monitor, in the display's monitor order.
    Text available_monitors(const PluginCall&) override {
        GdkDisplay* d = display();
        std::vector<std::string> monitors;
        monitors.reserve(static_cast<std::size_t>(gdk_display_get_n_monitors(d)));
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
            monitors.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return json::array(monitors);
    }
    // Non-finite coordinates are refused before any division. Floor keeps negative points on the
    // correct side: x -1 at scale 2 gives -1, not 0. The half-open test puts a point on a shared
    // edge into the right or lower monitor. It answers null when no monitor holds the point.
    Text monitor_from_point(const PluginCall& c) override {
        const double x = TRY(plugin_number(c, "x")), y = TRY(plugin_number(c, "y"));
        if (!std::isfinite(x) || !std::isfinite(y))
            return invalid_plugin_arg(c, "x", "expected a number");
        // The point is in physical pixels; the display speaks in logical ones.
        const int lx = static_cast<int>(std::floor(x / scale_));
        const int ly = static_cast<int>(std::floor(y / scale_));
        GdkDisplay* d = display();
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle g{};
            gdk_monitor_get_geometry(m, &g);
            if (lx >= g.x && lx < g.x + g.width && ly >= g.y && ly < g.y + g.height)
                return monitor_json(m);
        }
        return std::string("null");
    }
    // Uses the web view's own scale factor rather than the window's captured one.
    Text webview_size(const PluginCall&) override {
        GtkWidget* view = GTK_WIDGET(target_.view);
        GtkAllocation a{};
        gtk_widget_get_allocation(view, &a);
        return size_json(a.width, a.height, scale_of(view));
    }
    // Translates the view's origin into the window's coordinates; this fails when the two widgets
    // cannot be related, for example before they are realized.
    Text webview_position(const PluginCall& c) override {
        GtkWidget* view = GTK_WIDGET(target_.view);
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(view, target_.window, 0, 0, &x, &y))
            return make_error(fmt::format("{}: the web view is not shown", c.key));
        return position_json(x, y, scale_of(view));
    }
    std::vector<std::string> window_labels() override { return target_.window_labels; }
    void open_dialog(const PluginCall& c, Responder responder) override;

  private:
    // The guard for every body that needs the GdkWindow.
    Result<void> shown(const PluginCall& c) const {
        if (!gdk_) return make_error(fmt::format("{}: the window is not shown", c.key));
        return {};
    }
    GdkRectangle frame_extents() const {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_, &frame);
        return frame;
    }
    // The pointer's position on its screen in logical pixels; the screen argument is not
    // requested.
    Result<std::pair<int, int>> pointer_position(const PluginCall& c) const {
        GdkDevice* pointer = pointer_device(widget_);
        if (!pointer) return make_error(fmt::format("{}: no pointer device", c.key));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return std::pair(x, y);
    }
    GdkDisplay* display() const { return gtk_widget_get_display(widget_); }

    // The PluginTarget built in handle_plugin for one call.
    const PluginTarget& target_;
    GtkWidget* widget_;
    GtkWindow* window_;
    int scale_;
    GdkWindow* gdk_;
    GdkWindowState state_;
};

// --- the native file-open dialog --------------------------------------------------

// Matches the extension whatever its letter case, as desktop file dialogs usually do.
std::string extension_pattern(std::string_view extension) {
    // "*" alone matches every file. Each letter becomes a two-case bracket and each glob
    // metacharacter a one-character bracket, so it matches literally: "Png" gives "*.[pP][nN][gG]"
    // and "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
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

// What the page asked of the dialog, checked before any dialog is made.
struct DialogOptions {
    bool multiple = false;
    bool directory = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// Each TRY returns the first argument error as the call's answer. A missing filters argument means
// no filters, but any malformed record or extension refuses the whole call.
Result<DialogOptions> dialog_options(const PluginCall& c) {
    DialogOptions o;
    o.multiple = TRY(plugin_flag(c, "multiple"));
    o.directory = TRY(plugin_flag(c, "directory"));
    o.title = TRY(plugin_optional_text(c, "title"));
    o.default_path = TRY(plugin_optional_text(c, "defaultPath"));
    if (const auto* filters = plugin_arg(c, "filters")) {
        const auto bad = [&] {
            return invalid_plugin_arg(c, "filters",
                                      "expected a list of {name, extensions} records");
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

// Heap-owned from when the dialog is shown until its response, which deletes it after answering.
struct PendingDialog {
    Responder responder;
    bool multiple;
};

// Files without a local path are skipped. No paths give null, a multiple selection gives an array,
// and otherwise the answer is the first path's JSON string.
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

// Cancel, close or any response other than accept answers null. The responder is used once, then
// the pending record is freed.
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

// Runs on the main thread and answers through the responder, either at once on bad options or
// later from on_dialog_response.
void GtkPluginWindow::open_dialog(const PluginCall& c, Responder responder) {
    expect_main_thread(__func__);
    auto options = dialog_options(c);
    if (!options) return responder.respond(Answer::error(options.error()));
    const auto& o = *options;
#if TOVRANA_TEST_HOOKS
    // A test answer that is itself an error refuses the call before any dialog is created.
    auto test_answer = next_chooser_answer();
    if (test_answer && !*test_answer)
        return responder.respond(Answer::error("test file chooser: " + test_answer->error()));
#endif
    const GtkFileChooserAction action =
        o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Without a title the dialog uses the toolkit's default title; the window is the dialog's
    // transient parent.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(o.title ? o.title->c_str() : nullptr,
                                                               window_, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    // Local-only selection keeps g_file_get_path in chosen_paths returning paths.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& [name, extensions] : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& e : extensions)
            gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // An empty default path is ignored. A directory becomes the starting folder, and anything else
    // is treated as a file name to preselect. The error code keeps is_directory from throwing on
    // unreadable paths.
    if (o.default_path && !o.default_path->empty()) {
        std::error_code ec;
        if (fs::is_directory(*o.default_path, ec))
            gtk_file_chooser_set_current_folder(chooser, o.default_path->c_str());
        else
            gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
    }
    // Ownership of the responder and the record passes to the response handler, which frees both.
    auto* pending = new PendingDialog{std::move(responder), o.multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
    // Shown without a nested loop: other page calls go on while the dialog is open.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
#if TOVRANA_TEST_HOOKS
    // In test builds the prepared answer drives the dialog that was just shown.
    if (test_answer) answer_chooser_for_test(GTK_NATIVE_DIALOG(dialog), **test_answer);
#endif
}

}  // namespace

// The window wrapper lives on this stack frame, so it is valid while dispatch_plugin_command runs;
// an answer that comes later goes only through the responder it was given.
void run_plugin_command(const PluginTarget& target, std::string_view key,
                        const boost::json::value* args, Responder responder) {
    expect_main_thread(__func__);
    GtkPluginWindow window(target);
    PluginCall call;
    call.key = key;
    call.raw = args;
    call.window = &window;
    call.events = &target.events;
    call.app = gtk_app_handle_ptr();
    call.plugins = gtk_builder().plugins;
    dispatch_plugin_command(std::move(call), std::move(responder));
}

}  // namespace shell

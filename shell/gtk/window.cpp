// Windows with one web view each, and what the page sees of the shell.
#include "shell/window.h"
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <map>

namespace shell {

namespace {

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

std::map<std::string, Window, std::less<>>& windows() {
    static auto* w = new std::map<std::string, Window, std::less<>>();
    return *w;
}

int g_exit_code = 0;

void on_destroy(GtkWidget*, gpointer data) {
    auto* label = static_cast<std::string*>(data);
    windows().erase(*label);
    delete label;
    if (windows().empty()) gtk_main_quit();
}

}  // namespace

int gtk_exit_code() { return g_exit_code; }

tovrana::Result<void> create_window(const WindowDesc& desc) {
    if (windows().count(desc.label))
        return tovrana::make_error(fmt::format("a window labelled `{}` already exists", desc.label));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& script : desc.init_scripts) {
        WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, us);
        webkit_user_script_unref(us);
    }
    for (const auto& plugin : gtk_builder().plugins) {
        for (const auto& script : plugin.page_scripts) {
            WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                          nullptr);
            webkit_user_content_manager_add_script(content, us);
            webkit_user_script_unref(us);
        }
    }

    GtkWidget* view_widget = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!desc.user_agent.empty()) webkit_settings_set_user_agent(settings, desc.user_agent.c_str());

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), desc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), desc.width, desc.height);
    if (desc.min_width > 0 || desc.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = desc.min_width;
        geometry.min_height = desc.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(win), view_widget);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), new std::string(desc.label));

    windows()[desc.label] = Window{desc.label, win, view};
    webkit_web_view_load_uri(view, desc.url.c_str());
    gtk_widget_show_all(win);
    return {};
}

tovrana::Result<void> gtk_emit_to_pages(std::string_view, const std::string&) {
    return {};
}

tovrana::Result<void> gtk_eval_in_window(std::string_view label, const std::string& script) {
    auto it = windows().find(label);
    if (it == windows().end()) return tovrana::make_error(fmt::format("window `{}` not found", label));
    webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

}  // namespace shell

// How the program's web views are made, and the test-only road by which WebKit's WebDriver
// drives the main one. Without the automation hook the web context never allows automation,
// so a WebDriver cannot attach to the product.
#include "shell/gtk/gtk_shell.h"
#include "shell/test_hooks.h"
#include "support/log.h"

#include <webkit2/webkit2.h>

#include <string>

namespace shell {

#if TOVRANA_TEST_HOOKS
namespace {

// The main view, cleared by GObject when it goes away, so a late session gets nothing.
WebKitWebView* g_main_view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
    // The session drives the window the user sees: same label, size, bridge and page.
    if (!g_main_view) tovrana::log::warn("tovrana_shell", "automation: no main web view");
    return g_main_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    const auto& config = *gtk_app_handle().context->config;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config.product_name).c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(config.package_version.major),
                                        static_cast<guint64>(config.package_version.minor),
                                        static_cast<guint64>(config.package_version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
    tovrana::log::info("tovrana_shell", "automation session {} started",
                       webkit_automation_session_get_id(session));
}

void allow_automation_once() {
    static bool done = false;
    if (done) return;
    done = true;
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace
#endif

GtkWidget* new_web_view(WebKitUserContentManager* content, bool main_view) {
#if TOVRANA_TEST_HOOKS
    if (main_view && test_hooks().automation) {
        allow_automation_once();
        GtkWidget* widget =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                    "is-controlled-by-automation", TRUE, nullptr));
        g_main_view = WEBKIT_WEB_VIEW(widget);
        g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&g_main_view));
        return widget;
    }
#else
    (void)main_view;
#endif
    return webkit_web_view_new_with_user_content_manager(content);
}

}  // namespace shell

// How the program's web views are made: their media settings, the answer to every permission
// a page asks for, and the test-only road by which WebKit's WebDriver drives the main view.
// Without the automation hook the web context never allows automation, so a WebDriver cannot
// attach to the product.
#include "shell/gtk/gtk_shell.h"
#include "shell/runtime.h"
#include "shell/test_hooks.h"
#include "support/log.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace shell {

namespace {

std::string proxy_variable(const char* lower, const char* upper) {
    const char* v = std::getenv(lower);
    if (!v || !*v) v = std::getenv(upper);
    return v ? v : "";
}

// The window's own requests go to our server on loopback and nowhere else: a proxy named in
// the environment would receive them, and with them what only the window may send. The
// environment's proxies still serve every other host the page reaches.
void keep_loopback_off_proxies(WebKitWebView* view) {
    static bool done = false;
    if (done) return;
    done = true;
    const std::string all = proxy_variable("all_proxy", "ALL_PROXY");
    const std::string http = proxy_variable("http_proxy", "HTTP_PROXY");
    const std::string https = proxy_variable("https_proxy", "HTTPS_PROXY");
    if (all.empty() && http.empty() && https.empty()) return;
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
    const std::string no_proxy = proxy_variable("no_proxy", "NO_PROXY");
    std::vector<std::string> ignored = {"localhost", "127.0.0.0/8", "::1"};
    for (std::size_t from = 0; from <= no_proxy.size();) {
        const auto comma = std::min(no_proxy.find(',', from), no_proxy.size());
        std::string host = no_proxy.substr(from, comma - from);
        host.erase(0, host.find_first_not_of(" \t"));
        host.erase(host.find_last_not_of(" \t") + 1);
        if (host == "*") {
            webkit_website_data_manager_set_network_proxy_settings(
                data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
            return;
        }
        if (!host.empty()) ignored.push_back(host);
        from = comma + 1;
    }
    std::vector<const char*> list;
    list.reserve(ignored.size() + 1);
    for (const auto& h : ignored) list.push_back(h.c_str());
    list.push_back(nullptr);
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(all.empty() ? nullptr : all.c_str(), list.data());
    if (!http.empty())
        webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", http.c_str());
    if (!https.empty())
        webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", https.c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           settings);
    webkit_network_proxy_settings_free(settings);
}

// The microphone serves the speaking exercises of the program's own page and nothing else:
// no camera, no screen, no location, no notifications, no other device or feature.
bool grants(WebKitWebView* view, bool main_view, WebKitPermissionRequest* request) {
    if (!main_view || !WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_audio_device(media) &&
           !webkit_user_media_permission_is_for_video_device(media) &&
           !webkit_user_media_permission_is_for_display_device(media) && main_page_proven(view);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer main_view) {
    expect_main_thread(__func__);
    if (grants(view, main_view != nullptr, request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

#if TOVRANA_TEST_HOOKS
// The main view, cleared by GObject when it goes away, so a late session gets nothing.
WebKitWebView* g_main_view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
    expect_main_thread(__func__);
    // The session drives the window the user sees: same label, size, bridge and page.
    if (!g_main_view) tovrana::log::warn("tovrana_shell", "automation: no main web view");
    return g_main_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    expect_main_thread(__func__);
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

GtkWidget* automated_web_view(WebKitUserContentManager* content) {
    allow_automation_once();
    GtkWidget* widget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                "is-controlled-by-automation", TRUE, nullptr));
    g_main_view = WEBKIT_WEB_VIEW(widget);
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&g_main_view));
    return widget;
}
#endif

}  // namespace

GtkWidget* new_web_view(WebKitUserContentManager* content, bool main_view) {
    expect_main_thread(__func__);
    GtkWidget* widget = nullptr;
#if TOVRANA_TEST_HOOKS
    if (main_view && test_hooks().automation) widget = automated_web_view(content);
#endif
    if (!widget) widget = webkit_web_view_new_with_user_content_manager(content);
    WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
    keep_loopback_off_proxies(view);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
#if TOVRANA_TEST_HOOKS
    // Xvfb has no microphone; WebKit's own stand-in devices let the capture path run there.
    if (test_hooks().mock_capture) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request),
                     main_view ? view : nullptr);
    return widget;
}

}  // namespace shell

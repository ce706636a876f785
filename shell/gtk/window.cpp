// The program's windows, each with one web view: creating and finding them, what their main
// frame may show and download, the proof that a committed document is our server's, and the
// state a new document starts with. The bridge is shell/gtk/bridge.cpp, the custom schemes
// shell/gtk/schemes.cpp. Everything here runs on the main thread.
#include "shell/window.h"

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/windows.h"
#include "shell/localhost.h"
#include "shell/opener.h"
#include "shell/runtime.h"
#include "support/log.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/url/parse.hpp>

namespace shell {

namespace {

int g_exit_code = 0;

// Documents of every window draw from one count, so an answer meant for a closed window's page
// never matches a page of a new window under the same label.
std::uint64_t g_last_generation = 0;

bool is_trusted_origin(std::string_view uri) {
    auto url = boost::urls::parse_uri(uri);
    return url && url->scheme() == "http" && url->host() == "localhost" && url->port() == "3002";
}

// A fragment, a query or a pushState path leaves the origin as it is.
bool on_trusted_origin(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && is_trusted_origin(uri);
}

Window* window_of_view(WebKitWebView* view) {
    for (auto& [label, w] : windows())
        if (w->view == view) return w.get();
    return nullptr;
}

// Read once per new document, when it commits: the main resource is then the document's own.
// Our server answers the window's requests with a proof for the very target it was asked for.
bool response_carries_proof(WebKitWebView* view) {
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    SoupMessageHeaders* headers =
        response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* value = headers ? soup_message_headers_get_one(headers, kPageProofHeader) : nullptr;
    const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    auto url = uri ? boost::urls::parse_uri(uri) : boost::system::result<boost::urls::url_view>();
    return value && url && is_page_proof(url->encoded_target(), value);
}

// The secret by which our server knows the window's requests from any other client's. It must
// be in the cookie jar before the first request goes out, so every load waits for it.
void with_window_cookie(std::function<void()> then) {
    static bool set = false;
    static auto* waiting = new std::vector<std::function<void()>>();
    if (set) return then();
    waiting->push_back(std::move(then));
    if (waiting->size() > 1) return;
    SoupCookie* cookie =
        soup_cookie_new(kWindowCookie, window_cookie_value().c_str(), "localhost", "/", -1);
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    webkit_cookie_manager_add_cookie(
        webkit_web_context_get_cookie_manager(webkit_web_context_get_default()), cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                         &error)) {
                // The page then loads without its bridge: our server cannot tell the window.
                tovrana::log::error("tovrana_shell", "the window's cookie could not be set: {}",
                                    error ? error->message : "unknown error");
                g_clear_error(&error);
            }
            set = true;
            auto loads = std::move(*waiting);
            waiting->clear();
            for (auto& load : loads) load();
        },
        nullptr);
    soup_cookie_free(cookie);
}

// The main window shows our page and nothing else: a navigation of its main frame to another
// origin is refused, a link the user follows there opens in the system browser (as the page's
// own links to other sites do), and no answer becomes a download.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A blank document has no bridge and shows nothing of anyone's.
        if (uri && (is_trusted_origin(uri) || std::string_view(uri) == "about:blank")) return FALSE;
        if (uri &&
            webkit_navigation_action_get_navigation_type(action) ==
                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action) && opener_accepts(uri)) {
            spawn([](std::string url) -> asio::awaitable<void> {
                auto work = [&url] { return open_link(url); };
                (void)co_await run_blocking(work);
            }(uri));
        } else {
            tovrana::log::warn("tovrana_shell", "navigation of the main window refused: {}",
                               uri ? uri : "");
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
        char* disposition = nullptr;
        const bool attachment =
            headers &&
            soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
            g_ascii_strcasecmp(disposition, "attachment") == 0;
        g_free(disposition);
        if (attachment || !webkit_response_policy_decision_is_mime_type_supported(answer)) {
            tovrana::log::warn("tovrana_shell", "download in the main window refused: {}",
                               webkit_uri_response_get_uri(response));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Whatever else turns into a download (a link with a download attribute, a script) ends here,
// before a destination is chosen: no file is written for a page without asking.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    tovrana::log::warn("tovrana_shell", "download refused: {}", uri ? uri : "");
    g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
    webkit_download_cancel(download);
}

void refuse_downloads_once() {
    static bool done = false;
    if (done) return;
    done = true;
    g_signal_connect(webkit_web_context_get_default(), "download-started",
                     G_CALLBACK(on_download_started), nullptr);
}

// Only a new document commits: fragment, pushState and back/forward steps inside one document
// fire no load event, and keep the secret, the listeners and pending answers. Until the new
// document commits, the old one is still shown and keeps its bridge (a load may yet fail).
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    expect_main_thread(__func__);
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        w->generation = ++g_last_generation;
        w->listeners.clear();
        w->secret.clear();
        w->secret_open = true;
        w->proven = response_carries_proof(view);
    }
}

void on_destroy(GtkWidget*, gpointer data) {
    expect_main_thread(__func__);
    auto* w = static_cast<Window*>(data);
    const std::string label = w->label;
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_object_unref(w->content);
    windows().erase(label);  // frees w
    if (windows().empty()) gtk_main_quit();
}

}  // namespace

WindowMap& windows() {
    static auto* w = new WindowMap();
    return *w;
}

Window* find_window(std::string_view label) {
    auto it = windows().find(label);
    return it == windows().end() ? nullptr : it->second.get();
}

bool main_page_proven(WebKitWebView* view) {
    expect_main_thread(__func__);
    const Window* w = window_of_view(view);
    return w && w->proven && on_trusted_origin(view);
}

int gtk_exit_code() {
    return g_exit_code;
}

tovrana::Result<void> create_window(const WindowDesc& desc) {
    expect_main_thread(__func__);
    if (windows().count(desc.label))
        return tovrana::make_error(
            fmt::format("a window labelled `{}` already exists", desc.label));
    register_schemes_once();
    refuse_downloads_once();

    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->label = desc.label;
    w->init_scripts = desc.init_scripts;
    w->content = webkit_user_content_manager_new();
    attach_bridge(*w);

    GtkWidget* view_widget = new_web_view(w->content, desc.label == "main");
    w->view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    if (!desc.user_agent.empty()) webkit_settings_set_user_agent(settings, desc.user_agent.c_str());
    // A document restored from the page cache would not run the bridge script again and so
    // could not ask for the secret of its new visit.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), desc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), desc.width, desc.height);
    if (desc.min_width > 0 || desc.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = desc.min_width;
        geometry.min_height = desc.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(w->window), view_widget);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

    windows()[desc.label] = std::move(owned);
    with_window_cookie([label = desc.label, url = desc.url] {
        if (Window* win = find_window(label)) webkit_web_view_load_uri(win->view, url.c_str());
    });
    gtk_widget_show_all(w->window);
    return {};
}

}  // namespace shell

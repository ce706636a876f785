// Windows with one web view each, and the page bridge: page calls arrive through a script
// message handler with reply, raw-bytes answers and local files through custom schemes,
// events go back by evaluating a dispatch call. Everything here runs on the main thread;
// other threads reach it by posting.
#include "shell/window.h"

#include "shell/acl.h"
#include "shell/asset.h"
#include "shell/bridge_binary.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/localhost.h"
#include "shell/media_stream.h"
#include "shell/opener.h"
#include "shell/page_scripts.h"
#include "shell/pending_bytes.h"
#include "shell/runtime.h"
#include "support/ids.h"
#include "support/json.h"
#include "support/log.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>

namespace shell {

namespace json = tovrana::json;

namespace {

constexpr const char* kTrustedOrigin = "http://localhost:3002";

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<std::string> init_scripts;
    // The secret of the document now in the main frame, handed to its bridge script once.
    std::string secret;
    bool secret_open = false;      // a new document committed and has not asked yet
    bool proven = false;           // the committed document came from this process's server
    std::uint64_t generation = 0;  // new with every document; stale answers are dropped
    EventListeners listeners;
};

std::map<std::string, std::unique_ptr<Window>, std::less<>>& windows() {
    static auto* w = new std::map<std::string, std::unique_ptr<Window>, std::less<>>();
    return *w;
}

AssetScope& asset_scope() {
    static auto* s = new AssetScope();
    return *s;
}

int g_exit_code = 0;

// Documents of every window draw from one count, so an answer meant for a closed window's page
// never matches a page of a new window under the same label.
std::uint64_t g_last_generation = 0;

// On the main thread the closure runs at once; from any other thread it is queued on the main
// loop and runs there, never in the caller.
void post_to_main(std::function<void()> fn) {
    if (on_main_thread()) return fn();
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            expect_main_thread("a closure posted to the main loop");
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Window* find_window(std::string_view label) {
    auto it = windows().find(label);
    return it == windows().end() ? nullptr : it->second.get();
}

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

void add_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* us =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
}

void install_page_scripts(Window& w) {
    add_script(w.content, bridge_script());
    for (const auto& plugin : gtk_builder().plugins)
        for (const auto& script : plugin.page_scripts) add_script(w.content, script);
    for (const auto& script : w.init_scripts) add_script(w.content, script);
}

// The answer goes back as the reply's message text, which the bridge script reads as the
// answer, never as a JavaScript value that the shell makes: a value made here lives in a
// JavaScriptCore context of this process, and every such context tried (WebKit's own, which it
// releases a while after the last message, and one kept by the shell) left the web view's
// allocator to fail later, at a page call or in its scavenger, minutes after the answers.
void reply_json(WebKitScriptMessageReply* reply, const std::string& text) {
    expect_main_thread(__func__);
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

std::string error_reply(std::string_view text) {
    return json::Object().str("e", text).ordered();
}

// --- shell plugin commands -----------------------------------------------------

void emit_on_main(const std::string& name, std::string payload);

// A plugin call, once admitted, runs on the calling window and its listeners.
void handle_plugin(Window* w, std::string_view command, const boost::json::value* args,
                   const Responder& responder) {
    expect_main_thread(__func__);
    const char* uri = webkit_web_view_get_uri(w->view);
    auto admitted = check_plugin_command(command, w->label, uri ? uri : "");
    if (!admitted) return responder.respond(Answer::error(admitted.error()));
    PluginTarget target{w->label, w->window, w->view, {}, {}};
    for (const auto& [label, other] : windows()) target.window_labels.push_back(label);
    target.events.listeners = &w->listeners;
    target.events.emit = [](std::string event, std::string payload) {
        emit_on_main(event, std::move(payload));
    };
    run_plugin_command(target, command, args, responder);
}

// --- page calls ----------------------------------------------------------------

std::string string_of(JSCValue* v) {
    gchar* raw = jsc_value_to_string(v);
    std::string out = raw ? raw : "";
    g_free(raw);
    return out;
}

// A call with number arrays comes as a list of texts: the message, the arrays' layout and
// the arrays' Base64 (shell/bridge_binary.h).
struct PostedArrays {
    std::string layout;
    std::vector<std::string> encoded;
};

// The message text; for a list, also its arrays. Nothing when the value is neither form.
std::optional<std::string> posted_message(JSCValue* value, PostedArrays& arrays) {
    if (jsc_value_is_string(value)) return string_of(value);
    if (!jsc_value_is_array(value)) return std::nullopt;
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const int n = jsc_value_to_int32(length);
    g_object_unref(length);
    if (n < 3) return std::nullopt;
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
        const bool text = jsc_value_is_string(item);
        if (text) texts.push_back(string_of(item));
        g_object_unref(item);
        if (!text) return std::nullopt;
    }
    arrays.layout = std::move(texts[1]);
    arrays.encoded.assign(std::make_move_iterator(texts.begin() + 2),
                          std::make_move_iterator(texts.end()));
    return std::move(texts[0]);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    expect_main_thread(__func__);
    auto* w = static_cast<Window*>(data);
    PostedArrays posted;
    const std::optional<std::string> text = posted_message(value, posted);
    if (!text) {
        reply_json(reply, error_reply("IPC call refused: malformed message"));
        return TRUE;
    }
    std::optional<BridgeMessage> msg = read_bridge_message(*text);
    constexpr std::string_view refused = "IPC call refused: not from the application's main page";
    if (msg && msg->asks_secret) {
        // The bridge script asks at document start, before any page script or sub-frame of
        // the new document exists, so the first asker after a commit is the main frame.
        if (!w->secret_open || !main_page_proven(w->view)) {
            reply_json(reply, error_reply(refused));
            return TRUE;
        }
        w->secret_open = false;
        w->secret = tovrana::random_hex_token();
        reply_json(reply, json::Object().str("s", w->secret).ordered());
        return TRUE;
    }
    if (!msg || w->secret.empty() || msg->secret.size() != w->secret.size() ||
        CRYPTO_memcmp(msg->secret.data(), w->secret.data(), w->secret.size()) != 0 ||
        !main_page_proven(w->view)) {
        reply_json(reply, error_reply(refused));
        return TRUE;
    }

    Invoke call;
    call.command = std::move(msg->command);
    call.payload = std::move(msg->payload);
    if (!posted.encoded.empty()) {
        if (const auto wrong = place_number_arrays(call.payload, posted.layout, posted.encoded)) {
            tovrana::log::warn("tovrana_shell", "refused a call's number arrays: {}", *wrong);
            reply_json(reply, error_reply("IPC call refused: malformed message"));
            return TRUE;
        }
    }

    webkit_script_message_reply_ref(reply);
    const std::string label = w->label;
    const std::uint64_t generation = w->generation;
    call.app = gtk_app_handle_ptr();
    // Answers may come from any thread; they are delivered on the main thread, and dropped
    // when the page that asked is gone. The responder answers once; the reply is released
    // once, with the answer.
    call.responder = Responder([reply, label, generation](Answer a) {
        post_to_main([reply, label, generation, a = std::move(a)]() mutable {
            Window* win = find_window(label);
            if (win && win->generation == generation) {
                if (a.kind == Answer::Kind::bytes) {
                    const std::string token = put_pending_bytes(std::move(a.bytes));
                    reply_json(reply, json::Object().str("t", token).ordered());
                } else if (a.is_error()) {
                    reply_json(reply, error_reply(a.text));
                } else {
                    reply_json(reply, json::Object().raw("v", a.text).ordered());
                }
            }
            webkit_script_message_reply_unref(reply);
        });
    });
    if (call.command.starts_with("plugin:")) {
        // Plugin answers take the same road as the backend's: a dialog answers much later.
        handle_plugin(w, call.command, call.payload.json(), call.responder);
        return TRUE;
    }
    const std::string name = call.command;
    const auto& handler = gtk_builder().invoke_handler;
    if (!handler || !handler(call)) call.responder.respond(Answer::error(not_found_text(name)));
    return TRUE;
}

// --- events ----------------------------------------------------------------------

void emit_on_main(const std::string& name, std::string payload) {
    expect_main_thread(__func__);
    for (auto& [label, w] : windows()) {
        auto it = w->listeners.find(std::string_view(name));
        if (it == w->listeners.end() || it->second.empty()) continue;
        // The name passed the event-name rule and the payload is written JSON (line
        // separators escaped), so both go into the script as JSON texts only.
        const std::string script = fmt::format("window.{} && window.{}({}, {});", kDispatch,
                                               kDispatch, json::string(name), payload);
        webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

// --- custom schemes -----------------------------------------------------------

void finish(WebKitURISchemeRequest* request, unsigned status, GInputStream* stream, gint64 length,
            const std::vector<std::pair<std::string, std::string>>& headers,
            const char* content_type) {
    expect_main_thread(__func__);
    GInputStream* body = stream ? stream : g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    if (content_type) webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

std::string request_header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    const char* v = h ? soup_message_headers_get_one(h, name) : nullptr;
    return v ? v : "";
}

// The shell's page scheme serves nothing of its own yet: page calls use the message handler
// and raw-bytes answers the local UI server.
void on_tovrana_scheme(WebKitURISchemeRequest* request, gpointer) {
    expect_main_thread(__func__);
    finish(request, 404, nullptr, 0, {{"Access-Control-Allow-Origin", kTrustedOrigin}},
           "text/plain");
}

// A stream over one byte range of a file, read as the web view asks for it.
struct RangeStream {
    GInputStream parent;
    int fd;
    guint64 offset;
    guint64 remaining;
};
struct RangeStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                         GError** error) {
    auto* s = reinterpret_cast<RangeStream*>(stream);
    if (s->remaining == 0) return 0;
    if (count > s->remaining) count = s->remaining;
    for (;;) {
        const ssize_t n = ::pread(s->fd, buffer, count, static_cast<off_t>(s->offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", g_strerror(errno));
            return -1;
        }
        s->offset += static_cast<guint64>(n);
        s->remaining -= static_cast<guint64>(n);
        if (n == 0) s->remaining = 0;  // the file shrank
        return n;
    }
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* s = reinterpret_cast<RangeStream*>(stream);
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    return TRUE;
}

void range_stream_finalize(GObject* object) {
    auto* s = reinterpret_cast<RangeStream*>(object);
    if (s->fd >= 0) ::close(s->fd);
    G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
    G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
}

void range_stream_init(RangeStream* s) {
    s->fd = -1;
}

GInputStream* range_stream_new(int fd, guint64 offset, guint64 length) {
    auto* s = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
    s->fd = fd;
    s->offset = offset;
    s->remaining = length;
    return G_INPUT_STREAM(s);
}

const char* media_type(const std::string& path) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    gchar* mime = g_content_type_get_mime_type(type);
    g_free(type);
    static thread_local std::string keep;
    keep = mime ? mime : "application/octet-stream";
    g_free(mime);
    return keep.c_str();
}

// The media element's way to a file it may play: an address of the media stream server for
// the path (shell/media_stream.h), given only where the file itself would be.
void answer_stream_address(WebKitURISchemeRequest* request, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    static std::shared_ptr<MediaStreams> streams;
    if (!streams) {
        auto started = start_media_streams(MediaStreamOptions{.allow_origin = kTrustedOrigin},
                                           [](const std::string& p) {
                                               // The scope is set once at start, before the window
                                               // exists.
                                               return lookup_asset(asset_scope(), p);
                                           });
        if (!started) {
            tovrana::log::warn("tovrana_shell", "{}", started.error());
            finish(request, 503, nullptr, 0, headers, "text/plain");
            return;
        }
        streams = *started;
    }
    const std::string url = media_stream_url(*streams, path);
    GBytes* body = g_bytes_new(url.data(), url.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    finish(request, 200, in, static_cast<gint64>(url.size()), headers, "text/plain");
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
    expect_main_thread(__func__);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Access-Control-Allow-Origin", kTrustedOrigin}, {"Accept-Ranges", "bytes"}};
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view || !main_page_proven(view)) {
        finish(request, 403, nullptr, 0, headers, "text/plain");
        return;
    }
    const auto path = asset_url_path(webkit_uri_scheme_request_get_uri(request));
    if (!path) {
        finish(request, 400, nullptr, 0, headers, "text/plain");
        return;
    }
    const auto found = lookup_asset(asset_scope(), *path);
    if (found.status != AssetStatus::ok) {
        finish(request, found.status == AssetStatus::forbidden ? 403 : 404, nullptr, 0, headers,
               "text/plain");
        return;
    }
    if (std::string_view(webkit_uri_scheme_request_get_uri(request)).ends_with("?stream")) {
        answer_stream_address(request, *path, headers);
        return;
    }
    const int fd = ::open(found.real_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        finish(request, 404, nullptr, 0, headers, "text/plain");
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const char* type = media_type(found.real_path);
    const auto range = parse_range(request_header(request, "Range"), size);
    const bool head =
        std::string_view(webkit_uri_scheme_request_get_http_method(request)) == "HEAD";
    if (range.kind == RangeKind::unsatisfiable) {
        ::close(fd);
        headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        finish(request, 416, nullptr, 0, headers, type);
        return;
    }
    std::uint64_t first = 0, length = size;
    unsigned status = 200;
    if (range.kind == RangeKind::partial) {
        first = range.range.first;
        length = range.range.last - range.range.first + 1;
        status = 206;
        headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.range.first,
                                                          range.range.last, size));
    }
    headers.emplace_back("Content-Length", std::to_string(length));
    if (head) {
        ::close(fd);
        finish(request, status, nullptr, 0, headers, type);
        return;
    }
    finish(request, status, range_stream_new(fd, first, length), static_cast<gint64>(length),
           headers, type);
}

void register_schemes_once() {
    static bool done = false;
    if (done) return;
    done = true;
    WebKitWebContext* web = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    const std::string page_scheme(gtk_app_handle().context->config->page_scheme);
    for (const char* scheme : {page_scheme.c_str(), "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(web, page_scheme.c_str(), on_tovrana_scheme, nullptr,
                                           nullptr);
    webkit_web_context_register_uri_scheme(web, "asset", on_asset_scheme, nullptr, nullptr);
    g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), nullptr);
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

bool main_page_proven(WebKitWebView* view) {
    expect_main_thread(__func__);
    const Window* w = window_of_view(view);
    return w && w->proven && on_trusted_origin(view);
}

int gtk_exit_code() {
    return g_exit_code;
}

void gtk_set_asset_scope(AssetScope scope) {
    asset_scope() = std::move(scope);
}

tovrana::Result<void> create_window(const WindowDesc& desc) {
    expect_main_thread(__func__);
    if (windows().count(desc.label))
        return tovrana::make_error(
            fmt::format("a window labelled `{}` already exists", desc.label));
    register_schemes_once();

    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->label = desc.label;
    w->init_scripts = desc.init_scripts;
    w->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, kMessageHandler, nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::__tovrana_ipc__",
                     G_CALLBACK(on_message), w);
    install_page_scripts(*w);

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

tovrana::Result<void> gtk_emit_to_pages(std::string_view name, const std::string& payload) {
    post_to_main([n = std::string(name), p = payload]() mutable { emit_on_main(n, std::move(p)); });
    return {};
}

tovrana::Result<void> gtk_eval_in_window(std::string_view label, const std::string& script) {
    post_to_main([l = std::string(label), script] {
        if (Window* w = find_window(l))
            webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    });
    return {};
}

}  // namespace shell

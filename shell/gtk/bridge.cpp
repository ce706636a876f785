// The page bridge: page calls arrive through a script message handler with reply (the
// message text, and for number arrays their layout and Base64), are checked against the
// document's secret and proof, and go to the backend's table or the plugin command table;
// answers come back as the reply's text, raw bytes through the local UI server, and events
// by evaluating a dispatch call. Other threads reach the main thread by posting.
#include "shell/acl.h"
#include "shell/bridge_binary.h"
#include "shell/bridge_message.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/windows.h"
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

#include <optional>

namespace shell {

namespace json = tovrana::json;

namespace {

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
    target.events.emit = emit_on_main;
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

}  // namespace

void attach_bridge(Window& w) {
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w.content, kMessageHandler, nullptr);
    g_signal_connect(w.content, "script-message-with-reply-received::__tovrana_ipc__",
                     G_CALLBACK(on_message), &w);
    install_page_scripts(w);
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

// The event commands' bodies. Their argument errors keep a short form of their own rather than
// the argument reader's.
#include "shell/event_commands.h"

#include "shell/handle.h"
#include "support/json.h"

namespace shell {

namespace {

// Gives the "event" argument only when it is a JSON string, so an absent event and a non-string
// event both count as invalid arguments.
const boost::json::value* event_text(const PluginCall& c) {
    const auto* ev = plugin_arg(c, "event");
    return ev && ev->is_string() ? ev : nullptr;
}

// An absent payload becomes the text "null", so every emitted event carries JSON text.
std::string payload_of(const PluginCall& c) {
    const auto* payload = plugin_arg(c, "payload");
    return payload ? tovrana::json::write(*payload) : "null";
}

// The bodies are rows that need the window, which comes with its events.
bool without_events(const PluginCall& c, const Responder& responder) {
    // Returns true after it has already answered, so each command stops at once. The error names
    // the command by its key.
    if (c.events && c.events->listeners) return false;
    responder.respond(Answer::error(plugin_unavailable_text(c.key)));
    return true;
}

}  // namespace

// The argument checks come before the name check, so a call with a bad name and no handler reports
// invalid args. On success the answer echoes the handler id.
void listen_command(const PluginCall& c, const Responder& responder) {
    if (without_events(c, responder)) return;
    const auto* ev = event_text(c);
    const auto* handler = plugin_arg(c, "handler");
    if (!ev || !handler || !handler->is_int64())
        return responder.respond(Answer::error("invalid args for command listen"));
    if (!is_valid_event_name(ev->get_string()))
        return responder.respond(Answer::error(std::string(kInvalidEventNameText)));
    (*c.events->listeners)[std::string(ev->get_string())].insert(handler->get_int64());
    responder.respond(Answer::json_text(tovrana::json::number(handler->get_int64())));
}

void unlisten_command(const PluginCall& c, const Responder& responder) {
    if (without_events(c, responder)) return;
    const auto* ev = event_text(c);
    const auto* id = plugin_arg(c, "eventId");
    if (!ev || !id || !id->is_int64())
        return responder.respond(Answer::error("invalid args for command unlisten"));
    auto& listeners = *c.events->listeners;
    // An unknown event or id still answers null. The name is not validated here, only looked up.
    if (auto it = listeners.find(std::string_view(ev->get_string())); it != listeners.end())
        it->second.erase(id->get_int64());
    responder.respond(Answer::null());
}

void emit_command(const PluginCall& c, const Responder& responder) {
    if (without_events(c, responder)) return;
    const auto* ev = event_text(c);
    if (!ev) return responder.respond(Answer::error("invalid args for command emit"));
    if (!is_valid_event_name(ev->get_string()))
        return responder.respond(Answer::error(std::string(kInvalidEventNameText)));
    c.events->emit(std::string(ev->get_string()), payload_of(c));
    responder.respond(Answer::null());
}

void emit_to_command(const PluginCall& c, const Responder& responder) {
    if (without_events(c, responder)) return;
    const auto* ev = event_text(c);
    const boost::json::value* label = plugin_arg(c, "target");
    // `target` may be a bare label string or an object with a "label" field. An object without one
    // leaves `label` null and fails.
    if (label && label->is_object()) label = label->get_object().if_contains("label");
    if (!ev || !label || !label->is_string())
        return responder.respond(Answer::error(
            "invalid args for command emit_to: expected `target` (a label) and `event`"));
    if (!is_valid_event_name(ev->get_string()))
        return responder.respond(Answer::error(std::string(kInvalidEventNameText)));
    // Every window has one web view under its own label, and every listener of the program is
    // in the main window.
    if (label->get_string() == "main") c.events->emit(std::string(ev->get_string()), payload_of(c));
    responder.respond(Answer::null());
}

}  // namespace shell

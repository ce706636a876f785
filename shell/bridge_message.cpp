#include "shell/bridge_message.h"

#include "support/encoding.h"
#include "support/json_read.h"

#include <boost/json/parse.hpp>

namespace shell {

std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
    boost::system::error_code ec;
    const boost::json::value msg = boost::json::parse(text, ec);
    const boost::json::object* o = ec ? nullptr : msg.if_object();
    if (!o) return std::nullopt;
    BridgeMessage out;
    if (o->contains("h")) {
        out.asks_secret = true;
        return out;
    }
    const auto* secret = o->if_contains("s");
    const auto* command = o->if_contains("c");
    if (!secret || !secret->is_string() || !command || !command->is_string()) return std::nullopt;
    out.secret = std::string(secret->get_string());
    out.command = std::string(command->get_string());

    if (const auto* b = o->if_contains("b"); b && b->is_string()) {
        // The script writes them with btoa: anything else did not come from it.
        auto bytes = tovrana::base64_decode(b->get_string());
        if (!bytes) return std::nullopt;
        out.payload.data = Bytes(bytes->begin(), bytes->end());
    } else if (const auto* a = o->if_contains("a"); a && a->is_string()) {
        // The arguments travel as their own JSON text, so that a value the reader refuses (a
        // lone surrogate, too deep a nesting) is an argument error of its command.
        boost::system::error_code aec;
        auto args = tovrana::json::parse(a->get_string(), aec);
        if (aec)
            out.payload.data = UnreadablePayload{aec.message()};
        else
            out.payload.data = std::move(args);
    } else {
        out.payload.data = boost::json::object();
    }
    return out;
}

}  // namespace shell

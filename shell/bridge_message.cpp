#include "shell/bridge_message.h"

#include "support/encoding.h"

#include <boost/json/parse.hpp>

namespace shell {

std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value msg = boost::json::parse(text, ec);
    boost::json::object* o = ec ? nullptr : msg.if_object();
    if (!o) return std::nullopt;
    const auto* secret = o->if_contains("s");
    const auto* command = o->if_contains("c");
    if (!secret || !secret->is_string() || !command || !command->is_string()) return std::nullopt;

    BridgeMessage out;
    out.secret = std::string(secret->get_string());
    out.command = std::string(command->get_string());
    if (const auto* b = o->if_contains("b"); b && b->is_string()) {
        // The script writes them with btoa: anything else did not come from it.
        auto bytes = tovrana::base64_decode(b->get_string());
        if (!bytes) return std::nullopt;
        out.payload.data = Bytes(bytes->begin(), bytes->end());
    } else if (auto* a = o->if_contains("a")) {
        out.payload.data = std::move(*a);
    } else {
        out.payload.data = boost::json::object();
    }
    return out;
}

}  // namespace shell

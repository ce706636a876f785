// Reading one message of the page bridge: the JSON text that the bridge script posts, either
// its request for the page secret or a call with the secret, the command name and the
// arguments (their own JSON text, or Base64 bytes).
#pragma once

#include "shell/invoke.h"

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct BridgeMessage {
    bool asks_secret = false;  // {"h": ...}; nothing else of the message is read then
    std::string secret;
    std::string command;
    Payload payload;
};

// Nothing when the text is not such a message: not a JSON object, a call without a text
// secret or command, or bytes that are not canonical Base64. Arguments that the JSON reader
// refuses are an unreadable payload, for the command to answer; absent ones an empty object.
std::optional<BridgeMessage> read_bridge_message(std::string_view text);

}  // namespace shell

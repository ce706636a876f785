// Reading one message of the page bridge: the JSON text that the bridge script posts. It is
// either the document's first question for its secret, or a call with the secret, the command
// name and either the arguments as their own JSON text or Base64 bytes.
#pragma once

#include "shell/invoke.h"

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct BridgeMessage {
    bool handshake = false;  // the bridge script of a new document asking for its secret
    std::string secret;
    std::string command;
    Payload payload;
};

// Nothing when the text is not such a message: not a JSON object, no text secret or command,
// arguments that are not a text, or bytes that are not canonical Base64. Arguments that are
// absent are an empty object; an argument text the JSON reader refuses is an unreadable
// payload, so that its command can answer it as an argument error.
std::optional<BridgeMessage> read_bridge_message(std::string_view text);

}  // namespace shell

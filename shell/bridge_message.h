// Reading one message of the page bridge: the JSON text that the bridge script posts, with the
// page secret, the command name and either JSON arguments or Base64 bytes.
#pragma once

#include "shell/invoke.h"

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct BridgeMessage {
    std::string secret;
    std::string command;
    Payload payload;
};

// Nothing when the text is not such a message: not a JSON object, no text secret or command,
// or bytes that are not canonical Base64. Arguments that are absent are an empty object.
std::optional<BridgeMessage> read_bridge_message(std::string_view text);

}  // namespace shell

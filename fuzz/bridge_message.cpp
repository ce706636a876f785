// One message of the page bridge as the page (or a script that got into it) posts it.
#include "shell/bridge_message.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = shell::read_bridge_message(text);
    if (msg && msg->payload.json()) (void)msg->payload.json()->is_object();
    return 0;
}

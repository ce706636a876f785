// The read-aloud service's messages: each record is a kind byte (odd: text, even: binary), a
// 16-bit length and that many bytes, read the way the client reads its socket.
#include "src/edge_tts/edge_tts.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string audio;
    while (in.remaining_bytes() > 0) {
        const bool text = in.ConsumeIntegral<std::uint8_t>() & 1;
        const std::string message = in.ConsumeBytesAsString(in.ConsumeIntegral<std::uint16_t>());
        if (text) {
            if (message.find("Path:turn.end") != std::string::npos) break;
            continue;
        }
        const std::string_view part = tovrana::edge_tts::audio_of_binary_frame(message);
        // The audio is a tail of the message, never bytes from outside it.
        if (!part.empty() && (part.data() < message.data() ||
                              part.data() + part.size() != message.data() + message.size()))
            std::abort();
        audio += part;
    }
    return 0;
}

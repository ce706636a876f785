// The chat service's event stream, received in chunks of any size: the answer must not
// depend on where the chunks break.
#include "src/lib/cloud/cloud_chat.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Feeds one state the pieces that end at each break, then the tail. The deltas' JSON and the final
// result are joined with a NUL, so both have to agree between runs.
std::string read_all(const std::string& stream, const std::vector<std::size_t>& breaks) {
    tovrana::lib::ChatStreamState state;
    std::string deltas;
    std::size_t at = 0;
    for (const std::size_t cut : breaks) {
        for (const auto& d : tovrana::lib::feed_chat_stream(state, stream.substr(at, cut - at)))
            deltas += tovrana::lib::chat_delta_json(d);
        at = cut;
    }
    for (const auto& d : tovrana::lib::feed_chat_stream(state, stream.substr(at)))
        deltas += tovrana::lib::chat_delta_json(d);
    return deltas + '\0' + tovrana::lib::chat_stream_result(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::size_t> breaks;
    const std::size_t cuts = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < cuts; ++i) offsets.push_back(in.ConsumeIntegral<std::uint16_t>());
    const std::string stream = in.ConsumeRemainingBytesAsString();
    // The modulus puts each cut in 0..size, so cuts can fall at either end. Equal cuts give empty
    // pieces, which must change nothing either.
    for (std::size_t o : offsets) breaks.push_back(stream.empty() ? 0 : o % (stream.size() + 1));
    // read_all cuts from at to cut, so the cuts must not decrease.
    std::sort(breaks.begin(), breaks.end());
    if (read_all(stream, {}) != read_all(stream, breaks)) std::abort();
    return 0;
}

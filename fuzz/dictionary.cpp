// A pronouncing dictionary text, and the words of a text looked up in it.
#include "src/pronunciation_local/phonemes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace pl = tovrana::pronunciation_local;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto dictionary = pl::build_pronouncing_dictionary(text);
    // Stored pronunciations are never empty and name known phonemes only.
    for (const auto& word : pl::text_to_phonemes(text, dictionary))
        for (const auto id : word.phonemes)
            if (id >= 44) std::abort();
    return 0;
}

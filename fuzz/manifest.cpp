// The release manifest from the update server, and the choice of this machine's download.
#include "src/lib/update/minisign.h"
#include "src/lib/update/release_manifest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lib = tovrana::lib;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto release = lib::parse_release(body);
    if (!release) return 0;
    for (const char* kind : {"appimage", "deb", "rpm", ""}) {
        const auto target = lib::find_target(*release, lib::target_keys(kind));
        if (target) (void)lib::parse_minisign_signature(target->download.signature);
    }
    return 0;
}

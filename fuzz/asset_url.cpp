// Asset URLs from the page: decoding, the scope check and the Range header of the answer.
#include "shell/asset.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint64_t file_size = in.ConsumeIntegral<std::uint32_t>();
    const std::string range = in.ConsumeRandomLengthString(64);
    const std::string uri = in.ConsumeRemainingBytesAsString();

    const auto r = shell::parse_range(range, file_size);
    if (r.kind == shell::RangeKind::partial &&
        (r.range.first > r.range.last || r.range.last >= file_size))
        std::abort();

    static const shell::AssetScope scope{{"/home/user", "/home/user/.local/share/app"}};
    const auto path = shell::asset_url_path("asset://localhost/" + uri);
    if (!path) return 0;
    if (path->empty() || path->front() != '/') std::abort();
    (void)shell::scope_allows(scope, *path);
    // What the page builds for a path names that path again.
    if (shell::asset_url_path(shell::asset_url(*path)) != *path) std::abort();
    return 0;
}

// The release manifest as the updater reads it: version, notes, publication date and one
// download (address and signature) per target key.
#pragma once

#include "src/lib/update/update_version.h"
#include "support/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrana::lib {

// The platform key of this build in a release manifest and in the update endpoint's answer.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct ReleaseDownload {
    std::string url;
    std::string signature;  // the minisign signature file, Base64-encoded
};

struct Release {
    std::string version_text;
    SemanticVersion version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // "pub_date", checked to be RFC 3339
    // Entries of "platforms" in their written order; none when the manifest has no
    // "platforms" member and gives one download for every target.
    std::optional<std::vector<std::pair<std::string, ReleaseDownload>>> platforms;
    ReleaseDownload single;
};

// Refuses what does not fit the manifest's form, with the member named.
Result<Release> parse_release(std::string_view body);

bool is_rfc3339(std::string_view s);

// The target keys the updater looks for, in order: this machine with the package kind
// ("appimage", "deb", "rpm") when it is known, then this machine alone.
std::vector<std::string> target_keys(std::string_view package_kind);

struct ReleaseTarget {
    std::string key;
    ReleaseDownload download;
};

// The first key with an entry wins; a manifest without "platforms" serves the first key.
Result<ReleaseTarget> find_target(const Release& release, const std::vector<std::string>& keys);

}  // namespace tovrana::lib

// Version numbers of releases: the page's own light rule and the updater's semantic versions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::lib {

// The page's own version rule: up to three dot-separated unsigned 32-bit numbers.
struct VersionTriple {
    std::uint32_t major = 0, minor = 0, patch = 0;
    friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// Takes pieces off the front of `rest` (split at '.') until one is a number; none when no
// piece is left. A view without data (default-constructed) holds no piece; "" holds one.
std::optional<std::uint32_t> next_version_number(std::string_view& rest);
VersionTriple parse_version_triple(std::string_view text);

// The updater's rule: semantic versions with pre-release precedence.
struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
    std::string build;             // ignored by precedence
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Negative, zero or positive as `a` ranks below, equal to or above `b`.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// The pieces of `s` between the separators, empty ones included.
std::vector<std::string_view> split_at(std::string_view s, char sep);

}  // namespace tovrana::lib

// The asset protocol's rules, apart from the web view: which local files the page may address
// as asset://localhost/<percent-encoded absolute path>, and how byte ranges are answered.
#pragma once

#include "shell/handle.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct AssetScope {
    std::vector<std::string> dirs;  // each entry admits dir + "/**"
};

// Resolves the configured entries ("$HOME/**", ...); an entry whose directory cannot be
// resolved is left out.
AssetScope build_asset_scope(std::span<const std::string_view> entries, const AppHandle& app);

// A wildcard never matches a component that begins with "."; the directory part is literal.
bool scope_allows(const AssetScope& scope, std::string_view absolute_path);

// The file path an asset URL names, or nothing when it is not one (a NUL, undecodable text).
std::optional<std::string> asset_url_path(std::string_view uri);

// "asset://localhost/" + every byte but A-Z a-z 0-9 ! ' ( ) * - . _ ~ as %XX.
std::string asset_url(std::string_view absolute_path);

struct ByteRange {
    std::uint64_t first = 0, last = 0;  // inclusive
};

enum class RangeKind { whole, partial, unsatisfiable };

struct RangeAnswer {
    RangeKind kind = RangeKind::whole;
    ByteRange range;
};

// One range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n"); anything this server
// does not answer as a range (several ranges, another unit, bad syntax) is the whole file.
RangeAnswer parse_range(std::string_view header, std::uint64_t size);

enum class AssetStatus { ok, forbidden, not_found };

struct AssetLookup {
    AssetStatus status = AssetStatus::not_found;
    std::string real_path;
};

// Checks the path before and after following links and "..".
AssetLookup lookup_asset(const AssetScope& scope, const std::string& path);

}  // namespace shell

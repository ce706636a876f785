/*
 * Decides which local files a page may reach as asset URLs and how much of each file to send.
 * build_asset_scope turns configured entries into absolute base directories once, and every later
 * check reads only that AssetScope. For a request, asset_url_path decodes the URL into a path,
 * lookup_asset tests it against the scope before and after resolving links, and parse_range picks
 * the bytes of the file it found. asset_url does the reverse of asset_url_path, so the path it
 * encodes decodes back unchanged.
 */
#include "shell/asset.h"

#include "support/text.h"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace shell {

namespace {

std::optional<BaseDir> base_of(std::string_view var) {
    if (var == "$HOME") return BaseDir::home;
    if (var == "$AUDIO") return BaseDir::audio;
    if (var == "$DOWNLOAD") return BaseDir::download;
    if (var == "$DOCUMENT") return BaseDir::document;
    if (var == "$DESKTOP") return BaseDir::desktop;
    if (var == "$APPLOCALDATA" || var == "$APPDATA") return BaseDir::app_local_data;
    return std::nullopt;
}

// Trailing slashes are dropped except from "/" itself, so "/home/user/" and "/home/user/a/.." both
// become "/home/user", the form scope_allows expects.
std::string lexically_normal(const std::string& p) {
    std::string out = std::filesystem::path(p).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

AssetScope build_asset_scope(std::span<const std::string_view> entries, const AppHandle& app) {
    AssetScope scope;
    for (std::string_view entry : entries) {
        const auto slash = entry.find('/');
        const auto base = base_of(entry.substr(0, slash));
        if (!base) continue;
        auto dir = app.path(*base);
        if (!dir) continue;
        std::string d = lexically_normal(dir->string());
        // Empty or relative results are left out because scope_allows compares absolute paths by
        // prefix.
        if (d.empty() || d.front() != '/') continue;
        scope.dirs.push_back(d);
    }
    return scope;
}

// Example with dirs {"/home/user", "/home/user/.local/share/app"}: "/home/user/.local/share/app/f"
// fails the first entry at ".local" but passes the second, whose own text is literal.
// "/home/userx/a" never matches, thanks to the added '/', and the directory itself is refused by
// the size check.
bool scope_allows(const AssetScope& scope, std::string_view path) {
    for (const auto& dir : scope.dirs) {
        const std::string prefix = dir == "/" ? "/" : dir + "/";
        if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
        std::string_view rest = path.substr(prefix.size());
        bool hidden = false;
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const std::string_view component = rest.substr(0, slash);
            // An empty component, from "//" or a trailing '/', is refused like a dot file.
            if (component.empty() || component.front() == '.') {
                hidden = true;
                break;
            }
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        if (!hidden) return true;
    }
    return false;
}

std::optional<std::string> asset_url_path(std::string_view uri) {
    constexpr std::string_view prefix = "asset://localhost/";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    if (const auto q = rest.find_first_of("?#"); q != std::string_view::npos)
        rest = rest.substr(0, q);
    std::string path = tovrana::percent_decode(rest);
    if (path.find('\0') != std::string::npos || !tovrana::is_valid_utf8(path)) return std::nullopt;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

std::string asset_url(std::string_view path) {
    std::string out = "asset://localhost/";
    for (unsigned char c : path) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '!' || c == '\'' || c == '(' || c == ')' ||
                          c == '*' || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Examples for a 1000-byte file: "bytes=-200" gives 800-999, "bytes=-5000" gives 0-999,
// "bytes=500-" and "bytes=500-2000" give 500-999, and "bytes=1000-" or "bytes=-0" is
// unsatisfiable.
RangeAnswer parse_range(std::string_view h, std::uint64_t size) {
    RangeAnswer whole;
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    h = trim(h);
    if (!h.starts_with("bytes=")) return whole;
    std::string_view spec = trim(h.substr(6));
    if (spec.find(',') != std::string_view::npos) return whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    auto number = [](std::string_view v, std::uint64_t& out) {
        // At most 19 digits keeps out * 10 + digit within 64 bits, since 9999999999999999999 is
        // below 2^64.
        if (v.empty() || v.size() > 19) return false;
        out = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    const std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    RangeAnswer r;
    r.kind = RangeKind::partial;
    if (a.empty()) {  // the last n bytes
        std::uint64_t n = 0;
        if (!number(b, n)) return whole;
        if (n == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
        r.range = {n >= size ? 0 : size - n, size - 1};
        return r;
    }
    std::uint64_t first = 0, last = 0;
    if (!number(a, first)) return whole;
    if (b.empty()) {
        last = size ? size - 1 : 0;
    } else {
        if (!number(b, last) || last < first) return whole;
        if (last >= size) last = size ? size - 1 : 0;
    }
    if (first >= size) return {RangeKind::unsatisfiable, {}};
    r.range = {first, last};
    return r;
}

// The first check refuses lexical escapes such as "/home/user/../etc" before the disk is touched.
// The second refuses a link inside the scope that resolves outside it. A path that cannot be
// resolved, or that is not a regular file, counts as not found.
AssetLookup lookup_asset(const AssetScope& scope, const std::string& path) {
    const std::string lexical = lexically_normal(path);
    if (!scope_allows(scope, lexical)) return {AssetStatus::forbidden, {}};
    char buf[PATH_MAX];
    if (!::realpath(lexical.c_str(), buf)) return {AssetStatus::not_found, {}};
    std::string real = buf;
    if (!scope_allows(scope, real)) return {AssetStatus::forbidden, {}};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(real, ec)) return {AssetStatus::not_found, {}};
    return {AssetStatus::ok, real};
}

}  // namespace shell

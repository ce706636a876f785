/*
 * Reads and compares versions in two ways. The lenient triple reader takes the first numeric dot
 * pieces and skips the rest. The strict semantic-version parser validates the core, the
 * pre-release and the build parts, and compare_precedence orders results by semantic-version
 * precedence. split_at is shared with the installer's PATH search.
 */
#include "src/lib/update/update_version.h"

#include <charconv>

namespace tovrana::lib {

namespace {

// One leading '+' is allowed. from_chars refuses values above the 32-bit range, so "4294967296"
// gives nullopt.
std::optional<std::uint32_t> version_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '-'))
            return false;
    return true;
}

// Leading zeros are refused except for "0" itself, so "01" fails.
std::optional<std::uint64_t> semver_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Always yields at least one piece: "" gives one empty view, and "a..b" gives "a", "", "b".
std::vector<std::string_view> split_at(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Consumes pieces until one is a number. A null data pointer marks the text as used up. For
// example, "v1.2.3" skips "v1", so parse_version_triple gives major 2 and minor 3, with patch left
// unset.
std::optional<std::uint32_t> next_version_number(std::string_view& rest) {
    while (rest.data() != nullptr) {
        const auto at = rest.find('.');
        const std::string_view piece = rest.substr(0, at);
        if (at == std::string_view::npos)
            rest = std::string_view();  // no pieces left
        else
            rest.remove_prefix(at + 1);
        if (auto n = version_piece(piece)) return n;
    }
    return std::nullopt;
}

VersionTriple parse_version_triple(std::string_view text) {
    // A view with a null data pointer marks "no pieces left", so give the empty text one.
    std::string_view rest = text.data() ? text : std::string_view("");
    VersionTriple t;
    if (auto n = next_version_number(rest)) {
        t.major = *n;
        if (auto m = next_version_number(rest)) {
            t.minor = *m;
            if (auto p = next_version_number(rest)) t.patch = *p;
        }
    }
    return t;
}

// The build is everything after the first '+', and the pre-release is what follows the first '-'
// before it. For example, "1.2.3-rc.1+b.7" gives build "b.7" and pre {"rc","1"}. An empty part, as
// in "1.2.3+", yields an empty identifier and fails.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        for (auto id : split_at(v.build, '.'))
            if (!is_identifier(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split_at(text.substr(dash + 1), '.')) {
            if (!is_identifier(id)) return std::nullopt;
            if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split_at(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = semver_number(core[0]);
    const auto minor = semver_number(core[1]);
    const auto patch = semver_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Build metadata is not compared.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A pre-release ranks below its release.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // No leading zeros, so the longer number is the larger.
            if (int c = cmp(x.size(), y.size())) return c;
            if (int c = x.compare(y)) return cmp(c, 0);
        } else if (xn != yn) {
            // For example, "1.0.0-alpha.1" ranks below "1.0.0-alpha.beta".
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = x.compare(y)) {
            return cmp(c, 0);
        }
    }
    // When every shared identifier is equal, the shorter list ranks lower, so "alpha" comes before
    // "alpha.1".
    return cmp(a.pre.size(), b.pre.size());
}

}  // namespace tovrana::lib

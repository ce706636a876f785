/*
 * Reads the update manifest, a JSON object with a semantic version and an optional notes text and
 * publication date. It also holds either one top-level download or a `platforms` object of
 * downloads keyed by platform name, each an absolute URL and a signature string. parse_release
 * checks each field and stops at the first fault, with a message naming it. target_keys builds the
 * ordered platform names to look for, and find_target picks the first of them present in a parsed
 * release.
 */
#include "src/lib/update/release_manifest.h"

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace tovrana::lib {

namespace {

// Returns false past the end of `s`, so callers need no length check first. For example, "07" at 0
// with range 1..12 gives true, while "13" gives false.
bool two_digits(std::string_view s, std::size_t at, int lo, int hi) {
    if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
        !std::isdigit(static_cast<unsigned char>(s[at + 1])))
        return false;
    const int v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return v >= lo && v <= hi;
}

// `where` is appended to each message to name the platform entry, and it is empty for a top-level
// download. The URL must parse as an absolute URI, while the signature only has to be a string.
Result<ReleaseDownload> read_download(const boost::json::object& o, std::string_view where) {
    const auto* url = o.if_contains("url");
    if (!url) return make_error(fmt::format("missing field `url`{}", where));
    if (!url->is_string() || !boost::urls::parse_absolute_uri(url->get_string()))
        return make_error(fmt::format("invalid `url`{}: expected an absolute URL", where));
    const auto* sig = o.if_contains("signature");
    if (!sig) return make_error(fmt::format("missing field `signature`{}", where));
    if (!sig->is_string())
        return make_error(fmt::format("invalid type of `signature`{}: expected a string", where));
    return ReleaseDownload{std::string(url->get_string()), std::string(sig->get_string())};
}

}  // namespace

// Only the shape and field ranges are checked: day 31 passes for any month, and second 60 is
// allowed. Nineteen characters of date and time plus at least a one-letter zone give the minimum
// length of 20.
bool is_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    const bool year = s.size() >= 4 && std::all_of(s.begin(), s.begin() + 4, [](char c) {
                          return std::isdigit(static_cast<unsigned char>(c));
                      });
    if (s.size() < 20 || !year || s[4] != '-' || !two_digits(s, 5, 1, 12) || s[7] != '-' ||
        !two_digits(s, 8, 1, 31) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !two_digits(s, 11, 0, 23) || s[13] != ':' || !two_digits(s, 14, 0, 59) || s[16] != ':' ||
        !two_digits(s, 17, 0, 60))
        return false;
    std::size_t i = 19;
    // A dot must be followed by at least one digit, and the fraction may have any length.
    if (s[i] == '.') {
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    const std::string_view zone = s.substr(i);
    if (zone == "Z" || zone == "z") return true;
    // A numeric offset is exactly six characters, such as "+05:30"; "+5:30" fails.
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && two_digits(zone, 1, 0, 23) &&
           zone[3] == ':' && two_digits(zone, 4, 0, 59);
}

Result<Release> parse_release(std::string_view body) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(body, ec);
    if (ec) return make_error(ec.message());
    if (!v.is_object()) return make_error("the release JSON is not an object");
    const auto& o = v.get_object();
    Release r;
    const auto* version = o.if_contains("version");
    if (!version) return make_error("missing field `version`");
    if (!version->is_string()) return make_error("invalid type of `version`: expected a string");
    r.version_text = std::string(version->get_string());
    auto parsed = parse_semantic_version(r.version_text);
    if (!parsed) return make_error(fmt::format("`{}` is not a semantic version", r.version_text));
    r.version = std::move(*parsed);
    // A null notes or pub_date counts as absent, not as a type error.
    if (const auto* notes = o.if_contains("notes"); notes && !notes->is_null()) {
        if (!notes->is_string()) return make_error("invalid type of `notes`: expected a string");
        r.notes = std::string(notes->get_string());
    }
    if (const auto* date = o.if_contains("pub_date"); date && !date->is_null()) {
        if (!date->is_string() || !is_rfc3339(date->get_string()))
            return make_error("`pub_date` is not an RFC 3339 date-time");
        r.date = std::string(date->get_string());
    }
    // When `platforms` is present, the top-level url and signature are not read. Entries keep the
    // JSON object's order, and one bad entry fails the whole release.
    if (const auto* platforms = o.if_contains("platforms")) {
        if (!platforms->is_object()) return make_error("invalid type of `platforms`");
        r.platforms.emplace();
        for (const auto& [key, entry] : platforms->get_object()) {
            const std::string name(key);
            if (!entry.is_object())
                return make_error(fmt::format("invalid entry `{}` of `platforms`", name));
            auto download =
                TRY(read_download(entry.get_object(), fmt::format(" in platform `{}`", name)));
            r.platforms->emplace_back(name, std::move(download));
        }
    } else {
        r.single = TRY(read_download(o, ""));
    }
    return r;
}

// With kind "deb" the keys are kPlatform plus "-deb", then kPlatform alone, so a package-specific
// download is preferred and the generic one is the fallback.
std::vector<std::string> target_keys(std::string_view package_kind) {
    const std::string base(kPlatform);
    if (package_kind.empty()) return {base};
    return {fmt::format("{}-{}", base, package_kind), base};
}

// Keys are tried in their own order, not the manifest's, so the earliest key present wins. A
// release without platforms answers with its single download under the first key, which
// target_keys always supplies.
Result<ReleaseTarget> find_target(const Release& release, const std::vector<std::string>& keys) {
    if (!release.platforms) return ReleaseTarget{keys.front(), release.single};
    for (const auto& key : keys)
        for (const auto& [name, download] : *release.platforms)
            if (name == key) return ReleaseTarget{key, download};
    std::string list;
    for (const auto& key : keys) list += (list.empty() ? "" : ", ") + key;
    return make_error(fmt::format(
        "None of the fallback platforms `{}` were found in the response `platforms` object", list));
}

}  // namespace tovrana::lib

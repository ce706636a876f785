// The grant table of the program's one capability, which grants every command of the plugin
// command table (shell/plugin_commands.h) to the main window, and the check applied to every
// plugin call.
#include "shell/acl.h"

#include "shell/config.h"
#include "shell/plugin_commands.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace shell {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only these schemes have a default port, so the ports of any other scheme are never dropped.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// A port as the URL standard serialises it: no leading zeros, empty for the default port.
std::string canonical_port(std::string_view port, std::string_view scheme) {
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // Example: "0080" for http shrinks to "80" and then to empty; a lone "0" is kept, as the loop
    // leaves one character.
    if (port == default_port(scheme)) return {};
    return std::string(port);
}

// Whole-text match: '*' stands for any run of characters and, where `any_one` is set, '?'
// for one character.
bool wildcard_matches(std::string_view pattern, std::string_view text, bool any_one = false) {
    // Greedy matching with one backtrack point: star marks the last '*' and resume the text it
    // took from; on a mismatch the star takes one more character. Example: "a*c" against "abcc"
    // first fails with a 'c' left over, then the star takes "bc" and the match succeeds.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == text[t] || (any_one && pattern[p] == '?'))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Parsed on first use; the function-local static is initialised once, even across threads, and
// never changed.
const UrlPattern& remote_pattern() {
    static const UrlPattern pattern = std::move(parse_url_pattern(kRemotePattern)).value();
    return pattern;
}

// The window label must match the grant's glob first. The local context compares only the URL's
// scheme, the remote pattern uses the cached parse, and any other context is parsed on each call;
// one that fails to parse admits nothing.
bool grant_applies(const CommandGrant& grant, std::string_view label, std::string_view url) {
    if (!glob_matches(grant.window, label)) return false;
    if (grant.context == kLocalContext) return is_local_page(url, app_config().page_scheme);
    if (grant.context == kRemotePattern) return url_pattern_matches(remote_pattern(), url);
    auto pattern = parse_url_pattern(grant.context);
    return pattern && url_pattern_matches(*pattern, url);
}

}  // namespace

// Each row of the plugin command table becomes "plugin:<plugin>|<command>" with two grants, built
// from kLocalContext and kRemotePattern, each paired with kWindowPattern.
const GrantTable& grant_table() {
    static const GrantTable table = [] {
        GrantTable t;
        for (const auto& row : plugin_command_table())
            t[fmt::format("plugin:{}|{}", row.plugin, row.command)] = {
                {std::string(kLocalContext), std::string(kWindowPattern)},
                {std::string(kRemotePattern), std::string(kWindowPattern)}};
        return t;
    }();
    return table;
}

// The '|' keeps plugin "log" from collecting the commands of a plugin whose name only begins with
// "log".
std::vector<std::string> granted_commands(std::string_view plugin) {
    const std::string prefix = fmt::format("plugin:{}|", plugin);
    std::vector<std::string> out;
    for (const auto& [key, grants] : grant_table())
        if (key.starts_with(prefix)) out.push_back(key.substr(prefix.size()));
    return out;
}

tovrana::Result<UrlPattern> parse_url_pattern(std::string_view text) {
    const auto bad = [&] { return tovrana::make_error(fmt::format("bad URL pattern {}", text)); };
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return bad();
    UrlPattern p;
    p.protocol = ascii_lower(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    const auto path_at = rest.find('/');
    std::string_view authority = rest.substr(0, path_at);
    p.pathname = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    if (p.pathname.find_first_of("?#") != std::string::npos) return bad();
    // The last ':' splits off the port; an empty port, or one that is neither digits nor "*", is
    // refused.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port = authority.substr(colon + 1);
        if (port.empty() || (port != "*" && !std::all_of(port.begin(), port.end(), [](char c) {
                                 return c >= '0' && c <= '9';
                             })))
            return bad();
        p.port = port == "*" ? "*" : canonical_port(port, p.protocol);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return bad();
    p.hostname = ascii_lower(authority);
    return p;
}

bool url_pattern_matches(const UrlPattern& pattern, std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return false;
    const std::string scheme = ascii_lower(parsed->scheme());
    std::string path(parsed->encoded_path());
    if (path.empty() && is_special_scheme(scheme))
        path.assign(1, '/');  // GCC 12 warns falsely on assigning a literal here
    return wildcard_matches(pattern.protocol, scheme) &&
           wildcard_matches(pattern.hostname, ascii_lower(parsed->encoded_host())) &&
           wildcard_matches(pattern.port, canonical_port(parsed->port(), scheme)) &&
           wildcard_matches(pattern.pathname, path);
}

bool glob_matches(std::string_view pattern, std::string_view text) {
    return wildcard_matches(pattern, text, true);
}

// Only the text before the first ':' is compared, ignoring case; an empty page scheme admits no
// page.
bool is_local_page(std::string_view url, std::string_view page_scheme) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || page_scheme.empty()) return false;
    return ascii_lower(url.substr(0, colon)) == ascii_lower(page_scheme);
}

std::string acl_refusal_text(std::string_view key) {
    return fmt::format("Command {} not allowed by ACL", key);
}

tovrana::Result<std::vector<CommandGrant>> check_plugin_command(std::string_view key,
                                                                std::string_view window_label,
                                                                std::string_view page_url) {
    // The denied map of the capability is empty, so only the allowed map decides.
    const auto& table = grant_table();
    // An unknown key has no grants and is refused like a call that no grant admits.
    auto it = table.find(key);
    std::vector<CommandGrant> kept;
    if (it != table.end())
        for (const auto& grant : it->second)
            if (grant_applies(grant, window_label, page_url)) kept.push_back(grant);
    if (kept.empty()) return tovrana::make_error(acl_refusal_text(key));
    return kept;
}

}  // namespace shell

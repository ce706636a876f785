// The access check for the shell's plugin commands: the grant table fixed at build time and
// the decision taken for every "plugin:<plugin>|<command>" call a page makes.
#pragma once

#include "shell/invoke.h"
#include "shell/local_ui.h"
#include "support/result.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The context of a grant for pages served under the shell's page scheme.
inline constexpr std::string_view kLocalContext = "local";
// The remote pages of the program's one capability: the local UI server, any path.
inline constexpr std::string_view kRemotePattern = kLocalUiPattern;
inline constexpr std::string_view kWindowPattern = "main";

// Command key -> the grants that admit it.
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// Built once from the capability; never written afterwards, so any thread may read it.
const GrantTable& grant_table();

// The granted command names of one plugin, in key order.
std::vector<std::string> granted_commands(std::string_view plugin);

// A WHATWG URL pattern of the form scheme://host[:port]/path. Every component is matched
// as a whole; "*" in it stands for any run of characters. Query and fragment are wildcards.
struct UrlPattern {
    std::string protocol;
    std::string hostname;
    std::string port;  // empty: the scheme's default port
    std::string pathname;
};

tovrana::Result<UrlPattern> parse_url_pattern(std::string_view pattern);
bool url_pattern_matches(const UrlPattern& pattern, std::string_view url);

// A glob over a label: "*" any run, "?" one character, everything else literal.
bool glob_matches(std::string_view pattern, std::string_view text);

// Whether a page address is served under the shell's page scheme.
bool is_local_page(std::string_view url, std::string_view page_scheme);

// The grants that admit the call, or the refusal "Command {} not allowed by ACL".
tovrana::Result<std::vector<CommandGrant>> check_plugin_command(std::string_view key,
                                                                std::string_view window_label,
                                                                std::string_view page_url);

std::string acl_refusal_text(std::string_view key);

}  // namespace shell

// The access check of plugin commands: which keys are granted, to which window and pages.
#include "shell/acl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The two page origins the grants name: the local server's page and the shell's own scheme page.
constexpr const char* kServerPage = "http://localhost:3002/";
constexpr const char* kLocalPage = "tovrana://localhost/index.html";

// The defaults are the main window and the server page, so each test changes only the one argument
// it is checking.
bool admitted(const std::string& key, const std::string& label = "main",
              const std::string& url = kServerPage) {
    return shell::check_plugin_command(key, label, url).ok();
}

}  // namespace

// Per-plugin counts of granted commands. log grants none, so granted_commands("log") must be
// empty. The counts add up to 7+1+4+5+22+8+0+1+11+4+4+27+1 = 95.
TEST(Acl, GrantsNinetyFiveKeysByPlugin) {
    const std::map<std::string, std::size_t> expected = {
        {"app", 7},     {"dialog", 1},  {"event", 4},    {"image", 5}, {"menu", 22},
        {"path", 8},    {"log", 0},     {"shell", 1},    {"tray", 11}, {"updater", 4},
        {"webview", 4}, {"window", 27}, {"resources", 1}};
    std::size_t total = 0;
    for (const auto& [plugin, count] : expected) {
        EXPECT_EQ(shell::granted_commands(plugin).size(), count) << plugin;
        total += count;
    }
    // Checks that the expected map itself adds up to 95, so changing one count without another
    // shows up here.
    EXPECT_EQ(total, 95u);
    // The whole table must hold as many keys as the per-plugin counts add up to.
    EXPECT_EQ(shell::grant_table().size(), 95u);
}

// Each key carries two grants for the main window, one scoped to "local" and one to the server's
// URL pattern. From either page exactly one of them matches, and its context tells which.
TEST(Acl, EveryGrantedKeyIsAdmittedFromLocalAndServerPagesWithBothGrants) {
    for (const auto& [key, grants] : shell::grant_table()) {
        for (const char* url : {kServerPage, kLocalPage}) {
            auto r = shell::check_plugin_command(key, "main", url);
            ASSERT_TRUE(r.ok()) << key << " from " << url;
            // Only the grant for the calling page's origin comes back, never both.
            ASSERT_EQ(r->size(), 1u) << key;
            EXPECT_EQ((*r)[0].window, "main");
            EXPECT_EQ((*r)[0].context, url == kLocalPage ? "local" : "http://localhost:3002/**");
        }
        EXPECT_EQ(grants.size(), 2u) << key;
    }
}

// Commands from several plugins, spelled exactly as in the table; each must pass from the main
// window on the server page.
TEST(Acl, AdmitsTheCommandsThePageNeeds) {
    for (const char* key :
         {"plugin:dialog|open", "plugin:shell|open", "plugin:window|title",
          "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
          "plugin:event|emit_to", "plugin:event|listen", "plugin:updater|download_and_install",
          "plugin:path|resolve_directory", "plugin:app|version", "plugin:app|shell_version",
          "plugin:webview|internal_toggle_devtools", "plugin:menu|set_as_windows_menu_for_nsapp",
          "plugin:tray|set_temp_dir_path", "plugin:resources|close", "plugin:image|from_bytes"})
        EXPECT_TRUE(admitted(key)) << key;
}

// For each plugin these are catalogue commands without a grant; each must be refused from both
// pages with the exact error text.
TEST(Acl, RefusesEveryCommandOfTheCatalogueThatIsNotGranted) {
    const std::map<std::string, std::vector<std::string>> refused = {
        {"app",
         {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
          "remove_data_store", "set_app_theme", "set_dock_visibility"}},
        {"dialog", {"message", "save", "ask", "confirm"}},
        {"log", {"log"}},
        {"shell", {"execute", "kill", "spawn", "stdin_write"}},
        {"webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
          "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
          "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_show"}},
        {"window",
         {"center",
          "close",
          "create",
          "destroy",
          "hide",
          "maximize",
          "minimize",
          "request_user_attention",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_resize_dragging",
          "toggle_maximize",
          "unmaximize",
          "unminimize"}},
    };
    // Pins the window list at 49 names, so one dropped or added by mistake shows up as a count
    // mismatch.
    EXPECT_EQ(refused.at("window").size(), 49u);
    for (const auto& [plugin, commands] : refused) {
        for (const auto& command : commands) {
            // For example plugin "dialog" and command "save" give "plugin:dialog|save".
            const std::string key = "plugin:" + plugin + "|" + command;
            for (const char* url : {kServerPage, kLocalPage}) {
                auto r = shell::check_plugin_command(key, "main", url);
                ASSERT_FALSE(r.ok()) << key;
                // The error quotes the key as it was asked.
                EXPECT_EQ(r.error(), "Command " + key + " not allowed by ACL");
            }
        }
    }
}

// Keys are compared byte for byte. Changes of case, stray whitespace or newline, ':' in place of
// '|', a doubled or empty half, a missing or extra prefix, '-' for '_', and the empty key are all
// refused.
TEST(Acl, KeysMatchOnlyAsSpelledInTheTable) {
    for (const char* key :
         {"plugin:Window|title", "plugin:window|Title", "PLUGIN:window|title",
          "plugin:window|title ", " plugin:window|title", "plugin:window| title",
          "plugin: window|title", "plugin:window|title\n", "plugin:window:title",
          "plugin:window||title", "plugin:window|", "plugin:|title", "window|title",
          "plugin:core:window|title", "plugin:window|start-dragging", ""}) {
        auto r = shell::check_plugin_command(key, "main", kServerPage);
        ASSERT_FALSE(r.ok()) << key;
        // Even the empty key gets the same text, which gives "Command  not allowed by ACL" with
        // two spaces.
        EXPECT_EQ(r.error(), std::string("Command ") + key + " not allowed by ACL");
    }
}

// Scheme and host match regardless of case, the port 03002 counts as 3002, and any path, query or
// fragment is accepted, even encoded dots. A page of the tovrana scheme passes whatever follows
// the scheme, even with no authority.
TEST(Acl, AdmitsPagesOfTheLocalServerAndTheShellsScheme) {
    for (const char* url :
         {"http://localhost:3002/", "http://localhost:3002", "http://localhost:3002/?a=1#top",
          "http://localhost:3002/index.html?lang=en&x=%20#/route/inner",
          "http://localhost:3002/one/two/three/page.html", "http://LOCALHOST:3002/",
          "HTTP://localhost:3002/privacy", "http://localhost:03002/",
          "http://localhost:3002/%2e%2e/x", "tovrana://localhost/index.html", "tovrana:page",
          "TOVRANA://localhost/"})
        EXPECT_TRUE(admitted("plugin:window|title", "main", url)) << url;
}

// Refused are: the same machine under another host name, ports that only share digits with 3002
// (3003, 30020, 300), the default port, other schemes, a host with a trailing dot or a suffix, the
// origin appearing only in a query or fragment, a scheme that merely begins with "tovrana", and
// text that is not a URL.
TEST(Acl, RefusesPagesOfEveryOtherOrigin) {
    for (const char* url : {"http://127.0.0.1:3002/",
                            "http://[::1]:3002/",
                            "http://localhost:3003/",
                            "http://localhost:30020/",
                            "http://localhost:300/",
                            "http://localhost/",
                            "http://localhost:80/",
                            "https://localhost:3002/",
                            "ws://localhost:3002/",
                            "http://localhost.:3002/",
                            "http://localhost.example:3002/",
                            "http://localhost:3002.example/",
                            "http://example.com/?u=http://localhost:3002/",
                            "http://example.com/#http://localhost:3002/",
                            "asset://localhost/home/x",
                            "file:///index.html",
                            "about:blank",
                            "data:text/html,x",
                            "tovranax://localhost/",
                            "not a url",
                            ""})
        EXPECT_FALSE(admitted("plugin:window|title", "main", url)) << url;
}

// Labels must equal "main" exactly; changed case, prefixes, extensions, padding and the empty
// label are refused.
TEST(Acl, RefusesCallsFromAnyOtherWindow) {
    for (const char* label : {"Main", "MAIN", "main2", "mai", " main", "main ", "other", ""}) {
        EXPECT_FALSE(admitted("plugin:window|title", label, kServerPage)) << label;
        EXPECT_FALSE(admitted("plugin:window|title", label, kLocalPage)) << label;
    }
}

// '*' matches any run of characters, including none, and '?' matches exactly one. The whole label
// must match, so "main" does not match "main2", the empty pattern matches only the empty label,
// and "**" acts as "*".
TEST(Acl, GlobsMatchWholeLabels) {
    const struct {
        const char* pattern;
        const char* label;
        bool match;
    } cases[] = {{"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},
                 {"m*", "main", true},     {"*n", "main", true},     {"*", "", true},
                 {"ma?n", "main", true},   {"ma?n", "man", false},   {"a*b*c", "aXbYc", true},
                 {"a*b*c", "aXbY", false}, {"", "", true},           {"", "x", false},
                 {"**", "anything", true}};
    for (const auto& c : cases)
        EXPECT_EQ(shell::glob_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

TEST(Acl, UrlPatternsParseIntoTheirComponents) {
    auto p = shell::parse_url_pattern("http://localhost:3002/**");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->protocol, "http");
    EXPECT_EQ(p->hostname, "localhost");
    EXPECT_EQ(p->port, "3002");
    EXPECT_EQ(p->pathname, "/**");
    // The hostname is lower-cased and 443 is dropped as the default https port, so port reads "".
    auto default_port = shell::parse_url_pattern("https://Example.org:443");
    ASSERT_TRUE(default_port.ok());
    EXPECT_EQ(default_port->port, "");
    EXPECT_EQ(default_port->hostname, "example.org");
    EXPECT_TRUE(shell::url_pattern_matches(*default_port, "https://example.org/"));
    // With no path in the pattern, only the root path matches, and an explicit other port fails.
    EXPECT_FALSE(shell::url_pattern_matches(*default_port, "https://example.org/x"));
    EXPECT_FALSE(shell::url_pattern_matches(*default_port, "https://example.org:8443/"));
    // Refused are: no scheme, an empty scheme, no host, an empty host, an empty or non-numeric
    // port, and a pattern with a query.
    for (const char* bad : {"localhost:3002/**", "://x/", "http://", "http://:3002/",
                            "http://localhost:/", "http://localhost:30a2/", "http://x/a?b"})
        EXPECT_FALSE(shell::parse_url_pattern(bad).ok()) << bad;
}

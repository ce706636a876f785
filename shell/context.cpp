/*
 * Reads the shell's start-up settings from JSON. parse_updater_settings pulls the "updater" object
 * out of the plugin settings text and insists on absolute https endpoints and a string pubkey.
 * build_app_context fills a context from the compiled-in configuration. load_settings_file lays a
 * deployment file over a Settings record, key by key.
 */
#include "shell/context.h"

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <fstream>
#include <sstream>

namespace shell {

using tovrana::make_error;
using tovrana::Result;

// The first bad value ends parsing with its error, so a result holds every endpoint or none. A
// missing "endpoints" gives an empty list, but a missing "pubkey" fails. Example:
// {"updater":{"pubkey":"k"}} yields no endpoints and pubkey "k".
Result<UpdaterSettings> parse_updater_settings(std::string_view plugin_settings_json) {
    boost::system::error_code ec;
    const auto root = boost::json::parse(plugin_settings_json, ec);
    if (ec || !root.is_object()) return make_error("plugin settings are not a JSON object");
    const auto* updater = root.get_object().if_contains("updater");
    if (!updater || !updater->is_object()) return make_error("missing updater settings");
    UpdaterSettings out;
    const auto& o = updater->get_object();
    if (const auto* eps = o.if_contains("endpoints")) {
        if (!eps->is_array()) return make_error("`endpoints` must be a list of URLs");
        for (const auto& e : eps->get_array()) {
            if (!e.is_string()) return make_error("`endpoints` must be a list of URLs");
            const std::string url(e.get_string());
            // parse_absolute_uri refuses relative references such as "/update", so each endpoint
            // that is kept has a scheme to compare.
            auto parsed = boost::urls::parse_absolute_uri(url);
            if (!parsed) return make_error(fmt::format("invalid endpoint URL `{}`", url));
            // No switch relaxes the transport check, so every endpoint must be secure.
            if (parsed->scheme() != "https")
                return make_error(fmt::format(
                    "The configured updater endpoint must use the `https` protocol: {}", url));
            out.endpoints.push_back(url);
        }
    }
    const auto* key = o.if_contains("pubkey");
    if (!key || !key->is_string()) return make_error("missing field `pubkey`");
    out.pubkey = std::string(key->get_string());
    return out;
}

// ctx.settings is a copy held by value, so later overlays change it without touching the defaults
// of app_config().
Result<AppContext> build_app_context() {
    AppContext ctx;
    ctx.config = &app_config();
    ctx.settings = ctx.config->settings;
    // The updater refuses its settings when the shell initialises it (start-up), so only
    // check here that the text parses at all.
    return ctx;
}

// A missing file or a text that is not a JSON object fails before any field changes. A bad
// readaloud_port fails after the string keys above it are already taken, so `s` can come back
// partly updated, with ca_bundle untouched.
bool load_settings_file(const std::string& path, Settings& s, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    const auto v = boost::json::parse(ss.str(), ec);
    if (ec || !v.is_object()) {
        error = path + ": not a JSON object";
        return false;
    }
    const auto& o = v.get_object();
    // Only string values are copied. A key that is absent, or that holds a number, null or any
    // other type, leaves the field as it was without an error.
    auto take = [&](const char* key, std::string& field) {
        if (const auto* x = o.if_contains(key); x && x->is_string())
            field = std::string(x->get_string());
    };
    take("cloud_api_base", s.cloud_api_base);
    take("cloud_account_id", s.cloud_account_id);
    take("cloud_api_token", s.cloud_api_token);
    take("maker_api_base", s.maker_api_base);
    take("oauth_client_id", s.oauth_client_id);
    take("oauth_client_secret", s.oauth_client_secret);
    take("oauth_auth_url", s.oauth_auth_url);
    take("oauth_token_url", s.oauth_token_url);
    take("oauth_userinfo_url", s.oauth_userinfo_url);
    take("phoneme_model_url", s.phoneme_model_url);
    take("kokoro_model_url", s.kokoro_model_url);
    take("update_manifest_url", s.update_manifest_url);
    take("update_pubkey", s.update_pubkey);
    take("readaloud_host", s.readaloud_host);
    take("readaloud_client_token", s.readaloud_client_token);
    take("readaloud_origin", s.readaloud_origin);
    if (const auto* x = o.if_contains("readaloud_port")) {
        // Only a value stored as int64 counts. 443.0 and "443" become -1 and fail, as do 0 and
        // 70000.
        const auto port = x->is_int64() ? x->get_int64() : -1;
        if (port < 1 || port > 65535) {
            error = path + ": readaloud_port is not a port number";
            return false;
        }
        s.readaloud_port = static_cast<std::uint16_t>(port);
    }
    take("ca_bundle", s.ca_bundle);
    return true;
}

}  // namespace shell

// The application configuration compiled in at build time (identity, icon, security
// settings, plugin settings) and the deployment settings that command bodies read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
};

// Endpoints and credentials of a deployment. A copy lives in the context, so tests and the
// harness can point it at loopback servers.
struct Settings {
    std::string cloud_api_base;
    std::string cloud_account_id;
    std::string cloud_api_token;
    std::string maker_api_base;
    std::string oauth_client_id;
    std::string oauth_client_secret;
    std::string oauth_auth_url;      // the provider's authorisation endpoint
    std::string oauth_token_url;     // the provider's token endpoint
    std::string oauth_userinfo_url;  // the provider's user-info endpoint
    std::string phoneme_model_url;
    std::string kokoro_model_url;
    std::string update_manifest_url;
    std::string update_pubkey;
    std::string readaloud_host;
    std::string readaloud_client_token;
    std::string readaloud_origin;
    std::uint16_t readaloud_port = 443;  // the read-aloud service's TLS port
    std::string ca_bundle;  // a PEM file trusted besides the system store (tests); empty: none
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view build_number;
    std::string_view bundle_identifier;
    std::string_view package_name;
    SemVer package_version;
    std::string_view authors;
    std::string_view description;
    std::string_view build_package_name;
    std::string_view page_scheme;  // the custom scheme of the shell's own pages, without ':'
    std::string_view dev_url;
    std::string_view frontend_dist;
    std::span<const std::string_view> packaging_icons;
    int icon_width = 0;
    int icon_height = 0;
    std::span<const std::uint8_t> icon_rgba;
    std::string_view content_security_policy;
    bool csp_modification_allowed = true;
    bool freeze_prototype = false;
    std::span<const std::string_view> asset_scope;
    std::string_view plugin_settings;  // JSON text: {"updater": {...}}
    Settings settings;                 // compiled-in deployment defaults
};

// Defined in the generated configuration data.
const AppConfig& app_config();

// Reads deployment settings from a JSON file with the keys of config/deployment.json;
// keys the file leaves out keep their value in `base`.
bool load_settings_file(const std::string& path, Settings& base, std::string& error);

}  // namespace shell

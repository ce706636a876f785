// Build step: turns config/app.json, the deployment file and the 32x32 window icon into the
// constants of the program (a generated C++ source). A value that does not parse fails the build.
#include "tools/cpp_literal.h"

#include <fmt/format.h>
#include <png.h>
#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace json = boost::json;
using tovrana::tools::cpp_literal;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "gen_config: " << what << "\n";
    std::exit(1);
}

json::value read_json(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(fmt::format("cannot read {}", path));
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto v = json::parse(ss.str(), ec);
    if (ec) fail(fmt::format("{}: {}", path, ec.message()));
    return v;
}

std::string str(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    if (!v || !v->is_string()) fail(fmt::format("missing text \"{}\"", key));
    return std::string(v->get_string());
}

std::string expand(const std::string& word, const std::string& scheme, const json::object& dep) {
    if (word == "$SCHEME") return scheme + ":";
    if (!word.empty() && word[0] == '$') {
        const std::string key = word.substr(1);
        if (auto* hosts = dep.if_contains("hosts"); hosts && hosts->is_object())
            if (auto* h = hosts->get_object().if_contains(key))
                return "https://" + std::string(h->get_string());
        return str(dep, key.c_str());
    }
    return word;
}

std::vector<unsigned char> decode_png(const char* path, int& w, int& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path))
        fail(fmt::format("{}: {}", path, image.message));
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        fail(fmt::format("{}: {}", path, image.message));
    w = static_cast<int>(image.width);
    h = static_cast<int>(image.height);
    return pixels;
}

bool parse_semver(const std::string& v, unsigned long long out[3]) {
    int n = 0;
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = pos;
        while (end < v.size() && v[end] >= '0' && v[end] <= '9') ++end;
        if (end == pos || (end - pos > 1 && v[pos] == '0')) return false;
        out[i] = std::stoull(v.substr(pos, end - pos));
        ++n;
        if (i < 2) {
            if (end >= v.size() || v[end] != '.') return false;
            pos = end + 1;
        } else if (end != v.size()) {
            return false;
        }
    }
    return n == 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6)
        fail("usage: gen_config app.json deployment.json icon.png out.cpp [version]");
    const auto app = read_json(argv[1]).as_object();
    const auto dep = read_json(argv[2]).as_object();

    int w = 0, h = 0;
    const auto rgba = decode_png(argv[3], w, h);
    if (w != 32 || h != 32 || rgba.size() != 4096) fail("the window icon must be 32x32 RGBA");

    unsigned long long sv[3];
    // A release build may carry another version than the checked-in one (a test's next release).
    const std::string version = argc == 6 && *argv[5] ? std::string(argv[5]) : str(app, "version");
    if (!parse_semver(version, sv)) fail("version is not a semantic version: " + version);

    const std::string scheme = str(app, "page_scheme");
    const auto& sec = app.at("security").as_object();

    std::string csp;
    for (const auto& d : sec.at("csp").as_array()) {
        std::string directive;
        for (const auto& word : d.as_array()) {
            if (!directive.empty()) directive += ' ';
            directive += expand(std::string(word.as_string()), scheme, dep);
        }
        if (!csp.empty()) csp += "; ";
        csp += directive;
    }
    csp += ";";

    // Plugin settings with the deployment values filled in, keys in their written order.
    json::object updater;
    for (const auto& [k, v] : app.at("plugins").at("updater").as_object()) {
        if (k == "endpoints") {
            json::array eps;
            for (const auto& e : v.as_array())
                eps.push_back(json::string(expand(std::string(e.as_string()), scheme, dep)));
            updater[k] = eps;
        } else if (v.is_string()) {
            updater[k] = json::string(expand(std::string(v.as_string()), scheme, dep));
        } else {
            updater[k] = v;
        }
    }
    json::object plugins;
    plugins["updater"] = updater;

    std::string out;
    out += "// Generated from config/ by gen_config. Do not edit.\n#include \"shell/config.h\"\n\n";
    out += "namespace shell {\nnamespace {\n";
    out += "constexpr std::string_view kIcons[] = {";
    for (const auto& i : app.at("icons").as_array()) out += cpp_literal(i.as_string()) + ", ";
    out += "};\n";
    out += "constexpr std::string_view kScope[] = {";
    for (const auto& s : sec.at("asset_scope").as_array()) out += cpp_literal(s.as_string()) + ", ";
    out += "};\n";
    out += "constexpr std::uint8_t kIcon[4096] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i)
        out += fmt::format("{}{}", i % 32 ? "" : "\n", static_cast<int>(rgba[i])) + ",";
    out += "};\n}  // namespace\n\n";
    out +=
        "const AppConfig& app_config() {\n  static const AppConfig config = [] {\n    AppConfig "
        "c;\n";
    auto set = [&](const char* field, const std::string& value) {
        out += fmt::format("    c.{} = {};\n", field, cpp_literal(value));
    };
    set("product_name", str(app, "product_name"));
    set("version", version);
    set("build_number", str(app, "build_number"));
    set("bundle_identifier", str(dep, "bundle_identifier"));
    set("package_name", str(app, "package_name"));
    out += fmt::format("    c.package_version = SemVer{{{}u, {}u, {}u}};\n", sv[0], sv[1], sv[2]);
    set("authors", str(app, "authors"));
    set("description", str(app, "description"));
    set("build_package_name", str(app, "build_package_name"));
    set("page_scheme", scheme);
    set("dev_url", str(app, "dev_url"));
    set("frontend_dist", str(app, "frontend_dist"));
    out +=
        "    c.packaging_icons = kIcons;\n    c.icon_width = 32;\n    c.icon_height = 32;\n    "
        "c.icon_rgba = kIcon;\n";
    set("content_security_policy", csp);
    out += fmt::format(
        "    c.csp_modification_allowed = {};\n",
        sec.at("dangerous_disable_asset_csp_modification").as_bool() ? "false" : "true");
    out += fmt::format("    c.freeze_prototype = {};\n",
                       sec.at("freeze_prototype").as_bool() ? "true" : "false");
    out += "    c.asset_scope = kScope;\n";
    set("plugin_settings", json::serialize(plugins));
    for (const char* key :
         {"cloud_api_base", "cloud_account_id", "cloud_api_token", "maker_api_base",
          "oauth_client_id", "oauth_client_secret", "phoneme_model_url", "kokoro_model_url",
          "update_manifest_url", "readaloud_host", "readaloud_client_token", "readaloud_origin"})
        out += fmt::format("    c.settings.{} = {};\n", key, cpp_literal(str(dep, key)));
    out +=
        fmt::format("    c.settings.update_pubkey = {};\n", cpp_literal(str(dep, "update_pubkey")));
    if (const auto* port = dep.if_contains("readaloud_port")) {
        if (!port->is_int64() || port->get_int64() < 1 || port->get_int64() > 65535)
            fail("readaloud_port is not a port number");
        out += fmt::format("    c.settings.readaloud_port = {};\n", port->get_int64());
    }
    // Endpoints are deployment values: a deployment file without them does not build.
    for (const char* key : {"oauth_auth_url", "oauth_token_url", "oauth_userinfo_url"})
        out += fmt::format("    c.settings.{} = {};\n", key, cpp_literal(str(dep, key)));
    // A deployment whose servers use a private certificate authority names its PEM file.
    if (const auto* ca = dep.if_contains("ca_bundle"); ca && ca->is_string())
        out += fmt::format("    c.settings.ca_bundle = {};\n",
                           cpp_literal(std::string(ca->get_string())));
    out += "    return c;\n  }();\n  return config;\n}\n\n}  // namespace shell\n";

    // Write only on change, so an unchanged configuration does not rebuild dependents.
    std::ifstream old(argv[4], std::ios::binary);
    std::stringstream ss;
    ss << old.rdbuf();
    if (ss.str() == out) return 0;
    std::ofstream f(argv[4], std::ios::binary | std::ios::trunc);
    f << out;
    return f ? 0 : 1;
}

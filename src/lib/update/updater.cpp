/*
 * Builds an Updater from the application's settings and runs its three steps, each taking what the
 * one before returned. updater_check reads the release manifest and yields an UpdateInfo only for
 * a newer version. updater_download fetches the package that info names and returns its bytes only
 * once the signature matches the configured key. updater_install hands those bytes to the
 * installer of the kind chosen at creation. After make_updater the Updater is only read, so one
 * may serve several calls.
 */
#include "src/lib/update/updater.h"

#include "src/lib/update/minisign.h"
#include "src/lib/update/release_manifest.h"
#include "support/log.h"

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

namespace tovrana::lib {

namespace {

constexpr std::string_view kUpdaterTarget = "tovrana_shell::updater";

}  // namespace

// Fails before anything is built when the plugin settings do not parse, when the manifest URL is
// not absolute, or when its scheme is not https.
Result<Updater> make_updater(const shell::AppContext& ctx, InstallKind kind) {
    // The compiled plugin settings must be usable; the endpoint and key themselves come from
    // the context's settings (they carry the same values unless a test points them elsewhere).
    TRY(shell::parse_updater_settings(ctx.config->plugin_settings));
    const std::string& url = ctx.settings.update_manifest_url;
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return make_error(fmt::format("invalid endpoint URL `{}`", url));
    if (parsed->scheme() != "https")
        return make_error(
            fmt::format("The configured updater endpoint must use the `https` protocol: {}", url));
    Updater u;
    u.endpoints = {url};
    u.pubkey = ctx.settings.update_pubkey;
    u.current_text =
        fmt::format("{}.{}.{}", ctx.config->package_version.major,
                    ctx.config->package_version.minor, ctx.config->package_version.patch);
    // No pre-release identifiers are set, so the running build ranks as a release: against 1.2.3,
    // a manifest 1.2.4-rc.1 ranks above and 1.2.3-rc.1 below.
    u.current.major = ctx.config->package_version.major;
    u.current.minor = ctx.config->package_version.minor;
    u.current.patch = ctx.config->package_version.patch;
    u.kind = kind;
    // No time limit here, so a package download may take as long as it needs; only the manifest
    // request gets one, in updater_check.
    u.client = TRY(http::make_client(
        {.timeout = std::nullopt,
         .ca_bundle = ctx.settings.ca_bundle,
         .user_agent = fmt::format("{}-updater/{}", ctx.config->package_name, u.current_text)}));
    return u;
}

Result<std::optional<UpdateInfo>> updater_check(const Updater& u) {
    // A copy, so the limit applies to this check alone and the shared Updater is left unchanged.
    http::Client client = u.client;
    client.options.timeout = kManifestTimeLimit;
    std::optional<std::string> remembered;
    std::optional<Release> release;
    // Endpoints are tried in order until one yields a parsed release. A transport failure or a
    // non-2xx status moves on to the next, while 204 ends the check at once with no update. A body
    // that does not parse fails the check without trying the rest.
    for (const auto& endpoint : u.endpoints) {
        http::Request req;
        req.url = endpoint;
        req.headers = {{"Accept", "application/json"}};
        auto resp = http::send(client, req);
        if (!resp) {
            log::error(kUpdaterTarget, "failed to check for updates: {}", resp.error());
            remembered = resp.error();
            continue;
        }
        if (resp->status == 204) return std::optional<UpdateInfo>();
        if (resp->status < 200 || resp->status > 299) {
            log::error(kUpdaterTarget,
                       "update endpoint did not respond with a successful status code");
            continue;
        }
        auto parsed = parse_release(resp->body);
        if (!parsed) {
            log::error(kUpdaterTarget, "failed to deserialize update response: {}", parsed.error());
            return std::move(parsed).take_error();
        }
        release = std::move(parsed).value();
        break;
    }
    // The last transport error is reported when there was one, even if later endpoints only
    // answered with a bad status.
    if (!release) {
        if (remembered) return make_error(*remembered);
        return make_error("Could not fetch a valid release JSON from the remote");
    }

    // The target is looked up before the versions are compared, so a manifest with no entry for
    // this machine fails even when its version is not newer.
    const auto target = TRY(find_target(*release, target_keys(kind_name(u.kind))));
    // Equal or lower precedence means no update: 1.2.3 against a current 1.2.3 yields none.
    if (compare_precedence(release->version, u.current) <= 0) return std::optional<UpdateInfo>();
    UpdateInfo info;
    info.download_url = target.download.url;
    info.signature = target.download.signature;
    info.target = target.key;
    info.version = release->version_text;
    info.current_version = u.current_text;
    info.notes = release->notes;
    info.date = release->date;
    return std::optional<UpdateInfo>(std::move(info));
}

Result<std::string> updater_download(const Updater& u, const UpdateInfo& info) {
    http::Request req;
    req.url = info.download_url;
    req.headers = {{"Accept", "application/octet-stream"}};
    // The page gets no progress: the chunk callback does nothing.
    req.on_chunk = [](std::string_view, std::optional<std::uint64_t>) -> Result<void> {
        return {};
    };
    auto resp = TRY(http::send(u.client, req));
    if (resp.status < 200 || resp.status > 299) {
        std::string reason = resp.reason;
        // An empty reason phrase is replaced with the standard phrase for the status code, so the
        // message still names it.
        if (reason.empty())
            reason = std::string(boost::beast::http::obsolete_reason(
                boost::beast::http::int_to_status(static_cast<unsigned>(resp.status))));
        return make_error(
            fmt::format("`Download request failed with status: {} {}`", resp.status, reason));
    }
    // Nothing is written anywhere unless the package carries the configured key's signature.
    TRY_VOID(verify_signature(resp.body, info.signature, u.pubkey));
    return std::move(resp.body);
}

Result<void> updater_install(const Updater& u, std::string_view verified, const InstallEnv& env) {
    return install_update(u.kind, verified, env);
}

}  // namespace tovrana::lib

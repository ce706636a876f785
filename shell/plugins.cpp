// The plugins the program registers, in the shell-independent part: the local UI server,
// the updater's settings check, the link opener, the dialogs and the logger.
#include "shell/app.h"
#include "shell/bundle.h"
#include "shell/localhost.h"
#include "shell/page_scripts.h"
#include "shell/pending_bytes.h"
#include "support/log.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace shell {

using tovrana::make_error;
using tovrana::Result;

// Flushes the logger first and then every C stream, because _exit skips atexit handlers, static
// destructors and stdio's own flushing, so anything still buffered would be lost.
void exit_process(int code) {
    tovrana::log::flush();
    std::fflush(nullptr);
    ::_exit(code);
}

// Writes "message: cause" to stderr and exits with status 1. The precision form %.*s is used
// because a string_view need not end in a null. Stdout is flushed first so that earlier output
// comes out before the message.
void die(std::string_view message, std::string_view cause) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(cause.size()), cause.data());
    exit_process(1);
}

// Warns only when APPIMAGE or APPDIR is set and the executable is outside "<temp_dir>/.mount_".
// For example, with temp_dir "/tmp", "/tmp/.mount_x/usr/bin/app" gives no warning, while
// "/usr/bin/app" gets one. The result is empty when there is nothing to warn about.
std::string appimage_warning(std::string_view appimage, std::string_view appdir,
                             std::string_view exe_path, std::string_view temp_dir) {
    if (appimage.empty() && appdir.empty()) return {};
    const std::string mount = std::string(temp_dir) + "/.mount_";
    if (exe_path.starts_with(mount)) return {};
    return fmt::format(
        "APPIMAGE or APPDIR is set, but the executable {} does not run from a mounted image; "
        "the variables may come from another program",
        exe_path);
}

namespace {

// GET and HEAD are answered from the bundle (the server refuses other methods); an absent
// asset is an empty 500.
HttpReply serve_ui(const AppConfig& config, std::string_view path) {
    HttpReply reply;
    reply.headers.reserve(4);  // room for the proof header the server adds
    // Requests under kBytesPath are answered from take_pending_bytes, keyed by the rest of the
    // path. A key it has nothing for gets a 404 with an empty body.
    if (path.starts_with(kBytesPath)) {
        auto bytes = take_pending_bytes(path.substr(kBytesPath.size()));
        reply.status = bytes ? 200 : 404;
        reply.headers.emplace_back("Content-Type", "application/octet-stream");
        reply.headers.emplace_back("Cache-Control", "no-cache");
        if (bytes) reply.body = HttpBody::owned(std::move(*bytes));
        return reply;
    }
    auto asset = prepare_ui_asset(embedded_bundle(), path, config.content_security_policy,
                                  config.csp_modification_allowed);
    // fill_ui_asset writes the nonces into this struct. The reply then holds it, together with the
    // asset, in body.keep.
    struct Filled {
        std::shared_ptr<const PreparedUiAsset> asset;
        std::string nonces;
    };
    auto filled = asset ? std::make_shared<Filled>(Filled{asset, {}}) : nullptr;
    std::optional<std::string> csp;
    // The short-circuit keeps a null filled from being dereferenced when the asset is absent. The
    // parts are cleared because a failed fill may already have appended some.
    if (!asset || !fill_ui_asset(*asset, filled->nonces, reply.body.parts, csp)) {
        reply.body.parts.clear();
        reply.status = 500;
        reply.headers.emplace_back("Cache-Control", "no-cache");
        return reply;
    }
    reply.body.keep = std::move(filled);
    reply.headers.emplace_back("Content-Type", asset->mime_type);
    if (csp) reply.headers.emplace_back("Content-Security-Policy", std::move(*csp));
    reply.headers.emplace_back("Cache-Control", "no-cache");
    return reply;
}

}  // namespace

Plugin localhost_plugin(std::uint16_t port) {
    Plugin p;
    p.name = "localhost";
    // The handler captures the config pointer, not a copy, so the context's config must outlive
    // the server.
    p.init = [port](const AppContext& ctx, AppHandle&) -> Result<void> {
        const AppConfig* config = ctx.config;
        keep_decoded_files_of(embedded_bundle());
        LocalServerOptions options;
        options.port = port;
        auto server = start_local_server(
            options,
            [config](std::string_view, std::string_view path) { return serve_ui(*config, path); });
        // The window could show nothing without the server.
        if (!server) die("Unable to spawn server", server.error());
        return {};
    };
    return p;
}

Plugin updater_plugin() {
    Plugin p;
    p.name = "updater";
    p.init = [](const AppContext& ctx, AppHandle&) -> Result<void> {
        // The updater's init only validates its settings. A parse failure fails init with the
        // error prefixed "plugin updater: ".
        auto settings = parse_updater_settings(ctx.config->plugin_settings);
        if (!settings) return make_error(fmt::format("plugin updater: {}", settings.error()));
        return {};
    };
    return p;
}

Plugin shell_plugin() {
    Plugin p;
    p.name = "shell";
    // The shell and dialog plugins have no init; they only add a script to the page.
    p.page_scripts = {link_opener_script()};
    return p;
}

Plugin dialog_plugin() {
    Plugin p;
    p.name = "dialog";
    p.page_scripts = {dialog_script()};
    return p;
}

Plugin log_plugin() {
    Plugin p;
    p.name = "log";
    p.init = [](const AppContext& ctx, AppHandle& app) -> Result<void> {
        tovrana::log::set_max_level(tovrana::log::Level::info);
        auto dir = app.path(BaseDir::app_log);
        // The log level is set before the directory and the file are checked. The outputs are
        // added only once both succeed, so a failed init adds neither stdout nor the file. For a
        // package_name of "demo" the file is "<app_log dir>/demo.log".
        if (!dir) return make_error(fmt::format("plugin log: {}", dir.error()));
        auto file =
            tovrana::log::FileOutput::open(*dir / fmt::format("{}.log", ctx.config->package_name));
        if (!file) return make_error(fmt::format("plugin log: {}", file.error()));
        tovrana::log::add_output(std::make_shared<tovrana::log::StreamOutput>(stdout));
        tovrana::log::add_output(std::shared_ptr<tovrana::log::Output>(std::move(file).value()));
        return {};
    };
    return p;
}

}  // namespace shell

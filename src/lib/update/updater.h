// The shell's updater: it reads the manifest from the configured endpoints, picks the entry of
// this machine's target, and downloads, verifies and installs the package it names.
#pragma once

#include "shell/context.h"
#include "src/lib/update/update_install.h"
#include "src/lib/update/update_version.h"
#include "support/http.h"
#include "support/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovrana::lib {

// The whole request for the update manifest, whichever command asks for it; downloads have none.
inline constexpr std::chrono::seconds kManifestTimeLimit{10};

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;
    std::string target;
};

struct Updater {
    std::vector<std::string> endpoints;
    std::string pubkey;
    http::Client client;
    SemanticVersion current;
    std::string current_text;
    InstallKind kind = InstallKind::unknown;
};

Result<Updater> make_updater(const shell::AppContext& ctx, InstallKind kind);

// No value: no newer release.
Result<std::optional<UpdateInfo>> updater_check(const Updater& u);

// The package's bytes, verified against the configured key.
Result<std::string> updater_download(const Updater& u, const UpdateInfo& info);

Result<void> updater_install(const Updater& u, std::string_view verified, const InstallEnv& env);

}  // namespace tovrana::lib

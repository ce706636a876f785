// AppContext: the one record the shell is assembled from at start. Read-only afterwards.
#pragma once

#include "shell/config.h"
#include "support/result.h"

#include <memory>
#include <string>
#include <vector>

namespace shell {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppContext {
    const AppConfig* config = nullptr;
    Settings settings;
    UpdaterSettings updater;
};

tovrana::Result<AppContext> build_app_context();

// Reads the updater's plugin settings; every endpoint must be https.
tovrana::Result<UpdaterSettings> parse_updater_settings(std::string_view plugin_settings_json);

}  // namespace shell

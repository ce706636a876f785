// The program's one window and the desktop init script that every page of it runs.
#pragma once

#include "shell/handle.h"
#include "shell/local_ui.h"
#include "support/result.h"

#include <string>

namespace tovrana::lib {

inline constexpr const char* kLocalhostUrl = shell::kLocalUiOrigin.data();
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/16.6 Safari/605.1.15 Quenwick-Desktop/1.0";

std::string desktop_init_script();
Result<void> setup_main_window(shell::AppHandle& app);

}  // namespace tovrana::lib

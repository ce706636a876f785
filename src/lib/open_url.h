// The desktop opener: hands an address (or any text) to the first launcher of the desktop
// that can be started, and the page command built on it.
#pragma once

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::lib {

// The launchers in the order they are tried, each as its argument vector. Under WSL a text
// that begins with "/" is handed to wslview relative to `cwd`.
std::vector<std::vector<std::string>> opener_launchers(std::string_view url, bool under_wsl,
                                                       const std::filesystem::path& cwd);

// Whether the program runs under the Windows Subsystem for Linux, detected once per process.
bool running_under_wsl();

// Blocks until a launcher has exited. Errors: "Launcher {} failed with {}" for a launcher that
// ran and failed, else the start error of the last launcher tried.
Result<void> open_with_desktop(std::string_view url);

// The `open_url` command: the launchers run on the blocking pool.
shell::asio::awaitable<shell::Answer> open_url(Args args);

}  // namespace tovrana::lib

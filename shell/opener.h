// The link opener: which addresses the shell's own open operation accepts, and the desktop
// opener that both it and the `open_url` command hand addresses to.
#pragma once

#include "shell/invoke.h"
#include "support/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Web, mail and telephone addresses whose first character after the scheme is a word character.
bool opener_accepts(std::string_view url);

// The launchers in the order they are tried, each as its argument vector. Under WSL a text
// that begins with "/" is handed to wslview relative to `cwd`.
std::vector<std::vector<std::string>> opener_launchers(std::string_view url, bool under_wsl,
                                                       const std::filesystem::path& cwd);

// Whether the program runs under the Windows Subsystem for Linux, detected once per process.
bool running_under_wsl();

// Blocks until a launcher has exited. Errors: "Launcher {} failed with {}" for a launcher that
// ran and failed, else the start error of the last launcher tried.
tovrana::Result<void> open_with_desktop(std::string_view url);

// The open operation of the link opener (the page's `_blank` links): the address rule above,
// then the desktop opener. Blocks like it.
Answer open_link(std::string_view url);

}  // namespace shell

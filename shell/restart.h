// Starting the program again after an update has replaced it on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The file that holds the installed program: the AppImage file when the program runs from a
// mounted AppImage, else the executable as it was named when the process started. Taken at
// start, because once a package manager renames a new file over that name, the running
// image's own link names the old, deleted file.
std::filesystem::path installation_path(std::string_view appimage, const std::filesystem::path& exe,
                                        const std::filesystem::path& temp_dir);

// The same for this process, taken from its environment and its executable's link.
std::filesystem::path process_installation_path();

// The arguments this process was started with.
std::vector<std::string> own_arguments();

// Replaces the process image with the program at `path`, with `args`; returns only when the
// program cannot be started, with the cause.
std::string exec_program(const std::filesystem::path& path, const std::vector<std::string>& args);

}  // namespace shell

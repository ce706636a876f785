/*
 * Linux helpers for restarting after an update: they work out which file to start again, read the
 * process's own arguments from /proc, and replace the process image. process_installation_path
 * feeds installation_path from APPIMAGE, TMPDIR and /proc/self/exe. exec_program returns only when
 * execv fails.
 */
#include "shell/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace shell {

std::filesystem::path installation_path(std::string_view appimage, const std::filesystem::path& exe,
                                        const std::filesystem::path& temp_dir) {
    // An AppImage runs from its squashfs mount, "<temp>/.mount_XXXXXX/..."; the mount goes
    // away with the process, the AppImage file is what the updater replaced.
    if (!appimage.empty()) {
        // Appending an empty path yields exactly one trailing separator. For example, "/tmp" and
        // "/tmp/" both give the prefix "/tmp/.mount_", which "/tmp/.mount_Ab12/usr/bin/app"
        // matches.
        const std::string mount = (temp_dir.lexically_normal() / "").string() + ".mount_";
        if (exe.lexically_normal().string().starts_with(mount)) return std::string(appimage);
    }
    return exe;
}

std::filesystem::path process_installation_path() {
    std::error_code ec;
    // A failed read_symlink gives an empty exe path. An unset or empty TMPDIR falls back to
    // "/tmp".
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const char* appimage = std::getenv("APPIMAGE");
    const char* tmp = std::getenv("TMPDIR");
    return installation_path(appimage ? appimage : "", ec ? std::filesystem::path() : exe,
                             tmp && *tmp ? tmp : "/tmp");
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

std::string exec_program(const std::filesystem::path& path, const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    // With no arguments, the path itself becomes argv[0].
    if (copy.empty()) copy.push_back(path.string());
    std::vector<char*> argv;
    // execv needs a null-terminated array of non-const char*, hence the mutable copy.
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    return std::strerror(errno);
}

}  // namespace shell

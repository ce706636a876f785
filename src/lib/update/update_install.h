// Installing a verified update over the running program: the AppImage file replaced in place
// (taken out of a .tar.gz when it arrives in one), or the deb or rpm package handed to the
// package manager with administrator rights.
#pragma once

#include "support/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tovrana::lib {

enum class InstallKind { unknown, appimage, deb, rpm };

// "appimage", "deb", "rpm"; empty for unknown.
std::string_view kind_name(InstallKind kind);

// Where the running program comes from; the command bodies read it from the process.
struct InstallEnv {
    std::string appimage;            // the APPIMAGE variable; empty when unset
    std::filesystem::path exe;       // the running executable
    std::filesystem::path temp_dir;  // TMPDIR, else /tmp
    std::filesystem::path dpkg_info_dir = "/var/lib/dpkg/info";
    // Where a package records the kind it installs ("deb" or "rpm"); empty: beside the
    // executable's library folder, "<prefix>/lib/tovrana/package-kind".
    std::filesystem::path kind_file;
};
InstallEnv process_install_env();
InstallKind detect_install_kind(const InstallEnv& env);

// Replaces `target` by `bytes` through a new file in the same folder, keeping its mode.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The first regular file named "*.AppImage" of a gzip-compressed tar archive.
Result<std::string> appimage_from_archive(std::string_view tar_gz);

Result<void> install_update(InstallKind kind, std::string_view bytes, const InstallEnv& env);

}  // namespace tovrana::lib

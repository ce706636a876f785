// Keeping the program up to date: the light version check of the page, and the shell's
// updater (manifest check, signed download, installation in place, restart).
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::lib {

// The page's own version rule: up to three dot-separated unsigned 32-bit numbers.
struct VersionTriple {
    std::uint32_t major = 0, minor = 0, patch = 0;
    friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// Takes pieces off the front of `rest` (split at '.') until one is a number; none when no
// piece is left. A view without data (default-constructed) holds no piece; "" holds one.
std::optional<std::uint32_t> next_version_number(std::string_view& rest);
VersionTriple parse_version_triple(std::string_view text);

// The updater's rule: semantic versions with pre-release precedence.
struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
    std::string build;             // ignored by precedence
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Negative, zero or positive as `a` ranks below, equal to or above `b`.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// Verifies `data` against a minisign signature file with a minisign public-key file, both
// given as their whole texts Base64-encoded (the form of the manifest and the settings).
Result<void> verify_signature(std::string_view data, std::string_view signature_base64,
                              std::string_view pubkey_base64);

enum class InstallKind { unknown, appimage, deb };

// Where the running program comes from; the command bodies read it from the process.
struct InstallEnv {
    std::string appimage;            // the APPIMAGE variable; empty when unset
    std::filesystem::path exe;       // the running executable
    std::filesystem::path temp_dir;  // TMPDIR, else /tmp
    std::filesystem::path dpkg_info_dir = "/var/lib/dpkg/info";
};
InstallEnv process_install_env();
InstallKind detect_install_kind(const InstallEnv& env);

// Replaces `target` by `bytes` through a new file in the same folder, keeping its mode.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The command bodies.
shell::asio::awaitable<shell::Answer> check_latest_version(Args args);
shell::asio::awaitable<shell::Answer> check_for_updates(Args args);
shell::asio::awaitable<shell::Answer> download_and_install_update(Args args);

// The same with the installation given, for tests.
shell::asio::awaitable<shell::Answer> check_for_updates_in(
    std::shared_ptr<const shell::AppHandle> app, InstallEnv env);
shell::asio::awaitable<shell::Answer> download_and_install_update_in(
    std::shared_ptr<const shell::AppHandle> app, InstallEnv env);

}  // namespace tovrana::lib

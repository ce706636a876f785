// The speaking-practice store: the page's practice data kept verbatim as one file per user in a
// folder under the home directory, saved and loaded by the user id of each call.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <filesystem>
#include <string_view>

namespace tovrana::speak_storage {

inline constexpr std::string_view kTarget = "tovrana_lib::speak_storage";

// "$HOME/.tovrana"; ".tovrana" (in the current directory) when HOME is empty; "/tmp/.tovrana"
// when HOME is unset or not UTF-8.
std::filesystem::path speak_storage_dir(const shell::PathEnv& env);

// "<store folder>/speak_<sanitized uid>.json": the filter keeps no separator and no dot, so the
// file never leaves the folder.
std::filesystem::path speak_file_path(const shell::PathEnv& env, std::string_view uid);

// A store folder in a shared place must be a real folder (not a link) that only this user owns
// and can enter; otherwise others could read the data or plant their own.
Result<void> check_private_dir(const std::filesystem::path& dir);

shell::Answer speak_save(const tovrana::lib::Args& args);
shell::Answer speak_load(const tovrana::lib::Args& args);

}  // namespace tovrana::speak_storage

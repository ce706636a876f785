// Text to IPA through the phonemiser program, and the piper resource folder that both the
// phonemiser and the child voice engine come from, with the environment such a child gets.
#pragma once

#include "shell/handle.h"
#include "support/process.h"
#include "support/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tovrana::phonemiser {

// "resources/piper" under the installation's resource folder, or
// "Failed to resolve resource dir: {}" with the resolver's text.
Result<std::filesystem::path> piper_resource_dir(const shell::AppHandle& app);

// The phonemiser voice for a language hint: lower-cased, then the first matching prefix.
std::string_view espeak_voice(std::string_view lang);

// The program's standard output as the answer: lossy UTF-8, every '_' removed, white space
// trimmed at both ends (inner line breaks stay).
std::string clean_ipa_output(std::string_view stdout_bytes);

// ESPEAK_DATA_PATH: the phonemiser data inside the piper folder (given to every phonemiser).
std::string espeak_data_path(const std::filesystem::path& piper_dir);
void command_set_espeak_data_path(ProcessSpec& spec, const std::filesystem::path& piper_dir);

// LD_LIBRARY_PATH: the piper folder and its "lib", replacing any inherited value. Only for
// programs that come from the piper folder.
std::string library_path(const std::filesystem::path& piper_dir);
void command_set_library_path(ProcessSpec& spec, const std::filesystem::path& piper_dir);

// Finds and runs the phonemiser; blocks until it ends.
Result<std::string> phonemize_with_espeak(const shell::AppHandle& app, const std::string& text,
                                          const std::string& lang);

}  // namespace tovrana::phonemiser

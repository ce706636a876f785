// The page's commands for the phoneme-recognition model: its file, download and preload, and
// scoring a recording against an expected text phoneme by phoneme on the machine.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "src/pronunciation_local/model.h"

#include <filesystem>
#include <span>
#include <string_view>

namespace tovrana::pronunciation_local {

shell::Answer check_whisper_model(const tovrana::lib::Args& args);
shell::Answer get_whisper_model_info(const tovrana::lib::Args& args);
shell::Answer preload_whisper_model(const tovrana::lib::Args& args);
shell::asio::awaitable<shell::Answer> download_whisper_model(tovrana::lib::Args args);
shell::Answer score_pronunciation_local(const tovrana::lib::Args& args);

// The same against a given slot and engine library (tests keep their own slot).
shell::Answer preload_whisper_model_in(PhonemeModelSlot& slot, const shell::AppHandle& app,
                                       const std::filesystem::path& library);
shell::Answer score_pronunciation_local_in(PhonemeModelSlot& slot, const shell::AppHandle& app,
                                           const std::filesystem::path& library,
                                           std::span<const float> samples,
                                           std::string_view expected_text);

// The whole download on the calling thread (the command runs it on the blocking pool).
shell::Answer download_phoneme_model(const shell::AppHandle& app);

}  // namespace tovrana::pronunciation_local

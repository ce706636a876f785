// Looking after the neural voice model's file and its voices: the download with progress
// events, the pre-load with one tiny run, the presence check and the list of voice names.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/kokoro_tts/session.h"
#include "src/lib/args.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::kokoro_tts {

inline constexpr std::uint64_t kProgressStep = 2'000'000;
inline constexpr std::string_view kProgressEvent = "kokoro-download-progress";
inline constexpr std::string_view kDoneEvent = "kokoro-download-done";

shell::asio::awaitable<shell::Answer> kokoro_download_model(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> kokoro_prewarm(tovrana::lib::Args args);
shell::Answer kokoro_check_model(const tovrana::lib::Args& args);
shell::Answer kokoro_list_voices(const tovrana::lib::Args& args);

// The download against a given slot and engine library (tests keep their own slot). The
// references must stay valid until the task ends.
shell::asio::awaitable<shell::Answer> download_kokoro_model_in(
    KokoroSessionSlot& slot, const shell::AppHandle& app, const std::filesystem::path& library);

// The prewarm body on the calling thread.
shell::Answer prewarm_blocking(KokoroSessionSlot& slot, const std::filesystem::path& model,
                               const std::filesystem::path& library);

// The voice names among a directory's entries, in listing order. A directory that cannot be
// listed gives those of the current directory; none when that cannot be listed either.
std::optional<std::vector<std::string>> list_voice_files(const std::filesystem::path& dir);

// The voice name of one file name, when it ends in ".bin".
std::optional<std::string> voice_name_of(std::string_view file_name);

}  // namespace tovrana::kokoro_tts

// The child-program voice engine `piper` from the piper resource folder: speech as WAV, and
// whether the program and its two bundled voice models are present.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovrana::piper_tts {

struct PiperStatus {
    bool ready = false;
    bool binary_ok = false;
    bool ryan_ok = false;
    bool amy_ok = false;
    std::optional<std::string> path;  // the program, when binary_ok
};

std::filesystem::path piper_binary_path(const std::filesystem::path& piper_dir);

// The voice model "{voice}.onnx" inside the piper folder, or "Voice model not found: {}" when
// the name would leave the folder or the model is missing.
Result<std::filesystem::path> voice_model_path(const std::filesystem::path& piper_dir,
                                               const std::string& voice);

// "piper_output_{ms}.wav", with "_{attempt}" after the milliseconds when the name was taken.
std::string output_file_name(std::uint64_t epoch_ms, int attempt);

// "wav:" and the Base64 of the file, or the error for bytes that are no WAV file.
Result<std::string> encode_wav_answer(const std::string& bytes, const std::string& stderr_text);

PiperStatus piper_status(const shell::AppHandle& app);
std::string piper_status_to_json(const PiperStatus& status);

// Speaks the text; blocks until the program ends.
Result<std::string> speak_with_piper(const shell::AppHandle& app, const std::string& text,
                                     const std::string& voice);

shell::asio::awaitable<shell::Answer> piper_speak(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> piper_check_status(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> piper_download(tovrana::lib::Args args);

}  // namespace tovrana::piper_tts

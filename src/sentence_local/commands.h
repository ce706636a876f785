// The page's commands for on-device speech recognition: whether the installed model is there,
// loading it ahead of use, and scoring a read-aloud sentence by its recognised words.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "src/sentence_local/engine.h"
#include "support/result.h"

#include <filesystem>
#include <span>
#include <string_view>

namespace tovrana::sentence_local {

shell::Answer check_stt_model(const tovrana::lib::Args& args);
shell::asio::awaitable<shell::Answer> preload_stt_model(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> score_sentence_local(tovrana::lib::Args args);

// <resource directory>/resources/models/ggml-base.en.bin, or the resolver's error.
Result<std::filesystem::path> whisper_model_path(const shell::AppHandle& app);

// Makes sure the slot holds a context, loading it from the model file on the blocking pool.
// "Whisper model not found at: {}", "Invalid model path (non-UTF8)", or the load's text.
shell::asio::awaitable<Result<void>> ensure_whisper_loaded(WhisperContextSlot& slot,
                                                           const shell::AppHandle& app);

// The commands against a given slot (tests keep their own). The caller keeps the samples and
// the text alive until the task ends.
shell::asio::awaitable<shell::Answer> preload_stt_model_in(WhisperContextSlot& slot,
                                                           const shell::AppHandle& app);
shell::asio::awaitable<shell::Answer> score_sentence_local_in(WhisperContextSlot& slot,
                                                              const shell::AppHandle& app,
                                                              std::span<const float> samples,
                                                              std::string_view expected_text);

}  // namespace tovrana::sentence_local

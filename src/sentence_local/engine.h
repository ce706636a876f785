// The speech-recognition engine as the program uses it: libwhisper.so.1 opened at run time (so
// the program starts and every other command works without it) and held to the version of the
// headers it was compiled with, the process-wide slot holding the one loaded context, loading it,
// and one transcription.
#pragma once

#include "support/result.h"

#include <whisper.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tovrana::sentence_local {

inline constexpr std::string_view kLibraryName = "libwhisper.so.1";

// The whisper.cpp version of the headers above; the build takes it from their source tree.
inline constexpr std::string_view kHeadersVersion = TOVRANA_WHISPER_VERSION;

// The library functions the program calls, resolved by name.
struct WhisperApi {
    decltype(&::whisper_init_from_file_with_params_no_state) init_from_file_no_state;
    decltype(&::whisper_free) free;
    decltype(&::whisper_init_state) init_state;
    decltype(&::whisper_free_state) free_state;
    decltype(&::whisper_full_default_params) full_default_params;
    decltype(&::whisper_full_with_state) full_with_state;
    decltype(&::whisper_full_n_segments_from_state) n_segments;
    decltype(&::whisper_full_get_segment_text_from_state) segment_text;
    decltype(&::whisper_full_n_tokens_from_state) n_tokens;
    decltype(&::whisper_full_get_token_data_from_state) token_data;
    decltype(&::ggml_type_size) type_size;
    decltype(&::ggml_blck_size) block_size;
};

// The library in the resource directory (resources/whisper/, beside its ggml libraries) when it
// is there, else the bare name, which the system's library search resolves.
std::filesystem::path whisper_library_path(const std::filesystem::path& resource_dir);

// The functions of one library file, opened on its first successful call and kept for the life
// of the process; a failure is not kept, so a later call tries again. A library that cannot be
// opened gives "Whisper is not available: <the loader's text>", which names the library; one of
// another version than the headers gives "Failed to load Whisper model: {}" naming both
// versions, and is closed again before any of its functions runs but the version's. Its ggml CPU
// code is loaded from the library's own folder, the variant the processor runs best.
Result<const WhisperApi*> load_whisper_api(const std::filesystem::path& library);

// Whether the file holds a whole model in the library's layout: the header, the mel filters, the
// vocabulary, then tensors each whole up to the file's end. The library itself reads a file cut
// short as far as it goes and keeps what it did not read as weights.
bool is_whole_model_file(const WhisperApi& api, const std::filesystem::path& model);

struct ContextFree {
    const WhisperApi* api = nullptr;
    void operator()(whisper_context* c) const {
        if (c) api->free(c);
    }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextFree>;

// Empty until the first successful load; once filled it holds the context for good. The mutex
// is held for a whole load and a whole transcription: one context serves one call at a time.
struct WhisperContextSlot {
    std::mutex mutex;
    ContextPtr context;
};

// The process-wide slot, created on first use.
WhisperContextSlot& whisper_slot();

std::unique_lock<std::mutex> lock_whisper_slot(WhisperContextSlot& slot);

// Fills the slot from the model file unless it holds a context already.
// "Failed to load Whisper model: {}"; a missing library is answered by `load_whisper_api`'s
// text. A failure leaves the slot empty.
Result<void> load_whisper_model(WhisperContextSlot& slot, const std::filesystem::path& library,
                                const std::string& model_path);

struct WhisperTranscription {
    std::string transcript;
    float token_score = 0.5f;
};

// The mean token probability limited to 0.0 ... 1.0, or 0.5 without tokens.
float token_score(float probability_sum, std::size_t tokens);

// The text of a non-zero return code of a full transcription.
std::string whisper_error_text(int code);

// One greedy English transcription of mono 16 kHz samples with the slot's context, under the
// slot's lock. "Whisper model not loaded", "Whisper state error: {}", "Whisper inference
// error: {}".
// Greedy English decoding of one segment, with nothing printed: what every transcription uses.
whisper_full_params transcription_params(const WhisperApi& api);

Result<WhisperTranscription> transcribe_with_whisper(WhisperContextSlot& slot,
                                                     std::span<const float> samples);

}  // namespace tovrana::sentence_local

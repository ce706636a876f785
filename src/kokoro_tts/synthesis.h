// Speaking token sequences with the neural voice model: the voice's style row, the boundary
// ids, loudness normalisation and the 16-bit mono WAV that the page receives as "wav:" Base64.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/kokoro_tts/session.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::kokoro_tts {

inline constexpr std::size_t kMaxStyleRow = 509;

shell::asio::awaitable<shell::Answer> kokoro_speak(tovrana::lib::Args args);
shell::asio::awaitable<shell::Answer> kokoro_speak_batch(tovrana::lib::Args args);

// "resources/kokoro/voices" in the resource directory, or that relative path unresolved.
std::filesystem::path kokoro_voices_dir(const shell::AppHandle& app);

// What one synthesis needs besides its ids.
struct SynthesisRequest {
    std::filesystem::path model;
    std::filesystem::path library;
    std::filesystem::path voices_dir;
    std::string voice;
    float speed = 1.0f;
};

// The bodies, run on the blocking pool by the commands (tests give their own slot).
shell::Answer synthesize_blocking(KokoroSessionSlot& slot, const SynthesisRequest& request,
                                  std::span<const std::int64_t> ids);
shell::Answer synthesize_batch_blocking(KokoroSessionSlot& slot, const SynthesisRequest& request,
                                        const std::vector<std::vector<std::int64_t>>& batch);

// The voice file for a name after aliases and fallbacks; "Voice file not found: {}". A name
// that could reach outside the voices directory counts as a voice without a file.
Result<std::filesystem::path> resolve_voice_file(const std::filesystem::path& voices_dir,
                                                 std::string_view voice);

// Little-endian 32-bit floats; 1 to 3 trailing bytes are ignored.
std::vector<float> voice_floats(std::string_view bytes);

// Row min(tokens, 509) of 256 floats; "Style index {} out of bounds (total floats: {})".
Result<std::vector<float>> select_style_row(std::span<const float> floats, std::size_t tokens);

// Scales the samples so that the peak becomes 0.95, raising a quiet recording at most 3.5 times;
// a peak at or below 0.001 is left alone.
void normalize_peak(std::span<float> samples);

// A 44-byte RIFF header (24,000 Hz, mono, 16 bits) and the samples.
std::string encode_wav_pcm16(std::span<const float> samples);

// "wav:" and the Base64 of the WAV of the samples.
std::string encoded_audio(std::span<const float> samples);

}  // namespace tovrana::kokoro_tts

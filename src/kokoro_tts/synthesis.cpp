// The synthesis commands and what they are built from: voice files, style rows, normalisation and
// WAV.
#include "src/kokoro_tts/synthesis.h"

#include "support/encoding.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

namespace tovrana::kokoro_tts {

namespace fs = std::filesystem;
using shell::Answer;

namespace {

// normalize_peak uses these three as gain = min(0.95 / peak, 3.5). A peak of 0.5 gets gain 1.9 and
// ends at 0.95. A peak of 0.2 would need 4.75, so it is capped at 3.5 and ends at 0.7.
constexpr float kPeakThreshold = 0.001f;
constexpr float kTargetPeak = 0.95f;
constexpr float kGainLimit = 3.5f;
// These are tried in this order when the requested name gives no existing file, and the first one
// present is used. These files therefore decide what a missing voice sounds like.
constexpr std::array<std::string_view, 4> kFallbackVoices = {"af_bella", "bf_isabella", "am_adam",
                                                             "bm_george"};

// Two names are replaced by other voice files before lookup; every other name passes through
// unchanged.
std::string_view aliased(std::string_view voice) {
    if (voice == "kf_alpha") return "jf_alpha";
    if (voice == "km_koutarou") return "jm_kumo";
    return voice;
}

// A name with '/' would join to a path outside the folder, and one with a NUL byte would be cut
// short by the system; neither names a voice file.
bool is_plain_name(std::string_view voice) {
    return voice.find('/') == std::string_view::npos && voice.find('\0') == std::string_view::npos;
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

// Writes four bytes from low to high, as the RIFF header needs: 24000 (0x5DC0) becomes 0xC0, 0x5D,
// 0x00, 0x00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// NaN becomes silence. Clamping to [-1, 1] before scaling keeps overshooting model output from
// wrapping. 1.0 maps to 32767 and -1.0 to -32767, and 0.5 gives 16383.5, which is truncated to
// 16383.
std::int16_t pcm16(float x) {
    if (std::isnan(x)) return 0;
    const float scaled = std::clamp(std::clamp(x, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(scaled);  // truncation toward zero
}

// TRY passes the resolution error on as it is, and a read failure gets the "Read voice file: "
// prefix. The float count is not checked here; select_style_row reports a file too short for the
// row it needs.
Result<std::vector<float>> read_voice(const SynthesisRequest& request) {
    const fs::path file = TRY(resolve_voice_file(request.voices_dir, request.voice));
    auto bytes = read_file(file);
    if (!bytes) return make_error(fmt::format("Read voice file: {}", bytes.error()));
    return voice_floats(*bytes);
}

// The model reads a sequence between two pad tokens.
std::vector<std::int64_t> padded_tokens(std::span<const std::int64_t> ids) {
    // Ids [5, 7] become [0, 5, 7, 0], and empty ids become [0, 0].
    std::vector<std::int64_t> padded;
    padded.reserve(ids.size() + 2);
    padded.push_back(0);
    padded.insert(padded.end(), ids.begin(), ids.end());
    padded.push_back(0);
    return padded;
}

}  // namespace

fs::path kokoro_voices_dir(const shell::AppHandle& app) {
    const fs::path relative = fs::path("resources") / "kokoro" / "voices";
    auto resources = app.path(shell::BaseDir::resource);
    // When the resource directory cannot be resolved, the path stays relative, so file access
    // resolves it against the process's working directory.
    return resources ? *resources / relative : relative;
}

// Lookup runs in this order: the alias, then the name's own file if the name is plain, then the
// fallbacks with a warning. If none exists, the error names the requested (aliased) file, never a
// fallback.
Result<fs::path> resolve_voice_file(const fs::path& voices_dir, std::string_view voice) {
    const std::string name(aliased(voice));
    const std::string file_name = name + ".bin";
    if (is_plain_name(name)) {
        const fs::path file = voices_dir / file_name;
        if (path_exists(file)) return file;
    }
    for (std::string_view fallback : kFallbackVoices) {
        const fs::path file = voices_dir / (std::string(fallback) + ".bin");
        if (path_exists(file)) {
            log::warn(kTarget, "[KokoroTTS] Voice {}.bin not found, using fallback {}",
                      lossy_utf8(name), fallback);
            return file;
        }
    }
    const std::string dir = voices_dir.string();
    // Joins with exactly one separator for the message: "voices/" and "voices" with "x.bin" both
    // show as "voices/x.bin", and an empty directory shows just "x.bin".
    const std::string shown =
        dir.empty() || dir.back() == '/' ? dir + file_name : dir + "/" + file_name;
    return make_error(fmt::format("Voice file not found: {}", lossy_utf8(shown)));
}

// Each float is built from bytes 3 down to 0, so byte 0 lands lowest and the result does not
// depend on host byte order. For example, 00 00 80 3F gives 0x3F800000, which is 1.0f, and ten
// bytes give two floats.
std::vector<float> voice_floats(std::string_view bytes) {
    std::vector<float> floats(bytes.size() / 4);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 3; b >= 0; --b)
            bits = (bits << 8) |
                   static_cast<unsigned char>(bytes[4 * i + static_cast<std::size_t>(b)]);
        floats[i] = std::bit_cast<float>(bits);
    }
    return floats;
}

Result<std::vector<float>> select_style_row(std::span<const float> floats, std::size_t tokens) {
    // tokens is the unpadded id count. Three tokens pick row 3, floats 768 to 1023, which needs at
    // least 1024 floats. 600 tokens are capped at row 509, which needs 130,560 floats.
    const std::size_t row = std::min(tokens, kMaxStyleRow);
    if ((row + 1) * kStyleSize > floats.size())
        return make_error(
            fmt::format("Style index {} out of bounds (total floats: {})", row, floats.size()));
    const auto start = floats.begin() + static_cast<std::ptrdiff_t>(row * kStyleSize);
    return std::vector<float>(start, start + static_cast<std::ptrdiff_t>(kStyleSize));
}

void normalize_peak(std::span<float> samples) {
    // NaN samples are left out of the peak but are still multiplied below; they stay NaN, and
    // pcm16 writes them as 0. An empty span has peak 0 and returns unchanged.
    float peak = 0.0f;
    for (float x : samples)
        if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
    if (!(peak > kPeakThreshold)) return;
    const float gain = std::min(kTargetPeak / peak, kGainLimit);
    for (float& x : samples) x *= gain;
}

std::string encode_wav_pcm16(std::span<const float> samples) {
    // The RIFF size is the data size plus 36: the 44-byte header less the 8 bytes of "RIFF" and
    // this field. For 1000 samples the data is 2000 bytes, the RIFF size 2036 and the whole output
    // 2044 bytes. The byte rate is 48,000 and the block size 2.
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + samples.size() * 2);
    out += "RIFF";
    put_u32(out, data_bytes + 36);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, kSampleRate);
    put_u32(out, kSampleRate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    for (float x : samples) put_u16(out, static_cast<std::uint16_t>(pcm16(x)));
    return out;
}

std::string encoded_audio(std::span<const float> samples) {
    return "wav:" + base64_encode(encode_wav_pcm16(samples));
}

// Loading comes first, so a missing model is reported before any voice error. The voice file is
// read, and the style row chosen from the unpadded id count, before the lock is taken, which keeps
// file work outside the lock.
Answer synthesize_blocking(KokoroSessionSlot& slot, const SynthesisRequest& request,
                           std::span<const std::int64_t> ids) {
    if (auto loaded = ensure_kokoro_session(slot, request.model, request.library); !loaded)
        return Answer::error(loaded.error());
    auto floats = read_voice(request);
    if (!floats) return Answer::error(floats.error());
    auto style = select_style_row(*floats, ids.size());
    if (!style) return Answer::error(style.error());
    const std::vector<std::int64_t> padded = padded_tokens(ids);

    // The guard lives until return, so normalisation and encoding also run under the lock, and the
    // slot is read only while the guard holds it.
    auto guard = lock_kokoro_session(slot);
    if (!guard.session()) return Answer::error("Kokoro model not loaded");
    auto samples = guarded_kokoro_inference(*guard.session(), *style, padded, request.speed);
    if (!samples) return Answer::error(samples.error());
    normalize_peak(*samples);
    return Answer::json_text(json::string(encoded_audio(*samples)));
}

// One voice read and one lock serve the whole batch. Each sequence gets the style row for its own
// length, empty ones are skipped, and the outputs are joined with no gap. Normalising the joined
// audio once keeps the sequences' relative loudness. The first failure discards everything already
// spoken, and a batch with no non-empty sequence yields a 44-byte WAV with no samples.
Answer synthesize_batch_blocking(KokoroSessionSlot& slot, const SynthesisRequest& request,
                                 const std::vector<std::vector<std::int64_t>>& batch) {
    if (auto loaded = ensure_kokoro_session(slot, request.model, request.library); !loaded)
        return Answer::error(loaded.error());
    auto floats = read_voice(request);
    if (!floats) return Answer::error(floats.error());

    auto guard = lock_kokoro_session(slot);
    if (!guard.session()) return Answer::error("Kokoro model not loaded");
    std::vector<float> joined;
    for (const auto& ids : batch) {
        if (ids.empty()) continue;
        auto style = select_style_row(*floats, ids.size());
        if (!style) return Answer::error(style.error());
        auto samples =
            guarded_kokoro_inference(*guard.session(), *style, padded_tokens(ids), request.speed);
        if (!samples) return Answer::error(samples.error());
        joined.insert(joined.end(), samples->begin(), samples->end());
    }
    normalize_peak(joined);
    return Answer::json_text(json::string(encoded_audio(joined)));
}

namespace {

// The voice and speed arguments, with the files of the model that speaks.
Result<SynthesisRequest> synthesis_request(const tovrana::lib::Args& args) {
    auto voice = TRY(args.text("voice"));
    const float speed = TRY(args.number_f32("speed"));
    const shell::AppHandle& app = args.app();
    return SynthesisRequest{kokoro_model_path(app), kokoro_engine_library(app),
                            kokoro_voices_dir(app), std::move(voice), speed};
}

// Runs `body` on the blocking pool with the tokens, read first, and the request.
template <class Tokens, class Body>
shell::asio::awaitable<Answer> speak(tovrana::lib::Args args, Result<Tokens> tokens, Body body) {
    if (!tokens) co_return Answer::error(tokens.error());
    auto request = synthesis_request(args);
    if (!request) co_return Answer::error(request.error());
    // The work captures copies of the body, the request and the ids. It looks up the process-wide
    // slot only when it runs on the pool.
    auto work = [body, request = std::move(*request), ids = std::move(*tokens)] {
        return body(kokoro_session_slot(), request, ids);
    };
    co_return co_await shell::answer_on_blocking_pool(work, "spawn_blocking panicked");
}

}  // namespace

shell::asio::awaitable<Answer> kokoro_speak(tovrana::lib::Args args) {
    auto tokens = args.integers("tokens");
    // The tokens are read into a local first so that the read surely happens before args is moved
    // into speak's parameter. Within one call expression, the order in which arguments are
    // evaluated is unspecified.
    return speak(std::move(args), std::move(tokens), synthesize_blocking);
}

shell::asio::awaitable<Answer> kokoro_speak_batch(tovrana::lib::Args args) {
    auto batch = args.integer_lists("tokensBatch");
    return speak(std::move(args), std::move(batch), synthesize_batch_blocking);
}

}  // namespace tovrana::kokoro_tts

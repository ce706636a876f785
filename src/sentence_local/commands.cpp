// The speech-recognition commands. Loading and each transcription run on the blocking pool;
// the task waits for them without holding a worker thread.
#include "src/sentence_local/commands.h"

#include "src/sentence_local/sentence.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>

namespace tovrana::sentence_local {

namespace fs = std::filesystem;
using shell::Answer;

namespace {

bool is_present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A blocking task that does not run to its end is answered with what stopped it.
template <class F>
auto guarded(F& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        return make_error(fmt::format("blocking task failed: {}", e.what()));
    } catch (...) {
        return make_error("blocking task failed: unknown failure");
    }
}

// ICU's UTF-8 macros cast in the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
// The text in double quotes with quotes, backslashes and control characters escaped, so that
// the log line shows exactly what was recognised.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0)
                    out += "\\u{fffd}";
                else if (u_iscntrl(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(text.substr(static_cast<std::size_t>(start),
                                           static_cast<std::size_t>(i - start)));
        }
    }
    out += '"';
    return out;
}
#pragma GCC diagnostic pop

}  // namespace

Result<fs::path> whisper_model_path(const shell::AppHandle& app) {
    auto resources = app.path(shell::BaseDir::resource);
    if (!resources) return make_error(resources.error());
    return *resources / "resources" / "models" / "ggml-base.en.bin";
}

Answer check_stt_model(const tovrana::lib::Args& args) {
    auto path = whisper_model_path(args.app());
    return Answer::json_text(path && is_present(*path) ? "true" : "false");
}

shell::asio::awaitable<Result<void>> ensure_whisper_loaded(WhisperContextSlot& slot,
                                                           const shell::AppHandle& app) {
    auto path = whisper_model_path(app);
    if (!path) co_return make_error(path.error());
    if (!is_present(*path))
        co_return make_error(
            fmt::format("Whisper model not found at: {}", lossy_utf8(path->string())));
    if (!is_valid_utf8(path->string())) co_return make_error("Invalid model path (non-UTF8)");

    const std::string model = path->string();
    auto resources = app.path(shell::BaseDir::resource);
    const fs::path library = whisper_library_path(resources ? *resources : fs::path());
    // run_blocking needs a default-constructible result; Result<T> is not.
    std::optional<Result<void>> out;
    auto load = [&] { return load_whisper_model(slot, library, model); };
    auto work = [&] {
        out.emplace(guarded(load));
        return 0;
    };
    co_await shell::run_blocking(work);
    co_return std::move(*out);
}

shell::asio::awaitable<Answer> preload_stt_model_in(WhisperContextSlot& slot,
                                                    const shell::AppHandle& app) {
    // A plain statement around the await: GCC 12 mishandles co_await inside an expression.
    Result<void> loaded = co_await ensure_whisper_loaded(slot, app);
    if (!loaded) co_return Answer::error(loaded.error());
    co_return Answer::null();
}

shell::asio::awaitable<Answer> score_sentence_local_in(WhisperContextSlot& slot,
                                                       const shell::AppHandle& app,
                                                       std::span<const float> samples,
                                                       std::string_view expected_text) {
    if (samples.size() < kMinSamples)
        co_return Answer::error("Audio too short for sentence scoring");

    bool loaded = false;
    {
        auto lock = lock_whisper_slot(slot);
        loaded = slot.context != nullptr;
    }
    if (!loaded) {
        Result<void> ensured = co_await ensure_whisper_loaded(slot, app);
        if (!ensured) co_return Answer::error(ensured.error());
    }

    std::optional<Result<WhisperTranscription>> out;
    auto transcribe = [&] { return transcribe_with_whisper(slot, samples); };
    auto work = [&] {
        out.emplace(guarded(transcribe));
        return 0;
    };
    co_await shell::run_blocking(work);
    if (!*out) co_return Answer::error(out->error());
    const WhisperTranscription& heard = **out;
    log::info(kTarget, "[WhisperSTT] transcript={} token_score={:.3f}",
              debug_quoted(heard.transcript), heard.token_score);

    const SentenceScoreResult result =
        score_sentence(expected_text, heard.transcript, heard.token_score);
    co_return Answer::json_text(to_json(result));
}

shell::asio::awaitable<Answer> preload_stt_model(tovrana::lib::Args args) {
    Answer answer = co_await preload_stt_model_in(whisper_slot(), args.app());
    co_return answer;
}

shell::asio::awaitable<Answer> score_sentence_local(tovrana::lib::Args args) {
    auto samples = args.numbers("audioPcmF32");
    if (!samples) co_return Answer::error(samples.error());
    auto text = args.text("expectedText");
    if (!text) co_return Answer::error(text.error());
    const std::span<const float> samples_view(*samples);
    const std::string_view text_view(*text);
    Answer answer =
        co_await score_sentence_local_in(whisper_slot(), args.app(), samples_view, text_view);
    co_return answer;
}

}  // namespace tovrana::sentence_local

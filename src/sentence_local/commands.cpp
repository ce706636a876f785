// The speech-recognition commands. Loading and each transcription run on the blocking pool;
// the task waits for them without holding a worker thread.
#include "src/sentence_local/commands.h"

#include "src/sentence_local/sentence.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>

namespace tovrana::sentence_local {

namespace fs = std::filesystem;
using shell::Answer;

namespace {

// A blocking task that does not run to its end is answered with what stopped it.
template <class F>
auto guarded(F& f) -> decltype(f()) {
    // Returns whatever `f` returns. A thrown exception becomes an error result of that same type,
    // so nothing thrown on the blocking pool escapes into `run_blocking`.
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
#pragma GCC diagnostic pop

}  // namespace

// Only builds the path; a resolver error is passed on, and whether the file exists is not checked
// here.
Result<fs::path> whisper_model_path(const shell::AppHandle& app) {
    auto resources = app.path(shell::BaseDir::resource);
    if (!resources) return make_error(resources.error());
    return *resources / "resources" / "models" / "ggml-base.en.bin";
}

Answer check_stt_model(const tovrana::lib::Args& args) {
    auto path = whisper_model_path(args.app());
    // A resolver error and a missing file both answer "false"; the answer is JSON boolean text.
    return Answer::json_text(path && path_exists(*path) ? "true" : "false");
}

shell::asio::awaitable<Result<void>> ensure_whisper_loaded(WhisperContextSlot& slot,
                                                           const shell::AppHandle& app) {
    auto path = whisper_model_path(app);
    if (!path) co_return make_error(path.error());
    if (!path_exists(*path))
        co_return make_error(fmt::format("Whisper model not found at: {}", path_text(*path)));
    // The path is checked before any loading, so a model path that is not UTF-8 never reaches the
    // library or the load's log line.
    if (!is_valid_utf8(path->string())) co_return make_error("Invalid model path (non-UTF8)");

    const std::string model = path->string();
    auto resources = app.path(shell::BaseDir::resource);
    // A failed resource lookup does not stop here. The library path is then built from an empty
    // folder, and opening it reports the failure.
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
    // Too-short audio is refused before any model loading or locking.
    if (samples.size() < kMinSamples)
        co_return Answer::error("Audio too short for sentence scoring");

    // The slot lock is held only for this look and is released before the await.
    // `load_whisper_model` looks again under the lock, so two callers that both see an empty slot
    // still load only once.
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
    // A failed transcription, including "Whisper model not loaded", is answered with its text.
    if (!*out) co_return Answer::error(out->error());
    const WhisperTranscription& heard = **out;
    log::info(kTarget, "[WhisperSTT] transcript={} token_score={:.3f}",
              quoted_form(heard.transcript), heard.token_score);

    // The expected text is compared with what was heard, using the model's mean token probability.
    const SentenceScoreResult result =
        score_sentence(expected_text, heard.transcript, heard.token_score);
    co_return Answer::json_text(to_json(result));
}

shell::asio::awaitable<Answer> preload_stt_model(tovrana::lib::Args args) {
    // Runs against the process-wide slot from `whisper_slot`.
    Answer answer = co_await preload_stt_model_in(whisper_slot(), args.app());
    co_return answer;
}

shell::asio::awaitable<Answer> score_sentence_local(tovrana::lib::Args args) {
    // `samples` and `text` live in this coroutine's frame until the awaited call ends, which keeps
    // the views below valid as the `_in` functions require.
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

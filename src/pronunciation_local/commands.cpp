// The phoneme model's commands. The model file appears only by the rename of a completely
// received body, so a present file is always one whole download.
#include "src/pronunciation_local/commands.h"

#include "src/pronunciation_local/phonemes.h"
#include "src/pronunciation_local/result.h"
#include "src/pronunciation_local/scoring.h"
#include "support/download.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <system_error>

namespace tovrana::pronunciation_local {

namespace fs = std::filesystem;
using shell::Answer;

namespace {

// The model is ordinary data; the umask decides who else may read it.
constexpr mode_t kModelFileMode = 0644;

// Routes both the progress and the done events of the download through one place that discards the
// result of shell::emit.
void emit_event(const shell::AppHandle& app, std::string_view name, const std::string& payload) {
    // Events are a courtesy to the page: a failed emit does not fail the download.
    static_cast<void>(shell::emit(app, name, payload));
}

}  // namespace

// Answers the bare JSON literal true or false from whether the model file exists. Nothing is
// opened or loaded.
Answer check_whisper_model(const tovrana::lib::Args& args) {
    return Answer::json_text(path_exists(phoneme_model_path(args.app())) ? "true" : "false");
}

Answer get_whisper_model_info(const tovrana::lib::Args& args) {
    const shell::AppHandle& app = args.app();
    const fs::path path = phoneme_model_path(app);
    // Without an application context the url is an empty string rather than an error, so the page
    // still gets the other fields.
    const std::string url = app.context ? app.context->settings.phoneme_model_url : std::string();
    // The keys are sorted. size_mb is the constant, not the size of the file on disk.
    return Answer::json_text(json::Object()
                                 .boolean("exists", path_exists(path))
                                 .str("filename", kModelFileName)
                                 .str("path", path_text(path))
                                 .num("size_mb", kModelSizeMb)
                                 .str("url", url)
                                 .sorted());
}

Answer preload_whisper_model_in(PhonemeModelSlot& slot, const shell::AppHandle& app,
                                const fs::path& library) {
    const fs::path path = phoneme_model_path(app);
    // Preloading before any download is not an error. It answers null and leaves the slot empty.
    if (!path_exists(path)) return Answer::null();
    // When the slot is already filled this returns at once without reading the file. A failed load
    // answers its message and leaves the slot empty.
    if (auto loaded = load_phoneme_model(slot, path, library); !loaded)
        return Answer::error(loaded.error());
    // The first scoring would otherwise build the dictionary between Stop and its result.
    ensure_pronouncing_dictionary();
    return Answer::null();
}

Answer preload_whisper_model(const tovrana::lib::Args& args) {
    return preload_whisper_model_in(phoneme_model_slot(), args.app(),
                                    onnxruntime_library(args.app()));
}

Answer download_phoneme_model(const shell::AppHandle& app) {
    const fs::path path = phoneme_model_path(app);
    // The path is answered as a JSON string both when the file was already there and after a fresh
    // download, so the page sees the same answer in both cases.
    if (path_exists(path)) return Answer::json_text(json::string(path_text(path)));
    // The models folder may not exist yet on a first run. Its failure is answered with the prefix
    // "mkdir: ".
    if (auto made = create_dir_all(path.parent_path()); !made)
        return Answer::error(fmt::format("mkdir: {}", made.error()));

    // Without a context, the url and the CA bundle reach http::download_file as empty strings.
    const shell::Settings* settings = app.context ? &app.context->settings : nullptr;
    auto done = http::download_file({
        .url = settings ? settings->phoneme_model_url : std::string(),
        .ca_bundle = settings ? settings->ca_bundle : std::string(),
        .target = path,
        .mode = kModelFileMode,
        .progress_step = kProgressStep,
        .on_progress = [&app](const std::string& p) { emit_event(app, kProgressEvent, p); },
    });
    if (!done) return Answer::error(done.error());
    // total_bytes comes from the announced length and is 0 when none was sent, while the log line
    // reports the bytes actually received.
    const std::uint64_t total = done->content_length.value_or(0);

    emit_event(app, kDoneEvent,
               json::Object().str("path", path_text(path)).num("total_bytes", total).sorted());
    log::info(kTarget, "[charsiu] Downloaded to {} ({} bytes)", path_text(path), done->received);
    return Answer::json_text(json::string(path_text(path)));
}

shell::asio::awaitable<Answer> download_whisper_model(tovrana::lib::Args args) {
    // args is a by-value parameter kept in the coroutine frame, so the reference into it stays
    // valid across the co_await.
    const shell::AppHandle& app = args.app();
    // The transfer and the file work block; the pool thread does both in one go.
    auto work = [&] { return download_phoneme_model(app); };
    co_return co_await shell::run_blocking(work);
}

Answer score_pronunciation_local_in(PhonemeModelSlot& slot, const shell::AppHandle& app,
                                    const fs::path& library, std::span<const float> samples,
                                    std::string_view expected_text) {
    // The load takes the slot's lock on its own and releases it. Text parsing and sample
    // preparation below run unlocked, so concurrent calls overlap there.
    if (auto loaded = load_phoneme_model(slot, phoneme_model_path(app), library); !loaded)
        return Answer::error(loaded.error());

    const auto words = text_to_phonemes(expected_text);
    // The list is empty when no piece of the text is in the dictionary, for example an empty text
    // or only unknown words. The error then quotes the whole expected text.
    if (words.empty())
        return Answer::error(
            fmt::format("Word '{}' not in phoneme dictionary. Use cloud scoring.", expected_text));
    // Falls back to kSilenceId when the vocabulary has no "[SIL]" label.
    const PhonemeId silence = phoneme_vocab_get("[SIL]").value_or(kSilenceId);
    std::vector<PhonemeId> expected = expected_sequence(words, silence);

    std::vector<float> prepared = preprocess_samples(samples);
    log::info(kTarget, "[charsiu] {} samples ({:.2f}s), {} phonemes, word='{}'", prepared.size(),
              static_cast<float>(prepared.size()) / kSampleRate, expected.size(), expected_text);

    // Only inference and scoring are serialised, because the slot's mutex also guards loading.
    auto lock = lock_phoneme_model(slot);
    // The slot is checked again now that this lock is held; the load above ran under its own lock.
    if (!slot.model) return Answer::error("ONNX model not loaded");
    auto logits = infer_logits(*slot.model, prepared);
    if (!logits) return Answer::error(logits.error());
    // Turns the logits into log-probabilities in place, before the frames are scored.
    log_softmax(*logits);
    const PhonemeScoring scoring = score_frames(*logits, std::move(expected), silence);
    const LocalPronunciationResult result =
        build_pronunciation_result(scoring, words, expected_text);
    // Released before the JSON is built, so serialisation does not hold up other callers.
    lock.unlock();
    return Answer::json_text(to_json(result));
}

Answer score_pronunciation_local(const tovrana::lib::Args& args) {
    // Both argument errors are answered unchanged: the samples first, then the text.
    auto samples = args.numbers("audioPcmF32");
    if (!samples) return Answer::error(samples.error());
    auto text = args.text("expectedText");
    if (!text) return Answer::error(text.error());
    return score_pronunciation_local_in(phoneme_model_slot(), args.app(),
                                        onnxruntime_library(args.app()), *samples, *text);
}

}  // namespace tovrana::pronunciation_local

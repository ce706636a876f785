// The neural voice model's download, prewarm, presence check and voice list. The model file
// appears only by the rename of a completely received body, so a present file is always one
// whole download, also when two downloads run at once.
#include "src/kokoro_tts/model_files.h"

#include "src/kokoro_tts/synthesis.h"
#include "support/download.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace tovrana::kokoro_tts {

namespace fs = std::filesystem;
using shell::Answer;

namespace {

// The model is ordinary data; the umask decides who else may read it.
constexpr mode_t kModelFileMode = 0644;

// The download command answers every success with this shape: the model path as one JSON string.
Answer path_answer(const fs::path& p) {
    return Answer::json_text(json::string(path_text(p)));
}

void emit_event(const shell::AppHandle& app, std::string_view name, const std::string& payload) {
    // Events are a courtesy to the page: a failed emit does not fail the download.
    static_cast<void>(shell::emit(app, name, payload));
}

struct Fetched {
    std::uint64_t received = 0;
    std::string error;  // empty on success
};

// The transfer and the file write, blocking; the number of bytes received and written.
Result<std::uint64_t> fetch_model(const shell::AppHandle& app, const std::string& url,
                                  const fs::path& path) {
    // Each progress report from the download is emitted as kProgressEvent; the callback captures
    // app by reference, which outlives this blocking call.
    auto done = http::download_file({
        .url = url,
        .ca_bundle = app.context ? app.context->settings.ca_bundle : std::string(),
        .target = path,
        .mode = kModelFileMode,
        .progress_step = kProgressStep,
        .on_progress = [&app](const std::string& p) { emit_event(app, kProgressEvent, p); },
    });
    if (!done) return make_error(done.error());
    return done->received;
}

}  // namespace

shell::asio::awaitable<Answer> download_kokoro_model_in(KokoroSessionSlot& slot,
                                                        const shell::AppHandle& app,
                                                        const fs::path& library) {
    // When the model is already on disk nothing is downloaded: the session is loaded, or kept if
    // already loaded, and the path is returned.
    const fs::path path = kokoro_model_path(app);
    if (path_exists(path)) {
        auto loaded = ensure_kokoro_session(slot, path, library);
        if (!loaded) co_return Answer::error(loaded.error());
        co_return path_answer(path);
    }
    // The model's parent directory must exist before the download can write the file there.
    if (auto made = create_dir_all(path.parent_path()); !made)
        co_return Answer::error(fmt::format("mkdir: {}", made.error()));
    const std::string url = app.context ? app.context->settings.kokoro_model_url : std::string();
    log::info(kTarget, "[KokoroTTS] Downloading model from {}", url);

    // The HTTP client blocks, so the transfer goes to the blocking pool; the load below stays
    // in this task.
    auto transfer = [&app, &url, &path] {
        // The pool hands back default-constructible values only.
        auto r = fetch_model(app, url, path);
        // A failed fetch becomes zero bytes plus the error text, so afterwards an empty error
        // string alone means success.
        return r ? Fetched{*r, {}} : Fetched{0, r.error()};
    };
    Fetched fetched;
    // An exception from the pool becomes a download error instead of leaving the coroutine.
    try {
        fetched = co_await shell::run_blocking(transfer);
    } catch (const std::exception& e) {
        fetched.error = fmt::format("Download failed: {}", e.what());
    }
    // Any error ends the command before the done event, so the page hears kDoneEvent only for a
    // finished transfer.
    if (!fetched.error.empty()) co_return Answer::error(fetched.error);
    const std::uint64_t received = fetched.received;

    emit_event(app, kDoneEvent,
               json::Object().str("path", path_text(path)).num("total_bytes", received).sorted());
    log::info(kTarget, "[KokoroTTS] Downloaded to {} ({} bytes)", path_text(path), received);
    // Loading right after the download readies the new model for synthesis; a load failure fails
    // the command even though the file stays on disk.
    auto loaded = ensure_kokoro_session(slot, path, library);
    if (!loaded) co_return Answer::error(loaded.error());
    co_return path_answer(path);
}

// library is a local of this frame, which lives until the inner task ends, as
// download_kokoro_model_in requires; the slot is the process-wide one.
shell::asio::awaitable<Answer> kokoro_download_model(tovrana::lib::Args args) {
    const shell::AppHandle& app = args.app();
    const fs::path library = kokoro_engine_library(app);
    co_return co_await download_kokoro_model_in(kokoro_session_slot(), app, library);
}

// Without a model file prewarm does nothing and answers null, not an error.
Answer prewarm_blocking(KokoroSessionSlot& slot, const fs::path& model, const fs::path& library) {
    if (!path_exists(model)) return Answer::null();
    log::info(kTarget, "[KokoroTTS] Pre-warming / pre-loading model in background...");
    if (auto loaded = ensure_kokoro_session(slot, model, library); !loaded)
        return Answer::error(loaded.error());
    // The lock taken by ensure_kokoro_session ends when it returns, so the slot is locked again
    // for the run and the session is checked afresh.
    auto guard = lock_kokoro_session(slot);
    if (guard.session()) {
        log::info(kTarget, "[KokoroTTS] Running dummy inference for JIT pre-warm...");
        // A three-token input with an all-zero style of kStyleSize values at speed 1.0.
        const std::vector<std::int64_t> ids = {0, 115, 0};
        const std::vector<float> style(kStyleSize, 0.0f);
        // Only the warming matters; whatever the run gives is dropped.
        static_cast<void>(guarded_kokoro_inference(*guard.session(), style, ids, 1.0f));
        log::info(kTarget, "[KokoroTTS] Dummy inference run completed.");
    }
    log::info(kTarget, "[KokoroTTS] Pre-warm completed successfully.");
    return Answer::null();
}

shell::asio::awaitable<Answer> kokoro_prewarm(tovrana::lib::Args args) {
    const shell::AppHandle& app = args.app();
    // Both paths are computed here and copied into the lambda, so the pool thread never touches
    // args.
    auto work = [model = kokoro_model_path(app), library = kokoro_engine_library(app)] {
        return prewarm_blocking(kokoro_session_slot(), model, library);
    };
    co_return co_await shell::answer_on_blocking_pool(work, "Prewarm task panicked");
}

Answer kokoro_check_model(const tovrana::lib::Args& args) {
    const shell::AppHandle& app = args.app();
    const fs::path path = kokoro_model_path(app);
    // A missing file reports size 0, and so does a present file whose size cannot be read.
    const bool exists = path_exists(path);
    std::uint64_t size = 0;
    if (exists) {
        std::error_code ec;
        const auto n = fs::file_size(path, ec);
        if (!ec) size = n;
    }
    const std::string url = app.context ? app.context->settings.kokoro_model_url : std::string();
    return Answer::json_text(json::Object()
                                 .boolean("exists", exists)
                                 .str("path", path_text(path))
                                 .num("size_bytes", size)
                                 .str("url", url)
                                 .sorted());
}

// The last dot splits stem and extension, so "af.v2.bin" gives "af.v2"; ".bin" (dot at 0),
// "voice.BIN" and a stem that is not valid UTF-8 all give none.
std::optional<std::string> voice_name_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    if (file_name.substr(dot + 1) != "bin") return std::nullopt;
    const std::string_view stem = file_name.substr(0, dot);
    if (!is_valid_utf8(stem)) return std::nullopt;
    return std::string(stem);
}

std::optional<std::vector<std::string>> list_voice_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // The same error code is reused, so a successful fallback clears it and the current directory
    // is listed instead.
    if (ec) it = fs::directory_iterator(".", ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    // An error while advancing stops the listing and keeps the names gathered so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto name = voice_name_of(it->path().filename().string())) names.push_back(*name);
    }
    return names;
}

Answer kokoro_list_voices(const tovrana::lib::Args& args) {
    const fs::path dir = kokoro_voices_dir(args.app());
    // A missing voices directory answers an empty JSON array with a warning; the later empty
    // answer comes only when neither it nor the current directory can be listed.
    if (!path_exists(dir)) {
        log::warn(kTarget, "[KokoroTTS] Voices dir not found: {}", path_text(dir));
        return Answer::json_text("[]");
    }
    auto listed = list_voice_files(dir);
    if (!listed) return Answer::json_text("[]");
    std::vector<std::string> names = std::move(*listed);
    // Sorting makes the answer independent of the directory's listing order.
    std::sort(names.begin(), names.end());
    log::info(kTarget, "[KokoroTTS] Available voices: {}", quoted_list(names));
    std::vector<std::string> items;
    items.reserve(names.size());
    for (const auto& n : names) items.push_back(json::string(n));
    return Answer::json_text(json::array(items));
}

}  // namespace tovrana::kokoro_tts

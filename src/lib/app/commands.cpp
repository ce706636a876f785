/*
 * Maps each command name the page can invoke to its handler, and dispatches incoming invokes
 * against that table. A row declares the command's kind, the arguments it reads and its bodies.
 * invoke_handler finds the row and has Args read the declared arguments; a refused argument is
 * answered with its error, and the body does not run. Sync rows run on the calling thread and
 * respond before returning, while async rows move the whole call into a spawned coroutine that
 * responds once the body finishes. An exception on either path becomes an "internal error" answer,
 * and a row with no body for its kind answers that the command is not available in this build.
 */
#include "src/lib/app/commands.h"

#include "src/edge_tts/edge_tts.h"
#include "src/google_auth/google_auth.h"
#include "src/kokoro_tts/ipa.h"
#include "src/kokoro_tts/model_files.h"
#include "src/kokoro_tts/synthesis.h"
#include "src/lib/app/open_url.h"
#include "src/lib/cloud/cloud_chat.h"
#include "src/lib/cloud/cloud_stt.h"
#include "src/lib/cloud/maker_api.h"
#include "src/lib/playlists/playlists.h"
#include "src/lib/update/update.h"
#include "src/media_cache/media_cache.h"
#include "src/ocr/ocr.h"
#include "src/piper_tts/piper_tts.h"
#include "src/pronunciation_local/commands.h"
#include "src/reading/commands.h"
#include "src/sentence_local/commands.h"
#include "src/speak_storage/speak_storage.h"

#include "shell/config.h"
#include "shell/handle.h"
#include "support/json.h"
#include "support/log.h"

#include <fmt/format.h>

#include <exception>

namespace tovrana::lib {

using shell::Answer;
using A = ArgKind;

namespace {

// Answers a JSON object holding the build number and version from the application configuration.
Answer get_app_build_info(const Args&) {
    const auto& c = shell::app_config();
    return Answer::json_text(
        json::Object().str("build", c.build_number).str("version", c.version).ordered());
}

// Always answers the JSON string "linux".
Answer get_platform(const Args&) {
    return Answer::json_text(json::string("linux"));
}

// Both arguments are checked here even though the table declares them. "error" and "warn" keep
// their level, and any other text logs at info. The message is prefixed with "[JS] " and written
// only if that level is enabled. The answer is null even when nothing is written.
Answer js_log(const Args& args) {
    auto level_text = args.text("level");
    if (!level_text) return Answer::error(level_text.error());
    auto msg = args.text("msg");
    if (!msg) return Answer::error(msg.error());
    const log::Level level = *level_text == "error"  ? log::Level::error
                             : *level_text == "warn" ? log::Level::warn
                                                     : log::Level::info;
    if (log::enabled(level)) log::write(level, kTarget, "[JS] " + *msg);
    return Answer::null();
}

// Each row holds the name, the kind, the declared arguments as name and kind pairs, the sync body
// and the async body; async rows pass nullptr for the sync body. find_command takes the first row
// with a matching name, so a row repeating an earlier name would never be reached.
std::vector<Command> make_table() {
    return {
        {"get_app_build_info", Kind::sync, {}, get_app_build_info},
        {"check_latest_version", Kind::async, {}, nullptr, check_latest_version},
        {"check_for_updates", Kind::async, {}, nullptr, check_for_updates},
        {"download_and_install_update", Kind::async, {}, nullptr, download_and_install_update},
        {"open_url", Kind::async, {{"url", A::text}}, nullptr, open_url},
        {"open_google_auth", Kind::async, {}, nullptr, google_auth::open_google_auth},
        {"read_audio_files_in_dir", Kind::sync, {{"dirPath", A::text}}, read_audio_files_in_dir},
        {"copy_files_to_playlist_dir",
         Kind::async,
         {{"playlistId", A::text}, {"filePaths", A::texts}},
         nullptr,
         copy_files_to_playlist_dir},
        {"get_edge_tts_audio",
         Kind::async,
         {{"text", A::text}, {"voice", A::optional_text}, {"useMacosSay", A::optional_bool}},
         nullptr,
         edge_tts::get_edge_tts_audio},
        {"piper_check_status", Kind::async, {}, nullptr, piper_tts::piper_check_status},
        {"piper_download", Kind::async, {}, nullptr, piper_tts::piper_download},
        {"piper_speak",
         Kind::async,
         {{"text", A::text}, {"voice", A::text}},
         nullptr,
         piper_tts::piper_speak},
        {"kokoro_check_model", Kind::sync, {}, kokoro_tts::kokoro_check_model},
        {"kokoro_prewarm", Kind::async, {}, nullptr, kokoro_tts::kokoro_prewarm},
        {"kokoro_download_model", Kind::async, {}, nullptr, kokoro_tts::kokoro_download_model},
        {"kokoro_list_voices", Kind::sync, {}, kokoro_tts::kokoro_list_voices},
        {"kokoro_speak",
         Kind::async,
         {{"tokens", A::integers}, {"voice", A::text}, {"speed", A::number_f32}},
         nullptr,
         kokoro_tts::kokoro_speak},
        {"kokoro_speak_batch",
         Kind::async,
         {{"tokensBatch", A::integer_lists}, {"voice", A::text}, {"speed", A::number_f32}},
         nullptr,
         kokoro_tts::kokoro_speak_batch},
        {"kokoro_get_ipa",
         Kind::async,
         {{"text", A::text}, {"lang", A::text}},
         nullptr,
         kokoro_tts::kokoro_get_ipa},
        {"speak_save",
         Kind::sync,
         {{"uid", A::text}, {"jsonData", A::text}},
         speak_storage::speak_save},
        {"speak_load", Kind::sync, {{"uid", A::text}}, speak_storage::speak_load},
        {"call_gemma4", Kind::async, {{"messages", A::any}}, nullptr, call_gemma4},
        {"stream_gemma4",
         Kind::async,
         {{"messages", A::any}, {"sessionId", A::text}},
         nullptr,
         stream_gemma4},
        {"transcribe_audio",
         Kind::async,
         {{"audioBase64", A::text}, {"language", A::optional_text}},
         nullptr,
         transcribe_audio},
        {"score_pronunciation",
         Kind::async,
         {{"audioBase64", A::text},
          {"expectedText", A::text},
          {"audioMimeType", A::text},
          {"authToken", A::optional_text}},
         nullptr,
         score_pronunciation},
        {"score_pronunciation_cjk",
         Kind::async,
         {{"audioBase64", A::text},
          {"expectedText", A::text},
          {"lang", A::text},
          {"phonetic", A::optional_text},
          {"audioMimeType", A::optional_text},
          {"authToken", A::optional_text}},
         nullptr,
         score_pronunciation_cjk},
        {"check_grammar_audio",
         Kind::async,
         {{"audioBase64", A::text},
          {"audioMimeType", A::text},
          {"referenceText", A::optional_text},
          {"language", A::text},
          {"authToken", A::text}},
         nullptr,
         check_grammar_audio},
        {"get_platform", Kind::sync, {}, get_platform},
        {"js_log", Kind::sync, {{"level", A::text}, {"msg", A::text}}, js_log},
        {"check_whisper_model", Kind::sync, {}, pronunciation_local::check_whisper_model},
        {"get_whisper_model_info", Kind::sync, {}, pronunciation_local::get_whisper_model_info},
        {"download_whisper_model",
         Kind::async,
         {},
         nullptr,
         pronunciation_local::download_whisper_model},
        {"preload_whisper_model", Kind::sync, {}, pronunciation_local::preload_whisper_model},
        {"score_pronunciation_local",
         Kind::sync,
         {{"audioPcmF32", A::numbers}, {"expectedText", A::text}},
         pronunciation_local::score_pronunciation_local},
        {"check_stt_model", Kind::sync, {}, sentence_local::check_stt_model},
        {"preload_stt_model", Kind::async, {}, nullptr, sentence_local::preload_stt_model},
        {"score_sentence_local",
         Kind::async,
         {{"audioPcmF32", A::numbers}, {"expectedText", A::text}},
         nullptr,
         sentence_local::score_sentence_local},
        {"reading_import_file",
         Kind::async,
         {{"srcPath", A::text}, {"originalName", A::text}},
         nullptr,
         reading::reading_import_file},
        {"reading_list_books", Kind::async, {}, nullptr, reading::reading_list_books},
        {"reading_get_asset_url",
         Kind::async,
         {{"id", A::text}},
         nullptr,
         reading::reading_get_asset_url},
        {"reading_delete_book",
         Kind::async,
         {{"id", A::text}},
         nullptr,
         reading::reading_delete_book},
        {"reading_save_position",
         Kind::async,
         {{"id", A::text}, {"page", A::u32}, {"scroll", A::number_f64}},
         nullptr,
         reading::reading_save_position},
        {"reading_read_file", Kind::async, {{"id", A::text}}, nullptr, reading::reading_read_file},
        {"reading_set_user", Kind::sync, {{"uid", A::text}}, reading::reading_set_user},
        {"ocr_extract_text", Kind::async, {{"imagePath", A::text}}, nullptr, ocr::ocr_extract_text},
        {"ocr_extract_text_base64",
         Kind::async,
         {{"imageBase64", A::text}},
         nullptr,
         ocr::ocr_extract_text_base64},
        {"get_cached_media_url",
         Kind::async,
         {{"url", A::text}},
         nullptr,
         media_cache::get_cached_media_url},
        {"cache_media_url", Kind::async, {{"url", A::text}}, nullptr, media_cache::cache_media_url},
        {"clear_media_cache", Kind::async, {}, nullptr, media_cache::clear_media_cache},
    };
}

// One filter for every body: a stray exception becomes an error answer, never a crash.
std::string exception_text(std::exception_ptr e) {
    // Rethrowing recovers the exception's type. A std::exception answers "internal error: " with
    // its what() text, and anything else answers plain "internal error".
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fmt::format("internal error: {}", ex.what());
    } catch (...) {
        return "internal error";
    }
}

}  // namespace

std::span<const Command> command_table() {
    // The table is built once, on first use. C++ makes this initialisation thread-safe, and the
    // vector lives until program end, so the span and the row pointers from find_command stay
    // valid for tasks already dispatched.
    static const std::vector<Command> table = make_table();
    return table;
}

const Command* find_command(std::string_view name) {
    // Linear search by exact name; the result is nullptr for an unknown name.
    for (const auto& row : command_table())
        if (row.name == name) return &row;
    return nullptr;
}

std::string unavailable_text(std::string_view command) {
    // For example: "kokoro_speak is not available in this build".
    return fmt::format("{} is not available in this build", command);
}

bool invoke_handler(shell::Invoke& call) {
    const Command* row = find_command(call.command);
    // Returns false only for an unknown command, leaving that command to the caller. true means a
    // response has been sent or a task will send one.
    if (!row) return false;

    // The row's arguments are read before its body runs: a refused one is the answer, and the
    // body gets the values already read.
    if (row->kind == Kind::sync) {
        // The payload is moved into Args, so call.payload is not used after this.
        Args args(row->name, std::move(call.payload), call.app, row->args);
        Answer answer;
        // Reading and the body share one try, so an exception from either becomes an error answer,
        // and respond is called exactly once on this path.
        try {
            if (auto read = args.read_declared(); !read)
                answer = Answer::error(read.error());
            else
                answer = row->sync ? row->sync(args) : Answer::error(unavailable_text(row->name));
        } catch (...) {
            answer = Answer::error(exception_text(std::current_exception()));
        }
        call.responder.respond(std::move(answer));
        return true;
    }

    // The calling thread only moves the call into the task; arguments are read there.
    shell::Responder responder = call.responder;
    // The lambda captures nothing and takes the row and the call as parameters. A coroutine copies
    // its parameters into its frame, whereas captures would live in the temporary lambda object,
    // which is gone before the coroutine finishes. The row pointer stays valid because the table
    // is static.
    auto task = [](const Command* r, shell::Invoke c) -> shell::asio::awaitable<void> {
        Args args(r->name, std::move(c.payload), c.app, r->args);
        // GCC 12 miscompiles co_await inside a conditional expression: keep it a statement.
        Answer answer;
        if (auto read = args.read_declared(); !read) {
            answer = Answer::error(read.error());
        } else if (r->async) {
            // The async body gets Args by value, and the answer is set only after the body
            // completes.
            answer = co_await r->async(std::move(args));
        } else {
            answer = Answer::error(unavailable_text(r->name));
        }
        c.responder.respond(std::move(answer));
    };
    // The completion handler turns the exception it receives into an error answer through the
    // copied responder.
    shell::spawn(task(row, std::move(call)), [responder](std::exception_ptr e) {
        responder.respond(Answer::error(exception_text(e)));
    });
    return true;
}

}  // namespace tovrana::lib

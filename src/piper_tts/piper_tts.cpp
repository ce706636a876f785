// The voice engine `piper`: the text goes to its standard input, never onto a command line,
// and it writes a WAV file into a working file that this process claimed first, in the
// application data folder. The working file is removed however the call ends.
#include "src/piper_tts/piper_tts.h"

#include "src/phonemiser/phonemiser.h"
#include "support/encoding.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/log.h"
#include "support/process.h"
#include "support/text.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <utility>

namespace tovrana::piper_tts {

namespace stdfs = std::filesystem;
using shell::Answer;

namespace {

constexpr std::string_view kTarget = "tovrana_lib::piper_tts";
constexpr const char* kRyanModel = "en_US-ryan-medium.onnx";
constexpr const char* kAmyModel = "en_US-amy-medium.onnx";
constexpr std::size_t kWavHeaderBytes = 44;
constexpr int kClaimAttempts = 100;
// A long text takes the engine a few minutes at most; a run past this has hung.
constexpr std::chrono::minutes kTimeLimit{10};

std::uint64_t epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch names the file 0: any number will do, the claim keeps it ours.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Claims a fresh output file exclusively, so two calls in the same millisecond, or a file
// planted under the name, never share the engine's output.
Result<ClaimedFile> claim_output_file(const stdfs::path& dir) {
    const std::uint64_t ms = epoch_millis();
    return ClaimedFile::claim([&](int attempt) { return dir / output_file_name(ms, attempt); },
                              kClaimAttempts);
}

// The file the engine wrote, or nothing when it left our claimed file empty or removed it.
bool has_output(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

Answer text_answer(const Result<std::string>& r) {
    return r ? Answer::json_text(json::string(*r)) : Answer::error(r.error());
}

}  // namespace

stdfs::path piper_binary_path(const stdfs::path& piper_dir) {
    return piper_dir / "piper";
}

Result<stdfs::path> voice_model_path(const stdfs::path& piper_dir, const std::string& voice) {
    // A '/' could climb out of the folder; a NUL byte would cut the name short where the
    // system reads it, so that another file than the one checked would be opened.
    if (voice.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return make_error(fmt::format("Voice model not found: {}",
                                      quoted_form(path_text(piper_dir) + "/" + voice + ".onnx")));
    stdfs::path model = piper_dir / (voice + ".onnx");
    if (!path_exists(model))
        return make_error(fmt::format("Voice model not found: {}", quoted_form(model.native())));
    return model;
}

std::string output_file_name(std::uint64_t epoch_ms, int attempt) {
    return attempt == 0 ? fmt::format("piper_output_{}.wav", epoch_ms)
                        : fmt::format("piper_output_{}_{}.wav", epoch_ms, attempt);
}

Result<std::string> encode_wav_answer(const std::string& bytes, const std::string& stderr_text) {
    if (bytes.size() < kWavHeaderBytes || !bytes.starts_with("RIFF")) {
        std::string message =
            fmt::format("Piper produced invalid WAV output. Stderr: {}", stderr_text);
        log::error(kTarget, "{}", message);
        return make_error(std::move(message));
    }
    return "wav:" + base64_encode(bytes);
}

PiperStatus piper_status(const shell::AppHandle& app) {
    auto dir = phonemiser::piper_resource_dir(app);
    if (!dir) {
        log::error(kTarget, "Piper dir resolution failed: {}", dir.error());
        return {};
    }
    PiperStatus status;
    const stdfs::path binary = piper_binary_path(*dir);
    status.binary_ok = path_exists(binary);
    status.ryan_ok = path_exists(*dir / kRyanModel);
    status.amy_ok = path_exists(*dir / kAmyModel);
    status.ready = status.binary_ok && status.ryan_ok && status.amy_ok;
    if (status.binary_ok) status.path = path_text(binary);
    return status;
}

std::string piper_status_to_json(const PiperStatus& status) {
    json::Object o;
    o.boolean("ready", status.ready)
        .boolean("binary_ok", status.binary_ok)
        .boolean("ryan_ok", status.ryan_ok)
        .boolean("amy_ok", status.amy_ok);
    if (status.path)
        o.str("path", *status.path);
    else
        o.null("path");
    return o.ordered();
}

Result<std::string> speak_with_piper(const shell::AppHandle& app, const std::string& text,
                                     const std::string& voice) {
    const stdfs::path dir = TRY(phonemiser::piper_resource_dir(app));
    const stdfs::path binary = piper_binary_path(dir);
    if (!path_exists(binary))
        return make_error(
            fmt::format("Piper binary not found at {}", quoted_form(binary.native())));
    const stdfs::path model = TRY(voice_model_path(dir, voice));

    // An installation may have lost the execute bit; when it cannot be set, the start tells.
    struct stat st {};
    if (::stat(binary.c_str(), &st) == 0) (void)::chmod(binary.c_str(), 0755);

    auto data_dir = app.path(shell::BaseDir::app_data);
    const stdfs::path out_dir = data_dir ? *data_dir : stdfs::path(".");
    (void)create_dir_all(out_dir);
    auto claimed = claim_output_file(out_dir);
    if (!claimed)
        return make_error(fmt::format("Failed to create output wav: {}", claimed.error()));
    // The claim removes the file however the call ends, also when the engine left it half-written.
    const stdfs::path& output = claimed->path();

    ProcessSpec spec;
    spec.argv = {binary.native(), "--model",      model.native(), "--length_scale", "1",
                 "--output_file", output.native()};
    phonemiser::command_set_espeak_data_path(spec, dir);
    phonemiser::command_set_library_path(spec, dir);
    spec.stdin_data = text;
    spec.capture_stderr = true;
    spec.time_limit = kTimeLimit;

    ProcessFailure failed_at = ProcessFailure::start;
    auto run = run_process(spec, &failed_at);
    if (!run) {
        if (failed_at == ProcessFailure::wait)
            return make_error(fmt::format("Piper wait failed: {}", run.error()));
        return make_error(fmt::format("Failed to spawn piper: {}", run.error()));
    }
    if (run->timed_out) return make_error(timed_out_text("Piper", kTimeLimit));
    if (run->stdin_error)
        return make_error(fmt::format("Failed to write to stdin: {}", *run->stdin_error));
    const std::string stderr_text = lossy_utf8(run->stderr_bytes);
    if (!run->status.success()) {
        const std::string status = describe(run->status);
        log::error(kTarget, "Piper error (status {}): {}", status, stderr_text);
        return make_error(
            fmt::format("Piper execution failed (status {}): {}", status, stderr_text));
    }
    if (!has_output(output)) {
        std::string message =
            fmt::format("Piper executed but no output wav was created. Stderr: {}", stderr_text);
        log::error(kTarget, "{}", message);
        return make_error(std::move(message));
    }
    auto bytes = read_file(output);
    if (!bytes) return make_error(fmt::format("Failed to read output wav: {}", bytes.error()));
    return encode_wav_answer(*bytes, stderr_text);
}

shell::asio::awaitable<Answer> piper_speak(tovrana::lib::Args args) {
    auto text = args.text("text");
    if (!text) co_return Answer::error(text.error());
    auto voice = args.text("voice");
    if (!voice) co_return Answer::error(voice.error());

    const shell::AppHandle& app = args.app();
    const std::string& text_ref = *text;
    const std::string& voice_ref = *voice;
    // The engine runs for seconds: on the blocking pool, so that no worker thread waits on it.
    auto work = [&] { return text_answer(speak_with_piper(app, text_ref, voice_ref)); };
    // A plain statement around the await: GCC 12 mishandles co_await inside an expression.
    Answer answer = co_await shell::run_blocking(work);
    co_return answer;
}

shell::asio::awaitable<Answer> piper_check_status(tovrana::lib::Args args) {
    co_return Answer::json_text(piper_status_to_json(piper_status(args.app())));
}

shell::asio::awaitable<Answer> piper_download(tovrana::lib::Args /*args*/) {
    log::info(kTarget, "piper_download called but models are pre-bundled!");
    PiperStatus status;
    status.ready = status.binary_ok = status.ryan_ok = status.amy_ok = true;
    co_return Answer::json_text(piper_status_to_json(status));
}

}  // namespace tovrana::piper_tts

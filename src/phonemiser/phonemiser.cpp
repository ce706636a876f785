// Text to IPA through `espeak-ng`: a copy shipped in the piper resource folder wins over one on
// PATH. The text is one argument after "--", so nothing the page sends is read as an option.
#include "src/phonemiser/phonemiser.h"

#include "support/fs.h"
#include "support/io_error.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace tovrana::phonemiser {

namespace stdfs = std::filesystem;

namespace {

// The phonemiser serves the neural voice: its log lines are the neural voice's.
constexpr std::string_view kTarget = "tovrana_lib::kokoro_tts";
// Looked up through PATH, used only when no copy is in the piper folder.
constexpr const char* kGlobalProgram = "espeak-ng";
// A sentence takes the phonemiser milliseconds; a run past this has hung.
constexpr std::chrono::seconds kPhonemiserTimeLimit{60};

// A language prefix and the phonemiser voice it selects.
struct VoiceRow {
    std::string_view prefix;
    std::string_view voice;
};

// Scanned in order and the first prefix that matches wins, so "fr-CA" gives "fr", and "zh-TW" and
// "cmn" both give "cmn".
constexpr std::array<VoiceRow, 8> kVoices = {{
    {"vi", "vi"},
    {"fr", "fr"},
    {"de", "de"},
    {"es", "es"},
    {"zh", "cmn"},
    {"cmn", "cmn"},
    {"ja", "ja"},
    {"ko", "ko"},
}};
// Any hint without a listed prefix, the empty one too, gets this voice.
constexpr std::string_view kDefaultVoice = "en-us";

}  // namespace

Result<stdfs::path> piper_resource_dir(const shell::AppHandle& app) {
    auto base = app.path(shell::BaseDir::resource);
    if (!base) return make_error(fmt::format("Failed to resolve resource dir: {}", base.error()));
    return *base / "resources" / "piper";
}

std::string_view espeak_voice(std::string_view lang) {
    std::string lower;
    // Lower-cased with the root locale, so "ZH-Hans" matches as "zh-hans" and gives "cmn".
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(lang.data(), static_cast<std::int32_t>(lang.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    for (const auto& row : kVoices)
        if (std::string_view(lower).starts_with(row.prefix)) return row.voice;
    return kDefaultVoice;
}

std::string clean_ipa_output(std::string_view stdout_bytes) {
    std::string text = lossy_utf8(stdout_bytes);
    // Underscores go first, then the trim, so " h_ə_l_oʊ\n" becomes "həloʊ".
    std::erase(text, '_');
    return std::string(tovrana::trim_white_space(text));
}

std::string espeak_data_path(const stdfs::path& piper_dir) {
    return (piper_dir / "espeak-ng-data").native();
}

void command_set_espeak_data_path(ProcessSpec& spec, const stdfs::path& piper_dir) {
    // Appended to the child's extra environment; set for local and PATH copies alike.
    spec.extra_env.push_back("ESPEAK_DATA_PATH=" + espeak_data_path(piper_dir));
}

std::string library_path(const stdfs::path& piper_dir) {
    // For a piper folder "/x/piper" this gives "/x/piper:/x/piper/lib", so the folder itself is
    // searched first.
    return path_text(piper_dir) + ":" + path_text(piper_dir / "lib");
}

void command_set_library_path(ProcessSpec& spec, const stdfs::path& piper_dir) {
    spec.extra_env.push_back("LD_LIBRARY_PATH=" + library_path(piper_dir));
}

Result<std::string> phonemize_with_espeak(const shell::AppHandle& app, const std::string& text,
                                          const std::string& lang) {
    auto resolved = piper_resource_dir(app);
    if (!resolved) {
        log::error(kTarget, "[KokoroTTS] {}", resolved.error());
        return std::move(resolved).take_error();
    }
    const stdfs::path dir = std::move(resolved).value();
    log::info(kTarget, "[KokoroTTS] Resolved piper_dir path: {}", quoted_form(dir.native()));

    std::optional<stdfs::path> local;
    // A copy at the top of the folder is preferred over one in "bin".
    const stdfs::path root_binary = dir / "espeak-ng";
    const bool root_exists = path_exists(root_binary);
    log::info(kTarget, "[KokoroTTS] Checking local root binary path: {} (exists: {})",
              quoted_form(root_binary.native()), root_exists);
    if (root_exists) {
        local = root_binary;
    } else {
        const stdfs::path bin_binary = dir / "bin" / "espeak-ng";
        const bool bin_exists = path_exists(bin_binary);
        log::info(kTarget, "[KokoroTTS] Checking local bin/ binary path: {} (exists: {})",
                  quoted_form(bin_binary.native()), bin_exists);
        if (bin_exists) local = bin_binary;
    }
    if (!local) {
        // Only whether it starts counts: its status and output are not looked at.
        ProcessSpec probe;
        probe.argv = {kGlobalProgram, "--version"};
        probe.capture_stdout = true;
        probe.capture_stderr = true;
        probe.time_limit = kPhonemiserTimeLimit;
        // True when the program could be run; with this probe, that alone means a PATH copy
        // exists.
        const bool started = run_process(probe).ok();
        log::info(kTarget, "[KokoroTTS] Checking global command '{}' in PATH (success: {})",
                  kGlobalProgram, started);
        // Neither a local copy nor one on PATH: the call ends before anything is spawned.
        if (!started) {
            std::string message = fmt::format(
                "espeak-ng binary not found locally at {}, in standard installation paths, or "
                "globally in PATH.",
                quoted_form(dir.native()));
            log::error(kTarget, "[KokoroTTS] {}", message);
            return make_error(std::move(message));
        }
    }

    if (local) {
        struct stat st {};
        // The mode is set only on a file that stats, and its result is only logged; a failed chmod
        // does not stop the run.
        if (::stat(local->c_str(), &st) == 0) {
            const std::string outcome =
                ::chmod(local->c_str(), 0755) == 0 ? "ok" : io_error_text(errno);
            log::info(kTarget, "[KokoroTTS] Local binary chmod +x result: {}", outcome);
        }
    }

    const std::string_view voice = espeak_voice(lang);
    ProcessSpec spec;
    if (local) {
        log::info(kTarget, "[KokoroTTS] Spawning local binary: {}", quoted_form(local->native()));
        spec.argv.push_back(local->native());
    } else {
        log::info(kTarget, "[KokoroTTS] Spawning global command: {}", kGlobalProgram);
        spec.argv.emplace_back(kGlobalProgram);
    }
    // Fixed flags, then the voice, then "--", with the text as the last argument, so a text
    // beginning with '-' is still read as words.
    for (std::string_view a : {std::string_view("-q"), std::string_view("--ipa"),
                               std::string_view("-v"), voice, std::string_view("--")})
        spec.argv.emplace_back(a);
    spec.argv.push_back(text);
    spec.capture_stdout = true;
    spec.capture_stderr = true;
    spec.time_limit = kPhonemiserTimeLimit;

    log::info(kTarget, "[KokoroTTS] Setting ESPEAK_DATA_PATH: {}",
              quoted_form((dir / "espeak-ng-data").native()));
    command_set_espeak_data_path(spec, dir);
    // Only the bundled copy gets the piper library folders; a PATH copy keeps the system's own
    // library search.
    if (local) {
        log::info(kTarget, "[KokoroTTS] Setting LD_LIBRARY_PATH: {}", library_path(dir));
        command_set_library_path(spec, dir);
    }

    log::info(kTarget, "[KokoroTTS] Executing command...");
    auto run = run_process(spec);
    if (!run) {
        log::error(kTarget, "[KokoroTTS] Command spawn/execution failed directly: {}", run.error());
        return make_error(fmt::format("Failed to run espeak-ng: {}", run.error()));
    }
    // Checked before the status, because the status of a child stopped at the time limit does not
    // report its own failure.
    if (run->timed_out) {
        std::string message = timed_out_text("espeak-ng", kPhonemiserTimeLimit);
        log::error(kTarget, "[KokoroTTS] {}", message);
        return make_error(std::move(message));
    }
    log::info(kTarget, "[KokoroTTS] Command finished with exit status: {}", describe(run->status));
    // A failing exit gives its standard error as the error text; both streams are logged.
    if (!run->status.success()) {
        const std::string err = lossy_utf8(run->stderr_bytes);
        log::error(kTarget, "[KokoroTTS] G2P command failed. Stderr: '{}', Stdout: '{}'", err,
                   lossy_utf8(run->stdout_bytes));
        return make_error(fmt::format("espeak-ng failed: {}", err));
    }
    std::string ipa = clean_ipa_output(run->stdout_bytes);
    log::info(kTarget, "[KokoroTTS] G2P success: '{}' -> '{}'", text, ipa);
    return ipa;
}

}  // namespace tovrana::phonemiser

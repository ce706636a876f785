// What the program adds around its two engines. Sentence scoring: reading the samples argument
// and building the answer, against the library's own whisper_full on the same samples (a tiny
// generated model, so the library's time here is far below a real model's: the ratio is an upper
// bound). Neural voice: a synthesis with a real voice file beyond the model run (an echo model
// whose run costs next to nothing), and the output path for two seconds of audio.
// Run with --benchmark_repetitions=5 and read the medians of the counters.
#include "shell/handle.h"
#include "src/kokoro_tts/session.h"
#include "src/kokoro_tts/synthesis.h"
#include "src/lib/args.h"
#include "src/onnx/ort.h"
#include "src/sentence_local/engine.h"
#include "src/sentence_local/sentence.h"
#include "support/process.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sl = tovrana::sentence_local;
namespace kt = tovrana::kokoro_tts;
using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional microseconds, so short spans can be summed
// without rounding.
double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The path lives in a function static so the captureless atexit handler can reach it.
fs::path& temp_dir_path() {
    static fs::path dir;
    return dir;
}

// One folder for the generated models, removed at the end.
const fs::path& temp_dir() {
    // Runs once: mkdtemp fills in the XXXXXX part and creates the folder. On failure the stored
    // path stays empty.
    static const bool made = [] {
        std::string tmpl = (fs::temp_directory_path() / "tovrana-bench-engines-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return false;
        temp_dir_path() = tmpl;
        // Removal is registered only after the folder exists; the error_code overload keeps a
        // failed removal at exit from throwing.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(temp_dir_path(), ec);
        });
        return true;
    }();
    (void)made;
    return temp_dir_path();
}

// Runs a Python fixture from the source tree with the output path as its only argument; the result
// is true only when the process starts and exits successfully.
bool run_fixture(const char* script, const fs::path& out) {
    tovrana::ProcessSpec child;
    child.argv = {"/usr/bin/python3", std::string(TOVRANA_SOURCE_DIR "/tests/fixtures/") + script,
                  out.string()};
    auto run = tovrana::run_process(child);
    return run && run->status.success();
}

fs::path resources() {
    return shell::process_path_env().resource_dir / "resources";
}

// A 16 kHz chirp at amplitude 0.4 whose phase is 2π(200t + 300t²), so its frequency rises as 200 +
// 600t Hz: 800 Hz at 1 s, and 3200 Hz at 5 s (80,000 samples), still under the 8 kHz Nyquist
// limit.
std::vector<float> recording(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        out[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * (200.0 + 300.0 * t) * t));
    }
    return out;
}

// --- sentence scoring --------------------------------------------------------------------

sl::WhisperContextSlot* whisper_slot_with_tiny_model() {
    // The slot and the load result are both static, so the model is generated and loaded once per
    // process; a failed load prints its error and every later call returns null.
    static sl::WhisperContextSlot slot;
    static const bool loaded = [] {
        const fs::path model = temp_dir() / "tiny-whisper.bin";
        if (!run_fixture("make_whisper_model.py", model)) return false;
        auto r = sl::load_whisper_model(slot, resources() / "whisper" / sl::kLibraryName,
                                        model.string());
        if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
        return r.ok();
    }();
    return loaded ? &slot : nullptr;
}

void sentence_scoring_around_whisper_full(benchmark::State& state) {
    sl::WhisperContextSlot* slot = whisper_slot_with_tiny_model();
    if (!slot) {
        state.SkipWithError("whisper.cpp or the tiny model is missing (scripts/setup-whisper)");
        return;
    }
    // range(0) is the sample count: 16000 is one second of audio and 80000 is five.
    const std::vector<float> samples = recording(static_cast<std::size_t>(state.range(0)));
    boost::json::array numbers;
    for (float x : samples) numbers.emplace_back(static_cast<double>(x));
    const boost::json::object args_value = {{"audioPcmF32", numbers},
                                            {"expectedText", "The cat sat on the mat today."}};
    auto app = std::make_shared<shell::AppHandle>();
    // The library's function table is taken from the context's deleter, the same one the load
    // used.
    const sl::WhisperApi& api = *slot->context.get_deleter().api;

    double own = 0, full = 0, transcription = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        shell::Payload payload;
        payload.data = args_value;
        tovrana::lib::Args args("score_sentence_local", std::move(payload), app);
        auto read = args.numbers("audioPcmF32");
        auto text = args.text("expectedText");
        // own covers reading the arguments (t0 to t1) and scoring plus the answer (t2 to t3);
        // transcription covers t1 to t2.
        const auto t1 = Clock::now();
        auto heard = sl::transcribe_with_whisper(*slot, *read);
        const auto t2 = Clock::now();
        const std::string answer =
            sl::to_json(sl::score_sentence(*text, heard->transcript, heard->token_score));
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(answer);

        // The library's part alone, on the same samples with the same parameters.
        whisper_state* ws = api.init_state(slot->context.get());
        const whisper_full_params params = sl::transcription_params(api);
        const auto f0 = Clock::now();
        const int code = api.full_with_state(slot->context.get(), ws, params, samples.data(),
                                             static_cast<int>(samples.size()));
        const auto f1 = Clock::now();
        api.free_state(ws);
        if (code != 0) state.SkipWithError("whisper_full failed");

        own += micros(t1 - t0) + micros(t3 - t2);
        transcription += micros(t2 - t1);
        full += micros(f1 - f0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["own_us"] = own / n;
    state.counters["whisper_full_us"] = full / n;
    state.counters["transcription_us"] = transcription / n;
    // own_per_full is a plain ratio: for example 2,000 µs of own work against 40,000 µs of
    // whisper_full gives 0.05.
    state.counters["own_per_full"] = own / full;
}
// Two iterations per size, timed by the wall clock.
BENCHMARK(sentence_scoring_around_whisper_full)
    ->Arg(16000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// --- neural voice ------------------------------------------------------------------------

struct Voice {
    kt::KokoroSessionSlot slot;
    kt::SynthesisRequest request;
    bool ready = false;
};

Voice& voice() {
    static Voice v;
    // The setup runs once; ready needs both a loaded session and the bf_emma voice file, and it is
    // copied from the cached flag on every call.
    static const bool made = [] {
        const fs::path models = temp_dir() / "voice-models";
        fs::create_directories(models);
        if (!run_fixture("make_voice_models.py", models)) return false;
        v.request.model = models / "echo.onnx";
        v.request.library = tovrana::ort::library_path(shell::process_path_env().resource_dir);
        v.request.voices_dir = resources() / "kokoro" / "voices";
        v.request.voice = "bf_emma";
        v.request.speed = 1.0f;
        auto loaded = kt::ensure_kokoro_session(v.slot, v.request.model, v.request.library);
        if (!loaded) std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return loaded.ok() && fs::exists(v.request.voices_dir / "bf_emma.bin");
    }();
    v.ready = made;
    return v;
}

void neural_voice_beyond_the_model(benchmark::State& state) {
    Voice& v = voice();
    if (!v.ready) {
        state.SkipWithError("ONNX Runtime, python3-onnx or the voice files are missing");
        return;
    }
    // Fifty identical ids go to synthesis; padded wraps them with a 0 at each end, 52 ids in all,
    // for the direct model run.
    const std::vector<std::int64_t> ids(50, 43);
    std::vector<std::int64_t> padded = {0};
    padded.insert(padded.end(), ids.begin(), ids.end());
    padded.push_back(0);
    const std::vector<float> style(kt::kStyleSize, 0.1f);
    double beyond = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const shell::Answer answer = kt::synthesize_blocking(v.slot, v.request, ids);
        const auto t1 = Clock::now();
        // The lock guard lasts until the end of the iteration, so the direct run holds the session
        // throughout.
        auto guard = kt::lock_kokoro_session(v.slot);
        auto run = kt::run_kokoro_inference(*guard.session(), style, padded, 1.0f);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(answer);
        benchmark::DoNotOptimize(run);
        // beyond is the whole synthesis minus one bare model run on the same ids, averaged per
        // iteration for the counter.
        beyond += micros(t1 - t0) - micros(t2 - t1);
    }
    state.counters["beyond_model_us"] = beyond / static_cast<double>(state.iterations());
}
BENCHMARK(neural_voice_beyond_the_model)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Peak normalisation, WAV and Base64 for what a real model gives for a short sentence.
void neural_voice_output_2s(benchmark::State& state) {
    // Two seconds at the model's sample rate: a sine of peak 0.3 advancing 0.05 radians per
    // sample.
    std::vector<float> samples(2 * kt::kSampleRate);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.05));
    for (auto _ : state) {
        // normalize_peak works in place, so each iteration copies the samples and always starts
        // from the same 0.3 peak.
        std::vector<float> copy = samples;
        kt::normalize_peak(copy);
        benchmark::DoNotOptimize(kt::encoded_audio(copy));
    }
}
BENCHMARK(neural_voice_output_2s)->Unit(benchmark::kMicrosecond);

}  // namespace

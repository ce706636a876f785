// The neural voice model with the real engine and tiny models generated at test time whose
// output echoes their inputs: loading into the slot, finding inputs by name, the synthesis
// commands down to the WAV samples, prewarm, the presence check, the voice list and the model
// download against a plain HTTP server on 127.0.0.1.
#include "shell/context.h"
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/kokoro_tts/model_files.h"
#include "src/kokoro_tts/session.h"
#include "src/kokoro_tts/synthesis.h"
#include "src/onnx/ort.h"
#include "support/encoding.h"
#include "support/process.h"
#include "tests/support/app.h"
#include "tests/support/fixtures.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <stdlib.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using testing::HasSubstr;
using testing::StartsWith;
using tovrana::lib::Args;
using namespace tovrana::kokoro_tts;
using namespace tovrana::test;

namespace {

// The directory of models the named script generates; SetUp treats an empty path as the generator
// being unavailable and stops the test there.
const fs::path& voice_models() {
    return generated_fixtures("make_voice_models.py");
}

// The engine directory of the running test process, which SetUp links into each temporary install
// so the code under test finds it below its own resource directory.
fs::path engine_dir() {
    return shell::process_path_env().resource_dir / "resources" / "onnxruntime";
}

// Resolved from the process's own resource directory rather than the temporary install; the tests
// pass it explicitly to every session call.
fs::path ort_library() {
    return tovrana::ort::library_path(shell::process_path_env().resource_dir);
}

// A voice file whose row r holds the value r 256 times.
void write_voice(const fs::path& p, std::size_t rows) {
    fs::create_directories(p.parent_path());
    // Four bytes per float and 256 floats per row: 510 rows give 522,240 bytes, the size every
    // installed voice file is checked to have further down.
    std::string bytes(rows * 256 * 4, '\0');
    for (std::size_t i = 0; i < rows * 256; ++i) {
        // Integer division turns the float index into its row: i = 300 lands in row 1, so the
        // whole of row 1 holds 1.0f.
        const float v = static_cast<float>(i / 256);
        std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    write_file(p, bytes);
}

// The values an echo model was run on, read back from the answer's WAV: each sample divided
// by the first one (the model's fixed 0.5) and multiplied by 500.
std::vector<long> echoed(const Answer& a) {
    EXPECT_FALSE(a.is_error()) << a.text;
    // The answer is a JSON string of the form "wav:" followed by base64; the prefix is checked and
    // then cut off before decoding.
    const std::string text = bj::parse(a.text).as_string().c_str();
    EXPECT_THAT(text, StartsWith("wav:"));
    const std::string wav = tovrana::base64_decode(text.substr(4)).value();
    std::vector<long> out;
    // A 44-byte header with no samples, as an empty batch produces, gives an empty vector instead
    // of reading a head sample that is not there.
    if (wav.size() <= 44) return out;
    // Samples are little-endian signed 16-bit values that start right after the 44-byte header.
    auto sample = [&](std::size_t i) {
        return static_cast<std::int16_t>(static_cast<unsigned char>(wav[44 + 2 * i]) |
                                         (static_cast<unsigned char>(wav[45 + 2 * i]) << 8));
    };
    // Dividing by the head sample cancels the WAV's 16-bit scaling. The echo model sends x/1000
    // for each input x, so id 7 arrives as 0.007, and 0.007 / 0.5 × 500 gives back 7. The head
    // itself always maps to 500, and lround absorbs the quantisation error.
    const double head = sample(0);
    for (std::size_t i = 0; i < (wav.size() - 44) / 2; ++i)
        out.push_back(std::lround(sample(i) * 500.0 / head));
    return out;
}

// What the echo model answers for one run: [500, 0, ids..., 0, row x 256, speed].
std::vector<long> one_run(std::vector<long> ids, long row, long speed) {
    // The zeros around the ids are the boundary ids that synthesis adds. The row follows the token
    // count, so {7, 8, 9} gives row 3, and speed 2 comes back as 2.
    std::vector<long> out = {500, 0};
    out.insert(out.end(), ids.begin(), ids.end());
    out.push_back(0);
    out.insert(out.end(), 256, row);
    out.push_back(speed);
    return out;
}

// A temporary data and resource directory (the engine linked in), an application context whose
// settings the tests set, and the events the commands emit.
class KokoroApp : public testing::Test {
  protected:
    // The temporary install becomes the app's resource directory, and model_file and voices are
    // taken from the app, so the tests write exactly where the commands read.
    void SetUp() override {
        ASSERT_FALSE(voice_models().empty())
            << "python3-onnx and python3-numpy are needed (scripts/setup)";
        app->path_env.resource_dir = root / "install";
        fs::create_directories(root / "install" / "resources");
        // A symlink avoids copying the engine into every test's directory.
        fs::create_directory_symlink(engine_dir(), root / "install" / "resources" / "onnxruntime");
        model_file = kokoro_model_path(*app);
        voices = kokoro_voices_dir(*app);
    }

    // Overwriting lets one test swap models at the same path, as the inference tests do once per
    // case.
    void install_model(const char* name) {
        fs::create_directories(model_file.parent_path());
        fs::copy_file(voice_models() / name, model_file, fs::copy_options::overwrite_existing);
    }
    // Calls the synthesis functions directly with no command arguments; the default speed of 2.0
    // matches the commands' default.
    SynthesisRequest request(std::string voice, float speed = 2.0f) {
        return SynthesisRequest{model_file, ort_library(), voices, std::move(voice), speed};
    }
    // Runs the real kokoro_speak command with JSON arguments and blocks until its answer arrives.
    Answer speak(bj::array tokens, const char* voice = "af_bella", double speed = 2.0) {
        return await_answer(kokoro_speak(test_app.args(
            "kokoro_speak", {{"tokens", tokens}, {"voice", voice}, {"speed", speed}})));
    }
    // tokensBatch is an array of token arrays; the speed is fixed at 2.0, so echoed batches end
    // each run with 2.
    Answer speak_batch(bj::array batch, const char* voice = "af_bella") {
        return await_answer(kokoro_speak_batch(test_app.args(
            "kokoro_speak_batch", {{"tokensBatch", batch}, {"voice", voice}, {"speed", 2.0}})));
    }

    // Members are initialised in declaration order, so test_app must come first: root and app are
    // read from it.
    TestApp test_app;
    const fs::path& root = test_app.root();
    std::shared_ptr<shell::AppHandle> app = test_app.handle();
    fs::path model_file, voices;
};

}  // namespace

TEST_F(KokoroApp, LoadsOnceAndKeepsTheSession) {
    KokoroSessionSlot slot;
    // With no file on disk the load fails with the download hint, and the slot stays empty.
    auto missing = ensure_kokoro_session(slot, model_file, ort_library());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Model not found at " + model_file.string() + ". Download first.");
    EXPECT_FALSE(slot.session);

    fs::create_directories(model_file.parent_path());
    // A file that exists but is not ONNX reaches the engine and fails there, unlike a missing
    // file.
    write_file(model_file, "this is not an ONNX model\n");
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed load is tried again
        auto bad = ensure_kokoro_session(slot, model_file, ort_library());
        ASSERT_FALSE(bad.ok());
        EXPECT_THAT(bad.error(), StartsWith("Load ONNX failed: "));
        EXPECT_GT(bad.error().size(), std::string("Load ONNX failed: ").size());
        EXPECT_FALSE(slot.session);
    }

    install_model("echo.onnx");
    // Only now does a load succeed; the echo model's declared inputs and outputs are recorded in
    // the session.
    ASSERT_TRUE(ensure_kokoro_session(slot, model_file, ort_library()).ok());
    ASSERT_TRUE(slot.session);
    // Kept so that a later call can be shown to reuse this exact session instead of building a new
    // one.
    const OrtSession* loaded = slot.session->session.get();
    std::vector<std::string> names;
    for (const auto& in : slot.session->inputs) names.push_back(in.name);
    EXPECT_EQ(names, (std::vector<std::string>{"input_ids", "style", "speed"}));
    ASSERT_EQ(slot.session->outputs.size(), 2u);
    EXPECT_EQ(slot.session->outputs[0].name, "audio");
    // Loaded stays loaded: the file is not read again, even when it is gone.
    fs::remove(model_file);
    EXPECT_TRUE(ensure_kokoro_session(slot, model_file, ort_library()).ok());
    EXPECT_EQ(slot.session->session.get(), loaded);
}

// The model is present, but the engine library path points nowhere, so session creation fails with
// an engine message and the slot stays empty.
TEST_F(KokoroApp, AMissingEngineIsAClearError) {
    KokoroSessionSlot slot;
    install_model("echo.onnx");
    const fs::path nowhere = root / "no-such-dir" / "libonnxruntime.so.1";
    auto r = ensure_kokoro_session(slot, model_file, nowhere);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(),
                StartsWith("Create SessionBuilder failed: ONNX Runtime is not available"));
    EXPECT_FALSE(slot.session);
}

// Each case is an echo-like model that answers 0.5 followed by each input value divided by 1000.
// style_first.onnx has no speed input, so no speed value is expected from it. Zero and negative
// speeds are passed through unchanged.
TEST_F(KokoroApp, InferenceSendsEveryInputByName) {
    const struct {
        const char* model;
        bool has_speed;
    } cases[] = {{"echo.onnx", true}, {"ref_s.onnx", true}, {"style_first.onnx", false}};
    std::vector<float> style(256);
    for (int i = 0; i < 256; ++i) style[i] = static_cast<float>(i);
    const std::vector<std::int64_t> ids = {0, 5, 7, 0};
    for (const auto& c : cases) {
        KokoroSessionSlot slot;
        install_model(c.model);
        ASSERT_TRUE(ensure_kokoro_session(slot, model_file, ort_library()).ok()) << c.model;
        for (float speed : {1.25f, 0.0f, -3.0f}) {
            // The guard holds the session's lock for one run and is released at the end of each
            // loop iteration.
            auto guard = lock_kokoro_session(slot);
            auto samples = run_kokoro_inference(*guard.session(), style, ids, speed);
            ASSERT_TRUE(samples.ok()) << c.model << ": " << samples.error();
            std::vector<float> expected = {0.5f};
            for (auto id : ids) expected.push_back(static_cast<float>(id) / 1000.0f);
            for (float s : style) expected.push_back(s / 1000.0f);
            if (c.has_speed) expected.push_back(speed / 1000.0f);
            EXPECT_EQ(*samples, expected) << c.model << " speed " << speed;
        }
    }
}

// Each case fails at a different stage: running a model with two inputs, extracting an integer
// output as floats, and building the style tensor from 10 floats when the 2D shape [1, 256] or the
// 3D shape [1, 1, 256] needs 256.
TEST_F(KokoroApp, InferenceFailuresAreTexts) {
    const std::vector<float> style(256, 0.0f), short_style(10, 0.0f);
    const std::vector<std::int64_t> ids = {0, 1, 0};
    const struct {
        const char* model;
        const std::vector<float>* style;
        std::string error_start;
    } cases[] = {
        {"two_inputs.onnx", &style, "Inference failed without speed: "},
        {"int_output.onnx", &style,
         "Extract output failed: Cannot extract Tensor<f32> from Tensor<i64>"},
        {"echo.onnx", &short_style,
         "Create style 2D tensor failed: Cannot create a tensor from raw data; shape [1, 256] (256 "
         "elements) is larger than the length of the data provided (10 elements)"},
        {"ref_s.onnx", &short_style,
         "Create style 3D tensor failed: Cannot create a tensor from raw data; shape [1, 1, 256] "
         "(256 elements) is larger than the length of the data provided (10 elements)"},
    };
    for (const auto& c : cases) {
        KokoroSessionSlot slot;
        install_model(c.model);
        ASSERT_TRUE(ensure_kokoro_session(slot, model_file, ort_library()).ok()) << c.model;
        auto guard = lock_kokoro_session(slot);
        auto r = run_kokoro_inference(*guard.session(), *c.style, ids, 1.0f);
        ASSERT_FALSE(r.ok()) << c.model;
        EXPECT_THAT(r.error(), StartsWith(c.error_start)) << c.model;
        EXPECT_TRUE(guard.session());  // a failed run leaves the session loaded
    }
}

// speak picks the style row by token count, clamped to row 509: no tokens give row 0, 3 tokens
// give row 3, and 600 tokens give row 509 even though the file has 510 rows.
TEST_F(KokoroApp, SpeakPicksTheRowAndAddsBoundaryIds) {
    install_model("echo.onnx");
    write_voice(voices / "af_bella.bin", 510);
    EXPECT_EQ(echoed(speak({})), one_run({}, 0, 2));
    EXPECT_EQ(echoed(speak({7, 8, 9})), one_run({7, 8, 9}, 3, 2));
    bj::array many;
    for (int i = 0; i < 600; ++i) many.push_back(1);
    EXPECT_EQ(echoed(speak(many)), one_run(std::vector<long>(600, 1), 509, 2));
    // An unknown voice falls back to the first present fallback.
    EXPECT_EQ(echoed(speak({4}, "zz")), one_run({4}, 1, 2));
}

// Runs {1, 2} with row 2 and {3} with row 1, each with its own boundary zeros and head, back to
// back; the empty entry adds nothing.
TEST_F(KokoroApp, BatchJoinsTheRunsIntoOneRecording) {
    install_model("echo.onnx");
    write_voice(voices / "af_bella.bin", 510);
    std::vector<long> expected = one_run({1, 2}, 2, 2);
    const auto second = one_run({3}, 1, 2);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(echoed(speak_batch({bj::array{1, 2}, bj::array{}, bj::array{3}})), expected);

    // An empty batch, or one made only of empty entries, answers a WAV with zero samples, encoded
    // like any other answer.
    const std::string empty_wav = "\"wav:" + tovrana::base64_encode(encode_wav_pcm16({})) + "\"";
    EXPECT_EQ(speak_batch({}).text, empty_wav);
    EXPECT_EQ(speak_batch({bj::array{}, bj::array{}}).text, empty_wav);
}

TEST_F(KokoroApp, SynthesisErrors) {
    KokoroSessionSlot slot;
    const std::vector<std::int64_t> ids = {1, 2};
    const std::vector<std::vector<std::int64_t>> batch = {{1}, std::vector<std::int64_t>(200, 1)};
    const std::string no_model = "Model not found at " + model_file.string() + ". Download first.";
    // With no model, the single and batch paths fail with the same text before any voice is looked
    // at.
    EXPECT_EQ(synthesize_blocking(slot, request("af_bella"), ids).text, no_model);
    EXPECT_EQ(synthesize_batch_blocking(slot, request("af_bella"), batch).text, no_model);

    install_model("echo.onnx");
    // No fallback file exists here, so the error names the voice that was asked for rather than a
    // fallback.
    const std::string no_voice = "Voice file not found: " + (voices / "zz.bin").string();
    EXPECT_EQ(synthesize_blocking(slot, request("zz"), ids).text, no_voice);
    EXPECT_EQ(synthesize_batch_blocking(slot, request("zz"), batch).text, no_voice);

    // 100 rows hold 25,600 floats. 200 tokens select row 200, which is past the file's end; the
    // clamp at 509 does not help. The batch fails on its second entry, which also has 200 tokens.
    write_voice(voices / "af_bella.bin", 100);
    EXPECT_EQ(
        synthesize_blocking(slot, request("af_bella"), std::vector<std::int64_t>(200, 1)).text,
        "Style index 200 out of bounds (total floats: 25600)");
    EXPECT_EQ(synthesize_batch_blocking(slot, request("af_bella"), batch).text,
              "Style index 200 out of bounds (total floats: 25600)");

    fs::remove(voices / "af_bella.bin");
    fs::create_directories(voices / "af_bella.bin");  // present, but not readable as a file
    EXPECT_THAT(synthesize_blocking(slot, request("af_bella"), ids).text,
                StartsWith("Read voice file: "));
    // A voice-read failure happens after the session has loaded, and the session stays loaded.
    EXPECT_TRUE(slot.session);

    // A missing tokens key is rejected by the argument layer before any synthesis starts.
    const Answer no_tokens =
        await_answer(kokoro_speak(test_app.args("kokoro_speak", {{"voice", "x"}})));
    EXPECT_EQ(no_tokens.text,
              "invalid args `tokens` for command `kokoro_speak`: command kokoro_speak missing "
              "required key tokens");
}

TEST_F(KokoroApp, PrewarmLoadsAndRunsOnce) {
    KokoroSessionSlot slot;
    // A missing model answers "null", not an error, and nothing is loaded.
    EXPECT_EQ(prewarm_blocking(slot, model_file, ort_library()).text, "null");
    EXPECT_FALSE(slot.session);

    install_model("two_inputs.onnx");  // its run fails, which prewarm does not report
    EXPECT_EQ(prewarm_blocking(slot, model_file, ort_library()).text, "null");
    EXPECT_TRUE(slot.session);

    // A fresh slot is needed because the slot above already holds a session and would never read
    // the file again; a corrupt file is the one case prewarm reports.
    KokoroSessionSlot fresh;
    write_file(model_file, "not a model");
    EXPECT_THAT(prewarm_blocking(fresh, model_file, ort_library()).text,
                StartsWith("Load ONNX failed: "));

    // The command path uses the app's own slot, which now loads and warms the echo model.
    install_model("echo.onnx");
    EXPECT_EQ(await_answer(kokoro_prewarm(test_app.args("kokoro_prewarm"))).text, "null");
}

// The answer is JSON with the keys in alphabetical order; a missing file reports size 0, and the
// URL always comes from the settings.
TEST_F(KokoroApp, CheckModelReportsTheFile) {
    test_app.settings().kokoro_model_url = "https://files.example/kokoro_v1_fp16.onnx";
    const auto check = [&] { return kokoro_check_model(test_app.args("kokoro_check_model")).text; };
    EXPECT_EQ(check(), "{\"exists\":false,\"path\":\"" + model_file.string() +
                           "\",\"size_bytes\":0,\"url\":\"https://files.example/"
                           "kokoro_v1_fp16.onnx\"}");
    install_model("echo.onnx");
    const auto info = bj::parse(check()).as_object();
    EXPECT_EQ(info.at("exists").as_bool(), true);
    EXPECT_EQ(info.at("size_bytes").as_int64(),
              static_cast<std::int64_t>(fs::file_size(model_file)));
}

// Only names ending in a lowercase ".bin" with a non-empty stem are listed, sorted, with inner
// dots kept: "a.b.bin" becomes "a.b", while "x.BIN" and ".bin" are left out.
TEST_F(KokoroApp, ListsVoicesSorted) {
    const auto list = [&] { return kokoro_list_voices(test_app.args("kokoro_list_voices")).text; };
    EXPECT_EQ(list(), "[]");  // no voices directory
    fs::create_directories(voices);
    EXPECT_EQ(list(), "[]");
    for (const char* n : {"am_adam.bin", "notes.txt", "af_bella.bin", "x.BIN", ".bin", "a.b.bin"})
        std::ofstream(voices / n) << "x";
    EXPECT_EQ(list(), "[\"a.b\",\"af_bella\",\"am_adam\"]");
}

// --- the voice files the build installs ---------------------------------------------------

namespace {

// Where the build installs the real voice files, under the test process's own resources.
fs::path built_voices_dir() {
    return shell::process_path_env().resource_dir / "resources" / "kokoro" / "voices";
}

}  // namespace

// Replaces the temporary voices directory with a link to the installed voices, so the commands
// read the real files.
class KokoroVoices : public KokoroApp {
  protected:
    void SetUp() override {
        KokoroApp::SetUp();
        ASSERT_TRUE(fs::is_directory(built_voices_dir())) << "scripts/setup-voices";
        // The link's parent must exist before the symlink can be created.
        fs::create_directories(voices.parent_path());
        fs::create_directory_symlink(built_voices_dir(), voices);
    }
};

TEST_F(KokoroVoices, ListsEveryInstalledVoiceInByteOrder) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(built_voices_dir())) {
        EXPECT_EQ(e.path().extension(), ".bin") << e.path();
        // 522,240 bytes is 510 rows × 256 floats × 4 bytes.
        EXPECT_EQ(fs::file_size(e.path()), 522240u) << e.path();
        files.push_back(e.path().stem().string());
    }
    // std::sort on strings compares bytes, so this is the order the list command must match.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 54u);
    const bj::array listed =
        bj::parse(kokoro_list_voices(test_app.args("kokoro_list_voices")).text).as_array();
    std::vector<std::string> names;
    for (const auto& v : listed) names.emplace_back(v.as_string());
    EXPECT_EQ(names, files);
    for (const char* v : {"af_bella", "bf_isabella", "am_adam", "bm_george", "jf_alpha", "jm_kumo"})
        EXPECT_NE(std::find(names.begin(), names.end(), v), names.end()) << v;
}

// Each asked name maps to the file it should resolve to: bf_emma exists as is, kf_alpha and
// km_koutarou are aliases, and uppercase, unknown and path-like names all fall back to
// af_bella.bin.
TEST_F(KokoroVoices, AliasesAndFallbacksFindRealFiles) {
    const struct {
        const char* asked;
        const char* file;
    } cases[] = {
        {"bf_emma", "bf_emma.bin"},
        {"kf_alpha", "jf_alpha.bin"},
        {"km_koutarou", "jm_kumo.bin"},
        {"KF_ALPHA", "af_bella.bin"},  // aliases are exact
        {"zz", "af_bella.bin"},
        {"../voices/am_adam", "af_bella.bin"},  // never joined to the folder
    };
    for (const auto& c : cases) {
        auto file = resolve_voice_file(voices, c.asked);
        ASSERT_TRUE(file.ok()) << c.asked;
        EXPECT_EQ(*file, voices / c.file) << c.asked;
    }
}

TEST_F(KokoroVoices, StyleRowComesFromTheRealFile) {
    const std::string bytes = read_file(voices / "af_bella.bin");
    const std::vector<float> floats = voice_floats(bytes);
    ASSERT_EQ(floats.size(), 510u * 256u);
    for (const std::size_t tokens :
         {std::size_t{0}, std::size_t{3}, std::size_t{509}, std::size_t{510}, std::size_t{600}}) {
        // The same clamp speak uses: 510 and 600 tokens both read row 509, at byte offset 509 ×
        // 1024 = 521,216.
        const std::size_t row = std::min<std::size_t>(tokens, 509);
        auto style = select_style_row(floats, tokens);
        ASSERT_TRUE(style.ok()) << tokens;
        ASSERT_EQ(style->size(), 256u);
        // Compares raw bytes, 1,024 per row, so the floats must come from the file unchanged.
        EXPECT_EQ(std::memcmp(style->data(), bytes.data() + row * 1024, 1024), 0) << tokens;
    }
    // The rows differ: a wrong row would not go unseen.
    EXPECT_NE(*select_style_row(floats, 3), *select_style_row(floats, 4));
}

TEST_F(KokoroVoices, SpeaksWithARealVoice) {
    install_model("echo.onnx");
    // A real voice name with the echo model, checked through the size of the WAV alone.
    const Answer a = speak({7, 8, 9}, "bm_george");
    ASSERT_FALSE(a.is_error()) << a.text;
    const std::string wav =
        tovrana::base64_decode(bj::parse(a.text).as_string().subview().substr(4)).value();
    // The echo model answers 1 + 3 + 2 ids + 256 style values + the speed.
    EXPECT_EQ(wav.size(), 44u + 2u * (1 + 5 + 256 + 1));
}

// A folder holding only non-.bin files lists no voices, and speak fails on the asked voice's file.
TEST_F(KokoroApp, AVoicesFolderWithoutFilesHasNoVoice) {
    install_model("echo.onnx");
    fs::create_directories(voices);
    std::ofstream(voices / "readme.txt") << "no voices here";
    EXPECT_EQ(kokoro_list_voices(test_app.args("kokoro_list_voices")).text, "[]");
    const Answer a = speak({1}, "af_bella");
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "Voice file not found: " + (voices / "af_bella.bin").string());
}

// --- the download ----------------------------------------------------------------------

namespace {

// One request per connection:
//   /big          5,000,000 bytes with their Content-Length, written 100,000 at a time
//   /unannounced  3,000,000 bytes ended by closing the connection
//   /model        the echo model's bytes
//   /cut          announces 100,000 bytes, sends 10 and hangs up
//   /status/N     answers status N
void serve_model(const SeenRequest& request, Connection& c) {
    if (request.target == "/big") {
        c.write(response_head(200, 5'000'000));
        c.write_in_pieces(filler(5'000'000), 100'000);
    } else if (request.target == "/unannounced") {
        c.write(response_head(200, std::nullopt));
        c.write_in_pieces(filler(3'000'000), 100'000);
    } else if (request.target == "/model") {
        // Served from the fixtures, so the download ends in a model that loads.
        const std::string model = read_file(voice_models() / "echo.onnx");
        c.write(response_head(200, model.size()));
        c.write_in_pieces(model, 100'000);
    } else if (request.target == "/cut") {
        c.write(response_head(200, 100'000) + "0123456789");
    } else {
        answer_status(request, c);
    }
}

class KokoroDownload : public KokoroApp {
  protected:
    // Points the model URL setting at this server's target and runs the download with the given
    // slot, blocking until it answers.
    Answer download(KokoroSessionSlot& slot, const std::string& target) {
        test_app.settings().kokoro_model_url = server.url(target);
        const fs::path lib = ort_library();
        return await_answer(download_kokoro_model_in(slot, *app, lib));
    }
    std::vector<bj::object> payloads(std::string_view name) { return test_app.payloads(name); }
    std::vector<std::string> model_folder() { return entries(model_file.parent_path()); }
    // Started for each test; hits() counts the requests it has taken.
    LoopbackServer server{serve_model};
};

}  // namespace

// 5,000,000 bytes arrive in pieces of 100,000. Each progress event is at least 2,000,000 bytes
// past the one before it, and none comes at completion, so exactly two progress events appear,
// followed by one done event.
TEST_F(KokoroDownload, StoresTheBodyWithProgressEvents) {
    KokoroSessionSlot slot;
    const Answer a = download(slot, "/big");
    // The body is no model: it stays on disk, and the answer is the load's error.
    EXPECT_THAT(a.text, StartsWith("Load ONNX failed: "));
    EXPECT_FALSE(slot.session);
    // The file is kept even though it does not load.
    EXPECT_EQ(read_file(model_file), filler(5'000'000));
    EXPECT_EQ(model_folder().size(), 1u);  // no working file left over

    const auto progress = payloads("kokoro-download-progress");
    ASSERT_EQ(progress.size(), 2u);
    std::int64_t last = 0;
    for (const auto& p : progress) {
        const auto downloaded = p.at("downloaded_bytes").as_int64();
        EXPECT_GE(downloaded, last + 2'000'000);
        EXPECT_LT(downloaded, 5'000'000);
        last = downloaded;
        EXPECT_EQ(p.at("total_bytes").as_int64(), 5'000'000);
    }
    ASSERT_EQ(test_app.events().size(), 3u);
    EXPECT_EQ(test_app.events().back().name, "kokoro-download-done");
    EXPECT_EQ(test_app.events().back().payload,
              "{\"path\":\"" + model_file.string() + "\",\"total_bytes\":5000000}");
}

// Without a Content-Length, progress reports a total of 0, while the done event reports the
// 3,000,000 bytes actually received.
TEST_F(KokoroDownload, WithoutAnAnnouncedLengthTotalsAreZero) {
    KokoroSessionSlot slot;
    download(slot, "/unannounced");
    EXPECT_EQ(fs::file_size(model_file), 3'000'000u);
    const auto progress = payloads("kokoro-download-progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].at("total_bytes").as_int64(), 0);
    EXPECT_EQ(payloads("kokoro-download-done").at(0).at("total_bytes").as_int64(), 3'000'000);
}

// A successful download loads the model into the slot and answers the path as a JSON string.
TEST_F(KokoroDownload, DownloadsAndLoadsTheModel) {
    KokoroSessionSlot slot;
    const Answer a = download(slot, "/model");
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).as_string(), model_file.string());
    EXPECT_TRUE(slot.session);
    EXPECT_EQ(read_file(model_file), read_file(voice_models() / "echo.onnx"));
    EXPECT_TRUE(payloads("kokoro-download-progress").empty());  // below one step
    EXPECT_EQ(payloads("kokoro-download-done").size(), 1u);
}

// A refused status or a cut body fails with its text, leaves the model folder empty and emits no
// events at all.
TEST_F(KokoroDownload, FailedTransfersLeaveNoFile) {
    const struct {
        const char* target;
        const char* error_start;
    } cases[] = {
        {"/status/404", "HTTP 404 Not Found"},
        {"/status/503", "HTTP 503 Service Unavailable"},
        {"/cut", "Chunk error: "},
    };
    for (const auto& c : cases) {
        KokoroSessionSlot slot;
        const Answer a = download(slot, c.target);
        EXPECT_TRUE(a.is_error()) << c.target;
        EXPECT_THAT(a.text, StartsWith(c.error_start)) << c.target;
        EXPECT_TRUE(model_folder().empty()) << c.target;
    }
    EXPECT_TRUE(test_app.events().empty());
    KokoroSessionSlot slot;  // a later call fetches from the start
    // A successful download afterwards shows that none of the failures left anything behind to
    // block it.
    EXPECT_FALSE(download(slot, "/model").is_error());
}

// With the file already present, the server is never contacted, the existing file is loaded, and
// its path is the answer.
TEST_F(KokoroDownload, APresentFileIsNotFetchedAgain) {
    KokoroSessionSlot slot;
    install_model("echo.onnx");
    const Answer a = download(slot, "/big");
    EXPECT_EQ(bj::parse(a.text).as_string(), model_file.string());
    EXPECT_TRUE(slot.session);
    EXPECT_EQ(server.hits(), 0u);
    EXPECT_TRUE(test_app.events().empty());
}

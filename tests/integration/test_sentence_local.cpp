// The speech-recognition commands in a temporary resource directory: the model file check, the
// clear answers every user of the model gives without the library or the model, and the real
// libwhisper.so.1 of the build running a tiny model generated at test time (random weights, so
// the words are meaningless; the load, the transcription and the answer's fields are not).
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/sentence_local/commands.h"
#include "support/log.h"
#include "support/process.h"
#include "tests/support/app.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace sl = tovrana::sentence_local;
using shell::Answer;
using testing::HasSubstr;
using testing::StartsWith;
using tovrana::lib::Args;

namespace {

// Preload and score both answer this text for a damaged model, as the damaged-model test checks.
constexpr const char* kNoContext =
    "Failed to load Whisper model: Failed to create a new whisper context.";

// The libraries the build copied beside the test program.
fs::path built_whisper_dir() {
    // Built from the process's own path environment, not the fixture's handle, so it names the
    // build's output folder rather than the temporary root.
    return shell::process_path_env().resource_dir / "resources" / "whisper";
}

// The generated model, made once per test program and removed at its end.
const fs::path& tiny_model() {
    // A function-local static, so the lambda runs only on first use; the directory is static too
    // and lives until the program exits. An empty path means the generator could not be run or
    // exited unsuccessfully, which install_real_engine asserts against.
    static const fs::path file = [] {
        static const tovrana::test::TempDir dir("tovrana-whisper-model");
        const fs::path out = dir / "tiny.bin";
        tovrana::ProcessSpec child;
        // The generator is a script in the source tree, whose location TOVRANA_SOURCE_DIR gives at
        // build time; it writes the model to the path passed last.
        child.argv = {"/usr/bin/python3",
                      TOVRANA_SOURCE_DIR "/tests/fixtures/make_whisper_model.py", out.string()};
        auto run = tovrana::run_process(child);
        return run && run->status.success() ? out : fs::path();
    }();
    return file;
}

// A second of a rising tone with a little noise: real samples, 16 kHz mono.
std::vector<float> tone(std::size_t n) {
    std::vector<float> out(n);
    unsigned noise = 1;
    for (std::size_t i = 0; i < n; ++i) {
        // t is in seconds at 16000 samples a second, so 4000 samples span 0.25 s and 24000 span
        // 1.5 s; the phase 2π(200 + 300t)t makes the pitch rise from 200 Hz.
        const double t = static_cast<double>(i) / 16000.0;
        // A linear congruential step from the fixed seed 1, so every call yields the same samples;
        // unsigned arithmetic wraps, which is defined.
        noise = noise * 1103515245u + 12345u;
        // With a 32-bit unsigned, noise >> 16 is 0 to 65535; scaled and centred it lies in [-0.5,
        // 0.5), so the noise adds at most ±0.01 to a sine of amplitude 0.4.
        out[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * (200.0 + 300.0 * t) * t) +
                                    0.02 * (static_cast<double>(noise >> 16) / 65536.0 - 0.5));
    }
    return out;
}

bool system_has_whisper() {
    // Looks the library up by its soname through the normal search path and closes it at once;
    // only whether it loads matters.
    void* handle = ::dlopen("libwhisper.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

class SentenceLocal : public ::testing::Test {
  protected:
    // Every getenv call answers empty, so no variable on the test machine moves the paths, and
    // everything resolves under the temporary root.
    void SetUp() override {
        model = root / "resources" / "models" / "ggml-base.en.bin";
        app = std::make_shared<shell::AppHandle>();
        app->path_env.getenv = [](const char*) { return std::string(); };
        app->path_env.resource_dir = root;
    }
    // Clears log outputs so none a test installed outlives it.
    void TearDown() override { tovrana::log::clear_outputs(); }

    void install_model() const {
        fs::create_directories(model.parent_path());
        // The content is not a model, which suffices for the file check and for failures that come
        // before any parsing.
        tovrana::test::write_file(model, "not a ggml model");
    }
    // The tiny model and the build's libraries in the resource directory, as an installation
    // has them.
    void install_real_engine() {
        ASSERT_FALSE(tiny_model().empty()) << "make_whisper_model.py failed";
        ASSERT_TRUE(fs::exists(built_whisper_dir() / sl::kLibraryName));
        fs::create_directories(model.parent_path());
        fs::copy_file(tiny_model(), model, fs::copy_options::overwrite_existing);
        // The build's whisper folder is linked in, not copied, as resources/whisper under the
        // temporary root.
        fs::create_directory_symlink(built_whisper_dir(), root / "resources" / "whisper");
    }
    fs::path library() const { return root / "resources" / "whisper" / sl::kLibraryName; }

    Answer check() const {
        return sl::check_stt_model(Args("check_stt_model", shell::Payload{}, app));
    }
    // Uses the fixture's own slot, so each test starts with no context loaded, unlike
    // score_command.
    Answer preload() { return tovrana::test::await_answer(sl::preload_stt_model_in(slot, *app)); }
    // The real model on a machine busy with other tests' windows can take minutes.
    Answer score(const std::vector<float>& samples, const std::string& text) {
        return tovrana::test::await_answer(sl::score_sentence_local_in(slot, *app, samples, text),
                                           std::chrono::minutes(5));
    }
    // Through the command's own argument reading and the process-wide slot.
    Answer score_command(bj::object args) const {
        shell::Payload p;
        p.data = std::move(args);
        return tovrana::test::await_answer(
            sl::score_sentence_local(Args("score_sentence_local", std::move(p), app)));
    }

    tovrana::test::TempDir temp{"tovrana-stt"};
    const fs::path& root = temp.path();
    fs::path model;
    std::shared_ptr<shell::AppHandle> app;
    sl::WhisperContextSlot slot;
};

TEST_F(SentenceLocal, CheckFollowsTheModelFile) {
    EXPECT_EQ(check().text, "false");
    install_model();
    EXPECT_EQ(check().text, "true");
    app->path_env.resource_dir.clear();  // the resource directory cannot be resolved
    EXPECT_EQ(check().text, "false");
}

TEST_F(SentenceLocal, MissingModelIsNamedWithItsPath) {
    const std::string expected = "Whisper model not found at: " + model.string();
    const Answer preloaded = preload();
    EXPECT_TRUE(preloaded.is_error());
    EXPECT_EQ(preloaded.text, expected);
    // 4000 samples is the shortest length scored, so this call gets past the length check and
    // answers the model lookup's text.
    const Answer scored = score(std::vector<float>(4000, 0.0f), "hello");
    EXPECT_TRUE(scored.is_error());
    EXPECT_EQ(scored.text, expected);
}

TEST_F(SentenceLocal, UnresolvedResourceDirectoryAnswersTheResolverText) {
    app->path_env.resource_dir.clear();
    const Answer a = preload();
    EXPECT_TRUE(a.is_error());
    // The resolver's text is passed on alone, with no prefix.
    EXPECT_EQ(a.text, "unknown path");
}

TEST_F(SentenceLocal, ShortAudioIsRefusedBeforeAnyModelWork) {
    // No model and no library: the length check alone answers.
    const Answer a = score(std::vector<float>(3999, 0.0f), "hello");
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "Audio too short for sentence scoring");
}

TEST_F(SentenceLocal, MissingLibraryIsAnsweredByEveryUserOfTheModel) {
    // A system copy could load and change the outcome, so the test runs only where none is
    // present.
    if (system_has_whisper()) GTEST_SKIP() << "this machine has libwhisper.so.1";
    install_model();
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed load is tried again
        const Answer preloaded = preload();
        EXPECT_TRUE(preloaded.is_error());
        // rfind from position 0 is a starts-with test.
        EXPECT_EQ(preloaded.text.rfind("Whisper is not available: ", 0), 0u) << preloaded.text;
        EXPECT_NE(preloaded.text.find("libwhisper.so.1"), std::string::npos) << preloaded.text;
        // Scoring tries the same load and reports its error word for word.
        const Answer scored = score(std::vector<float>(4000, 0.0f), "hello");
        EXPECT_TRUE(scored.is_error());
        EXPECT_EQ(scored.text, preloaded.text);
    }
    EXPECT_FALSE(slot.context);
}

TEST_F(SentenceLocal, CommandReadsItsArguments) {
    // Reading stops at the missing expectedText even though audioPcmF32 is present.
    const Answer no_text = score_command({{"audioPcmF32", bj::array{0.0, 0.5}}});
    EXPECT_TRUE(no_text.is_error());
    EXPECT_EQ(no_text.text,
              "invalid args `expectedText` for command `score_sentence_local`: command "
              "score_sentence_local missing required key expectedText");
    const Answer short_audio =
        score_command({{"audioPcmF32", bj::array{0.0, 0.5}}, {"expectedText", "hi"}});
    // With both keys present, two samples fall short of the 4000 needed.
    EXPECT_EQ(short_audio.text, "Audio too short for sentence scoring");
}

TEST_F(SentenceLocal, RealLibraryLoadsAndScoresARecording) {
    install_real_engine();
    const tovrana::test::LogCapture capture;

    const Answer preloaded = preload();
    ASSERT_FALSE(preloaded.is_error()) << preloaded.text;
    // A successful preload answers JSON null.
    EXPECT_EQ(preloaded.text, "null");
    ASSERT_TRUE(slot.context);
    EXPECT_EQ(capture.with("[WhisperSTT] Loading model from: " + model.string()).size(), 1u);
    EXPECT_EQ(capture.with("[WhisperSTT] Model loaded successfully").size(), 1u);

    // The shortest recording that is scored, then a longer one: the same context serves both.
    for (const std::size_t n : {std::size_t{4000}, std::size_t{24000}}) {
        const Answer scored = score(tone(n), "The cat's hat, 42 times");
        ASSERT_FALSE(scored.is_error()) << scored.text;
        const bj::object result = bj::parse(scored.text).as_object();
        std::vector<std::string> keys;
        for (const auto& kv : result) keys.emplace_back(kv.key());
        // A boost::json object keeps insertion order, so this also fixes the order in which the
        // answer emits its keys.
        EXPECT_EQ(keys, (std::vector<std::string>{"expected_text", "feedback", "overall_score",
                                                  "success", "transcript", "words"}));
        EXPECT_EQ(result.at("expected_text").as_string(), "The cat's hat, 42 times");
        EXPECT_EQ(result.at("success").as_bool(), true);
        EXPECT_TRUE(result.at("transcript").is_string());
        // to_number accepts an integer or a double, so a score written as 0 or 1 still reads.
        const double overall = result.at("overall_score").to_number<double>();
        EXPECT_GE(overall, 0.0);
        EXPECT_LE(overall, 1.0);
        EXPECT_FALSE(result.at("feedback").as_string().empty());
        std::vector<std::string> words;
        for (const auto& w : result.at("words").as_array())
            words.emplace_back(w.as_object().at("word").as_string());
        // The words come from the expected text, not the meaningless transcript: lowercased, the
        // comma dropped from hat, 42 left out and the apostrophe in cat's kept.
        EXPECT_EQ(words, (std::vector<std::string>{"the", "cat's", "hat", "times"}));
    }
    // Two transcripts, one per score, but still one load: the second score reuses the context.
    EXPECT_EQ(capture.with("[WhisperSTT] transcript=").size(), 2u);
    EXPECT_EQ(capture.with("[WhisperSTT] Loading model from: ").size(), 1u);

    // The model file is tested on every preload; the loaded context keeps serving.
    fs::remove(model);
    // Preload checks the file even with a context already loaded.
    EXPECT_EQ(preload().text, "Whisper model not found at: " + model.string());
    EXPECT_FALSE(score(tone(4000), "hello").is_error());
}

TEST_F(SentenceLocal, DamagedModelIsRefusedAndNothingStaysLoaded) {
    install_real_engine();
    // Read as binary so the byte slices below are exact.
    const std::string whole = [] {
        std::ifstream in(tiny_model(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"another magic number", "junk" + whole.substr(4)},
        {"cut off inside the mel filters", whole.substr(0, 1000)},
        {"cut off inside the weights", whole.substr(0, whole.size() / 2)},
        {"weights short of the last tensor", whole.substr(0, whole.size() - 64)},
    };
    for (const auto& c : cases) {
        std::ofstream(model, std::ios::binary | std::ios::trunc) << c.bytes;
        const Answer a = preload();
        EXPECT_TRUE(a.is_error()) << c.what;
        EXPECT_EQ(a.text, kNoContext) << c.what;
        EXPECT_FALSE(slot.context) << c.what;
        // Scoring tries the load again and fails the same way, since nothing stayed loaded.
        EXPECT_EQ(score(tone(4000), "hello").text, kNoContext) << c.what;
    }
    fs::copy_file(tiny_model(), model, fs::copy_options::overwrite_existing);
    // A good file still loads after four failed ones, so the failures left the slot usable.
    EXPECT_EQ(preload().text, "null");
    EXPECT_TRUE(slot.context);
}

TEST_F(SentenceLocal, LibraryOfAnotherVersionIsNeverCalled) {
    install_real_engine();
    const struct {
        fs::path library;
        const char* names;  // what the answer says of the library's version
    } cases[] = {
        {TOVRANA_OTHER_WHISPER, "is whisper.cpp 0.0.1"},
        {built_whisper_dir() / "libggml-base.so.0", "does not tell its whisper.cpp version"},
    };
    for (const auto& c : cases) {
        // Each library is tried twice to show a second try is refused the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = sl::load_whisper_model(slot, c.library, model.string());
            ASSERT_FALSE(r.ok()) << c.library;
            EXPECT_THAT(
                r.error(),
                StartsWith("Failed to load Whisper model: " + c.library.string() + " " + c.names));
            // Every refusal also names the version the headers were built for.
            EXPECT_THAT(r.error(),
                        HasSubstr("built for whisper.cpp " + std::string(sl::kHeadersVersion)));
            EXPECT_FALSE(slot.context);
        }
    }
    // The refused libraries are not kept open in place of the right one.
    ASSERT_TRUE(sl::load_whisper_model(slot, library(), model.string()).ok());
    EXPECT_TRUE(slot.context);
}

TEST_F(SentenceLocal, EmptySamplesAreRefusedBeforeTheLibraryRuns) {
    install_real_engine();
    ASSERT_EQ(preload().text, "null");
    // Transcription is called directly with no samples, skipping the command's length check, so
    // this text comes from transcription itself.
    auto r = sl::transcribe_with_whisper(slot, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Whisper inference error: Input sample buffer was empty.");
}

}  // namespace

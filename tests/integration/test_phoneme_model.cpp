// The phoneme model with the real engine and tiny models generated at test time: loading into
// the slot, the engine's failures as the page sees them, scoring a recording end to end, and
// the model download against a plain HTTP server on 127.0.0.1.
#include "shell/context.h"
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/onnx/ort.h"
#include "src/pronunciation_local/commands.h"
#include "src/pronunciation_local/model.h"
#include "support/process.h"
#include "tests/support/app.h"
#include "tests/support/fixtures.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <stdlib.h>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using testing::HasSubstr;
using testing::StartsWith;
using tovrana::lib::Args;
using namespace tovrana::pronunciation_local;
using namespace tovrana::test;

namespace {

// The folder of models made by the generator script. SetUp treats an empty path as missing Python
// dependencies.
const fs::path& phoneme_models() {
    return generated_fixtures("make_phoneme_models.py");
}

// The engine library path under the process's resource folder.
fs::path engine_library() {
    return tovrana::ort::library_path(shell::process_path_env().resource_dir);
}

// 500 Hz at amplitude 0.5 where `loud`, silence elsewhere, in 3,200-sample stretches.
std::vector<float> recording(std::initializer_list<bool> stretches) {
    std::vector<float> s;
    for (bool loud : stretches)
        for (int i = 0; i < 3200; ++i)
            s.push_back(loud ? 0.5f * std::sin(2.0f * 3.14159265f * 500.0f * i / 16000.0f) : 0.0f);
    return s;
}

// A temporary application data directory, an application context whose settings the tests
// point at their server, and the events the commands emit.
class PhonemeApp : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(phoneme_models().empty())
            << "python3-onnx and python3-numpy are needed (scripts/setup)";
        // The place the app expects the model, in the test's application data folder.
        model_file = phoneme_model_path(*app);
    }

    // Creates the model folder and copies a generated model over whatever is there.
    void install_model(const char* name) {
        fs::create_directories(model_file.parent_path());
        fs::copy_file(phoneme_models() / name, model_file, fs::copy_options::overwrite_existing);
    }
    Answer score(PhonemeModelSlot& slot, const std::vector<float>& samples, std::string_view text) {
        return score_pronunciation_local_in(slot, *app, engine_library(), samples, text);
    }

    // Declared first so that `root` and `app` can be taken from it during construction.
    TestApp test_app;
    const fs::path& root = test_app.root();
    std::shared_ptr<shell::AppHandle> app = test_app.handle();
    fs::path model_file;
};

}  // namespace

TEST_F(PhonemeApp, LoadsOnceAndKeepsTheModel) {
    PhonemeModelSlot slot;
    install_model("energy.onnx");
    ASSERT_TRUE(load_phoneme_model(slot, model_file, engine_library()).ok());
    ASSERT_TRUE(slot.model);
    const auto* loaded = slot.model.get();
    // Filled stays filled: the file is not read again, even when it is gone.
    fs::remove(model_file);
    // A filled slot is returned as it is: the load succeeds and the pointer is unchanged.
    EXPECT_TRUE(load_phoneme_model(slot, model_file, engine_library()).ok());
    EXPECT_EQ(slot.model.get(), loaded);
    EXPECT_EQ(preload_whisper_model_in(slot, *app, engine_library()).text, "null");
}

TEST_F(PhonemeApp, LoadFailuresLeaveTheSlotEmpty) {
    PhonemeModelSlot slot;
    auto missing = load_phoneme_model(slot, model_file, engine_library());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Model not found at " + model_file.string() + ". Download first.");
    // Preloading without the file is not an error and loads nothing.
    EXPECT_EQ(preload_whisper_model_in(slot, *app, engine_library()).text, "null");

    write_file(model_file, "this is not an ONNX model\n");
    // A failed load leaves the slot empty, so the next preload reads the file again and fails
    // again. The message has text after its prefix.
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed load is tried again
        const Answer a = preload_whisper_model_in(slot, *app, engine_library());
        EXPECT_TRUE(a.is_error());
        EXPECT_THAT(a.text, StartsWith("Load ONNX failed: "));
        EXPECT_GT(a.text.size(), std::string("Load ONNX failed: ").size());
        EXPECT_FALSE(slot.model);
    }
    install_model("energy.onnx");
    // After a valid model is installed, the same empty slot loads and preload answers null.
    EXPECT_EQ(preload_whisper_model_in(slot, *app, engine_library()).text, "null");
    EXPECT_TRUE(slot.model);
}

TEST_F(PhonemeApp, AMissingEngineIsAClearError) {
    PhonemeModelSlot slot;
    install_model("energy.onnx");
    // A library path in a folder that does not exist, so the engine cannot be loaded.
    const fs::path nowhere = root / "no-such-dir" / "libonnxruntime.so.1";
    auto r = load_phoneme_model(slot, model_file, nowhere);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Load ONNX failed: ONNX Runtime is not available: "));
    EXPECT_THAT(r.error(), HasSubstr(nowhere.string()));
    EXPECT_FALSE(slot.model);
    // Scoring loads the model first, so it answers the same error as the load.
    const Answer a = score_pronunciation_local_in(slot, *app, nowhere, {}, "cat");
    EXPECT_EQ(a.text, r.error());
}

TEST_F(PhonemeApp, ScoresARecordingEndToEnd) {
    PhonemeModelSlot slot;
    install_model("energy.onnx");
    // The model hears "AH" on loud frames and "[SIL]" on quiet ones: 10 frames each.
    const auto audio = recording({true, false, true});

    // "a a" gives two expected phonemes and an alignment of two entries. Loud, quiet and loud
    // frames give a transcript with the silence between.
    const Answer both = score(slot, audio, "a a");
    ASSERT_FALSE(both.is_error()) << both.text;
    const auto r = bj::parse(both.text).as_object();
    EXPECT_EQ(r.at("overall_score").as_double(), 1.0);
    EXPECT_EQ(r.at("transcript").as_string(), "AH [SIL] AH");
    EXPECT_EQ(r.at("expected_ipa").as_string(), "AH [SIL] AH");
    EXPECT_EQ(r.at("scoring_method").as_string(), "dtw_gop_local");
    EXPECT_EQ(r.at("feedback").as_string(), "Excellent! Your pronunciation is very accurate.");
    EXPECT_EQ(r.at("phoneme_alignment").as_array().size(), 2u);

    // One expected phoneme takes every frame: 20 of the 30 agree, and "AH" is the majority.
    const Answer one = score(slot, audio, "A.");
    ASSERT_FALSE(one.is_error()) << one.text;
    const auto p = bj::parse(one.text).at("phoneme_alignment").as_array().at(0).as_object();
    EXPECT_FLOAT_EQ(static_cast<float>(p.at("score").as_double()), 20.0f / 30.0f);
    EXPECT_EQ(p.at("actual").as_string(), "AH");
    EXPECT_EQ(p.at("score_percent").as_int64(), 67);
    EXPECT_EQ(bj::parse(one.text).at("expected_text").as_string(), "A.");
}

TEST_F(PhonemeApp, ScoringAnswersItsErrors) {
    PhonemeModelSlot slot;
    // The model is checked before the text: with no file, even a known word gets the not-found
    // error.
    EXPECT_EQ(score(slot, {}, "cat").text,
              "Model not found at " + model_file.string() + ". Download first.");
    install_model("energy.onnx");
    // With the model installed, unknown words and the empty text are refused by the dictionary
    // lookup.
    EXPECT_EQ(score(slot, {}, "xyzzyq qqq!").text,
              "Word 'xyzzyq qqq!' not in phoneme dictionary. Use cloud scoring.");
    EXPECT_EQ(score(slot, {}, "").text, "Word '' not in phoneme dictionary. Use cloud scoring.");
}

// Each model breaks the expected output in a different way, and the error prefix names the stage
// that failed.
TEST_F(PhonemeApp, ModelsThatBreakTheInterface) {
    const struct {
        const char* model;
        const char* error_start;
    } cases[] = {
        {"two_dims.onnx", "Unexpected logits shape: [1, 10]"},
        {"int_output.onnx", "Extract failed: "},
        {"wrong_rank.onnx", "Inference failed: "},
    };
    for (const auto& c : cases) {
        // A fresh slot for each case, so each model is really loaded.
        PhonemeModelSlot slot;
        install_model(c.model);
        const Answer a = score(slot, recording({true}), "cat");
        EXPECT_TRUE(a.is_error()) << c.model;
        EXPECT_THAT(a.text, StartsWith(c.error_start)) << c.model;
    }
}

TEST_F(PhonemeApp, NoFramesScoreZero) {
    PhonemeModelSlot slot;
    install_model("no_frames.onnx");
    const Answer a = score(slot, {}, "cat");  // empty audio: 3,200 zeros, not an error
    ASSERT_FALSE(a.is_error()) << a.text;
    const auto r = bj::parse(a.text).as_object();
    EXPECT_EQ(r.at("transcript").as_string(), "");
    // Every expected phoneme scores 0, and its "actual" equals its "expected".
    for (const auto& p : r.at("phoneme_alignment").as_array()) {
        EXPECT_EQ(p.at("score").as_double(), 0.0);
        EXPECT_EQ(p.at("actual"), p.at("expected"));
    }
}

TEST_F(PhonemeApp, TheCommandBodies) {
    // Builds the command's arguments from a name and an object and calls the body directly.
    const auto call = [&](auto body, const char* name, bj::object a = {}) {
        return body(test_app.args(name, std::move(a)));
    };
    EXPECT_EQ(call(check_whisper_model, "check_whisper_model").text, "false");
    EXPECT_EQ(call(preload_whisper_model, "preload_whisper_model").text, "null");
    // The info's filename is the last segment of the configured URL, and the path is the model
    // file's place.
    test_app.settings().phoneme_model_url = "https://files.example/charsiu_int8.onnx";
    const std::string info_without = call(get_whisper_model_info, "get_whisper_model_info").text;
    EXPECT_EQ(info_without, "{\"exists\":false,\"filename\":\"charsiu_int8.onnx\",\"path\":\"" +
                                model_file.string() +
                                "\",\"size_mb\":116,\"url\":\"https://files.example/"
                                "charsiu_int8.onnx\"}");

    install_model("energy.onnx");
    EXPECT_EQ(call(check_whisper_model, "check_whisper_model").text, "true");
    EXPECT_THAT(call(get_whisper_model_info, "get_whisper_model_info").text,
                HasSubstr("\"exists\":true"));
    EXPECT_EQ(call(preload_whisper_model, "preload_whisper_model").text, "null");

    bj::array samples;
    // Samples reach the command as a JSON array of numbers under "audioPcmF32".
    for (float x : recording({true, false, true})) samples.push_back(x);
    const Answer a = call(score_pronunciation_local, "score_pronunciation_local",
                          bj::object{{"audioPcmF32", samples}, {"expectedText", "a a"}});
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).at("overall_score").as_double(), 1.0);
}

// --- the download ----------------------------------------------------------------------

namespace {

// One request per connection:
//   /model        12,000,000 bytes with their Content-Length, written 1,000,000 at a time
//   /unannounced  6,000,000 bytes ended by closing the connection
//   /cut          announces 100,000 bytes, sends 10 and hangs up
//   /status/N     answers status N
void serve_phoneme_model(const SeenRequest& request, Connection& c) {
    if (request.target == "/model") {
        c.write(response_head(200, 12'000'000));
        c.write_in_pieces(filler(12'000'000), 1'000'000);
    } else if (request.target == "/unannounced") {
        c.write(response_head(200, std::nullopt));
        c.write_in_pieces(filler(6'000'000), 1'000'000);
    } else if (request.target == "/cut") {
        // The head announces 100,000 bytes but only 10 follow before the connection closes, so the
        // client gets a short body.
        c.write(response_head(200, 100'000) + "0123456789");
    } else {
        // Every other target, including /status/N, is passed to answer_status.
        answer_status(request, c);
    }
}

// Each download test gets its own loopback server. download() points the settings URL at a target
// on it and waits for the command's answer.
class PhonemeDownload : public PhonemeApp {
  protected:
    Answer download(const std::string& target) {
        test_app.settings().phoneme_model_url = server.url(target);
        return await_answer(download_whisper_model(test_app.args("download_whisper_model")));
    }
    std::vector<bj::object> payloads(std::string_view name) { return test_app.payloads(name); }
    LoopbackServer server{serve_phoneme_model};
};

}  // namespace

TEST_F(PhonemeDownload, StoresTheBodyWithProgressEvents) {
    const Answer a = download("/model");
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).as_string(), model_file.string());
    EXPECT_EQ(read_file(model_file), filler(12'000'000));
    // Only the finished model remains in its folder.
    EXPECT_EQ(entries(model_file.parent_path()).size(), 1u);  // no working file left over

    // The client's pieces are its own size, so the events come at the first piece that
    // completes each 5,000,000 bytes.
    const auto progress = payloads("whisper-download-progress");
    // 12,000,000 bytes with a step of 5,000,000 give two events, one past 5,000,000 and one past
    // 10,000,000.
    ASSERT_EQ(progress.size(), 2u);
    std::uint64_t last = 0;
    for (const auto& p : progress) {
        const auto downloaded = p.at("downloaded_bytes").as_int64();
        // Each event is at least 5,000,000 bytes beyond the previous one, and carries the
        // announced total.
        EXPECT_GE(static_cast<std::uint64_t>(downloaded), last + 5'000'000);
        last = static_cast<std::uint64_t>(downloaded);
        EXPECT_EQ(p.at("total_bytes").as_int64(), 12'000'000);
    }
    const auto done = payloads("whisper-download-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].at("path").as_string(), model_file.string());
    EXPECT_EQ(done[0].at("total_bytes").as_int64(), 12'000'000);
    // The done event is the last one emitted, with the path and total as its JSON payload.
    EXPECT_EQ(test_app.events().back().name, "whisper-download-done");
    EXPECT_EQ(test_app.events().back().payload,
              "{\"path\":\"" + model_file.string() + "\",\"total_bytes\":12000000}");
}

TEST_F(PhonemeDownload, WithoutAnAnnouncedLengthTotalsAreZero) {
    const Answer a = download("/unannounced");
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(fs::file_size(model_file), 6'000'000u);
    const auto progress = payloads("whisper-download-progress");
    // 6,000,000 bytes cross the 5,000,000 step once. Without a Content-Length, the totals in both
    // events are 0.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].at("total_bytes").as_int64(), 0);
    EXPECT_EQ(payloads("whisper-download-done").at(0).at("total_bytes").as_int64(), 0);
}

// HTTP errors and a cut body all end with an error and an empty model folder, and no done event is
// emitted.
TEST_F(PhonemeDownload, FailedTransfersLeaveNoFile) {
    const struct {
        const char* target;
        const char* error_start;
    } cases[] = {
        {"/status/404", "HTTP 404 Not Found"},
        {"/status/503", "HTTP 503 Service Unavailable"},
        {"/cut", "Chunk error: "},
    };
    for (const auto& c : cases) {
        const Answer a = download(c.target);
        EXPECT_TRUE(a.is_error()) << c.target;
        EXPECT_THAT(a.text, StartsWith(c.error_start)) << c.target;
        EXPECT_TRUE(entries(model_file.parent_path()).empty()) << c.target;
    }
    EXPECT_TRUE(payloads("whisper-download-done").empty());
}

TEST_F(PhonemeDownload, AServerThatIsNotThereIsADownloadFailure) {
    // A port with nothing listening on it, so the connection itself fails. The model file is not
    // created.
    test_app.settings().phoneme_model_url =
        "http://127.0.0.1:" + std::to_string(closed_port()) + "/model";
    const Answer a = download_phoneme_model(*app);
    EXPECT_THAT(a.text, StartsWith("Download failed: Couldn't connect to server"));
    EXPECT_FALSE(fs::exists(model_file));
}

// An existing model file is answered as it is: no request to the server, no events, and its
// content is not checked or changed.
TEST_F(PhonemeDownload, APresentFileIsNotFetchedAgain) {
    write_file(model_file, "anything at all");
    const Answer a = download("/model");
    EXPECT_EQ(bj::parse(a.text).as_string(), model_file.string());
    EXPECT_EQ(server.hits(), 0u);
    EXPECT_TRUE(test_app.events().empty());
    EXPECT_EQ(read_file(model_file), "anything at all");
}

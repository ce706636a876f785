// The speech-recognition commands in a temporary resource directory on a machine without
// libwhisper.so.1: the model file check, and the clear answers every user of the model gives.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/sentence_local/commands.h"

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace sl = tovrana::sentence_local;
using shell::Answer;
using tovrana::lib::Args;

namespace {

bool system_has_whisper() {
    void* handle = ::dlopen("libwhisper.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

class SentenceLocal : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tovrana-stt-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        model = root / "resources" / "models" / "ggml-base.en.bin";
        app = std::make_shared<shell::AppHandle>();
        app->path_env.getenv = [](const char*) { return std::string(); };
        app->path_env.resource_dir = root;
    }
    void TearDown() override { fs::remove_all(root); }

    void install_model() const {
        fs::create_directories(model.parent_path());
        std::ofstream(model) << "not a ggml model";
    }

    Answer check() const {
        return sl::check_stt_model(Args("check_stt_model", shell::Payload{}, app));
    }
    Answer preload() {
        auto future =
            shell::asio::co_spawn(shell::runtime().workers(), sl::preload_stt_model_in(slot, *app),
                                  shell::asio::use_future);
        return future.get();
    }
    Answer score(const std::vector<float>& samples, const std::string& text) {
        auto future = shell::asio::co_spawn(shell::runtime().workers(),
                                            sl::score_sentence_local_in(slot, *app, samples, text),
                                            shell::asio::use_future);
        return future.get();
    }
    // Through the command's own argument reading and the process-wide slot.
    Answer score_command(bj::object args) const {
        shell::Payload p;
        p.data = std::move(args);
        auto future = shell::asio::co_spawn(
            shell::runtime().workers(),
            sl::score_sentence_local(Args("score_sentence_local", std::move(p), app)),
            shell::asio::use_future);
        return future.get();
    }

    fs::path root;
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
    const Answer scored = score(std::vector<float>(4000, 0.0f), "hello");
    EXPECT_TRUE(scored.is_error());
    EXPECT_EQ(scored.text, expected);
}

TEST_F(SentenceLocal, UnresolvedResourceDirectoryAnswersTheResolverText) {
    app->path_env.resource_dir.clear();
    const Answer a = preload();
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "unknown path");
}

TEST_F(SentenceLocal, ShortAudioIsRefusedBeforeAnyModelWork) {
    // No model and no library: the length check alone answers.
    const Answer a = score(std::vector<float>(3999, 0.0f), "hello");
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "Audio too short for sentence scoring");
}

TEST_F(SentenceLocal, MissingLibraryIsAnsweredByEveryUserOfTheModel) {
    if (system_has_whisper()) GTEST_SKIP() << "this machine has libwhisper.so.1";
    install_model();
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed load is tried again
        const Answer preloaded = preload();
        EXPECT_TRUE(preloaded.is_error());
        EXPECT_EQ(preloaded.text.rfind("Whisper is not available: ", 0), 0u) << preloaded.text;
        EXPECT_NE(preloaded.text.find("libwhisper.so.1"), std::string::npos) << preloaded.text;
        const Answer scored = score(std::vector<float>(4000, 0.0f), "hello");
        EXPECT_TRUE(scored.is_error());
        EXPECT_EQ(scored.text, preloaded.text);
    }
    EXPECT_FALSE(slot.context);
}

TEST_F(SentenceLocal, CommandReadsItsArguments) {
    const Answer no_text = score_command({{"audioPcmF32", bj::array{0.0, 0.5}}});
    EXPECT_TRUE(no_text.is_error());
    EXPECT_EQ(no_text.text,
              "invalid args `expectedText` for command `score_sentence_local`: command "
              "score_sentence_local missing required key expectedText");
    const Answer short_audio =
        score_command({{"audioPcmF32", bj::array{0.0, 0.5}}, {"expectedText", "hi"}});
    EXPECT_EQ(short_audio.text, "Audio too short for sentence scoring");
}

}  // namespace

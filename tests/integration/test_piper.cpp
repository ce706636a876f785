// The child voice engine with a stand-in `piper`: a small script in a temporary resource folder
// that reads the text from standard input and writes a WAV file (or fails) as told, recording
// its arguments, environment and input so that the tests can check what it was given.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/piper_tts/piper_tts.h"
#include "support/encoding.h"
#include "tests/support/app.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using testing::ElementsAre;
using testing::MatchesRegex;
using tovrana::lib::Args;
using namespace tovrana::piper_tts;

using namespace tovrana::test;

namespace {

using Body = shell::asio::awaitable<Answer> (*)(Args);

// Splits on line breaks with getline, so a final break adds no empty entry and empty text gives no
// entries; "a\nb\n" and "a\nb" both give {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// What the stand-in writes for a text in the "ok" mode.
std::string wav_of(const std::string& text) {
    // Mirrors the script's ok branch: printf 'RIFF%040d' 0 prints RIFF and forty zero digits, a
    // 44-byte header, and the input follows byte for byte, so wav_of("hi") is 46 bytes long.
    return "RIFF" + std::string(40, '0') + text;
}

// Each test gets a fresh temporary root holding resources/piper for the engine and its models, rec
// for what the script records, and data, which XDG_DATA_HOME names but SetUp does not create.
class Piper : public ::testing::Test {
  protected:
    // The folders come first because install_piper writes into piper and the script writes into
    // rec; the amy model is touched so the default voice resolves.
    void SetUp() override {
        piper = root / "resources" / "piper";
        rec = root / "rec";
        data_home = root / "data";
        fs::create_directories(piper);
        fs::create_directories(rec);
        use_env({{"XDG_DATA_HOME", data_home.string()}});
        install_piper();
        touch(piper / "en_US-amy-medium.onnx");
    }

    // Replaces the handle rather than editing it, so a later call, as in the current-folder test,
    // drops every variable given earlier.
    void use_env(std::map<std::string, std::string> vars) {
        app = std::make_shared<shell::AppHandle>();
        app->path_env = path_env_with(std::move(vars), root);
    }
    // Only the file's presence matters to these tests; its content is the word model, not a voice.
    static void touch(const fs::path& p) { std::ofstream(p) << "model"; }

    // The script reads its mode from rec/mode (ok when absent), records its arguments one per line
    // and the two library variables, and writes to the path after --output_file. Input goes first
    // to a file named by its own process id and only then to rec/stdin, so overlapping runs each
    // keep their own text. Deaf closes input unread; short writes 43 bytes (RIFF plus 39 digits),
    // one below ok's 44-byte header; notriff starts RIFX; none writes nothing; remove deletes the
    // output.
    void install_piper() {
        const fs::path script = piper / "piper";
        std::ofstream(script)
            << "#!/bin/sh\n"
            << "rec='" << rec.string() << "'\n"
            << "mode=$(cat \"$rec/mode\" 2>/dev/null || echo ok)\n"
            << "for a in \"$@\"; do echo \"$a\"; done >\"$rec/args\"\n"
            << "{ echo \"data=$ESPEAK_DATA_PATH\"; echo \"lib=$LD_LIBRARY_PATH\"; } >\"$rec/env\"\n"
            << "out=\n"
            << "while [ $# -gt 0 ]; do [ \"$1\" = --output_file ] && out=$2; shift; done\n"
            << "if [ $mode = deaf ]; then exec 0<&-; printf 'RIFF%040d' 0 >\"$out\"; exit 0; fi\n"
            << "in=\"$rec/stdin.$$\"\n"
            << "cat >\"$in\"\n"
            << "cp \"$in\" \"$rec/stdin\"\n"
            << "case $mode in\n"
            << "  ok) { printf 'RIFF%040d' 0; cat \"$in\"; } >\"$out\" ;;\n"
            << "  fail) printf 'RIFF' >\"$out\"; printf 'bad model\\n' >&2; exit 3 ;;\n"
            << "  signal) printf 'RIFF' >\"$out\"; kill -9 $$ ;;\n"
            << "  short) printf 'RIFF%039d' 0 >\"$out\"; printf 'note' >&2 ;;\n"
            << "  notriff) printf 'RIFX%040d' 0 >\"$out\"; printf 'note' >&2 ;;\n"
            << "  none) printf 'note' >&2 ;;\n"
            << "  remove) rm -f \"$out\"; printf 'note' >&2 ;;\n"
            << "esac\n";
        ::chmod(script.c_str(), 0755);
    }
    // The mode persists in rec/mode, so every later run in the same test uses it until it is
    // rewritten.
    void mode(const std::string& m) const { std::ofstream(rec / "mode") << m; }

    // Wraps the payload with the command name and the shared handle, runs the command body and
    // waits for its answer.
    Answer call(Body body, const char* name, bj::object payload) const {
        shell::Payload p;
        p.data = std::move(payload);
        return tovrana::test::await_answer(body(Args(name, std::move(p), app)));
    }
    // The default voice matches the model file touched in SetUp, less its .onnx suffix.
    Answer speak(const std::string& text, const std::string& voice = "en_US-amy-medium") const {
        return call(piper_speak, "piper_speak", {{"text", text}, {"voice", voice}});
    }
    Answer status() const { return call(piper_check_status, "piper_check_status", {}); }

    // Files left in the folder the engine writes to.
    static std::vector<std::string> leftovers(const fs::path& dir) { return entries(dir); }

    // temp must be declared before root: members are built in declaration order and root binds to
    // temp.path(), which would not exist yet otherwise.
    TempDir temp{"tovrana-piper"};
    const fs::path& root = temp.path();
    fs::path piper, rec, data_home;
    std::shared_ptr<shell::AppHandle> app;
};

}  // namespace

TEST_F(Piper, SpeaksTheTextFromStandardInputAndRemovesItsFile) {
    // The expected lib line below holds only the two engine folders, so the inherited value is
    // replaced, not extended.
    const ScopedEnv inherited("LD_LIBRARY_PATH", "/inherited");
    // No final line break, a line that looks like an option: written to the child unchanged.
    const std::string text = "--model other\nsecond line";
    const Answer a = speak(text);
    ASSERT_FALSE(a.is_error()) << a.text;
    // A success is a JSON string of "wav:" followed by the base64 of the file the engine wrote.
    EXPECT_EQ(bj::parse(a.text).as_string(), "wav:" + tovrana::base64_encode(wav_of(text)));
    EXPECT_EQ(read_file(rec / "stdin"), text);

    const auto args = lines(read_file(rec / "args"));
    // Six lines: --model, the model path, --length_scale, 1, --output_file and the output path.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(args.begin(), args.end() - 1),
                ElementsAre("--model", (piper / "en_US-amy-medium.onnx").string(), "--length_scale",
                            "1", "--output_file"));
    // The output goes straight into the folder XDG_DATA_HOME names, under a generated number with
    // no leading zero.
    EXPECT_EQ(fs::path(args[5]).parent_path(), data_home);
    EXPECT_THAT(fs::path(args[5]).filename().string(),
                MatchesRegex("piper_output_[1-9][0-9]*\\.wav"));
    // ESPEAK_DATA_PATH points at espeak-ng-data in the engine folder, and LD_LIBRARY_PATH lists
    // the folder and then its lib subfolder.
    EXPECT_THAT(lines(read_file(rec / "env")),
                ElementsAre("data=" + (piper / "espeak-ng-data").string(),
                            "lib=" + piper.string() + ":" + (piper / "lib").string()));
    // The data folder was created for the file, and the file is gone.
    EXPECT_TRUE(fs::is_directory(data_home));
    EXPECT_TRUE(leftovers(data_home).empty());

    // Empty text is still run: the script's cat reads nothing and the answer is the bare 44-byte
    // header.
    const Answer empty = speak("");
    ASSERT_FALSE(empty.is_error()) << empty.text;
    EXPECT_EQ(bj::parse(empty.text).as_string(), "wav:" + tovrana::base64_encode(wav_of("")));
    EXPECT_EQ(read_file(rec / "stdin"), "");
}

TEST_F(Piper, EveryFailureOfTheEngineIsAnsweredAndLeavesNoFile) {
    // The engine's stderr is quoted unchanged, trailing newline included for fail and empty for
    // signal, whose answer ends after the colon; short and notriff share one answer, as do none
    // and remove.
    const struct {
        const char* mode;
        const char* answer;
    } cases[] = {
        {"fail", "Piper execution failed (status exit status: 3): bad model\n"},
        {"signal", "Piper execution failed (status signal: 9): "},
        {"short", "Piper produced invalid WAV output. Stderr: note"},
        {"notriff", "Piper produced invalid WAV output. Stderr: note"},
        {"none", "Piper executed but no output wav was created. Stderr: note"},
        {"remove", "Piper executed but no output wav was created. Stderr: note"},
    };
    for (const auto& c : cases) {
        mode(c.mode);
        const Answer a = speak("hello");
        EXPECT_TRUE(a.is_error()) << c.mode;
        EXPECT_EQ(a.text, c.answer) << c.mode;
        // The fail, signal, short and notriff modes leave a partial file behind, so an empty
        // folder shows the output is deleted on failure too.
        EXPECT_TRUE(leftovers(data_home).empty()) << c.mode;
    }
}

TEST_F(Piper, PipeFailuresAreAnsweredAsSuch) {
    // An engine that closes its input unread: a text larger than a pipe holds cannot arrive.
    mode("deaf");
    // 1 << 20 is 1,048,576 bytes; the write fails with EPIPE, os error 32, and the answer names
    // it.
    EXPECT_EQ(speak(std::string(1 << 20, 'x')).text,
              "Failed to write to stdin: Broken pipe (os error 32)");
    EXPECT_TRUE(leftovers(data_home).empty());

    // With SIGCHLD ignored the kernel reaps the engine itself, so waiting for it fails.
    mode("ok");
    // The previous disposition is saved so it can be restored straight after the call, before any
    // check, leaving later tests with the usual SIGCHLD handling.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const Answer a = speak("hello");
    ::sigaction(SIGCHLD, &previous, nullptr);
    // ECHILD is os error 10.
    EXPECT_EQ(a.text, "Piper wait failed: No child processes (os error 10)");
    EXPECT_TRUE(leftovers(data_home).empty());
}

TEST_F(Piper, MissingPiecesAreNamedBeforeAnythingRuns) {
    // A model beside the folder, reachable only by climbing out of it.
    touch(piper.parent_path() / "en_US-amy-medium.onnx");
    // That file exists, so the second case's not-found answer shows a voice cannot reach outside
    // the folder; the answer keeps the path as joined, ../ included.
    const struct {
        const char* voice;
        std::string answer;
    } cases[] = {
        {"en_US-joe-medium",
         "Voice model not found: \"" + (piper / "en_US-joe-medium.onnx").string() + "\""},
        {"../en_US-amy-medium",
         "Voice model not found: \"" + piper.string() + "/../en_US-amy-medium.onnx\""},
    };
    for (const auto& c : cases) EXPECT_EQ(speak("hi", c.voice).text, c.answer) << c.voice;

    fs::remove(piper / "piper");
    // With the binary gone but the model present, the binary check is what answers.
    EXPECT_EQ(speak("hi").text, "Piper binary not found at \"" + (piper / "piper").string() + "\"");
    // The script writes rec/args on every run, so its absence shows none of the calls in this test
    // started it.
    EXPECT_FALSE(fs::exists(rec / "args"));

    app->path_env.resource_dir.clear();
    EXPECT_EQ(speak("hi").text, "Failed to resolve resource dir: unknown path");
    // The resource folder is still unset, yet the answer concerns the missing voice key, so
    // arguments are read before the folder is resolved.
    EXPECT_EQ(call(piper_speak, "piper_speak", {{"text", "hi"}}).text,
              "invalid args `voice` for command `piper_speak`: command piper_speak missing "
              "required key voice");
}

TEST_F(Piper, AProgramWithoutItsExecuteBitIsMadeRunnable) {
    ::chmod((piper / "piper").c_str(), 0644);
    const Answer a = speak("hi");
    EXPECT_FALSE(a.is_error()) << a.text;
    struct stat st {};
    ASSERT_EQ(::stat((piper / "piper").c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits, so exactly 0755 is required,
    // not merely an added execute bit.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Piper, AProgramThatCannotStartIsAnswered) {
    // Rewriting the existing file keeps its 0755 mode, so the file is runnable but its interpreter
    // does not exist and the spawn fails with ENOENT, os error 2.
    std::ofstream(piper / "piper") << "#!" << (root / "no-interpreter").string() << "\n";
    EXPECT_EQ(speak("hi").text, "Failed to spawn piper: No such file or directory (os error 2)");
    EXPECT_TRUE(leftovers(data_home).empty());
}

TEST_F(Piper, WithoutADataFolderTheFileGoesToTheCurrentFolder) {
    // With no XDG_DATA_HOME given, the output path falls back to ./ in the current folder.
    use_env({});
    const fs::path cwd = root / "cwd";
    fs::create_directories(cwd);
    const fs::path saved = fs::current_path();
    fs::current_path(cwd);
    const Answer a = speak("hi");
    // The folder is restored before the first assertion so a failure does not leave the process
    // inside the temporary root.
    fs::current_path(saved);
    ASSERT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).as_string(), "wav:" + tovrana::base64_encode(wav_of("hi")));
    EXPECT_THAT(lines(read_file(rec / "args")).back(),
                MatchesRegex("\\./piper_output_[0-9]+\\.wav"));
    EXPECT_TRUE(leftovers(cwd).empty());
}

// Six calls run at once on the worker pool with distinct texts; since each answer must hold its
// own text, overlapping runs cannot share an output file.
TEST_F(Piper, OverlappingCallsEachGetTheirOwnAudio) {
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 6; ++i) {
        shell::Payload p;
        p.data = bj::object{{"text", "call " + std::to_string(i)}, {"voice", "en_US-amy-medium"}};
        calls.push_back(shell::asio::co_spawn(shell::runtime().workers(),
                                              piper_speak(Args("piper_speak", std::move(p), app)),
                                              shell::asio::use_future));
    }
    for (int i = 0; i < 6; ++i) {
        // Futures are read in spawn order; get blocks until that call has answered.
        const Answer a = calls[static_cast<std::size_t>(i)].get();
        ASSERT_FALSE(a.is_error()) << a.text;
        EXPECT_EQ(bj::parse(a.text).as_string(),
                  "wav:" + tovrana::base64_encode(wav_of("call " + std::to_string(i))));
    }
    EXPECT_TRUE(leftovers(data_home).empty());
}

TEST_F(Piper, StatusTellsWhatIsPresent) {
    const std::string path = "\"path\":\"" + (piper / "piper").string() + "\"";
    // Only the second case, with all three files present, is ready; the first shows a missing amy
    // model and the third a missing binary each make it false, and path is null without a binary.
    const struct {
        bool binary, ryan, amy;
        std::string json;
    } cases[] = {
        {true, true, false,
         R"({"ready":false,"binary_ok":true,"ryan_ok":true,"amy_ok":false,)" + path + "}"},
        {true, true, true,
         R"({"ready":true,"binary_ok":true,"ryan_ok":true,"amy_ok":true,)" + path + "}"},
        {false, true, true,
         R"({"ready":false,"binary_ok":false,"ryan_ok":true,"amy_ok":true,"path":null})"},
    };
    // All three files are removed and remade per case so no case depends on the one before;
    // install_piper also sets the execute bit again.
    for (const auto& c : cases) {
        fs::remove(piper / "piper");
        fs::remove(piper / "en_US-ryan-medium.onnx");
        fs::remove(piper / "en_US-amy-medium.onnx");
        if (c.binary) install_piper();
        if (c.ryan) touch(piper / "en_US-ryan-medium.onnx");
        if (c.amy) touch(piper / "en_US-amy-medium.onnx");
        const Answer a = status();
        EXPECT_FALSE(a.is_error());
        EXPECT_EQ(a.text, c.json);
    }

    // An unresolved resource folder is not an error here: every flag is false and path is null.
    app->path_env.resource_dir.clear();
    EXPECT_EQ(status().text,
              R"({"ready":false,"binary_ok":false,"ryan_ok":false,"amy_ok":false,"path":null})");
}

TEST_F(Piper, DownloadAnswersEverythingPresentWithoutLooking) {
    app->path_env.resource_dir.clear();
    // Even with the resource folder unset, the answer has every flag true and a null path.
    const Answer a = call(piper_download, "piper_download", {});
    EXPECT_FALSE(a.is_error());
    EXPECT_EQ(a.text,
              R"({"ready":true,"binary_ok":true,"ryan_ok":true,"amy_ok":true,"path":null})");
}

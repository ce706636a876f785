// The command table: names, argument kinds at their edges, and answers of both kinds of command.
#include "shell/handle.h"
#include "src/lib/app/commands.h"
#include "support/log.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string_view>

using shell::Answer;
using tovrana::lib::Args;

namespace {

// The context is built once, in a function-local static whose start-up C++ runs on one thread
// only, and every handle shares it. value() expects the build to succeed. Each call still gets a
// fresh handle.
std::shared_ptr<shell::AppHandle> test_app() {
    static shell::AppContext ctx = [] {
        auto c = shell::build_app_context();
        return std::move(c).value();
    }();
    auto app = std::make_shared<shell::AppHandle>();
    app->context = &ctx;
    // A home that does not exist: bodies that reach the file system find nothing to touch.
    app->path_env.getenv = [](const char* name) -> std::string {
        return std::string(name) == "HOME" ? "/nonexistent/tovrana-test-home" : "";
    };
    return app;
}

// boost::json::parse without an error code throws on malformed text, so each test's JSON must be
// well formed.
shell::Payload payload(const char* json_text) {
    shell::Payload p;
    p.data = boost::json::parse(json_text);
    return p;
}

// Dispatches through the table and waits for the one answer (the shell's not-found included).
Answer call(const std::string& name, shell::Payload p) {
    // The counter lets only the first answer fulfil the promise. A second set_value on a
    // std::promise would throw.
    std::promise<Answer> promise;
    auto future = promise.get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    shell::Invoke inv;
    inv.command = name;
    inv.payload = std::move(p);
    inv.app = test_app();
    inv.responder = shell::Responder([&promise, count](Answer a) {
        if (count->fetch_add(1) == 0) promise.set_value(std::move(a));
    });
    // A false return means no row has this name. The not-found text is built here the same way the
    // shell builds it.
    if (!tovrana::lib::invoke_handler(inv)) return Answer::error(shell::not_found_text(name));
    // Ten seconds bounds each call, so a command that never answers fails its test with "no
    // answer" instead of hanging the run.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return Answer::error("no answer");
    return future.get();
}

// The default "{}" gives an empty object payload.
Answer call(const std::string& name, const char* json_text = "{}") {
    return call(name, payload(json_text));
}

}  // namespace

// The list holds fourteen names, matching the count above, so together the checks fix exactly
// which rows are sync.
TEST(CommandTable, HoldsTheProgramsCommandsWithTheirKinds) {
    const auto table = tovrana::lib::command_table();
    EXPECT_EQ(table.size(), 49u);
    int sync = 0;
    for (const auto& row : table) sync += row.kind == tovrana::lib::Kind::sync;
    EXPECT_EQ(sync, 14);
    for (const char* name :
         {"get_app_build_info", "read_audio_files_in_dir", "kokoro_check_model",
          "kokoro_list_voices", "speak_save", "speak_load", "get_platform", "js_log",
          "check_whisper_model", "get_whisper_model_info", "preload_whisper_model",
          "score_pronunciation_local", "check_stt_model", "reading_set_user"})
        EXPECT_EQ(tovrana::lib::find_command(name)->kind, tovrana::lib::Kind::sync) << name;
}

// Case, leading or trailing spaces, a newline and the empty name all miss, and each answer names
// the command exactly as it was sent.
TEST(CommandTable, NamesMatchExactly) {
    for (const char* name :
         {"JS_LOG", "js_log ", " js_log", "Get_platform", "get_platform\n", ""}) {
        const auto a = call(name, "{}");
        EXPECT_EQ(a.text, std::string("Command ") + name + " not found") << name;
    }
}

// The same answers come back for an object, an array, null and a bytes payload, so neither command
// reads its payload.
TEST(BuiltInCommands, BuildInfoAndPlatformIgnoreTheirPayload) {
    for (const char* p : {"{}", R"({"x":1})", "[1,2]", "null"}) {
        EXPECT_EQ(call("get_app_build_info", p).text, R"({"build":"265","version":"1.3.82"})");
        EXPECT_EQ(call("get_platform", p).text, R"("linux")");
    }
    shell::Payload bytes;
    bytes.data = shell::Bytes{1, 2, 3};
    EXPECT_EQ(call("get_platform", std::move(bytes)).text, R"("linux")");
}

// Only the exact levels "error" and "warn" choose their tags; "warning", "ERROR" and "" log at
// INFO. The message keeps its newline and its trailing space.
TEST(BuiltInCommands, JsLogChoosesTheLevelAndKeepsTheMessage) {
    tovrana::test::LogCapture capture;
    const struct {
        const char* level;
        const char* tag;
    } cases[] = {{"error", "[ERROR]"},
                 {"warn", "[WARN]"},
                 {"warning", "[INFO]"},
                 {"ERROR", "[INFO]"},
                 {"", "[INFO]"}};
    for (const auto& c : cases) {
        // Cleared for each case, so exactly one line is expected from this call.
        capture.clear();
        const std::string args =
            std::string(R"({"level":")") + c.level + R"(","msg":"two\nlines "})";
        EXPECT_EQ(call("js_log", args.c_str()).text, "null");
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << c.level;
        const auto& line = lines[0];
        EXPECT_NE(line.find(std::string("[tovrana_lib]") + c.tag + " [JS] two\nlines \n"),
                  std::string::npos)
            << line;
    }
    // Cleared before the refusals, so the check at the end shows that none of them wrote a log
    // line. Level is checked before msg, as the empty object shows.
    capture.clear();
    EXPECT_EQ(
        call("js_log", R"({"level":3,"msg":"x"})").text,
        "invalid args `level` for command `js_log`: invalid value: integer `3`, expected a string");
    EXPECT_EQ(
        call("js_log", "{}").text,
        "invalid args `level` for command `js_log`: command js_log missing required key level");
    EXPECT_EQ(call("js_log", R"({"level":"info"})").text,
              "invalid args `msg` for command `js_log`: command js_log missing required key msg");
    EXPECT_TRUE(capture.lines().empty());
}

// One call of the parameterised test: the command, its JSON arguments, and the key a refusal must
// name.
struct KindCase {
    const char* command;
    const char* args;
    const char* refused_key;  // nullptr: the arguments are accepted
};

// GoogleTest finds this overload through argument-dependent lookup and uses it to print a
// parameter in failure messages.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.command << ' ' << c.args << (c.refused_key ? " refused" : " accepted");
}

class ArgumentKinds : public ::testing::TestWithParam<KindCase> {};

// rfind(prefix, 0) == 0 tests that the answer starts with the prefix. An accepted call may still
// fail in its body, for instance on the missing home directory, but never with an argument
// refusal.
TEST_P(ArgumentKinds, AreReadAtTheirEdges) {
    const auto c = GetParam();
    const Answer a = call(c.command, c.args);
    const std::string prefix = std::string("invalid args `") +
                               (c.refused_key ? c.refused_key : "") + "` for command `" +
                               c.command + "`: ";
    if (c.refused_key) {
        ASSERT_TRUE(a.is_error());
        EXPECT_EQ(a.text.rfind(prefix, 0), 0u) << a.text;
    } else {
        // Accepted arguments reach the command's body, whatever it then answers.
        EXPECT_EQ(a.text.find("invalid args `"), std::string::npos) << a.text;
    }
}

// The rows mark each kind's edges. page takes integers from 0 to 4294967295, where -0 passes but
// 1.0 and "1" do not. speed must fit a float: 3.4e38 passes and 1e39 does not. tokens take 64-bit
// integers up to 9223372036854775807, and 1e2 is refused although its value is whole. Optional
// keys accept null or absence. call_gemma4 accepts a null messages but not a missing one. An array
// payload is refused on its first key.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentKinds,
    ::testing::Values(
        KindCase{"reading_save_position", R"({"id":"a","page":0,"scroll":0})", nullptr},
        KindCase{"reading_save_position", R"({"id":"a","page":4294967295,"scroll":1.5})", nullptr},
        KindCase{"reading_save_position", R"({"id":"a","page":-0,"scroll":1})", nullptr},
        KindCase{"reading_save_position", R"({"id":"a","page":-1,"scroll":0})", "page"},
        KindCase{"reading_save_position", R"({"id":"a","page":4294967296,"scroll":0})", "page"},
        KindCase{"reading_save_position", R"({"id":"a","page":1.0,"scroll":0})", "page"},
        KindCase{"reading_save_position", R"({"id":"a","page":"1","scroll":0})", "page"},
        KindCase{"reading_save_position", R"({"id":"a","page":1,"scroll":null})", "scroll"},
        KindCase{"reading_save_position", R"({"page":1,"scroll":0})", "id"},
        // Numbers past a double's range read as infinity, which a file cannot hold.
        KindCase{"reading_save_position", R"({"id":"a","page":1,"scroll":1e400})", "scroll"},
        KindCase{"reading_save_position", R"({"id":"a","page":1,"scroll":-1e400})", "scroll"},
        KindCase{"reading_save_position", R"({"id":"a","page":1,"scroll":-1.7976931348623157e308})",
                 nullptr},
        KindCase{"kokoro_speak", R"({"tokens":[1],"voice":"v","speed":1e400})", "speed"},
        KindCase{"kokoro_speak", R"({"tokens":[1],"voice":"v","speed":1e39})", "speed"},
        KindCase{"kokoro_speak", R"({"tokens":[1],"voice":"v","speed":3.4e38})", nullptr},
        KindCase{"kokoro_speak", R"({"tokens":[1,2,-3],"voice":"v","speed":1})", nullptr},
        KindCase{"kokoro_speak", R"({"tokens":[9223372036854775807],"voice":"v","speed":1.25})",
                 nullptr},
        KindCase{"kokoro_speak", R"({"tokens":[1,1.5],"voice":"v","speed":1})", "tokens"},
        KindCase{"kokoro_speak", R"({"tokens":[1e2],"voice":"v","speed":1})", "tokens"},
        KindCase{"kokoro_speak", R"({"tokens":[9223372036854775808],"voice":"v","speed":1})",
                 "tokens"},
        KindCase{"kokoro_speak", R"({"tokens":"1","voice":"v","speed":1})", "tokens"},
        KindCase{"kokoro_speak", R"({"tokens":[],"voice":"v","speed":"fast"})", "speed"},
        KindCase{"kokoro_speak_batch", R"({"tokensBatch":[[1],[]],"voice":"v","speed":1})",
                 nullptr},
        KindCase{"kokoro_speak_batch", R"({"tokensBatch":[[1],2],"voice":"v","speed":1})",
                 "tokensBatch"},
        KindCase{"kokoro_speak_batch", R"({"tokensBatch":[[1],[0.5]],"voice":"v","speed":1})",
                 "tokensBatch"},
        KindCase{"copy_files_to_playlist_dir", R"({"playlistId":"p","filePaths":["a","b"]})",
                 nullptr},
        KindCase{"copy_files_to_playlist_dir", R"({"playlistId":"p","filePaths":["a",1]})",
                 "filePaths"},
        KindCase{"get_edge_tts_audio", R"({"text":"t","voice":null,"useMacosSay":null})", nullptr},
        KindCase{"get_edge_tts_audio", R"({"text":"t"})", nullptr},
        KindCase{"get_edge_tts_audio", R"({"text":"t","voice":3})", "voice"},
        KindCase{"get_edge_tts_audio", R"({"text":"t","useMacosSay":"yes"})", "useMacosSay"},
        KindCase{"score_sentence_local", R"({"audioPcmF32":[0,0.5,-1e-3,3],"expectedText":"hi"})",
                 nullptr},
        KindCase{"score_sentence_local", R"({"audioPcmF32":[0,"x"],"expectedText":"hi"})",
                 "audioPcmF32"},
        KindCase{"score_sentence_local", R"({"audioPcmF32":[0,-1e400],"expectedText":"hi"})",
                 "audioPcmF32"},
        KindCase{"score_sentence_local", R"({"audioPcmF32":[1e39],"expectedText":"hi"})",
                 "audioPcmF32"},
        KindCase{"call_gemma4", R"({"messages":null})", nullptr},
        KindCase{"call_gemma4", R"({})", "messages"}, KindCase{"open_url", R"([1,2])", "url"},
        KindCase{"speak_save", R"({"uid":"u"})", "jsonData"}));

// A command that reads keys names the bytes payload in its refusal, instead of reporting a missing
// key.
TEST(ArgumentKinds, BytesPayloadHasItsOwnDetail) {
    shell::Payload bytes;
    bytes.data = shell::Bytes{1};
    EXPECT_EQ(call("reading_set_user", std::move(bytes)).text,
              "invalid args `uid` for command `reading_set_user`: command reading_set_user "
              "expected a value for key "
              "uid but the IPC call used a bytes payload");
}

TEST(DeclaredArguments, ABodyReadsOnlyWhatItsRowDeclares) {
    // Each body reads its arguments from an Args named after its command, as dispatch and every
    // body test build it: a key or kind the row does not declare is refused, so a body that
    // drifts from its row fails the tests that run it.
    const auto app = test_app();
    // Shared start of the refusal details below; each case adds the accessor's kind.
    const char* refused = "the command table declares no ";
    const struct {
        const char* command;
        std::function<std::string(const Args&)> read;
        std::string answer;
    } cases[] = {
        {"piper_speak", [](const Args& a) { return a.text("voice").value(); }, "v"},
        {"piper_speak", [](const Args& a) { return a.text("speed").error(); },
         std::string("invalid args `speed` for command `piper_speak`: ") + refused +
             "text argument of this name"},
        {"piper_speak", [](const Args& a) { return a.optional_text("voice").error(); },
         std::string("invalid args `voice` for command `piper_speak`: ") + refused +
             "optional text argument of this name"},
        {"kokoro_check_model", [](const Args& a) { return a.text("text").error(); },
         std::string("invalid args `text` for command `kokoro_check_model`: ") + refused +
             "text argument of this name"},
        // A name outside the table declares nothing and refuses nothing.
        {"not_a_command", [](const Args& a) { return a.text("speed").value(); }, "fast"},
    };
    for (const auto& c : cases) {
        // Built from the command name alone, without a declaration list. The payload holds text,
        // voice and speed as strings, so every refusal here comes from the row's declarations, not
        // from the payload.
        const Args args(c.command, payload(R"({"text":"t","voice":"v","speed":"fast"})"), app);
        EXPECT_EQ(c.read(args), c.answer) << c.command;
    }
}

TEST(DeclaredArguments, AreReadInTheRowsOrderBeforeTheBodyAndHandedOver) {
    const auto app = test_app();
    const auto* row = tovrana::lib::find_command("reading_save_position");
    ASSERT_NE(row, nullptr);
    // The first refusal in the row's order is the answer, whatever comes after it.
    Args refused(row->name, payload(R"({"id":"a","page":-1,"scroll":"x"})"), app, row->args);
    // page comes before scroll in the row, so its refusal is the answer even though scroll is also
    // wrong. The u32 kind appears in the detail.
    EXPECT_EQ(refused.read_declared().error(),
              "invalid args `page` for command `reading_save_position`: invalid value: integer "
              "`-1`, expected u32");

    Args args(row->name, payload(R"({"id":"a","page":7,"scroll":0.5})"), app, row->args);
    // After read_declared succeeds, each accessor returns the value it read, and reading the same
    // key again gives it again.
    ASSERT_TRUE(args.read_declared().ok());
    EXPECT_EQ(args.text("id").value(), "a");
    EXPECT_EQ(args.u32("page").value(), 7u);
    EXPECT_EQ(args.number_f64("scroll").value(), 0.5);
    EXPECT_EQ(args.text("id").value(), "a");  // a second read gives the same value

    // Each row names a key once, so an accessor finds the one declaration of it.
    for (const auto& r : tovrana::lib::command_table()) {
        // insert returns false in .second when the key is already in the set, which marks a key
        // declared twice in one row.
        std::set<std::string_view> keys;
        for (const auto& a : r.args)
            EXPECT_TRUE(keys.insert(a.key).second) << r.name << " " << a.key;
    }
}

// Sixty-four calls run on their own threads at once. Every call with an id must get an error from
// the body, not an argument refusal or a timeout. Every call without one must get the missing-key
// refusal, so no answer reaches a call it does not belong to.
TEST(AsyncCommands, EachQuickCallGetsItsOwnAnswer) {
    constexpr int kCalls = 64;
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kCalls; ++i) {
        // Odd indexes send an id such as "book-1", and even indexes send an empty object.
        const std::string args = i % 2 ? R"({"id":"book-)" + std::to_string(i) + R"("})" : "{}";
        answers.push_back(std::async(
            std::launch::async, [args] { return call("reading_get_asset_url", args.c_str()); }));
    }
    for (int i = 0; i < kCalls; ++i) {
        const auto a = answers[i].get();
        if (i % 2)
            EXPECT_TRUE(a.is_error() && a.text.find("invalid args") == std::string::npos &&
                        a.text != "no answer")
                << a.text;
        else
            EXPECT_EQ(a.text,
                      "invalid args `id` for command `reading_get_asset_url`: command "
                      "reading_get_asset_url missing required key id");
    }
}

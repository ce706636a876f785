// The cloud chat, cloud speech-to-text and maker-backend commands against a loopback HTTP
// server that records every request and plays back scripted replies, streamed ones included.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/lib/cloud/cloud_chat.h"
#include "src/lib/cloud/cloud_stt.h"
#include "src/lib/cloud/maker_api.h"
#include "support/log.h"
#include "tests/support/app.h"
#include "tests/support/loopback_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <mutex>

using shell::Answer;
using testing::HasSubstr;
using testing::StartsWith;
using namespace tovrana::test;

namespace {

// The account number appears in every cloud request path, as kChatPath and the transcription
// target below show.
constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";
// Checked both ways: the bearer header must carry it and no log line may contain it.
constexpr const char* kToken = "test_not-a-real-token";

// One scripted answer; Server copies it under its lock for each request, so a test may swap it
// between calls.
struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    // Without `chunked` the fragments go out back to back after a Content-Length of their summed
    // sizes.
    std::vector<std::string> fragments;  // sent one by one as chunks when `chunked`
    bool chunked = false;
    // Skips the zero-length terminating chunk, so the client sees the connection end in the middle
    // of a chunked body.
    bool truncate = false;  // close before the last chunk
    // Called with a fragment's index just before that fragment is written, on the server's
    // connection thread; a test can block here to hold the rest of the body back.
    std::function<void(std::size_t)> before_part;
};

using Seen = SeenRequest;

// Plays back the current reply to every request, streamed in its fragments when asked to.
class Server {
  public:
    std::string base() const { return server_.base(); }
    // Replaces the reply for every later request; the lock is needed because answer() reads it
    // from the server's own thread.
    void reply(Reply r) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(r);
    }
    // The common case: the whole body in one fragment, not chunked, with a Content-Length.
    void reply(unsigned status, std::string body, std::string type = "application/json") {
        Reply r;
        r.status = status;
        r.content_type = std::move(type);
        r.fragments = {std::move(body)};
        reply(std::move(r));
    }
    std::vector<Seen> seen() const { return server_.seen(); }

  private:
    // The reply is copied under the lock and written without it, so a before_part that waits a
    // long time never blocks reply(). A chunked head carries no length; otherwise the length is
    // the fragments' total, e.g. "ab" and "cde" give 5.
    void answer(Connection& c) {
        Reply r;
        {
            std::lock_guard lock(mutex_);
            r = reply_;
        }
        std::size_t total = 0;
        for (const auto& p : r.fragments) total += p.size();
        const HeaderList headers = {{"Content-Type", r.content_type}};
        if (r.chunked) {
            HeaderList chunked = headers;
            chunked.emplace_back("Transfer-Encoding", "chunked");
            c.write(response_head(r.status, std::nullopt, chunked));
        } else {
            c.write(response_head(r.status, total, headers));
        }
        for (std::size_t i = 0; i < r.fragments.size(); ++i) {
            if (r.before_part) r.before_part(i);
            // Stops at the first failed write: the client has gone, and nothing else needs
            // sending.
            if (!(r.chunked ? c.write_chunk(r.fragments[i]) : c.write(r.fragments[i]))) return;
        }
        // The empty chunk ends a chunked body; leaving it out is what `truncate` asks for.
        if (r.chunked && !r.truncate) c.write_chunk("");
    }

    std::mutex mutex_;
    Reply reply_;
    // Declared last so it is constructed after mutex_ and reply_, which its handler uses, and
    // destroyed before them.
    LoopbackServer server_{[this](const SeenRequest&, Connection& c) { answer(c); }};
};

using Body = shell::asio::awaitable<Answer> (*)(tovrana::lib::Args);

// Points both the cloud inference base and the maker backend base at the same loopback server,
// with a known account and token.
class CloudTest : public testing::Test {
  protected:
    void SetUp() override {
        auto& settings = test_app.settings();
        settings.cloud_api_base = server_.base();
        settings.cloud_account_id = kAccount;
        settings.cloud_api_token = kToken;
        settings.maker_api_base = server_.base();
    }

    // Builds the command's arguments from the JSON text under the command's name and runs the
    // coroutine until its answer is in.
    Answer call(const char* command, Body body, const std::string& args_json) {
        return await_answer(body(test_app.args(command, args_json)));
    }
    std::vector<Event> events() const { return test_app.events(); }
    // Holds the server back until the page has seen `n` events, so that a test can tell that
    // fragments are forwarded before the body ends. Gives up after a long while rather than hang.
    bool wait_for_events(std::size_t n) { return test_app.wait_for_events(n); }
    // Expects exactly one request; with none it returns an empty Seen so that the checks that
    // follow fail instead of reading past the end.
    Seen only_request() {
        const auto all = server_.seen();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Seen{} : all.back();
    }
    // A loopback address on the port closed_port() gives, for checks that expect a connection
    // failure ("Request failed").
    std::string unreachable_base() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

    TestApp test_app;
    Server server_;
    LogCapture log;
};

// Deliberately left without its closing brace: each call appends "}" or further members such as
// the session id.
const std::string kMessages =
    R"({"messages":[{"role":"system","content":"Be kind"},{"role":"user","content":"Hi"}])";
const std::string kChatPath =
    std::string("/client/v4/accounts/") + kAccount + "/ai/run/@cf/google/gemma-4-26b-a4b-it";

// One server-sent-events data line; delta_line(R"("content":"x")") gives `data:
// {"choices":[{"delta":{"content":"x"}}]}` and a newline.
std::string delta_line(const std::string& members) {
    return R"(data: {"choices":[{"delta":{)" + members + "}}]}\n";
}

// --- call_gemma4 ------------------------------------------------------------------------

TEST_F(CloudTest, CallSendsTheConversationAndAnswersTheReply) {
    server_.reply(200, R"({"result":{"response":"Hello!","usage":{"n":1}},"success":true})");
    const Answer a = call("call_gemma4", tovrana::lib::call_gemma4, kMessages + "}");
    EXPECT_EQ(answer_text(a), R"(ok: "Hello!")");
    Seen s = only_request();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, kChatPath);
    EXPECT_EQ(s.headers["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(s.headers["content-type"], "application/json");
    // The header must be sent once only, not once by default and again by the command.
    EXPECT_EQ(s.count("content-type"), 1);
    // The system and user messages are sent as a single user message joined by a blank line, with
    // max_tokens 4000.
    EXPECT_EQ(s.body,
              R"({"max_tokens":4000,"messages":[{"content":"Be kind\n\nHi","role":"user"}]})");
    EXPECT_TRUE(log.has("[tovrana_lib][INFO] [Gemma4] Calling CF Workers AI..."));
    EXPECT_TRUE(log.has(
        R"([Gemma4] Raw response: {"result":{"response":"Hello!","usage":{"n":1}},"success":true})"));
    EXPECT_TRUE(log.has("[tovrana_lib][INFO] [Gemma4] Response length: 6 chars"));
    EXPECT_FALSE(log.has(kToken));
}

TEST_F(CloudTest, CallLogsOnlyTheFirstFiveHundredCharactersOfTheReply) {
    std::string long_text;
    // 600 two-byte characters: 1200 bytes of text.
    for (int i = 0; i < 600; ++i) long_text += "é";
    server_.reply(200, R"({"result":{"response":")" + long_text + R"("}})");
    const Answer a = call("call_gemma4", tovrana::lib::call_gemma4, kMessages + "}");
    EXPECT_EQ(answer_text(a), R"(ok: ")" + long_text + "\"");
    const auto lines = log.with("[Gemma4] Raw response: ");
    ASSERT_EQ(lines.size(), 1u);
    std::string logged = lines[0].substr(lines[0].find("Raw response: ") + 14);
    if (logged.ends_with('\n')) logged.pop_back();
    // {"result":{"response":" is 23 characters; the rest are two-byte characters.
    EXPECT_EQ(logged, std::string(R"({"result":{"response":")") + long_text.substr(0, 477 * 2));
    EXPECT_TRUE(log.has("[Gemma4] Response length: 1200 chars"));
}

TEST_F(CloudTest, CallAnswersTheFailuresItMeets) {
    struct Case {
        unsigned status;
        std::string body;
        std::string want;
        std::string log;  // empty: no error line
    };
    // A non-200 status gives an API error answer and an ERROR line; a 200 whose body is not one
    // JSON value (HTML, empty, trailing text) gives some error but no ERROR line.
    const std::vector<Case> cases = {
        {404, "No route for that URI", "error: Gemma4 API error 404: No route for that URI",
         "[tovrana_lib][ERROR] [Gemma4] API error 404: No route for that URI"},
        {500, R"({"errors":[{"code":1}]})",
         R"(error: Gemma4 API error 500: {"errors":[{"code":1}]})",
         R"([Gemma4] API error 500: {"errors":[{"code":1}]})"},
        {200, "<html>gateway</html>", "error: ", ""},
        {200, "", "error: ", ""},
        {200, R"({"result":{"response":"a"}} trailing)", "error: ", ""},
    };
    for (const auto& c : cases) {
        server_.reply(c.status, c.body);
        const std::size_t before = log.with("[ERROR]").size();
        const Answer a = call("call_gemma4", tovrana::lib::call_gemma4, kMessages + "}");
        EXPECT_THAT(answer_text(a), StartsWith(c.want)) << c.body;
        // "Request failed" is kept for a request that never got a reply, so none of these may say
        // it.
        EXPECT_THAT(a.text, testing::Not(StartsWith("Request failed"))) << c.body;
        if (c.log.empty())
            EXPECT_EQ(log.with("[ERROR]").size(), before) << c.body;
        else
            EXPECT_TRUE(log.has(c.log)) << c.body;
    }
}

TEST_F(CloudTest, CallWithoutAServerOrSettingsSaysTheRequestFailed) {
    test_app.settings().cloud_api_base = unreachable_base();
    Answer a = call("call_gemma4", tovrana::lib::call_gemma4, kMessages + "}");
    EXPECT_THAT(answer_text(a), StartsWith("error: Request failed: "));
    EXPECT_TRUE(log.has("[tovrana_lib][ERROR] [Gemma4] Request failed: "));

    test_app.settings().cloud_api_base = server_.base();
    // Clearing either the token or the account id stops the call before it is sent; each setting
    // is restored for the next round.
    for (auto* setting :
         {&test_app.settings().cloud_api_token, &test_app.settings().cloud_account_id}) {
        const std::string kept = *setting;
        setting->clear();
        a = call("call_gemma4", tovrana::lib::call_gemma4, kMessages + "}");
        EXPECT_EQ(answer_text(a),
                  "error: Request failed: the cloud inference service is not configured");
        *setting = kept;
    }
    // The unreachable call went elsewhere and the unconfigured ones never left, so the loopback
    // server saw nothing.
    EXPECT_TRUE(server_.seen().empty());
}

TEST_F(CloudTest, ChatArgumentsAreReadByTheShellsRules) {
    Answer a = call("call_gemma4", tovrana::lib::call_gemma4, "{}");
    EXPECT_EQ(answer_text(a),
              "error: invalid args `messages` for command `call_gemma4`: command call_gemma4 "
              "missing required key messages");
    // A numeric session id is refused: it must be a string, and nothing is sent.
    a = call("stream_gemma4", tovrana::lib::stream_gemma4, kMessages + R"(,"sessionId":5})");
    EXPECT_THAT(answer_text(a), StartsWith("error: invalid args `sessionId` for command"));
    EXPECT_TRUE(server_.seen().empty());

    // Not an array: the request carries no message.
    server_.reply(200, R"({"choices":[{"message":{"content":"fine"}}]})");
    // Messages given as an object rather than an array become an empty list; the reply in the
    // "choices" form is read as well.
    a = call("call_gemma4", tovrana::lib::call_gemma4, R"({"messages":{"role":"user"}})");
    EXPECT_EQ(answer_text(a), R"(ok: "fine")");
    EXPECT_EQ(only_request().body, R"({"max_tokens":4000,"messages":[]})");
}

// --- stream_gemma4 ----------------------------------------------------------------------

TEST_F(CloudTest, StreamForwardsEachFragmentAsItArrives) {
    // A comment line, a reasoning delta, two content deltas, the end marker and one delta after it
    // that must be ignored.
    const std::string body = ": keep-alive\n" + delta_line(R"("reasoning":"Think é")") +
                             delta_line(R"("content":"Ans🎵wer")") +
                             delta_line(R"("content":" two")") + "data: [DONE]\n" +
                             delta_line(R"("content":"after done")");
    // Cut inside a line and inside the four-byte character.
    const auto cut1 = body.find("Think") + 3;
    // Two bytes into the four-byte character, so the second fragment ends halfway through it and
    // the decoder must wait for the rest.
    const auto cut2 = body.find("🎵") + 2;
    Reply r;
    r.content_type = "text/event-stream";
    r.chunked = true;
    r.fragments = {body.substr(0, cut1), body.substr(cut1, cut2 - cut1), body.substr(cut2)};
    std::atomic<bool> early{false};
    // Before the third fragment the server waits for one event; `early` is true only if the first
    // event left before the body ended.
    r.before_part = [this, &early](std::size_t i) {
        if (i == 2) early = wait_for_events(1);
    };
    server_.reply(r);

    const Answer a =
        call("stream_gemma4", tovrana::lib::stream_gemma4, kMessages + R"(,"sessionId":"s-1"})");
    // Reasoning text is wrapped in think tags ahead of the joined content; the delta after [DONE]
    // adds nothing.
    EXPECT_EQ(answer_text(a), R"(ok: "<think>Think é</think>Ans🎵wer two")");
    EXPECT_TRUE(early) << "the first fragment reached the page only after the body ended";
    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    for (const auto& e : ev) EXPECT_EQ(e.name, "gemma4-chunk-s-1");
    // The event carries the fragment's JSON text as a JSON string.
    EXPECT_EQ(ev[0].payload, R"("{\"thinking\":\"Think é\"}")");
    EXPECT_EQ(ev[1].payload, R"("{\"response\":\"Ans🎵wer\"}")");
    EXPECT_EQ(ev[2].payload, R"("{\"response\":\" two\"}")");

    Seen s = only_request();
    EXPECT_EQ(s.target, kChatPath);
    EXPECT_EQ(s.headers["authorization"], std::string("Bearer ") + kToken);
    // The streaming request differs from call_gemma4's by max_tokens 8192 and "stream":true.
    EXPECT_EQ(s.body,
              R"({"max_tokens":8192,"messages":[{"content":"Be kind\n\nHi","role":"user"}],)"
              R"("stream":true})");
    EXPECT_TRUE(log.has(
        "[tovrana_lib][INFO] [Gemma4 Stream] session=s-1 \u2014 calling CF Workers AI SSE..."));
    // The done line counts bytes of the whole answer, as the std::string size here does.
    EXPECT_TRUE(log.has("[Gemma4 Stream] session=s-1 done \u2014 " +
                        std::to_string(std::string("<think>Think é</think>Ans🎵wer two").size()) +
                        " chars"));
}

TEST_F(CloudTest, StreamEndsWithTheBodyAndDropsAnUnfinishedLine) {
    Reply r;
    // The second line has no newline, so it is never completed and is dropped.
    r.fragments = {delta_line(R"("content":"kept")") +
                   R"(data: {"choices":[{"delta":{"content":"x"}}]})"};
    server_.reply(r);
    const Answer a =
        call("stream_gemma4", tovrana::lib::stream_gemma4, kMessages + R"(,"sessionId":"s2"})");
    EXPECT_EQ(answer_text(a), R"(ok: "kept")");
    // The body closed without the end marker: the page is told that the answer was cut off.
    const auto ev = events();
    // One event for "kept", then one telling the page the answer was cut off.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].name, "gemma4-chunk-s2");
    EXPECT_EQ(ev[1].payload, R"("{\"cut_off\":true}")");
    EXPECT_TRUE(log.has("[tovrana_lib][WARN] [Gemma4 Stream] session=s2 ended without [DONE]"));
}

TEST_F(CloudTest, StreamAnswersEvenWhenItsEventsCannotBeEmitted) {
    server_.reply(200, delta_line(R"("content":"whole")") + "data: [DONE]\n", "text/event-stream");
    // A session id with a space cannot name an event, yet the command still answers with the whole
    // text.
    const Answer a = call("stream_gemma4", tovrana::lib::stream_gemma4,
                          kMessages + R"(,"sessionId":"has space"})");
    EXPECT_EQ(answer_text(a), R"(ok: "whole")");
    EXPECT_TRUE(events().empty());
}

TEST_F(CloudTest, StreamAnswersTheFailuresItMeets) {
    server_.reply(429, "slow down", "text/plain");
    Answer a =
        call("stream_gemma4", tovrana::lib::stream_gemma4, kMessages + R"(,"sessionId":"s"})");
    EXPECT_EQ(answer_text(a), "error: Gemma4 API error 429: slow down");
    EXPECT_TRUE(log.has("[tovrana_lib][ERROR] [Gemma4 Stream] API error 429: slow down"));

    // The connection ends inside the body: the events sent stay sent, the text is dropped.
    Reply cut;
    // The body ends before its terminating chunk: the answer is an error, though the event already
    // sent for "partial" stays counted.
    cut.chunked = true;
    cut.truncate = true;
    cut.fragments = {delta_line(R"("content":"partial")")};
    server_.reply(cut);
    a = call("stream_gemma4", tovrana::lib::stream_gemma4, kMessages + R"(,"sessionId":"s"})");
    EXPECT_THAT(answer_text(a), StartsWith("error: Stream read error: "));
    EXPECT_EQ(events().size(), 1u);

    test_app.settings().cloud_api_base = unreachable_base();
    a = call("stream_gemma4", tovrana::lib::stream_gemma4, kMessages + R"(,"sessionId":"s"})");
    EXPECT_THAT(answer_text(a), StartsWith("error: Request failed: "));
    EXPECT_TRUE(log.has("[tovrana_lib][ERROR] [Gemma4 Stream] Request failed: "));
}

// An error status is reported with its whole body, whether that body came with a length or in
// chunks, and no stream event is sent for it.
TEST_F(CloudTest, StreamReadsNoChunkOfAnErrorAnswer) {
    const std::string stream_like = delta_line(R"("content":"not an answer")") + "data: [DONE]\n";
    Reply chunked;
    chunked.status = 503;
    chunked.content_type = "text/event-stream";
    chunked.chunked = true;
    // Split at byte 10 so the chunked error body arrives in two pieces that must be joined before
    // it is quoted.
    chunked.fragments = {stream_like.substr(0, 10), stream_like.substr(10)};
    Reply whole;
    whole.status = 500;
    whole.content_type = "text/event-stream";
    whole.fragments = {stream_like};
    for (const Reply& r : {whole, chunked}) {
        server_.reply(r);
        const Answer a =
            call("stream_gemma4", tovrana::lib::stream_gemma4, kMessages + R"(,"sessionId":"s"})");
        EXPECT_EQ(answer_text(a),
                  "error: Gemma4 API error " + std::to_string(r.status) + ": " + stream_like);
        EXPECT_TRUE(events().empty()) << r.status;
    }
}

// --- transcribe_audio -------------------------------------------------------------------

TEST_F(CloudTest, TranscribeSendsTheAudioAsReceivedAndAnswersTrimmedText) {
    // The transcript is trimmed before answering: "Hello world" is the 11 characters the log line
    // counts.
    server_.reply(200, R"({"success":true,"result":{"text":"  Hello world \n"}})");
    // The audio is passed on exactly as received, valid base64 or not.
    Answer a = call("transcribe_audio", tovrana::lib::transcribe_audio,
                    R"({"audioBase64":"not/base64!"})");
    EXPECT_EQ(answer_text(a), R"(ok: "Hello world")");
    Seen s = only_request();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, std::string("/client/v4/accounts/") + kAccount +
                            "/ai/run/@cf/openai/whisper-large-v3-turbo");
    EXPECT_EQ(s.headers["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(s.headers["content-type"], "application/json");
    EXPECT_EQ(s.body, R"({"audio":"not/base64!","language":"en"})");
    EXPECT_TRUE(log.has("[tovrana_lib][INFO] [Whisper] Transcript: 11 chars"));

    a = call("transcribe_audio", tovrana::lib::transcribe_audio,
             R"({"audioBase64":"QQ==","language":"fr"})");
    EXPECT_EQ(server_.seen().back().body, R"({"audio":"QQ==","language":"fr"})");
    // A null language falls back to "en", as an absent one does.
    a = call("transcribe_audio", tovrana::lib::transcribe_audio,
             R"({"audioBase64":"QQ==","language":null})");
    EXPECT_EQ(server_.seen().back().body, R"({"audio":"QQ==","language":"en"})");
}

TEST_F(CloudTest, TranscribeAnswersEachKindOfReply) {
    struct Case {
        unsigned status;
        std::string body;
        std::string want;  // whole answer, or a prefix when it ends with ": "
    };
    // A success without a string text answers empty text; success false or a non-boolean success
    // reports the errors member, shown in the form the expected texts spell out.
    const std::vector<Case> cases = {
        {200, R"({"success":true})", R"(ok: "")"},
        {200, R"({"success":true,"result":{"text":5}})", R"(ok: "")"},
        {200, R"({"success":false})", "error: Whisper error: Null"},
        {200, R"({"success":"true","errors":[{"code":5006,"message":"bad \"audio\""}]})",
         R"(error: Whisper error: Array [Object {"code": Number(5006), "message": String("bad \"audio\"")}])"},
        {401, R"({"errors":["auth"]})", R"(error: Whisper API error 401: {"errors":["auth"]})"},
        {200, "not json", "error: "},
    };
    for (const auto& c : cases) {
        server_.reply(c.status, c.body);
        const Answer a =
            call("transcribe_audio", tovrana::lib::transcribe_audio, R"({"audioBase64":"QQ=="})");
        // A want ending in ": " only fixes the start, as the Case comment says.
        if (c.want.ends_with(": "))
            EXPECT_THAT(answer_text(a), StartsWith(c.want)) << c.body;
        else
            EXPECT_EQ(answer_text(a), c.want) << c.body;
    }
    EXPECT_TRUE(log.has(R"([tovrana_lib][ERROR] [Whisper] API error 401: {"errors":["auth"]})"));

    test_app.settings().cloud_api_base = unreachable_base();
    const Answer a =
        call("transcribe_audio", tovrana::lib::transcribe_audio, R"({"audioBase64":"QQ=="})");
    EXPECT_THAT(answer_text(a), StartsWith("error: Request failed: "));
}

// --- maker backend ----------------------------------------------------------------------

const std::string kPron =
    R"("audioBase64":"QUJD","expectedText":"hello","audioMimeType":"audio/wav")";

TEST_F(CloudTest, ScorePronunciationAnswersTheReplyUnchanged) {
    server_.reply(200, R"({"overall_score":87.5,"words":[{"w":"hello","s":90}]})");
    const Answer a = call("score_pronunciation", tovrana::lib::score_pronunciation,
                          "{" + kPron + R"(,"authToken":"user-token"})");
    EXPECT_EQ(answer_text(a), R"(ok: {"overall_score":87.5,"words":[{"w":"hello","s":90}]})");
    Seen s = only_request();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/api/v1/pronunciation/score");
    EXPECT_EQ(s.headers["content-type"], "application/json");
    EXPECT_EQ(s.count("content-type"), 1);
    EXPECT_EQ(s.headers["authorization"], "Bearer user-token");
    // The page's field names go out in snake_case; the token rides only in the header and neither
    // it nor the audio reaches the log.
    EXPECT_EQ(s.body,
              R"({"audio_base64":"QUJD","audio_mime_type":"audio/wav","expected_text":"hello"})");
    EXPECT_TRUE(log.has("[tovrana_lib][INFO] [PronScore] ok, overall=87.5"));
    EXPECT_FALSE(log.has("user-token"));
    EXPECT_FALSE(log.has("QUJD"));
}

TEST_F(CloudTest, PronunciationTokensAreSentOnlyWhenGiven) {
    server_.reply(200, "{}");
    // Absent, null and empty tokens all leave the authorization header out for this command.
    for (const char* token : {"", R"(,"authToken":null)", R"(,"authToken":"")"}) {
        const Answer a = call("score_pronunciation_cjk", tovrana::lib::score_pronunciation_cjk,
                              R"({"audioBase64":"QQ==","expectedText":"你好","lang":"zh")" +
                                  std::string(token) + "}");
        EXPECT_EQ(answer_text(a), "ok: {}");
        EXPECT_EQ(server_.seen().back().count("authorization"), 0) << token;
    }
    Seen s = server_.seen().back();
    EXPECT_EQ(s.target, "/api/v1/pronunciation/score-cjk");
    // Without audioMimeType the CJK call sends audio/webm, and an absent phonetic goes out as
    // null.
    EXPECT_EQ(s.body, R"({"audio_base64":"QQ==","audio_mime_type":"audio/webm",)"
                      R"("expected_text":"你好","lang":"zh","phonetic":null})");
    EXPECT_TRUE(log.has("[tovrana_lib][INFO] [PronScoreCJK] ok, overall=null"));
}

TEST_F(CloudTest, GrammarCheckAlwaysSendsTheBearerHeader) {
    server_.reply(200, R"({"overall_score":"B+","errors":[]})");
    const Answer a = call(
        "check_grammar_audio", tovrana::lib::check_grammar_audio,
        R"({"audioBase64":"QQ==","audioMimeType":"audio/ogg","language":"en","authToken":""})");
    EXPECT_EQ(answer_text(a), R"(ok: {"overall_score":"B+","errors":[]})");
    Seen s = only_request();
    EXPECT_EQ(s.target, "/api/grammar/check-audio");
    EXPECT_EQ(s.count("authorization"), 1);
    // lower_head is the request head lowercased, so an empty token still yields the header "Bearer
    // " with nothing after it.
    EXPECT_THAT(s.lower_head, HasSubstr("\r\nauthorization: bearer \r\n"));
    EXPECT_EQ(s.body, R"({"audio_base64":"QQ==","audio_mime_type":"audio/ogg","language":"en",)"
                      R"("reference_text":null})");
    EXPECT_TRUE(log.has(R"([tovrana_lib][INFO] [GrammarAudio] ok, overall="B+")"));
}

TEST_F(CloudTest, MakerCallsReadTheBodyBeforeTheStatus) {
    struct Case {
        unsigned status;
        std::string body;
        std::string want;
        std::string log;  // the line expected, or empty for none
    };
    // The body decides: any JSON body answers as is, even under a 302, while a non-2xx JSON body
    // becomes an error with its JSON re-written compactly; a body that is not JSON is a parse
    // error with no log line, whatever the status.
    const std::vector<Case> cases = {
        {200, R"([1,{"b":2,"a":1}])", R"(ok: [1,{"b":2,"a":1}])", "[PronScore] ok, overall=null"},
        {302, R"({"overall_score":1})", R"(ok: {"overall_score":1})", "[PronScore] ok, overall=1"},
        {422, R"({"detail": [{"msg": "field required"}]})",
         R"(error: API error 422: {"detail":[{"msg":"field required"}]})",
         R"([tovrana_lib][ERROR] [PronScore] API error 422: {"detail":[{"msg":"field required"}]})"},
        {500, "<html><body>Internal</body></html>", "error: Parse error: ", ""},
        {204, "", "error: Parse error: ", ""},
        {200, R"({"overall_score":1)", "error: Parse error: ", ""},
    };
    for (const auto& c : cases) {
        server_.reply(c.status, c.body);
        const std::size_t lines = log.lines().size();
        const Answer a =
            call("score_pronunciation", tovrana::lib::score_pronunciation, "{" + kPron + "}");
        if (c.want.ends_with(": "))
            EXPECT_THAT(answer_text(a), StartsWith(c.want)) << c.body;
        else
            EXPECT_EQ(answer_text(a), c.want) << c.body;
        if (c.log.empty())
            EXPECT_EQ(log.lines().size(), lines) << c.body;
        else
            EXPECT_TRUE(log.has(c.log)) << c.body;
    }
}

TEST_F(CloudTest, MakerCallsRefuseWhatCannotBeSent) {
    // A line break in the page's token would add a header of its own.
    Answer a = call("score_pronunciation", tovrana::lib::score_pronunciation,
                    "{" + kPron + R"(,"authToken":"t\r\nX-Admin: 1"})");
    EXPECT_EQ(answer_text(a),
              "error: Request failed: the authorization token is not a valid header value");
    a = call("score_pronunciation", tovrana::lib::score_pronunciation,
             R"({"audioBase64":"QQ==","expectedText":"x"})");
    EXPECT_EQ(answer_text(a),
              "error: invalid args `audioMimeType` for command `score_pronunciation`: command "
              "score_pronunciation missing required key audioMimeType");
    a = call("check_grammar_audio", tovrana::lib::check_grammar_audio,
             R"({"audioBase64":"QQ==","audioMimeType":"a","language":"en"})");
    EXPECT_THAT(answer_text(a), HasSubstr("missing required key authToken"));
    EXPECT_TRUE(server_.seen().empty());

    // An empty backend address is refused before any connection is tried; an unreachable one fails
    // to connect.
    test_app.settings().maker_api_base.clear();
    a = call("score_pronunciation", tovrana::lib::score_pronunciation, "{" + kPron + "}");
    EXPECT_EQ(answer_text(a), "error: Request failed: the backend API address is not configured");
    test_app.settings().maker_api_base = unreachable_base();
    a = call("score_pronunciation", tovrana::lib::score_pronunciation, "{" + kPron + "}");
    EXPECT_THAT(answer_text(a), StartsWith("error: Request failed: "));
    EXPECT_TRUE(server_.seen().empty());
}

}  // namespace

// The pure fragments of the cloud and maker-backend commands: message folding, request bodies,
// reply reading, the event-stream reader and the diagnostic notation of error values.
#include "src/lib/cloud/cloud.h"
#include "src/lib/cloud/cloud_chat.h"
#include "src/lib/cloud/cloud_stt.h"
#include "src/lib/cloud/maker_api.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace bj = boost::json;
using namespace tovrana::lib;

namespace {

// Folds the parsed messages and writes the result with sorted keys, so the expected strings can be
// compared byte for byte whatever member order the fold leaves.
std::string folded(const char* messages) {
    return cloud::write_sorted(bj::value(fold_system_message(bj::parse(messages))));
}

// The system text and the user text are joined with a blank line ("\n\n"). When the user content
// is missing or not text, only the system text and the separator remain. Input that is not an
// array gives "[]".
TEST(CloudChat, FoldsTheFirstTextSystemMessageIntoTheFirstUserMessage) {
    struct Case {
        const char* messages;
        const char* want;
    };
    const std::vector<Case> cases = {
        {R"([{"role":"system","content":"Be brief"},{"role":"user","content":"Hi"}])",
         R"([{"content":"Be brief\n\nHi","role":"user"}])"},
        // Only the first text is kept; every system message goes.
        {R"([{"role":"system","content":"A"},{"role":"user","content":"Hi"},
             {"role":"system","content":"B"},{"role":"user","content":"Again"}])",
         R"([{"content":"A\n\nHi","role":"user"},{"content":"Again","role":"user"}])"},
        // A system message whose content is not text is passed over in the search.
        {R"([{"role":"system","content":[1]},{"role":"system","content":"T"},
             {"role":"assistant","content":"x"},{"role":"user","content":"Q"}])",
         R"([{"content":"x","role":"assistant"},{"content":"T\n\nQ","role":"user"}])"},
        // No user message: the system text is dropped.
        {R"([{"role":"system","content":"S"},{"role":"assistant","content":"a"}])",
         R"([{"content":"a","role":"assistant"}])"},
        // A non-text content is replaced.
        {R"([{"role":"system","content":"S"},{"role":"user","content":[{"type":"image"}]}])",
         R"([{"content":"S\n\n","role":"user"}])"},
        {R"([{"role":"system","content":"S"},{"role":"user"}])",
         R"([{"content":"S\n\n","role":"user"}])"},
        // Roles are compared exactly; messages without a text role stay.
        {R"([{"role":"System","content":"S"},{"content":"c"},{"role":5},{"role":"User"}])",
         R"([{"content":"S","role":"System"},{"content":"c"},{"role":5},{"role":"User"}])"},
        {R"([{"role":"user","content":"Hi","z":1,"a":{"y":2,"b":3}}])",
         R"([{"a":{"b":3,"y":2},"content":"Hi","role":"user","z":1}])"},
        {R"({"role":"user","content":"Hi"})", "[]"},
        {"null", "[]"},
        {R"("text")", "[]"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(folded(c.messages), c.want) << c.messages;
}

// Keys come out as max_tokens, messages, stream, and the stream member appears only when the flag
// is true.
TEST(CloudChat, RequestBodiesCarryTheirLimitsInKeyOrder) {
    const auto messages = bj::parse(R"([{"role":"user","content":"Hi"}])");
    EXPECT_EQ(chat_request_body(messages, 4000, false),
              R"({"max_tokens":4000,"messages":[{"content":"Hi","role":"user"}]})");
    EXPECT_EQ(chat_request_body(messages, 8192, true),
              R"({"max_tokens":8192,"messages":[{"content":"Hi","role":"user"}],"stream":true})");
}

// The cases give the search order: result.response if it is a string, then
// result.choices[0].message.content, then the top-level choices array. Choices written as an
// object yields "". A non-empty string in thinking is put in <thinking> tags before the response,
// and an empty or non-string thinking adds nothing.
TEST(CloudChat, AnswersTheFirstReplyTextItFinds) {
    struct Case {
        const char* reply;
        const char* want;
    };
    const std::vector<Case> cases = {
        {R"({"result":{"response":"A","choices":[{"message":{"content":"B"}}]}})", "A"},
        {R"({"result":{"response":7,"choices":[{"message":{"content":"B"}}]}})", "B"},
        {R"({"result":{"choices":[]},"choices":[{"message":{"content":"C"}}]})", "C"},
        {R"({"result":"x","choices":[{"message":{"content":"C"}}]})", "C"},
        {R"({"choices":{"0":{"message":{"content":"C"}}}})", ""},
        {R"({"result":{"response":"A","thinking":""}})", "A"},
        {R"({"result":{"response":"A","thinking":"hmm"}})", "<thinking>\nhmm\n</thinking>\n\nA"},
        {R"({"result":{"thinking":"hmm"}})", "<thinking>\nhmm\n</thinking>\n\n"},
        {R"({"result":{"response":"A","thinking":3}})", "A"},
        {"[1]", ""},
        {"null", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_answer(bj::parse(c.reply)), c.want) << c.reply;
}

// What one run of the stream reader produced: each fragment in order, the text assembled at the
// end, and whether the end marker was read.
struct StreamRun {
    std::vector<std::string> events;  // "thinking:text" or "response:text"
    std::string result;
    bool done = false;
};

// One state is carried across all chunks, so a list of chunks models a body that arrives in
// pieces. The result and the done flag are read only after the last chunk.
StreamRun run_stream(const std::vector<std::string>& chunks) {
    ChatStreamState state;
    StreamRun run;
    for (const auto& chunk : chunks)
        for (const auto& p : feed_chat_stream(state, chunk))
            run.events.push_back((p.thinking ? "thinking:" : "response:") + p.text);
    run.result = chat_stream_result(state);
    run.done = state.done;
    return run;
}

// Builds one "data: " line whose delta object holds the given members. No line ending is added, so
// callers choose "\n" or "\r\n".
std::string delta(const std::string& members) {
    return R"(data: {"choices":[{"delta":{)" + members + "}}]}";
}

TEST(CloudChatStream, ReadsDataLinesAndStopsAtDone) {
    struct Case {
        std::string body;
        std::vector<std::string> events;
        std::string result;
    };
    // In the mixed case, delta("").substr(5) drops the leading "data:" so that it can be written
    // by hand. The line still holds an empty delta and gives no fragment. Unlike chat_answer's
    // <thinking>, the stream result wraps reasoning in <think>.
    const std::vector<Case> cases = {
        {delta(R"("content":"Hel")") + "\n" + delta(R"("content":"lo")") + "\n",
         {"response:Hel", "response:lo"},
         "Hello"},
        // Reasoning first, then answer, from the same line.
        {delta(R"("content":"B","reasoning":"A")") + "\r\n",
         {"thinking:A", "response:B"},
         "<think>A</think>B"},
        {delta(R"("reasoning":"only")") + "\n", {"thinking:only"}, "<think>only</think>"},
        // Carriage returns are removed before "[DONE]" is compared; later lines are not read.
        {"data: [DONE]\r\r\r\n" + delta(R"("content":"late")") + "\n", {}, ""},
        {"data:  [DONE]  \n" + delta(R"("content":"late")") + "\n", {}, ""},
        // Not "data: ": ignored. Not JSON, empty or without the members: skipped.
        {"event: x\n: comment\n\ndata:" + delta("").substr(5) + "\ndata: {oops\n" +
             R"(data: {"choices":[]})" + "\n" + delta(R"("content":"","reasoning":5)") + "\n" +
             delta(R"("content":"ok")") + "\n",
         {"response:ok"},
         "ok"},
        // An unfinished last line is left out.
        {delta(R"("content":"a")") + "\n" + delta(R"("content":"b")"), {"response:a"}, "a"},
        {"", {}, ""},
    };
    // Each body goes in as one chunk here; the next test covers cut bodies.
    for (const auto& c : cases) {
        const auto run = run_stream({c.body});
        EXPECT_EQ(run.events, c.events) << c.body;
        EXPECT_EQ(run.result, c.result) << c.body;
    }
}

// The same fragments, result and done flag are expected for every split. This includes cuts inside
// "\r\n" and inside the multi-byte characters of "é", "ñ" and the note sign.
TEST(CloudChatStream, GivesTheSameTextHoweverTheBodyIsCut) {
    // Two- and four-byte characters, so that some cuts fall inside a character.
    const std::string body = delta(R"("reasoning":"Ré")") + "\r\n" +
                             delta(R"("content":"ñ 🎵 ok")") + "\n" + "data: [DONE]\n" +
                             delta(R"("content":"late")") + "\n";
    const std::vector<std::string> want = {"thinking:Ré", "response:ñ 🎵 ok"};
    // a runs up to body.size() inclusive, so both an empty first half and an empty second half are
    // tried.
    for (std::size_t a = 0; a <= body.size(); ++a) {
        const auto two = run_stream({body.substr(0, a), body.substr(a)});
        ASSERT_EQ(two.events, want) << "cut at " << a;
        ASSERT_EQ(two.result, "<think>Ré</think>ñ 🎵 ok");
        ASSERT_TRUE(two.done);
    }
    // One byte per chunk is the finest split; only the fragments are compared here.
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(run_stream(bytes).events, want);
}

// The literal is split after \xff because a C++ hex escape takes every following hex digit, and
// "\xffb" would be one escape. The lone 0xFF byte is not valid UTF-8.
TEST(CloudChatStream, ReplacesInvalidUtf8InALine) {
    const auto run = run_stream({delta("\"content\":\"a\xff"
                                       "b\"") +
                                 "\n"});
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. The split before "b" has the same
    // hex-escape reason as above.
    EXPECT_EQ(run.result,
              "a\xEF\xBF\xBD"
              "b");
}

// The flag picks the single key, thinking or response, and the text is written with JSON escaping,
// as the \" in the first case shows.
TEST(CloudChatStream, FragmentsAreOneMemberObjects) {
    EXPECT_EQ(chat_delta_json({true, "x\"y"}), R"({"thinking":"x\"y"})");
    EXPECT_EQ(chat_delta_json({false, "z"}), R"({"response":"z"})");
}

TEST(CloudStt, WritesValuesInTheDiagnosticNotation) {
    struct Case {
        const char* json;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"null", "Null"},
        {"true", "Bool(true)"},
        {"false", "Bool(false)"},
        {"-12", "Number(-12)"},
        {"1.5", "Number(1.5)"},
        {R"("a\"b\\c\nd\te\u0001")", R"(String("a\"b\\c\nd\te\u{1}"))"},
        {"[]", "Array []"},
        {R"([1,"x",[null]])", R"(Array [Number(1), String("x"), Array [Null]])"},
        {"{}", "Object {}"},
        {R"({"z":1,"a":{"code":3010,"message":"bad"}})",
         R"(Object {"a": Object {"code": Number(3010), "message": String("bad")}, "z": Number(1)})"},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnostic_notation(bj::parse(c.json)), c.want) << c.json;
}

// The audio text is not checked as base64. It is copied into the body as given, ahead of the
// language key.
TEST(CloudStt, BodyPassesTheAudioThroughUnchanged) {
    EXPECT_EQ(transcribe_request_body("not base64 at all!", "de"),
              R"({"audio":"not base64 at all!","language":"de"})");
}

// Keys are sorted by byte, and std::nullopt is written as JSON null. The CJK builder takes
// phonetic, then mime type, as its last two arguments. A missing mime type becomes "audio/webm".
TEST(MakerApi, BodiesHoldEveryKeyInByteOrder) {
    struct Case {
        std::string body;
        const char* want;
    };
    const std::vector<Case> cases = {
        {score_pronunciation_body("QUJD", "hello", "audio/wav"),
         R"({"audio_base64":"QUJD","audio_mime_type":"audio/wav","expected_text":"hello"})"},
        {score_pronunciation_cjk_body("QQ==", "你好", "zh", std::nullopt, std::nullopt),
         R"({"audio_base64":"QQ==","audio_mime_type":"audio/webm","expected_text":"你好",)"
         R"("lang":"zh","phonetic":null})"},
        // Only a missing mime type is replaced; an empty one is sent as it is.
        {score_pronunciation_cjk_body("QQ==", "x", "ja", std::string("ni hao"), std::string()),
         R"({"audio_base64":"QQ==","audio_mime_type":"","expected_text":"x","lang":"ja",)"
         R"("phonetic":"ni hao"})"},
        {check_grammar_audio_body("QQ==", "audio/ogg", "en", std::nullopt),
         R"({"audio_base64":"QQ==","audio_mime_type":"audio/ogg","language":"en",)"
         R"("reference_text":null})"},
        {check_grammar_audio_body("QQ==", "audio/ogg", "en", std::string("I \"am\"")),
         R"({"audio_base64":"QQ==","audio_mime_type":"audio/ogg","language":"en",)"
         R"("reference_text":"I \"am\""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.body, c.want);
}

// Trimming removes Unicode White_Space such as U+3000, U+00A0 and U+2028 at both ends. first_chars
// counts code points, not bytes: three characters of "aé🎵b" are 1+2+4 = 7 bytes. A count past the
// end returns the whole text, and 0 returns "".
TEST(CloudText, TrimsUnicodeWhiteSpaceAndCutsByCharacters) {
    EXPECT_EQ(tovrana::trim_white_space(" \t\n hi there\r\n"), "hi there");
    EXPECT_EQ(tovrana::trim_white_space("\u3000\u00a0x\u2028"), "x");
    EXPECT_EQ(tovrana::trim_white_space("\u200bx"), "\u200bx");  // not White_Space
    EXPECT_EQ(tovrana::trim_white_space("   "), "");
    EXPECT_EQ(cloud::first_chars("aé🎵b", 3), "aé🎵");
    EXPECT_EQ(cloud::first_chars("ab", 5), "ab");
    EXPECT_EQ(cloud::first_chars("ab", 0), "");
}

// Tab, tilde, space and UTF-8 letters pass, and an empty value passes. CR, LF, DEL, the other
// control bytes and NUL are refused.
TEST(CloudText, HeaderValuesRefuseLineBreaksAndControls) {
    EXPECT_TRUE(cloud::is_valid_header_value("abc.DEF-123_\t~ \xc3\xa9"));
    EXPECT_TRUE(cloud::is_valid_header_value(""));
    for (const char* bad : {"a\r\nX-Other: 1", "a\nb", "a\rb", "a\x7f", "a\x01"})
        EXPECT_FALSE(cloud::is_valid_header_value(bad)) << bad;
    // The length is given explicitly because a plain literal would end the view at the NUL byte.
    EXPECT_FALSE(cloud::is_valid_header_value(std::string_view("a\0b", 3)));
}

}  // namespace

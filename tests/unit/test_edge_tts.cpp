// The read-aloud client's rules that need no network: voice choice, language tag, escaping,
// binary framing, the two text messages and the argument errors.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/edge_tts/edge_tts.h"
#include "tests/support/app.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using shell::Answer;
using tovrana::edge_tts::audio_of_binary_frame;
using tovrana::edge_tts::detect_script_voice;
using tovrana::edge_tts::escape_ssml_text;
using tovrana::edge_tts::select_online_voice;
using tovrana::edge_tts::ssml_lang_of_voice;

namespace {

// One table row: name becomes the test's suffix, voice is the argument as sent, text is what will
// be read, and expected is the exact voice name the selector must return.
struct VoiceCase {
    const char* name;
    std::optional<std::string> voice;
    std::string text;
    std::string expected;
};

class VoiceChoice : public testing::TestWithParam<VoiceCase> {};

// Each row runs as its own named test, so a failure names the row rather than an index.
TEST_P(VoiceChoice, PicksTheVoice) {
    const auto& c = GetParam();
    EXPECT_EQ(select_online_voice(c.text, c.voice), c.expected);
}

// Single characters or pairs from the kana, Hangul and Han blocks, used to steer script detection.
const std::string kKatakana = "\u30A2";      // ア
const std::string kHiragana = "\u3042";      // あ
const std::string kHangul = "\uD55C\uAD6D";  // 한국
const std::string kHan = "\u4E2D\u6587";     // 中文

// Rows follow the selector's order. A name containing "Neural" is kept, except that one starting
// with lower-case "en-" gives way to a voice found from the text's script. Any other string is
// lower-cased and matched as a hint. With no hint match, or with an absent or empty argument, the
// script decides and English comes last. "EN-US-AriaNeural" stays over kana because the "en-" test
// is case-sensitive, and "en-US-arianeural" matches no hint. Kana beats Hangul, which beats Han,
// wherever each appears. Kana spans U+3040 to U+30FF, Hangul ends at U+D7AF and Han ends at
// U+9FA5.
INSTANTIATE_TEST_SUITE_P(
    Table, VoiceChoice,
    testing::Values(
        // Full voice names.
        VoiceCase{"ForeignVoiceKept", "ja-JP-NanamiNeural", "Hello there", "ja-JP-NanamiNeural"},
        VoiceCase{"ForeignVoiceKeptOverScript", "ko-KR-SunHiNeural", kHan, "ko-KR-SunHiNeural"},
        VoiceCase{"EnglishVoiceYieldsToKana", "en-US-AriaNeural", "say " + kKatakana,
                  "ja-JP-NanamiNeural"},
        VoiceCase{"EnglishVoiceKeptForEnglish", "en-US-AriaNeural", "Hello", "en-US-AriaNeural"},
        VoiceCase{"UpperCaseEnIsVerbatim", "EN-US-AriaNeural", kKatakana, "EN-US-AriaNeural"},
        VoiceCase{"NeuralIsCaseSensitive", "en-US-arianeural", "Hello", "en-US-JennyNeural"},
        // Language hints, lower-cased first.
        VoiceCase{"HintJapanese", "Japanese", "Hello", "ja-JP-NanamiNeural"},
        VoiceCase{"HintHskPrefixByContains", "HSK 3", "Hello", "zh-CN-XiaoxiaoNeural"},
        VoiceCase{"HintDefaultIsGerman", "default", "Hello", "de-DE-KatjaNeural"},
        VoiceCase{"HintKorean", "topik-2", "Hello", "ko-KR-SunHiNeural"},
        VoiceCase{"HintSpanishByContains", "dele-nle", "Hello", "es-ES-ElviraNeural"},
        VoiceCase{"HintVietnamese", "VI", "Hello", "vi-VN-HoaiMyNeural"},
        VoiceCase{"HintFrench", "Learn French", "Hello", "fr-FR-DeniseNeural"},
        VoiceCase{"HintUnicodeLowerCased", "\u00C9S", "Hello", "en-US-JennyNeural"},
        VoiceCase{"HintEnglishFallsToScript", "english", kHangul, "ko-KR-SunHiNeural"},
        VoiceCase{"HintEnglishFallsToDefault", "english", "Hello", "en-US-JennyNeural"},
        // No usable argument.
        VoiceCase{"AbsentEnglish", std::nullopt, "Hello", "en-US-JennyNeural"},
        VoiceCase{"EmptyIsLikeAbsent", "", kHan, "zh-CN-XiaoxiaoNeural"},
        VoiceCase{"KanaWinsOverEarlierHangul", std::nullopt, kHangul + " " + kHiragana,
                  "ja-JP-NanamiNeural"},
        VoiceCase{"HangulWinsOverEarlierHan", std::nullopt, kHan + kHangul, "ko-KR-SunHiNeural"},
        VoiceCase{"LastIdeographInRange", std::nullopt, "\u9FA5", "zh-CN-XiaoxiaoNeural"},
        VoiceCase{"IdeographPastRange", std::nullopt, "\u9FA6", "en-US-JennyNeural"},
        VoiceCase{"KanaBounds", std::nullopt, "\u3040", "ja-JP-NanamiNeural"},
        VoiceCase{"KanaUpperBound", std::nullopt, "\u30FF", "ja-JP-NanamiNeural"},
        VoiceCase{"BelowKana", std::nullopt, "\u303F\u3100", "en-US-JennyNeural"},
        VoiceCase{"HangulUpperBound", std::nullopt, "\uD7AF", "ko-KR-SunHiNeural"},
        VoiceCase{"EmptyText", std::nullopt, "", "en-US-JennyNeural"}),
    [](const testing::TestParamInfo<VoiceCase>& p) { return std::string(p.param.name); });

// Text in none of the three scripts and bytes that do not form valid UTF-8 both give no voice
// rather than an error.
TEST(DetectScriptVoice, NoneForOtherScripts) {
    EXPECT_EQ(detect_script_voice("Привет, мир"), std::nullopt);
    EXPECT_EQ(detect_script_voice("\xFF\xFE broken"), std::nullopt);
}

// The tag is the voice name up to its second hyphen, and "en-US" when there are fewer than two
// hyphens. "--x" has its second hyphen at index 1, so its tag is the single "-".
TEST(SsmlLang, UpToTheSecondHyphen) {
    const std::pair<const char*, const char*> table[] = {
        {"zh-CN-XiaoxiaoNeural", "zh-CN"},
        {"ja-JP-NanamiNeural", "ja-JP"},
        {"MyNeural", "en-US"},
        {"fr-Neural", "en-US"},
        {"a-b-c-d", "a-b"},
        {"--x", "-"},
    };
    for (const auto& [voice, tag] : table) EXPECT_EQ(ssml_lang_of_voice(voice), tag) << voice;
}

// The ampersand is replaced before the other four characters, so the "&" that "&lt;" introduces is
// not escaped again: "a<&b" gives "a&lt;&amp;b", while an input already holding "&lt;" becomes
// "&amp;lt;". Non-ASCII text passes through unchanged.
TEST(EscapeSsml, EachSpecialCharacterOnceAndAmpersandFirst) {
    EXPECT_EQ(escape_ssml_text("a<&b"), "a&lt;&amp;b");
    EXPECT_EQ(escape_ssml_text("&lt;"), "&amp;lt;");
    EXPECT_EQ(escape_ssml_text(R"(<x y="1">'z'</x>)"),
              "&lt;x y=&quot;1&quot;&gt;&apos;z&apos;&lt;/x&gt;");
    EXPECT_EQ(escape_ssml_text(""), "");
    EXPECT_EQ(escape_ssml_text("\u65E5\u672C"), "\u65E5\u672C");
}

// The first two bytes give the header length, high byte first, and the audio starts after those
// two bytes plus the header. "\x00\x03hdrMP3" skips 2 + 3 = 5 bytes and leaves "MP3". A message
// under two bytes, or one the header exactly fills, has no audio. When the announced length runs
// past the end, the header ends at the first "\r\n\r\n" instead, and with none there is no audio.
TEST(BinaryFrame, AudioAfterTheHeader) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> table[] = {
        {""s, ""s},
        {"\x05"s, ""s},
        {"\x00\x00"s, ""s},
        {"\x00\x00"
         "abc"s,
         "abc"s},
        {"\x00\x03"
         "hdrMP3"s,
         "MP3"s},
        {"\x00\x03"
         "hdr"s,
         ""s},
        // The announced header is longer than the message: the first blank line ends it.
        {"\x7F\x00Path:audio\r\n\r\nMP3\r\n\r\nmore"s, "MP3\r\n\r\nmore"s},
        {"\x7F\x00no blank line"s, ""s},
        {"\x01\x00\r\n\r\n"s, ""s},
        // A length byte of 0xFF is unsigned: 0xFF00 + 2 bytes are announced.
        {"\xFF\x00"
         "x\r\n\r\ny"s,
         "y"s},
    };
    // The message is printed with escapes so a failing row shows its control and high bytes.
    for (const auto& [message, audio] : table)
        EXPECT_EQ(std::string(audio_of_binary_frame(message)), audio)
            << testing::PrintToString(message);
}

// The configuration message is a constant: three header lines, a blank line, then a JSON body that
// enables word boundaries, disables sentence boundaries and fixes the audio format.
TEST(Messages, ConfigurationIsTheFixedText) {
    const std::string m = tovrana::edge_tts::config_message();
    EXPECT_EQ(m,
              "X-Timestamp:Tue Apr 22 2025 12:00:00 GMT+0000 (Coordinated Universal Time)\r\n"
              "Content-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
              R"({"context":{"synthesis":{"audio":{"metadataoptions":{)"
              R"("sentenceBoundaryEnabled":"false","wordBoundaryEnabled":"true"},)"
              R"("outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})");
    // The length pins the whole message at 313 bytes, so any added or dropped character also fails
    // here.
    EXPECT_EQ(m.size(), 313u);
}

// The message holds the request id, the content type, the time stamp followed by "Z" and the path.
// Then comes a speak element whose xml:lang is what ssml_lang_of_voice gives, with the voice name
// and a prosody rate of 0.8. The text is escaped as escape_ssml_text does it.
TEST(Messages, SsmlEscapesTextAndVoice) {
    EXPECT_EQ(tovrana::edge_tts::ssml_message("0123456789abcdef0123456789abcdef",
                                              "zh-CN-XiaoxiaoNeural", "1 < 2 & 'x'"),
              "X-RequestId:0123456789abcdef0123456789abcdef\r\n"
              "Content-Type:application/ssml+xml\r\n"
              "X-Timestamp:Tue Apr 22 2025 12:00:00 GMT+0000 (Coordinated Universal Time)Z\r\n"
              "Path:ssml\r\n\r\n"
              "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' "
              "xml:lang='zh-CN'><voice name='zh-CN-XiaoxiaoNeural'><prosody rate='0.8'>"
              "1 &lt; 2 &amp; &apos;x&apos;</prosody></voice></speak>");
    // A voice name from the page cannot close its attribute or add elements.
    const std::string m = tovrana::edge_tts::ssml_message("r", "a'-b'-<c/>Neural", "t");
    // The tag cut at the second hyphen is "a'-b'". Both it and the full voice name are escaped
    // before going into the single-quoted attributes.
    EXPECT_NE(m.find("xml:lang='a&apos;-b&apos;'><voice name='a&apos;-b&apos;-&lt;c/&gt;Neural'>"),
              std::string::npos)
        << m;
    // No raw "<c" anywhere shows the voice name added no element.
    EXPECT_EQ(m.find("<c"), std::string::npos);
}

// --- argument rules ---------------------------------------------------------------

std::shared_ptr<shell::AppHandle> app_without_service() {
    // Built once, on the first call, and shared by every handle; value() assumes the context
    // builds.
    static shell::AppContext ctx = [] {
        auto c = shell::build_app_context();
        auto context = std::move(c).value();
        context.settings.readaloud_host = "bad host";  // stops each call before the network
        return context;
    }();
    // Each call gets its own handle, which holds only a pointer, so the context must outlive it;
    // static storage gives that.
    auto app = std::make_shared<shell::AppHandle>();
    app->context = &ctx;
    return app;
}

// Parses the JSON text into the payload, runs the command under its own name and waits up to 30
// seconds for the answer. boost::json::parse throws on malformed text before the command runs.
Answer call(const char* json_args) {
    shell::Payload p;
    p.data = boost::json::parse(json_args);
    tovrana::lib::Args args("get_edge_tts_audio", std::move(p), app_without_service());
    return tovrana::test::await_answer(tovrana::edge_tts::get_edge_tts_audio(std::move(args)),
                                       std::chrono::seconds(30));
}

// Every row ends in an error. A refused argument names its key and the type found. An accepted set
// reaches the request and fails at the invalid host, so that host error is the sign that argument
// parsing passed.
TEST(Arguments, ErrorsAndAcceptedForms) {
    const std::string passed =
        "Edge TTS failed: WS request build error: the host name is not valid";
    // Among the accepted rows, null for voice or useMacosSay counts as absent, and an empty text
    // or empty voice is still accepted.
    const std::pair<const char*, std::string> table[] = {
        {R"({})",
         "invalid args `text` for command `get_edge_tts_audio`: command get_edge_tts_audio "
         "missing required key text"},
        {R"({"text":5})",
         "invalid args `text` for command `get_edge_tts_audio`: invalid value: integer `5`, "
         "expected a string"},
        {R"({"text":"hi","voice":7})",
         "invalid args `voice` for command `get_edge_tts_audio`: invalid value: integer `7`, "
         "expected a string"},
        {R"({"text":"hi","useMacosSay":"yes"})",
         "invalid args `useMacosSay` for command `get_edge_tts_audio`: invalid type: string "
         "\"yes\", expected a boolean"},
        // Accepted: the call goes on to the request (and stops at the bad host here).
        {R"({"text":"hi"})", passed},
        {R"({"text":"","voice":null,"useMacosSay":null})", passed},
        {R"({"text":"hi","voice":"","useMacosSay":true})", passed},
        {R"({"text":"hi","voice":"en-US-AriaNeural","useMacosSay":false})", passed},
    };
    for (const auto& [json_args, expected] : table) {
        const Answer a = call(json_args);
        EXPECT_TRUE(a.is_error()) << json_args;
        EXPECT_EQ(a.text, expected) << json_args;
    }
}

// Each row rewrites the same file and loads it into fresh Settings. Without readaloud_port the
// port stays 443. The values 0 and 65536, and the string "443", are all refused with the same
// message.
TEST(Settings, ReadAloudPortFromADeploymentFile) {
    const tovrana::test::TempDir temp("tovrana-readaloud-port");
    const auto file = temp / "deployment.json";
    const std::pair<const char*, std::optional<int>> table[] = {
        {R"({"readaloud_host":"h"})", 443},
        {R"({"readaloud_port":8443})", 8443},
        {R"({"readaloud_port":0})", std::nullopt},
        {R"({"readaloud_port":65536})", std::nullopt},
        {R"({"readaloud_port":"443"})", std::nullopt},
    };
    for (const auto& [text, port] : table) {
        tovrana::test::write_file(file, text);
        shell::Settings s;
        std::string error;
        const bool ok = shell::load_settings_file(file.string(), s, error);
        EXPECT_EQ(ok, port.has_value()) << text;
        // The port is only compared when the load succeeded.
        if (port) EXPECT_EQ(s.readaloud_port, *port) << text;
        if (!ok) EXPECT_THAT(error, testing::HasSubstr("readaloud_port is not a port number"));
    }
}

}  // namespace

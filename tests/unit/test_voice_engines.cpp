// The pure rules of the phonemiser and the child voice engine: voice choice, output cleaning,
// the child environment, the status record and the WAV check.
#include "shell/handle.h"
#include "src/phonemiser/phonemiser.h"
#include "src/piper_tts/piper_tts.h"
#include "support/encoding.h"

#include <gtest/gtest.h>

#include <string>

using namespace tovrana;
using namespace std::string_literals;

// The hint is lower-cased and then matched by prefix against the supported codes; both "zh" and
// "cmn" give "cmn", and anything else, including "en-GB", falls back to "en-us". The code must
// stand at the start of the hint ("xvi" fails) and be complete ("c" and "z" fail, although "cmn"
// and "zh" begin with them).
TEST(EspeakVoice, LowerCasedHintsPickTheFirstMatchingPrefix) {
    const struct {
        const char* lang;
        const char* voice;
    } cases[] = {
        {"vi", "vi"},
        {"vi-VN", "vi"},
        {"fr", "fr"},
        {"fraXYZ", "fr"},
        {"FR-ca", "fr"},
        {"de", "de"},
        {"deu", "de"},
        {"DE-at", "de"},
        {"es-MX", "es"},
        {"zh", "cmn"},
        {"ZH-cn", "cmn"},
        {"cmn", "cmn"},
        {"cmn-Hans", "cmn"},
        {"ja", "ja"},
        {"ko-KR", "ko"},
        {"en-GB", "en-us"},
        {"pt", "en-us"},
        {"", "en-us"},
        {"xvi", "en-us"},
        {"c", "en-us"},
        {"z", "en-us"},
        // KELVIN SIGN lower-cases to an ASCII 'k': the test is made after Unicode lower-casing.
        {"\u212Ao", "ko"},
    };
    for (const auto& c : cases) EXPECT_EQ(phonemiser::espeak_voice(c.lang), c.voice) << c.lang;
}

// Underscores are removed anywhere, inner newlines and spaces stay, and only outer white space,
// Unicode spaces included, is trimmed; "_\n_" ends empty because once the underscores go only
// white space is left.
TEST(CleanIpaOutput, DropsUnderscoresAndOuterWhiteSpaceOnly) {
    const struct {
        std::string raw;
        std::string clean;
    } cases[] = {
        {"h_\xC9\x99_l_\xCB\x88o\xCA\x8A\n", "h\xC9\x99l\xCB\x88o\xCA\x8A"},
        {"line one\nline two\n", "line one\nline two"},
        {" \t a b \r\n", "a b"},
        {"\xE3\x80\x80x\xC2\xA0", "x"},  // ideographic space and no-break space are white space
        {"_\n_", ""},
        {"", ""},
        {"a\xFF", "a\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(phonemiser::clean_ipa_output(c.raw), c.clean) << c.raw;
}

TEST(PiperDir, ResolvesUnderTheResourceFolderOrSaysWhyNot) {
    shell::AppHandle app;
    // getenv answers empty for every name, so the result depends only on resource_dir.
    app.path_env.getenv = [](const char*) { return std::string(); };
    app.path_env.resource_dir = "/opt/app";
    auto dir = phonemiser::piper_resource_dir(app);
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->string(), "/opt/app/resources/piper");
    // The library path lists the piper folder and then its lib subfolder, separated by ':'.
    EXPECT_EQ(phonemiser::library_path(*dir),
              "/opt/app/resources/piper:/opt/app/resources/piper/lib");
    EXPECT_EQ(phonemiser::espeak_data_path(*dir), "/opt/app/resources/piper/espeak-ng-data");

    // With no resource folder the lookup fails with a message instead of resolving against an
    // empty path.
    app.path_env.resource_dir.clear();
    auto none = phonemiser::piper_resource_dir(app);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Failed to resolve resource dir: unknown path");
}

TEST(PiperStatusJson, FieldsInDeclaredOrderWithPathOrNull) {
    using piper_tts::PiperStatus;
    const struct {
        PiperStatus status;
        const char* json;
    } cases[] = {
        {{}, R"({"ready":false,"binary_ok":false,"ryan_ok":false,"amy_ok":false,"path":null})"},
        {{true, true, true, true, std::nullopt},
         R"({"ready":true,"binary_ok":true,"ryan_ok":true,"amy_ok":true,"path":null})"},
        {{false, true, true, false, "/r/piper/piper"},
         R"({"ready":false,"binary_ok":true,"ryan_ok":true,"amy_ok":false,"path":"/r/piper/piper"})"},
        {{false, true, false, false, "/r/\"q\"/piper"},
         R"({"ready":false,"binary_ok":true,"ryan_ok":false,"amy_ok":false,"path":"/r/\"q\"/piper"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(piper_tts::piper_status_to_json(c.status), c.json);
}

TEST(PiperOutputName, MillisecondsThenAnAttemptWhenTaken) {
    // Attempt 0 adds no suffix; a later attempt appends "_N" after the milliseconds.
    EXPECT_EQ(piper_tts::output_file_name(1700000000123, 0), "piper_output_1700000000123.wav");
    EXPECT_EQ(piper_tts::output_file_name(0, 0), "piper_output_0.wav");
    EXPECT_EQ(piper_tts::output_file_name(42, 3), "piper_output_42_3.wav");
}

TEST(PiperWavCheck, NeedsFortyFourBytesBeginningWithRiff) {
    // 44 bytes is the smallest size accepted, the first four bytes must be "RIFF", and the answer
    // is "wav:" followed by the base64 of the whole file.
    const std::string good = "RIFF" + std::string(40, '\0');
    auto ok = piper_tts::encode_wav_answer(good, "");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "wav:" + base64_encode(good));

    const struct {
        std::string bytes;
    } bad[] = {{"RIFF" + std::string(39, '\0')}, {"RIFX" + std::string(40, '\0')}, {""}, {"RIF"}};
    for (const auto& c : bad) {
        auto r = piper_tts::encode_wav_answer(c.bytes, "warn\n");
        ASSERT_FALSE(r.ok()) << c.bytes.size();
        EXPECT_EQ(r.error(), "Piper produced invalid WAV output. Stderr: warn\n");
    }
}

TEST(PiperVoiceModel, ANameThatCouldLeaveTheFolderIsRefusedWithoutLookingAtTheDisk) {
    const struct {
        std::string voice;
        std::string error;
    } cases[] = {
        {"../en_US-amy-medium",
         R"(Voice model not found: "/no/such/piper/../en_US-amy-medium.onnx")"},
        {"/etc/passwd", R"(Voice model not found: "/no/such/piper//etc/passwd.onnx")"},
        {"a\0/b"s, R"(Voice model not found: "/no/such/piper/a\0/b.onnx")"},
        {"amy\0"s, R"(Voice model not found: "/no/such/piper/amy\0.onnx")"},
        {"en_US-joe", R"(Voice model not found: "/no/such/piper/en_US-joe.onnx")"},
    };
    for (const auto& c : cases) {
        auto r = piper_tts::voice_model_path("/no/such/piper", c.voice);
        ASSERT_FALSE(r.ok()) << c.voice;
        EXPECT_EQ(r.error(), c.error);
    }
}

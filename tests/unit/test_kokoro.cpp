// The neural voice building blocks that need no model: input names, style rows, voice files and
// names, loudness normalisation and the WAV bytes.
#include "src/kokoro_tts/model_files.h"
#include "src/kokoro_tts/session.h"
#include "src/kokoro_tts/synthesis.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace fs = std::filesystem;
using namespace tovrana::kokoro_tts;

namespace {

// Reads the four bytes from `at` as a little-endian unsigned integer: the loop starts at the
// highest-addressed byte and shifts it up, so that byte ends as the most significant one. For
// example, bytes 10 00 00 00 give 16.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
// Reads the two bytes from `at` as a little-endian unsigned integer, with byte `at` as the low
// half.
std::uint16_t u16_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}
// Samples begin right after the 44-byte header and take two bytes each. The unsigned value is cast
// back to signed, so 0xFFFF reads as -1.
std::int16_t sample_at(const std::string& wav, std::size_t i) {
    return static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i));
}

// Gives each test an empty "voices" folder inside a fresh temporary directory. `root` stays
// reachable, so tests can put files beside the folder as well as inside it.
class VoiceDir : public testing::Test {
  protected:
    void SetUp() override { fs::create_directories(dir); }
    void touch(const std::string& name) { tovrana::test::write_file(dir / name, "x"); }
    // The declaration order matters: `temp` comes before `root` and `dir`, so it is built first
    // and both can be derived from its path.
    tovrana::test::TempDir temp{"tovrana-voices"};
    const fs::path& root = temp.path();
    fs::path dir = root / "voices";
};

}  // namespace

// Each case pairs a model's input names with the expected binding: the token input, the style
// input, the style tensor's shape and the optional speed input. An unmatched list falls back to
// "input_ids" or to its first name. Only an exact "ref_s" gives the three-dimensional shape,
// "my_ref_s" does not count, and "STYLE" in capitals is not taken as the style input.
TEST(KokoroBinding, FindsInputsByName) {
    using Shape = std::vector<std::int64_t>;
    const struct {
        std::vector<std::string> names;
        std::string token, style;
        Shape shape;
        std::optional<std::string> speed;
    } cases[] = {
        {{"input_ids", "style", "speed"}, "input_ids", "style", {1, 256}, "speed"},
        {{"tokens", "ref_s", "speed"}, "tokens", "ref_s", {1, 1, 256}, "speed"},
        {{"style", "tokens"}, "tokens", "style", {1, 256}, std::nullopt},
        {{"a", "b"}, "a", "style", {1, 256}, std::nullopt},
        {{"input_ids", "my_ref_s"}, "input_ids", "style", {1, 256}, std::nullopt},
        {{"x_style", "my_tokens", "input_ids_2", "speed_a", "speed_b"},
         "my_tokens",
         "x_style",
         {1, 256},
         "speed_a"},
        {{"Input_IDS", "STYLE"}, "Input_IDS", "style", {1, 256}, std::nullopt},
        {{}, "input_ids", "style", {1, 256}, std::nullopt},
    };
    for (const auto& c : cases) {
        const KokoroInputBinding b = bind_kokoro_inputs(c.names);
        const std::string label = quoted_list(c.names);
        EXPECT_EQ(b.token, c.token) << label;
        EXPECT_EQ(b.style, c.style) << label;
        EXPECT_EQ(b.style_shape, c.shape) << label;
        EXPECT_EQ(b.speed, c.speed) << label;
    }
    // quoted_list puts each name in double quotes, escapes an embedded quote with a backslash and
    // joins the names with ", " inside brackets.
    EXPECT_EQ(quoted_list({"input_ids", "sty\"le"}), "[\"input_ids\", \"sty\\\"le\"]");
}

TEST(KokoroWav, HeaderAndSamples) {
    const std::vector<float> samples = {1.0f, -1.0f, 1.5f, 0.99999f, NAN, -1.5f, 0.0f, -0.5f};
    const std::string wav = encode_wav_pcm16(samples);
    ASSERT_EQ(wav.size(), 44u + 2 * samples.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size counts everything after the first eight bytes: 16 data bytes + 36 = 52.
    EXPECT_EQ(u32_at(wav, 4), 2 * samples.size() + 36);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 24000u);
    // The byte rate is 24000 samples/s × 1 channel × 2 bytes = 48000.
    EXPECT_EQ(u32_at(wav, 28), 48000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), 2 * samples.size());
    // Each value is clamped to [-1, 1], scaled by 32767 and truncated toward zero. For example,
    // 0.99999 × 32767 ≈ 32766.7 gives 32766, and -0.5 × 32767 = -16383.5 gives -16383. NaN becomes
    // 0, and ±1.5 clamp to ±32767.
    const std::int16_t expected[] = {32767, -32767, 32767, 32766, 0, -32767, 0, -16383};
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(sample_at(wav, i), expected[i]) << i;

    // With no samples only the header remains: RIFF size 36, data size 0.
    const std::string empty = encode_wav_pcm16({});
    EXPECT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(u32_at(empty, 40), 0u);
    // rfind at position 0 acts as a starts-with check: encoded_audio prefixes "wav:" to a fixed
    // encoding of the empty file.
    EXPECT_EQ(encoded_audio({}).rfind(
                  "wav:UklGRiQAAABXQVZFZm10IBAAAAABAAEAwF0AAIC7AAACABAAZGF0YQAAAAA=", 0),
              0u);
}

// Each case gives a peak and the gain that every finite sample must receive. Peaks of 0.001 and
// below are left alone. 0.5 × 1.9 and 2.0 × 0.475 both land at 0.95, while 0.1 × 3.5 only reaches
// 0.35.
TEST(KokoroWav, PeakNormalisation) {
    const struct {
        float peak;
        float gain;
    } cases[] = {{0.0005f, 1.0f}, {0.001f, 1.0f}, {0.1f, 3.5f}, {0.5f, 1.9f}, {2.0f, 0.475f}};
    for (const auto& c : cases) {
        // The peak is taken from the magnitudes, so here the negative sample sets it. The NaN
        // stays NaN and does not stop the other samples from being scaled.
        std::vector<float> s = {c.peak / 2, -c.peak, NAN};
        normalize_peak(s);
        EXPECT_FLOAT_EQ(s[0], c.peak / 2 * c.gain) << c.peak;
        EXPECT_FLOAT_EQ(s[1], -c.peak * c.gain) << c.peak;
        EXPECT_TRUE(std::isnan(s[2]));
    }
    // An empty buffer is accepted and stays empty.
    std::vector<float> none;
    normalize_peak(none);
    EXPECT_TRUE(none.empty());
}

TEST(KokoroStyle, RowByTokenCount) {
    std::vector<float> floats(510 * 256);
    // Fills 510 rows of 256 floats, each with its own row number, so the front and back of the
    // returned row show which row was picked.
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i / 256);
    const struct {
        std::size_t tokens;
        float row;
    } cases[] = {{0, 0}, {3, 3}, {509, 509}, {600, 509}};
    for (const auto& c : cases) {
        auto style = select_style_row(floats, c.tokens);
        ASSERT_TRUE(style.ok()) << c.tokens;
        ASSERT_EQ(style->size(), 256u);
        EXPECT_EQ(style->front(), c.row);
        EXPECT_EQ(style->back(), c.row);
    }
    // Here, unlike the 600-in-510 case, an index past the 100 rows is an error naming the index
    // and the total float count. 99 is the last index that works.
    const std::vector<float> hundred(100 * 256);
    EXPECT_EQ(select_style_row(hundred, 200).error(),
              "Style index 200 out of bounds (total floats: 25600)");
    EXPECT_TRUE(select_style_row(hundred, 99).ok());
    EXPECT_EQ(select_style_row(hundred, 100).error(),
              "Style index 100 out of bounds (total floats: 25600)");
    // 250 floats hold no full 256-float row, so even index 0 fails.
    const std::vector<float> short_file(250);
    EXPECT_EQ(select_style_row(short_file, 0).error(),
              "Style index 0 out of bounds (total floats: 250)");
}

TEST(KokoroStyle, VoiceFileBytes) {
    // Eleven bytes hold two floats and three trailing bytes that do not make a whole float.
    std::string bytes(8 + 3, '\0');
    const float a = 1.5f, b = -2.25f;
    std::memcpy(bytes.data(), &a, 4);  // the test host is little-endian, as the files are
    std::memcpy(bytes.data() + 4, &b, 4);
    const auto floats = voice_floats(bytes);
    ASSERT_EQ(floats.size(), 2u);
    EXPECT_EQ(floats[0], a);
    EXPECT_EQ(floats[1], b);
    // 522243 bytes / 4 = 130560.75, which gives 130560 floats (510 rows of 256); the leftover
    // bytes are dropped.
    EXPECT_EQ(voice_floats(std::string(522'243, '\0')).size(), 130'560u);
}

// Only a name ending in lower-case ".bin", with something before it, maps to a voice, and the stem
// keeps its inner dots. Bytes that are not valid UTF-8 give no voice.
TEST(KokoroVoices, FileNamesToVoiceNames) {
    const struct {
        const char* file;
        std::optional<std::string> voice;
    } cases[] = {
        {"af_bella.bin", "af_bella"}, {"a.b.bin", "a.b"},
        {"notes.txt", std::nullopt},  {"x.BIN", std::nullopt},
        {".bin", std::nullopt},       {"bin", std::nullopt},
        {"x.bin.txt", std::nullopt},  {"\xff\xfe.bin", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(voice_name_of(c.file), c.voice) << c.file;
}

// Listing applies the same naming rule. The directory "folder.bin" shows up as "folder", so
// entries are chosen by name, not by kind. The result is sorted because directory order is
// unspecified.
TEST_F(VoiceDir, ListsVoiceFilesOfTheDirectory) {
    for (const char* n : {"af_bella.bin", "am_adam.bin", "notes.txt", "x.BIN", ".bin", "a.b.bin"})
        touch(n);
    fs::create_directory(dir / "folder.bin");
    auto names = list_voice_files(dir);
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a.b", "af_bella", "am_adam", "folder"}));
}

TEST_F(VoiceDir, ResolvesAliasesAndFallbacks) {
    touch("jf_alpha.bin");
    touch("af_bella.bin");
    touch("am_adam.bin");
    // "kf_alpha" is not present, yet it reaches jf_alpha.bin. An unknown "zz" and the absent
    // "km_koutarou" both fall back to af_bella.bin.
    EXPECT_EQ(resolve_voice_file(dir, "kf_alpha").value(), dir / "jf_alpha.bin");
    EXPECT_EQ(resolve_voice_file(dir, "am_adam").value(), dir / "am_adam.bin");
    EXPECT_EQ(resolve_voice_file(dir, "zz").value(), dir / "af_bella.bin");
    EXPECT_EQ(resolve_voice_file(dir, "km_koutarou").value(), dir / "af_bella.bin");
    // Removing files one at a time shows the fallback order: af_bella, then am_adam, then an error
    // naming the path the requested name would have had.
    fs::remove(dir / "af_bella.bin");
    EXPECT_EQ(resolve_voice_file(dir, "zz").value(), dir / "am_adam.bin");
    fs::remove(dir / "am_adam.bin");
    EXPECT_EQ(resolve_voice_file(dir, "zz").error(),
              "Voice file not found: " + (dir / "zz.bin").string());
}

// Each name is rejected with an error inside the voices folder, even where a matching file exists
// outside it, in a subfolder, or before the NUL.
TEST_F(VoiceDir, ANameNeverLeavesTheVoicesDirectory) {
    std::ofstream(root / "secret.bin") << "outside";
    touch("inner");  // what a name cut short at a NUL byte would reach
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "x.bin") << "x";
    // The explicit length keeps the NUL as the sixth character rather than ending the string at
    // it.
    const std::string names[] = {"../secret", "sub/x", "/tmp/secret", std::string("inner\0", 6)};
    for (const std::string& name : names) {
        auto r = resolve_voice_file(dir, name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_THAT(r.error(), testing::StartsWith("Voice file not found: " + dir.string() + "/"));
    }
    // The error path joins the name as given, without normalising "..".
    EXPECT_EQ(resolve_voice_file(dir, "../secret").error(),
              "Voice file not found: " + dir.string() + "/../secret.bin");
    // ".." inside a plain name is just part of a file name in the folder.
    EXPECT_FALSE(resolve_voice_file(dir, "..").ok());
}

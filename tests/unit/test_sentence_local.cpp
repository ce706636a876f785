// Sentence scoring from recognised words: tokens, word matching, the score, its feedback, the
// answer record, and the engine's texts that need no library.
#include "src/sentence_local/engine.h"
#include "src/sentence_local/sentence.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace sl = tovrana::sentence_local;
using Tokens = std::vector<std::string>;

namespace {

// NaN checks that a non-finite value passes through scoring and rounding and lands on the lowest
// feedback.
constexpr float kNotANumber = std::numeric_limits<float>::quiet_NaN();

TEST(SentenceTokens, NormalizeKeepsLowerLettersAndApostrophe) {
    struct Case {
        const char* piece;
        const char* token;
    };
    // The cases show that only ASCII lower-case letters and U+0027 survive after lower-casing.
    // Digits, hyphens and letters such as ï and É are dropped, and a piece made only of
    // apostrophes is kept.
    const Case cases[] = {
        {"The", "the"},
        {"cat's", "cat's"},
        {"hat.", "hat"},
        {"Don\u2019t", "dont"},  // a typographic apostrophe is not U+0027
        {"na\u00efve", "nave"},
        {"well-known", "wellknown"},
        {"42", ""},
        {"\u212Aelvin", "kelvin"},      // KELVIN SIGN lower-cases to an ASCII k
        {"\u0130stanbul", "istanbul"},  // dotted capital I lower-cases to i + combining dot
        {"\u00C9T\u00C9", "t"},
        {"''", "''"},
    };
    for (const Case& c : cases) EXPECT_EQ(sl::normalize_word(c.piece), c.token) << c.piece;
}

TEST(SentenceTokens, SplitAtUnicodeWhiteSpaceAndDropEmptyPieces) {
    struct Case {
        const char* text;
        Tokens tokens;
    };
    // The pieces are split at Unicode White_Space (NBSP, ideographic space, line separator, em
    // space) and then normalized. A piece that normalizes to nothing, such as "42" or "!", is
    // dropped.
    const std::vector<Case> cases = {
        {"The cat's hat.", {"the", "cat's", "hat"}},
        {"  a\tb\nc\r\n", {"a", "b", "c"}},
        {"one\u00A0two\u3000three\u2028four", {"one", "two", "three", "four"}},
        {"I have 42 cats !", {"i", "have", "cats"}},
        {"", {}},
        {" \u2003 ", {}},
        // Not White_Space: a zero-width space joins the pieces.
        {"a\u200Bb", {"ab"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sl::word_tokens(c.text), c.tokens) << c.text;
}

TEST(SentenceTokens, NextTokenAdvancesThroughTheText) {
    // "7" normalizes to nothing and is skipped, so the second call returns "there". After the last
    // token, pos equals the text size and further calls return nullopt.
    const std::string text = "  Hi, 7 there";
    std::size_t pos = 0;
    EXPECT_EQ(sl::next_word_token(text, pos), "hi");
    EXPECT_EQ(sl::next_word_token(text, pos), "there");
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(sl::next_word_token(text, pos), std::nullopt);
}

TEST(SentenceMatch, LongestCommonSubsequenceWithTiesGoingUp) {
    struct Case {
        Tokens expected;
        Tokens transcript;
        std::vector<bool> matched;
    };
    // There is one flag per expected token, and comparison is exact on normalized tokens, so
    // "cat's" does not match "cats". Example: the/cat/sat against sat/the gives a best length of 1
    // either way, and the earlier "the" gets the match. For a/a against a, the second expected
    // token is the one marked.
    const std::vector<Case> cases = {
        {{"a", "b", "a"}, {"a", "a"}, {true, false, true}},
        {{"the", "cat", "sat"}, {"the", "cat", "sat"}, {true, true, true}},
        {{"the", "cat", "sat"}, {"a", "cat", "sat", "down"}, {false, true, true}},
        // Ties go up: of two equally long matches the one with the earlier expected token wins.
        {{"the", "cat", "sat"}, {"sat", "the"}, {true, false, false}},
        {{"a", "a"}, {"a"}, {false, true}},
        {{"x", "y"}, {"y", "x"}, {true, false}},
        {{"a", "b"}, {}, {false, false}},
        {{}, {"a"}, {}},
        {{"cat's"}, {"cats"}, {false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sl::lcs_match_words(c.expected, c.transcript), c.matched)
            << ::testing::PrintToString(c.expected) << " / "
            << ::testing::PrintToString(c.transcript);
    }
}

TEST(SentenceScore, WordsWeighSixTenthsAndTokenProbabilityFourTenths) {
    struct Case {
        std::size_t matched, expected;
        float token_score, score;
    };
    // score = matched/expected × 0.6 + token × 0.4, and with no expected token the word part is 0.
    // Worked cases: 1/2 with 0.5 gives 0.3 + 0.2 = 0.5; 2/2 with 2.0 would be 1.4 and comes out as
    // 1; 0/2 with −1 would be −0.4 and comes out as 0.
    const Case cases[] = {
        {3, 3, 1.0f, 1.0f},          {0, 0, 0.5f, 0.5f * 0.4f},  // no expected token
        {0, 4, 0.75f, 0.75f * 0.4f}, {1, 2, 0.5f, 0.5f * 0.6f + 0.5f * 0.4f},
        {2, 2, 2.0f, 1.0f},  // limited
        {0, 2, -1.0f, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(sl::sentence_score(c.matched, c.expected, c.token_score), c.score)
            << c.matched << "/" << c.expected << " " << c.token_score;
    EXPECT_TRUE(std::isnan(sl::sentence_score(1, 1, kNotANumber)));
}

TEST(SentenceScore, RoundsToThousandthsHalvesAwayFromZero) {
    // The score is rounded to three decimals: 0.85649 gives 0.856, and the midpoint 0.0005 goes up
    // to 0.001.
    EXPECT_EQ(sl::round_score(0.8565f), 0.857f);
    EXPECT_EQ(sl::round_score(0.85649f), 0.856f);
    EXPECT_EQ(sl::round_score(1.0f), 1.0f);
    EXPECT_EQ(sl::round_score(0.0005f), 0.001f);
    EXPECT_TRUE(std::isnan(sl::round_score(kNotANumber)));
}

TEST(SentenceScore, FeedbackByThreshold) {
    struct Case {
        float score;
        const char* feedback;
    };
    // The thresholds are ≥0.9, ≥0.75, ≥0.55, and the rest. The float just below 0.9 already drops
    // to "Good", and NaN fails every comparison, so it gets the last text.
    const Case cases[] = {
        {1.0f, "Excellent! Your pronunciation is very accurate."},
        {0.9f, "Excellent! Your pronunciation is very accurate."},
        {std::nextafter(0.9f, 0.0f), "Good job! A few words need more practice."},
        {0.75f, "Good job! A few words need more practice."},
        {0.55f, "Fair. Keep practicing the highlighted words."},
        {0.5499f, "Keep practicing! Focus on the words marked in red."},
        {kNotANumber, "Keep practicing! Focus on the words marked in red."},
    };
    for (const Case& c : cases) EXPECT_EQ(sl::sentence_feedback(c.score), c.feedback) << c.score;
}

TEST(SentenceRecord, PerfectMatchIsWrittenInFieldOrder) {
    const auto r = sl::score_sentence("The cat's hat.", "the cat's hat", 1.0f);
    // The keys come out in alphabetical order, and whole scores are written with ".0".
    EXPECT_EQ(sl::to_json(r), R"({"expected_text":"The cat's hat.",)"
                              R"("feedback":"Excellent! Your pronunciation is very accurate.",)"
                              R"("overall_score":1.0,"success":true,"transcript":"the cat's hat",)"
                              R"("words":[{"correct":true,"score":1.0,"word":"the"},)"
                              R"({"correct":true,"score":1.0,"word":"cat's"},)"
                              R"({"correct":true,"score":1.0,"word":"hat"}]})");
}

TEST(SentenceRecord, RoundedScoreIsWrittenWithItsWidenedDigits) {
    // 2 of 3 words with token score 0.5: 0.4 + 0.2, a 32-bit 0.6 widened.
    const auto r = sl::score_sentence("a b a", "a a", 0.5f);
    // 2/3 × 0.6 = 0.4, plus 0.5 × 0.4 = 0.2, gives 0.6 as a float. Widened to double it prints as
    // 0.6000000238418579, and 0.6 lies between 0.55 and 0.75, which gives "Fair".
    EXPECT_EQ(r.overall_score, sl::round_score(2.0f / 3.0f * 0.6f + 0.5f * 0.4f));
    EXPECT_EQ(
        sl::to_json(r),
        R"({"expected_text":"a b a","feedback":"Fair. Keep practicing the highlighted words.",)"
        R"("overall_score":0.6000000238418579,"success":true,"transcript":"a a",)"
        R"("words":[{"correct":true,"score":1.0,"word":"a"},)"
        R"({"correct":false,"score":0.0,"word":"b"},)"
        R"({"correct":true,"score":1.0,"word":"a"}]})");
}

TEST(SentenceRecord, NoTokensScoreOnlyTheTokenProbability) {
    // "123 ..." yields no expected tokens, so the words list is empty and the score is 0.5 × 0.4 =
    // 0.2. An empty transcript matches 0 of 2 words: 0.75 × 0.4 = 0.3, below 0.55.
    const auto no_expected = sl::score_sentence("123 ...", "hello", 0.5f);
    EXPECT_TRUE(no_expected.words.empty());
    EXPECT_EQ(no_expected.overall_score, 0.2f);
    const auto no_heard = sl::score_sentence("hello there", "", 0.75f);
    ASSERT_EQ(no_heard.words.size(), 2u);
    EXPECT_FALSE(no_heard.words[0].correct);
    EXPECT_EQ(no_heard.overall_score, 0.3f);
    EXPECT_EQ(no_heard.feedback, "Keep practicing! Focus on the words marked in red.");
}

TEST(SentenceRecord, NonFiniteScoreIsNull) {
    sl::SentenceScoreResult r;
    r.overall_score = kNotANumber;
    r.feedback = "f";
    // A default record has success true and empty texts and list; a NaN score is written as null.
    EXPECT_EQ(sl::to_json(r),
              R"({"expected_text":"","feedback":"f","overall_score":null,"success":true,)"
              R"("transcript":"","words":[]})");
}

TEST(WhisperEngine, TokenScoreIsTheLimitedMeanOrOneHalf) {
    // The first argument is divided by the second: 1.5/2 = 0.75. A count of 0 gives 0.5, 5/2 = 2.5
    // is limited to 1, and −1/2 is limited to 0.
    EXPECT_EQ(sl::token_score(0.0f, 0), 0.5f);
    EXPECT_FLOAT_EQ(sl::token_score(1.5f, 2), 0.75f);
    EXPECT_EQ(sl::token_score(5.0f, 2), 1.0f);
    EXPECT_EQ(sl::token_score(-1.0f, 2), 0.0f);
}

TEST(WhisperEngine, ReturnCodeTexts) {
    // Codes −1, 7 and 8 have fixed texts; another code, such as −6, gets the generic text with the
    // code appended.
    EXPECT_EQ(sl::whisper_error_text(-1), "Failed to calculate the spectrogram for some reason.");
    EXPECT_EQ(sl::whisper_error_text(7), "Failed to run the encoder.");
    EXPECT_EQ(sl::whisper_error_text(8), "Failed to run the decoder.");
    EXPECT_EQ(sl::whisper_error_text(-6),
              "Generic whisper error. Varies depending on the function. Error code: -6");
}

TEST(WhisperEngine, EmptySlotAnswersNotLoaded) {
    // A default slot holds no context, so transcription answers "not loaded" at once.
    sl::WhisperContextSlot slot;
    const std::vector<float> samples(16000, 0.0f);
    auto r = sl::transcribe_with_whisper(slot, samples);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Whisper model not loaded");
}

TEST(WhisperEngine, NulInModelPathIsRefusedBeforeTheLibrary) {
    sl::WhisperContextSlot slot;
    // The explicit length 15 keeps the embedded NUL at index 9. The made-up library name shows
    // that the path is refused before any loading, and the slot stays empty.
    const std::string path("/models/a\0b.bin", 15);
    auto r = sl::load_whisper_model(slot, "no-such-library.so", path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to load Whisper model: A null byte was detected in a user-provided string. "
              "Index: 9");
    EXPECT_FALSE(slot.context);
}

TEST(WhisperEngine, BundledLibraryIsPreferred) {
    const tovrana::test::TempDir temp("tovrana-whisper-lib");
    const auto& dir = temp.path();
    // With no bundled file, or with an empty directory, the bare library name is returned. Once
    // resources/whisper/libwhisper.so.1 exists under the directory, its full path is returned
    // instead.
    EXPECT_EQ(sl::whisper_library_path(dir), "libwhisper.so.1");
    EXPECT_EQ(sl::whisper_library_path({}), "libwhisper.so.1");
    tovrana::test::write_file(dir / "resources" / "whisper" / "libwhisper.so.1", "x");
    EXPECT_EQ(sl::whisper_library_path(dir), dir / "resources" / "whisper" / "libwhisper.so.1");
}

}  // namespace

// Pronunciation result records: colours, percentages, feedback, the builder and the JSON form.
#include "src/pronunciation_local/result.h"

#include "support/json.h"
#include "support/log.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace pl = tovrana::pronunciation_local;
using pl::ActualPhoneme;
using pl::PhonemeId;
using tovrana::test::LogCapture;

namespace {

// NaN and infinity probe the edges of each score mapping. The tables expect NaN to give red, 0
// percent and the lowest feedback, and positive infinity to give green and the saturated percent.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// SIL is also passed as the silence id in scoring(). The builder then treats an expected position
// with that id as a separator between words, not as a phoneme to score.
constexpr PhonemeId K = 17, AE = 4, T = 22, HH = 15, AH = 25, L = 32, OW = 12, W = 19, ER = 14,
                    D = 36, SIL = 0;

// Gives the largest float strictly below x, so each table can probe the value just under a
// threshold. For example, below(0.8f) must already be yellow while 0.8f itself is green.
float below(float x) {
    return std::nextafter(x, -kInf);
}

// The three vectors e, s and a run in step, with one expected id, one score and one actual phoneme
// per position. The list l holds the recognised labels, which the result joins with spaces into
// transcript and actual_ipa. It is empty by default, which gives an empty transcript.
pl::PhonemeScoring scoring(std::vector<PhonemeId> e, std::vector<float> s,
                           std::vector<ActualPhoneme> a, std::vector<std::string> l = {}) {
    pl::PhonemeScoring sc;
    sc.expected = std::move(e);
    sc.silence_id = SIL;
    sc.scores = std::move(s);
    sc.actual = std::move(a);
    sc.recognised = std::move(l);
    return sc;
}

}  // namespace

// --- Colour, percentage, feedback ---------------------------------------------------------------

struct ColorCase {
    float score;
    const char* color;
};
// GoogleTest calls these PrintTo overloads to name a failing parameter. Nine significant digits
// keep a value such as below(0.8f) distinguishable from 0.8f in the output.
void PrintTo(const ColorCase& c, std::ostream* os) {
    *os << std::setprecision(9) << c.score << "->" << c.color;
}
class ScoreColor : public ::testing::TestWithParam<ColorCase> {};
TEST_P(ScoreColor, Thresholds) {
    EXPECT_EQ(pl::score_color(GetParam().score), GetParam().color);
}
INSTANTIATE_TEST_SUITE_P(Table, ScoreColor,
                         ::testing::Values(ColorCase{1.0f, "green"}, ColorCase{0.8f, "green"},
                                           ColorCase{below(0.8f), "yellow"},
                                           ColorCase{0.5f, "yellow"}, ColorCase{below(0.5f), "red"},
                                           ColorCase{0.0f, "red"}, ColorCase{-1.0f, "red"},
                                           ColorCase{kNaN, "red"}, ColorCase{kInf, "green"}));

struct PercentCase {
    float score;
    std::uint32_t percent;
};
void PrintTo(const PercentCase& c, std::ostream* os) {
    *os << std::setprecision(9) << c.score << "->" << c.percent;
}
class ScorePercent : public ::testing::TestWithParam<PercentCase> {};
TEST_P(ScorePercent, RoundsHalvesAwayFromZeroAndSaturates) {
    EXPECT_EQ(pl::score_percent(GetParam().score), GetParam().percent) << GetParam().score;
}
// The percent is score times 100, rounded half away from zero and clamped to the 32-bit unsigned
// range. Negative values, NaN and -inf give 0. Any product that reaches 2^32 gives 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Table, ScorePercent,
    ::testing::Values(PercentCase{0.125f, 13},  // 12.5 exactly: away from zero, not to even
                      PercentCase{0.333f, 33}, PercentCase{0.145f, 15}, PercentCase{0.005f, 1},
                      PercentCase{1.0f, 100}, PercentCase{0.5f, 50}, PercentCase{0.0f, 0},
                      PercentCase{-0.0f, 0}, PercentCase{0.004f, 0}, PercentCase{-0.004f, 0},
                      PercentCase{-0.5f, 0}, PercentCase{-1e30f, 0}, PercentCase{kNaN, 0},
                      PercentCase{-kInf, 0},
                      // 42,949,668 x 100 is 4,294,966,784 in 32-bit floats: still in range.
                      PercentCase{42949668.0f, 4294966784u},
                      // The next float's product rounds to 2^32: saturates.
                      PercentCase{42949672.0f, 4294967295u}, PercentCase{1e30f, 4294967295u},
                      PercentCase{kInf, 4294967295u}));

TEST(ScorePercent, ProductIsComputedInFloats) {
    // 0.145f is 0.14499999582767487; times 100 in doubles that is 14.499999582767487 (14), in
    // 32-bit floats 14.5 (15).
    EXPECT_EQ(std::lround(0.145f * 100.0), 14);
    // This passes only if score_percent multiplies in float before rounding. A double product
    // would round to 14, as the check above shows.
    EXPECT_EQ(pl::score_percent(0.145f), 15u);
}

struct FeedbackCase {
    float overall;
    const char* feedback;
};
// The feedback is the text of the first threshold the overall score meets: at least 0.9, at least
// 0.75, at least 0.55, otherwise kKeep. NaN meets none of them and gets kKeep.
constexpr const char* kExcellent = "Excellent! Your pronunciation is very accurate.";
constexpr const char* kGood = "Good job! Minor phoneme differences detected.";
constexpr const char* kFair = "Fair. Some phonemes need improvement. Focus on highlighted sounds.";
constexpr const char* kKeep = "Keep practicing! Focus on the highlighted phonemes.";

// Only the first four characters of the expected text are printed, which is enough to tell the
// four messages apart.
void PrintTo(const FeedbackCase& c, std::ostream* os) {
    *os << std::setprecision(9) << c.overall << "->" << std::string_view(c.feedback).substr(0, 4);
}
class Feedback : public ::testing::TestWithParam<FeedbackCase> {};
// The second check runs the builder on a single position. With one position, the overall score
// equals that position's score, so the builder's feedback must match the direct call in every row.
TEST_P(Feedback, FirstRowThatHolds) {
    EXPECT_EQ(pl::pronunciation_feedback(GetParam().overall), GetParam().feedback);
    // Through the builder: one position whose score is the overall score.
    const auto r =
        pl::build_pronunciation_result(scoring({K}, {GetParam().overall}, {K}), {{"k", {K}}}, "k");
    EXPECT_EQ(r.feedback, GetParam().feedback);
}
INSTANTIATE_TEST_SUITE_P(Table, Feedback,
                         ::testing::Values(FeedbackCase{1.0f, kExcellent},
                                           // 0.9f is below the double 0.9: a 32-bit threshold.
                                           FeedbackCase{0.9f, kExcellent},
                                           FeedbackCase{below(0.9f), kGood},
                                           FeedbackCase{0.75f, kGood},
                                           FeedbackCase{below(0.75f), kFair},
                                           FeedbackCase{0.55f, kFair}, FeedbackCase{0.5499f, kKeep},
                                           FeedbackCase{0.0f, kKeep}, FeedbackCase{kNaN, kKeep}));

// --- make_phoneme_result ------------------------------------------------------------------------

TEST(MakePhonemeResult, CorrectNeedsHalfAndTheSameLabel) {
    // A result is correct only when the actual id equals the expected id and the score is at least
    // 0.5. A wrong label at 0.5, the right label just below 0.5, and NaN are all incorrect.
    EXPECT_FALSE(pl::make_phoneme_result(K, AE, 0.5f).correct);
    EXPECT_TRUE(pl::make_phoneme_result(K, K, 0.5f).correct);
    EXPECT_FALSE(pl::make_phoneme_result(K, K, below(0.5f)).correct);
    EXPECT_FALSE(pl::make_phoneme_result(K, K, kNaN).correct);
}

// A missing actual phoneme is reported with the expected label. Correctness then depends on the
// score alone: false at 0.0 and true at 0.7.
TEST(MakePhonemeResult, MissingActualShowsTheExpectedLabel) {
    const auto r = pl::make_phoneme_result(T, std::nullopt, 0.0f);
    EXPECT_EQ(r.actual, "T");
    EXPECT_FALSE(r.correct);
    EXPECT_EQ(pl::make_phoneme_result(T, std::nullopt, 0.7f).correct, true);
    // An id of 44 or more counts as no actual phoneme; a special id below 44 keeps its label.
    EXPECT_EQ(pl::make_phoneme_result(T, 44, 1.0f).actual, "T");
    EXPECT_EQ(pl::make_phoneme_result(T, 41, 1.0f).actual, "[PAD]");
    EXPECT_EQ(pl::make_phoneme_result(SIL, SIL, 1.0f).actual, "[SIL]");
    // An expected id that has no label is shown as "[?]".
    EXPECT_EQ(pl::make_phoneme_result(99, std::nullopt, 1.0f).expected, "[?]");
}

// to_json writes the fields in a fixed order. score and gop carry the same value, and color and
// status the same name. A whole number still prints with ".0". NaN prints as null, with percent 0
// and red.
TEST(MakePhonemeResult, JsonFieldsInOrder) {
    EXPECT_EQ(pl::to_json(pl::make_phoneme_result(K, AE, 0.8f)),
              R"({"expected":"K","actual":"AE","correct":false,"score":0.8,"score_percent":80,)"
              R"("gop":0.8,"color":"green","status":"green"})");
    EXPECT_EQ(pl::to_json(pl::make_phoneme_result(K, K, 1.0f)),
              R"({"expected":"K","actual":"K","correct":true,"score":1.0,"score_percent":100,)"
              R"("gop":1.0,"color":"green","status":"green"})");
    EXPECT_EQ(pl::to_json(pl::make_phoneme_result(K, K, kNaN)),
              R"({"expected":"K","actual":"K","correct":false,"score":null,"score_percent":0,)"
              R"("gop":null,"color":"red","status":"red"})");
}

// --- build_pronunciation_result -----------------------------------------------------------------

TEST(BuildPronunciationResult, SingleWord) {
    // LogCapture collects the log lines written during the test, so the single summary line from
    // the builder can be checked.
    LogCapture log;
    // The third position has no actual phoneme and a score of 0. recognised holds only two labels,
    // so transcript and actual_ipa read "K AE" while expected_ipa lists all three.
    const auto r = pl::build_pronunciation_result(
        scoring({K, AE, T}, {1.0f, 0.5f, 0.0f}, {K, AE, std::nullopt}, {"K", "AE"}),
        {{"cat", {K, AE, T}}}, "cat");
    ASSERT_EQ(r.phoneme_alignment.size(), 3u);
    EXPECT_EQ(r.phoneme_alignment[0].color, "green");
    EXPECT_EQ(r.phoneme_alignment[1].color, "yellow");
    EXPECT_EQ(r.phoneme_alignment[2].color, "red");
    EXPECT_EQ(r.phoneme_alignment[0].score_percent, 100u);
    EXPECT_EQ(r.phoneme_alignment[1].score_percent, 50u);
    EXPECT_EQ(r.phoneme_alignment[2].score_percent, 0u);
    ASSERT_EQ(r.words.size(), 1u);
    // The word score is the mean of its positions: (1.0 + 0.5 + 0.0) / 3 = 0.5, which is yellow.
    // The overall score is the same 0.5, which is under 0.55 and so gets kKeep.
    EXPECT_EQ(r.words[0].score, 0.5f);
    EXPECT_EQ(r.words[0].color, "yellow");
    EXPECT_EQ(r.overall_score, 0.5f);
    EXPECT_EQ(r.feedback, kKeep);

    const std::string k_ok =
        R"({"expected":"K","actual":"K","correct":true,"score":1.0,"score_percent":100,"gop":1.0,"color":"green","status":"green"})";
    const std::string ae_ok =
        R"({"expected":"AE","actual":"AE","correct":true,"score":0.5,"score_percent":50,"gop":0.5,"color":"yellow","status":"yellow"})";
    const std::string t_none =
        R"({"expected":"T","actual":"T","correct":false,"score":0.0,"score_percent":0,"gop":0.0,"color":"red","status":"red"})";
    // The same three phoneme objects appear twice in the JSON, once in the top-level
    // phoneme_alignment and again inside the word's phonemes.
    const std::string phonemes = "[" + k_ok + "," + ae_ok + "," + t_none + "]";
    EXPECT_EQ(
        pl::to_json(r),
        R"({"success":true,"feedback":"Keep practicing! Focus on the highlighted phonemes.",)"
        R"("overall_score":0.5,"scoring_method":"dtw_gop_local","transcript":"K AE",)"
        R"("expected_text":"cat","expected_ipa":"K AE T","actual_ipa":"K AE","phoneme_alignment":)" +
            phonemes +
            R"(,"words":[{"word":"cat","expected_ipa":"K AE T","score":0.5,)"
            R"("color":"yellow","phonemes":)" +
            phonemes + "}]}");

    // Exactly one line is logged. It shows the overall score to three decimals and the joined
    // recognised labels in quotes.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(
                  "[tovrana_lib::pronunciation_local][INFO] [charsiu] overall=0.500  ctc='K AE'"),
              std::string::npos)
        << lines[0];
}

TEST(BuildPronunciationResult, TwoWordsStepOverTheSilence) {
    // hello [SIL] world, each position with a score of its own.
    const std::vector<PhonemeId> e = {HH, AH, L, OW, SIL, W, ER, L, D};
    const std::vector<float> s = {0.1f, 0.2f, 0.3f, 0.4f, 0.9f, 0.6f, 0.7f, 0.8f, 1.0f};
    // Actual phonemes start out equal to the expected ones. Index 6, the ER of the second word,
    // becomes AH, so one phoneme there must come out incorrect.
    std::vector<ActualPhoneme> a(e.begin(), e.end());
    a[6] = AH;
    const auto r = pl::build_pronunciation_result(
        scoring(e, s, a, {"HH", "[SIL]", "W"}),
        {{"Hello,", {HH, AH, L, OW}}, {"world!", {W, ER, L, D}}}, "Hello, world!");
    EXPECT_EQ(r.expected_ipa, "HH AH L OW [SIL] W ER L D");
    EXPECT_EQ(r.transcript, "HH [SIL] W");
    EXPECT_EQ(r.actual_ipa, r.transcript);
    EXPECT_EQ(r.expected_text, "Hello, world!");
    // The silence position is dropped from the alignment, so nine expected positions give eight
    // entries. Entry 4 is therefore W with score 0.6, not the silence's 0.9.
    ASSERT_EQ(r.phoneme_alignment.size(), 8u);
    for (const auto& p : r.phoneme_alignment) EXPECT_NE(p.expected, "[SIL]");
    EXPECT_EQ(r.phoneme_alignment[4].expected, "W");
    EXPECT_EQ(r.phoneme_alignment[4].score, 0.6f);

    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_EQ(r.words[0].word, "Hello,");
    EXPECT_EQ(r.words[0].expected_ipa, "HH AH L OW");
    ASSERT_EQ(r.words[0].phonemes.size(), 4u);
    EXPECT_EQ(r.words[0].phonemes[3].score, 0.4f);
    EXPECT_EQ(r.words[1].word, "world!");
    EXPECT_EQ(r.words[1].expected_ipa, "W ER L D");
    ASSERT_EQ(r.words[1].phonemes.size(), 4u);
    EXPECT_EQ(r.words[1].phonemes[0].expected, "W");
    EXPECT_EQ(r.words[1].phonemes[0].score, 0.6f);  // starts after the separator
    EXPECT_EQ(r.words[1].phonemes[1].actual, "AH");
    EXPECT_FALSE(r.words[1].phonemes[1].correct);
    EXPECT_EQ(r.words[1].phonemes[3].score, 1.0f);

    // These recompute the means the way the builder sums: from -0.0, adding in order in 32-bit
    // floats, then dividing by the count. Only the eight non-silence scores count toward the
    // overall score, so the 0.9 is left out.
    const float w0 = (((-0.0f + 0.1f) + 0.2f) + 0.3f) + 0.4f;
    const float w1 = (((-0.0f + 0.6f) + 0.7f) + 0.8f) + 1.0f;
    EXPECT_EQ(r.words[0].score, w0 / 4.0f);
    EXPECT_EQ(r.words[1].score, w1 / 4.0f);
    EXPECT_EQ(r.overall_score, (w0 + 0.6f + 0.7f + 0.8f + 1.0f) / 8.0f);
}

// With no positions and no words, the overall score falls back to 0.5, which gives kKeep. Every
// string and array in the result is empty.
TEST(BuildPronunciationResult, Empty) {
    LogCapture log;
    const auto r = pl::build_pronunciation_result(scoring({}, {}, {}), {}, "");
    EXPECT_EQ(
        pl::to_json(r),
        R"({"success":true,"feedback":"Keep practicing! Focus on the highlighted phonemes.",)"
        R"("overall_score":0.5,"scoring_method":"dtw_gop_local","transcript":"","expected_text":"",)"
        R"("expected_ipa":"","actual_ipa":"","phoneme_alignment":[],"words":[]})");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("[charsiu] overall=0.500  ctc=''"), std::string::npos);
}

// A lone position with no actual phoneme and no recognised labels gives an empty transcript. The
// overall score is that position's own 0.0, not the 0.5 fallback used when there are no positions.
TEST(BuildPronunciationResult, EmptyRecognisedSequence) {
    const auto r =
        pl::build_pronunciation_result(scoring({K}, {0.0f}, {std::nullopt}), {{"k", {K}}}, "k");
    EXPECT_EQ(r.transcript, "");
    EXPECT_EQ(r.actual_ipa, "");
    EXPECT_EQ(r.overall_score, 0.0f);
}

TEST(BuildPronunciationResult, WordWithoutPositionsScoresHalf) {
    // More words than positions (never from the scorer): the second word has none.
    const auto r =
        pl::build_pronunciation_result(scoring({K}, {1.0f}, {K}), {{"k", {K}}, {"a", {AH}}}, "k a");
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_EQ(r.words[0].score, 1.0f);
    // A word that receives no positions scores 0.5 (yellow) with an empty phonemes array. Its
    // expected_ipa still comes from the word's own ids.
    EXPECT_EQ(r.words[1].score, 0.5f);
    EXPECT_EQ(r.words[1].color, "yellow");
    EXPECT_TRUE(r.words[1].phonemes.empty());
    EXPECT_EQ(r.words[1].expected_ipa, "AH");
    EXPECT_EQ(pl::to_json(r.words[1]),
              R"({"word":"a","expected_ipa":"AH","score":0.5,"color":"yellow","phonemes":[]})");
}

TEST(BuildPronunciationResult, MeansAreSummedInFloats) {
    // Ten positions of 0.1: summed in 32-bit floats the mean is 0.10000001; summed in doubles
    // and narrowed it would be 0.1.
    const std::vector<PhonemeId> e(10, AH);
    const std::vector<float> s(10, 0.1f);
    const auto r = pl::build_pronunciation_result(scoring(e, s, std::vector<ActualPhoneme>(10, AH)),
                                                  {{"ten", e}}, "ten");
    // This is the double-precision reference. Narrowed to float it prints as 0.1, unlike the
    // builder's float sum.
    double d = 0.0;
    for (float x : s) d += x;
    const float via_double = static_cast<float>(d / 10.0);
    EXPECT_EQ(tovrana::json::number(via_double), "0.1");
    EXPECT_EQ(tovrana::json::number(r.overall_score), "0.10000001");
    EXPECT_EQ(tovrana::json::number(r.words[0].score), "0.10000001");
    EXPECT_NE(pl::to_json(r).find(R"("overall_score":0.10000001,)"), std::string::npos);
}

// Sums start at -0.0, so a lone -0.0 score keeps its sign through the mean: -0.0 + -0.0 is -0.0,
// whereas +0.0 + -0.0 would be +0.0. The JSON form then prints "-0.0".
TEST(BuildPronunciationResult, SumsStartFromNegativeZero) {
    const auto r = pl::build_pronunciation_result(scoring({K}, {-0.0f}, {K}), {{"k", {K}}}, "k");
    EXPECT_TRUE(std::signbit(r.overall_score));
    EXPECT_TRUE(std::signbit(r.words[0].score));
    EXPECT_EQ(tovrana::json::number(r.overall_score), "-0.0");
}

// The two scores, 1.0 and one third, average to about 0.66667. The log rounds this to three
// decimals, giving 0.667.
TEST(BuildPronunciationResult, LogShowsThreeDecimals) {
    LogCapture log;
    (void)pl::build_pronunciation_result(
        scoring({K, T}, {1.0f, 0.0f / 3.0f + 1.0f / 3.0f}, {K, T}, {"K", "T"}), {{"kt", {K, T}}},
        "kt");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("[charsiu] overall=0.667  ctc='K T'"), std::string::npos)
        << log.lines()[0];
}

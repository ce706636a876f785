// The arithmetic of local phoneme scoring on hand-made inputs: the samples' preparation, the
// frames' classes, the forced alignment, the per-position measurements, the greedy reading, and
// the download's progress steps.
#include "src/pronunciation_local/model.h"
#include "src/pronunciation_local/scoring.h"
#include "support/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

using namespace tovrana::pronunciation_local;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr PhonemeId K = 17, AE = 4, T = 22, AH = 25, SIL = 0, UNK = 40, PAD = 41;

// One row per frame, each row `width` values that are low except 0.0 at the frame's class.
FrameMatrix frames_of(std::initializer_list<PhonemeId> classes, std::size_t width = 44) {
    FrameMatrix m;
    m.frames = classes.size();
    m.width = width;
    m.values.assign(m.frames * width, -5.0f);
    std::size_t t = 0;
    for (PhonemeId c : classes) {
        if (c < width) m.values[t * width + c] = 0.0f;
        ++t;
    }
    return m;
}

FrameMatrix matrix(std::size_t width, std::vector<float> values) {
    FrameMatrix m;
    m.width = width;
    m.frames = values.size() / width;
    m.values = std::move(values);
    return m;
}

std::vector<float> loud_at(std::size_t count, std::size_t from, std::size_t to) {
    std::vector<float> s(count, 0.0f);
    for (std::size_t i = from; i < to; ++i) s[i] = (i % 2 ? 0.5f : -0.5f);
    return s;
}

}  // namespace

TEST(FrameArgmax, LaterIndexWinsTiesAndNaN) {
    const struct {
        std::vector<float> row;
        std::size_t best;
    } cases[] = {
        {{}, 0},           {{7.0f}, 0},       {{1.0f, 3.0f, 2.0f}, 1}, {{3.0f, 3.0f}, 1},
        {{kNaN, 1.0f}, 1}, {{1.0f, kNaN}, 1}, {{2.0f, kNaN, 1.0f}, 2}, {{-kInf, -kInf, -kInf}, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_argmax(c.row), c.best) << ::testing::PrintToString(c.row);
}

TEST(TrimSilence, SearchesFramesFromBothEnds) {
    const struct {
        const char* what;
        std::vector<float> samples;
        std::size_t start, size;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"silent throughout stays whole", std::vector<float>(2000, 0.0f), 0, 2000},
        // 1,000 samples: start frames at 0, 320, 640; end frames ending at 1000, 680, 360.
        {"speech in the last 300 samples", loud_at(1000, 700, 1000), 640, 360},
        {"speech in the first 100 samples", loud_at(1000, 0, 100), 0, 360},
        {"320 samples or fewer are never trimmed", loud_at(320, 0, 0), 0, 320},
        {"loud middle", loud_at(3200, 1000, 1200), 960, 320},
    };
    for (const auto& c : cases) {
        const auto kept = trim_silence(c.samples);
        EXPECT_EQ(kept.size(), c.size) << c.what;
        if (!c.samples.empty() && !kept.empty())
            EXPECT_EQ(kept.data() - c.samples.data(), static_cast<std::ptrdiff_t>(c.start))
                << c.what;
    }
}

TEST(PreprocessSamples, ExtendsToTheMinimumAndNormalises) {
    const auto empty = preprocess_samples({});
    ASSERT_EQ(empty.size(), kMinSamples);
    for (float x : empty) ASSERT_EQ(x, 0.0f);  // the epsilon keeps silence finite

    std::vector<float> ramp(5000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.3f + 0.0001f * static_cast<float>(i);
    const auto out = preprocess_samples(ramp);
    ASSERT_EQ(out.size(), ramp.size());
    const double mean = std::accumulate(out.begin(), out.end(), 0.0) / out.size();
    double var = 0;
    for (float x : out) var += (x - mean) * (x - mean);
    EXPECT_NEAR(mean, 0.0, 1e-4);
    EXPECT_NEAR(var / out.size(), 1.0, 1e-3);  // population variance

    const auto short_loud = preprocess_samples(loud_at(1000, 0, 1000));
    EXPECT_EQ(short_loud.size(), kMinSamples);
}

TEST(SamplesRms, IsTheRootOfTheMeanSquare) {
    const std::vector<float> s = {3.0f, 4.0f};
    EXPECT_FLOAT_EQ(samples_rms(s), std::sqrt(12.5f));
}

TEST(LogSoftmax, RowsBecomeLogProbabilities) {
    auto m = matrix(3, {0.0f, 0.0f, 0.0f, 1000.0f, 0.0f, -kInf});
    log_softmax(m);
    for (int v = 0; v < 3; ++v) EXPECT_FLOAT_EQ(m.values[v], -std::log(3.0f));
    EXPECT_FLOAT_EQ(m.values[3], 0.0f);  // the maximum is taken out first: no overflow
    EXPECT_FLOAT_EQ(m.values[4], -1000.0f);
    EXPECT_EQ(m.values[5], -kInf);
}

TEST(ExpectedSequence, PutsSilenceBetweenWordsOnly) {
    const std::vector<WordPhonemes> words = {{"cat", {K, AE, T}}, {"a", {AH}}};
    EXPECT_THAT(expected_sequence(words, SIL), ElementsAre(K, AE, T, SIL, AH));
    EXPECT_THAT(expected_sequence({words[1]}, SIL), ElementsAre(AH));
    EXPECT_TRUE(expected_sequence({}, SIL).empty());
}

TEST(AlignPhonemes, FollowsTheBestMonotonicPath) {
    const struct {
        const char* what;
        FrameMatrix log_probs;
        std::vector<PhonemeId> expected;
        std::vector<std::size_t> path;
    } cases[] = {
        {"each phoneme where it is heard",
         frames_of({K, K, AE, T, T, T}),
         {K, AE, T},
         {0, 0, 1, 2, 2, 2}},
        {"one frame per phoneme", frames_of({K, AE, T}), {K, AE, T}, {0, 1, 2}},
        // Equal stay and advance scores stay: on flat rows the path advances only when forced.
        {"ties stay", matrix(44, std::vector<float>(4 * 44, -1.0f)), {K, AE}, {0, 1, 1, 1}},
        {"the last frame is forced onto the last phoneme",
         frames_of({K, K, K}),
         {K, AE},
         {0, 0, 1}},
        {"fewer frames than phonemes", frames_of({K, AE}), {K, AE, T, AH}, {3, 3}},
        {"no frames", FrameMatrix{}, {K}, {}},
        {"no phonemes", frames_of({K}), {}, {}},
        // An id beyond the output width emits -1e18 on every frame: it gets the one frame it must.
        {"unknown class", frames_of({K, K, K, K}, 30), {K, 35, K}, {0, 1, 2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_THAT(align_phonemes(c.log_probs, c.expected), ElementsAreArray(c.path)) << c.what;
}

TEST(AlignPhonemes, FirstPositionBelowTheFloorStaysInRange) {
    // Position 0 scores -inf (or an unknown class) on every frame: the path must not step
    // before the first position.
    auto m = matrix(2, {-kInf, 0.0f, -kInf, 0.0f, -kInf, 0.0f, -kInf, 0.0f});
    EXPECT_THAT(align_phonemes(m, std::vector<PhonemeId>{0, 1}), ElementsAre(1, 1, 1, 1));
    auto nan = matrix(2, {kNaN, 0.0f, kNaN, 0.0f, kNaN, 0.0f});
    for (std::size_t j : align_phonemes(nan, std::vector<PhonemeId>{0, 1})) EXPECT_LT(j, 2u);
    auto unknown = frames_of({K, K, K}, 20);
    for (std::size_t j : align_phonemes(unknown, std::vector<PhonemeId>{30, K})) EXPECT_LT(j, 2u);
}

TEST(ScorePhonemes, MeasuresAgreementAndTheMostFrequentClass) {
    const struct {
        const char* what;
        FrameMatrix log_probs;
        std::vector<PhonemeId> expected;
        std::vector<std::size_t> path;
        std::vector<float> scores;
        std::vector<ActualPhoneme> actual;
    } cases[] = {
        {"all agree",
         frames_of({K, AE, AE, T}),
         {K, AE, T},
         {0, 1, 1, 2},
         {1.0f, 1.0f, 1.0f},
         {K, AE, T}},
        {"share of agreeing frames",
         frames_of({K, T, T, AE}),
         {K, AE},
         {0, 0, 0, 1},
         {1.0f / 3.0f, 1.0f},
         {T, AE}},
        {"a tie goes to the higher id", frames_of({K, T}), {AH}, {0, 0}, {0.0f}, {T}},
        {"special classes do not vote",
         frames_of({PAD, PAD, UNK, K}),
         {K},
         {0, 0, 0, 0},
         {0.25f},
         {K}},
        {"only special classes: no actual phoneme",
         frames_of({PAD, PAD}),
         {K},
         {0, 0},
         {0.0f},
         {std::nullopt}},
        {"silence can be the actual phoneme",
         frames_of({SIL, SIL, K}),
         {K},
         {0, 0, 0},
         {1.0f / 3.0f},
         {SIL}},
        {"positions without frames",
         frames_of({K, AE}),
         {K, AE, T, AH},
         {3, 3},
         {0.0f, 0.0f, 0.0f, 0.0f},
         {std::nullopt, std::nullopt, std::nullopt, K}},
        {"no frames", FrameMatrix{}, {K, AE}, {}, {0.0f, 0.0f}, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto s = score_phonemes(c.log_probs, c.expected, c.path);
        EXPECT_THAT(s.scores, ElementsAreArray(c.scores)) << c.what;
        EXPECT_THAT(s.actual, ElementsAreArray(c.actual)) << c.what;
    }
}

TEST(CtcGreedyDecode, CollapsesRepeatsAndDropsSpecialClasses) {
    const struct {
        FrameMatrix log_probs;
        std::vector<std::string> labels;
    } cases[] = {
        {frames_of({K, K, PAD, K, AE, UNK, AE}), {"K", "K", "AE", "AE"}},
        {frames_of({PAD, PAD, SIL, SIL, AH}), {"[SIL]", "AH"}},
        {frames_of({PAD}), {}},
        {FrameMatrix{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_THAT(ctc_greedy_decode(c.log_probs), ElementsAreArray(c.labels));
}

TEST(ScoreFrames, HandsTheMeasurementsToTheResult) {
    auto m = frames_of({K, K, AE, T, SIL, AH, AH});
    log_softmax(m);
    const std::vector<WordPhonemes> words = {{"Cat", {K, AE, T}}, {"a!", {AH}}};
    const auto scoring = score_frames(m, expected_sequence(words, SIL), SIL);
    EXPECT_THAT(scoring.expected, ElementsAre(K, AE, T, SIL, AH));
    EXPECT_THAT(scoring.scores, ElementsAre(1.0f, 1.0f, 1.0f, 1.0f, 1.0f));
    EXPECT_THAT(scoring.recognised, ElementsAre("K", "AE", "T", "[SIL]", "AH"));
    const auto result = build_pronunciation_result(scoring, words, "Cat a!");
    EXPECT_EQ(result.overall_score, 1.0f);
    EXPECT_EQ(result.transcript, "K AE T [SIL] AH");
    EXPECT_EQ(result.phoneme_alignment.size(), 4u);
}

TEST(DownloadProgress, ReportsEveryFiveMillionBytes) {
    const struct {
        std::vector<std::uint64_t> chunks;
        std::vector<std::uint64_t> events;
    } cases[] = {
        {std::vector<std::uint64_t>(12, 1'000'000), {5'000'000, 10'000'000}},
        {{4'999'999, 1, 4'999'999, 1}, {5'000'000, 10'000'000}},
        {{4'900'000, 200'000, 4'900'000}, {5'100'000}},
        {{12'000'000}, {12'000'000}},
        {{4'999'999}, {}},
        {{0, 0}, {}},
    };
    for (const auto& c : cases) {
        tovrana::http::DownloadProgress p(kProgressStep);
        std::vector<std::uint64_t> events;
        for (auto n : c.chunks)
            if (auto due = p.add(n)) events.push_back(*due);
        EXPECT_THAT(events, ElementsAreArray(c.events));
        EXPECT_EQ(p.received(), std::accumulate(c.chunks.begin(), c.chunks.end(), 0ull));
    }
}

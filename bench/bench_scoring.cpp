// Local phoneme scoring after inference: forced alignment, per-phoneme measurements and the
// greedy reading for 1,500 frames and 300 expected phonemes (budget: under 5 ms), with and
// without the log-softmax of the model's 44 classes.
#include "src/pronunciation_local/scoring.h"

#include <benchmark/benchmark.h>

#include <random>

namespace pl = tovrana::pronunciation_local;

namespace {

constexpr std::size_t kFrames = 1500;
constexpr std::size_t kExpected = 300;
constexpr std::size_t kClasses = 44;

// Class scores that favour the expected phoneme of the frame's share of the recording, with
// noise, so the alignment meets both agreeing and disagreeing frames.
struct Case {
    pl::FrameMatrix logits;
    std::vector<pl::PhonemeId> expected;
};

Case make_case() {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<pl::PhonemeId> phoneme(1, 39);
    std::normal_distribution<float> noise(0.0f, 1.5f);
    Case c;
    c.expected.resize(kExpected);
    for (auto& id : c.expected) id = phoneme(rng);
    c.logits.frames = kFrames;
    c.logits.width = kClasses;
    c.logits.values.resize(kFrames * kClasses);
    for (std::size_t t = 0; t < kFrames; ++t) {
        const pl::PhonemeId heard = c.expected[t * kExpected / kFrames];
        for (std::size_t v = 0; v < kClasses; ++v)
            c.logits.values[t * kClasses + v] = noise(rng) + (v == heard ? 4.0f : 0.0f);
    }
    return c;
}

void BM_AlignAndScore(benchmark::State& state) {
    const Case c = make_case();
    pl::FrameMatrix log_probs = c.logits;
    pl::log_softmax(log_probs);
    for (auto _ : state) {
        auto scoring = pl::score_frames(log_probs, c.expected, pl::kSilenceId);
        benchmark::DoNotOptimize(scoring);
    }
}
BENCHMARK(BM_AlignAndScore)->Unit(benchmark::kMillisecond);

void BM_LogSoftmaxAlignAndScore(benchmark::State& state) {
    const Case c = make_case();
    for (auto _ : state) {
        pl::FrameMatrix log_probs = c.logits;
        pl::log_softmax(log_probs);
        auto scoring = pl::score_frames(log_probs, c.expected, pl::kSilenceId);
        benchmark::DoNotOptimize(scoring);
    }
}
BENCHMARK(BM_LogSoftmaxAlignAndScore)->Unit(benchmark::kMillisecond);

}  // namespace

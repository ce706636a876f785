// The arithmetic of local phoneme scoring: preparing the recorded samples for the model, the
// log-probabilities of its frames, the forced alignment of the expected phonemes to those
// frames and the per-phoneme measurements handed to `build_pronunciation_result`. Pure
// functions on plain data, so each rule is testable on hand-made matrices.
#pragma once

#include "src/pronunciation_local/phonemes.h"
#include "src/pronunciation_local/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovrana::pronunciation_local {

inline constexpr std::size_t kTrimFrame = 320;     // 20 ms at 16,000 Hz
inline constexpr std::size_t kMinSamples = 3200;   // 0.2 s: the shortest model input
inline constexpr float kSilenceRms = 0.01f;        // a trim frame louder than this is speech
inline constexpr float kNormalizeEpsilon = 1e-7f;  // keeps silence's deviation above zero
inline constexpr double kNoScore = -1e18;          // an alignment cell no path reaches
inline constexpr float kSampleRate = 16000.0f;

// T frames of V class values, row by row.
struct FrameMatrix {
    std::size_t frames = 0;
    std::size_t width = 0;
    std::vector<float> values;  // frames x width

    std::span<const float> row(std::size_t t) const { return {values.data() + t * width, width}; }
};

// sqrt(sum of squares / count), summed in 32-bit floats from -0.0.
float samples_rms(std::span<const float> samples);

// The index of the largest value; a tie or a comparison with NaN takes the later index.
std::size_t frame_argmax(std::span<const float> row);

// Drops quiet 320-sample frames from both ends; a recording silent throughout stays whole.
std::span<const float> trim_silence(std::span<const float> samples);

// Zero mean and unit population variance (with a small epsilon), in place.
void normalize_samples(std::span<float> samples);

// Trimmed, extended with zeros to at least 3,200 samples, normalised.
std::vector<float> preprocess_samples(std::span<const float> samples);

// Per row: value - max - ln(sum of exp(value - max)), in 32-bit floats.
void log_softmax(FrameMatrix& m);

// The words' ids in order with `silence` once between consecutive words.
std::vector<PhonemeId> expected_sequence(const std::vector<WordPhonemes>& words, PhonemeId silence);

// The monotonic forced alignment: for each frame, the expected position it belongs to. Empty
// when there are no frames or no expected phonemes. The path always ends on the last position.
std::vector<std::size_t> align_phonemes(const FrameMatrix& log_probs,
                                        std::span<const PhonemeId> expected);

struct PositionScores {
    std::vector<float> scores;
    std::vector<ActualPhoneme> actual;
};

// Per expected position: the share of its frames whose best class is the expected id, and
// the non-special class its frames preferred most often (the higher id on a tie).
PositionScores score_phonemes(const FrameMatrix& log_probs, std::span<const PhonemeId> expected,
                              std::span<const std::size_t> path);

// The greedy CTC reading: repeats collapse, special classes are left out.
std::vector<std::string> ctc_greedy_decode(const FrameMatrix& log_probs);

// Alignment, measurements and the greedy reading of log-probabilities, as the result needs.
PhonemeScoring score_frames(const FrameMatrix& log_probs, std::vector<PhonemeId> expected,
                            PhonemeId silence);

}  // namespace tovrana::pronunciation_local

// Local phoneme scoring's arithmetic. Sums run in 32-bit floats in index order from -0.0, the
// alignment in 64-bit floats, so that results do not depend on the compiler's choices.
#include "src/pronunciation_local/scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tovrana::pronunciation_local {

namespace {

// -1e18 as a 32-bit float, then widened: the emission of a class the model does not have.
constexpr double kMissingEmission = static_cast<double>(static_cast<float>(kNoScore));

// A class counts as a spoken phoneme only when it lies inside the phoneme table and is not
// special. The range test also keeps `votes[j][a]` inside its kPhonemeCount-wide array when the
// model has more classes than the table.
bool counts_as_actual(PhonemeId id) {
    return id < kPhonemeCount && !is_special_phoneme_id(id);
}

std::vector<std::size_t> frame_classes(const FrameMatrix& m) {
    std::vector<std::size_t> out(m.frames);
    for (std::size_t t = 0; t < m.frames; ++t) out[t] = frame_argmax(m.row(t));
    return out;
}

// Walks the frames once. path[t] names the position frame t belongs to, and that position gains a
// frame, a match when the frame's class equals its expected id, and a vote when the class counts
// as actual. A position with 4 frames of which 3 match scores 3/4 = 0.75; a position no frame
// reached keeps 0.0 and no actual phoneme.
PositionScores score_positions(std::span<const std::size_t> classes,
                               std::span<const PhonemeId> expected,
                               std::span<const std::size_t> path) {
    const std::size_t n = expected.size();
    std::vector<std::uint32_t> frames(n, 0), matches(n, 0);
    std::vector<std::array<std::uint32_t, kPhonemeCount>> votes(n);
    for (auto& v : votes) v.fill(0);
    // Frames past the end of either span are ignored, so an empty path leaves every position at
    // zero.
    const std::size_t frames_with_path = std::min(classes.size(), path.size());
    for (std::size_t t = 0; t < frames_with_path; ++t) {
        const std::size_t j = path[t];
        if (j >= n) continue;
        const std::size_t a = classes[t];
        ++frames[j];
        if (a == expected[j]) ++matches[j];
        if (counts_as_actual(a)) ++votes[j][a];
    }
    PositionScores out;
    out.scores.resize(n, 0.0f);
    out.actual.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (frames[j] > 0)
            out.scores[j] = static_cast<float>(matches[j]) / static_cast<float>(frames[j]);
        std::uint32_t best = 0;
        PhonemeId chosen = 0;
        for (PhonemeId id = 0; id < kPhonemeCount; ++id) {
            // Ascending ids with >= hand a tie to the higher id: 3 votes for id 5 and 3 for id 9
            // give 9. When no frame voted, best stays 0 and the position gets no actual phoneme,
            // whatever chosen ends as.
            if (votes[j][id] >= best) {
                best = votes[j][id];
                chosen = id;
            }
        }
        if (best > 0) out.actual[j] = chosen;
    }
    return out;
}

// Repeats collapse before the filter, and previous follows special classes too, so a special frame
// between equal phonemes keeps both: p,p,p gives one p, while p,s,p with s special gives p,p.
// Starting from kPadId skips a first frame of that class like a repeat.
std::vector<std::string> decode_classes(std::span<const std::size_t> classes) {
    std::vector<std::string> out;
    std::size_t previous = kPadId;
    for (const std::size_t a : classes) {
        if (a == previous) continue;
        previous = a;
        if (counts_as_actual(a)) out.emplace_back(phoneme_label(a));
    }
    return out;
}

}  // namespace

float samples_rms(std::span<const float> samples) {
    float sum = -0.0f;
    for (const float x : samples) sum += x * x;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

// The test is "not smaller than the best so far", true on equality and whenever a NaN is compared,
// so [1, 3, 3] gives 2; an empty row gives 0.
std::size_t frame_argmax(std::span<const float> row) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < row.size(); ++i)
        if (!(row[i] < row[best])) best = i;
    return best;
}

std::span<const float> trim_silence(std::span<const float> samples) {
    const std::size_t c = samples.size();
    if (c == 0) return {};
    std::size_t start = 0;
    // Front frames start at 0 and step by 320 while the frame start is below c - 320: for 1,000
    // samples it tests 0, 320 and 640. With no loud frame, start stays 0.
    for (std::size_t i = 0; c > kTrimFrame && i < c - kTrimFrame; i += kTrimFrame) {
        if (samples_rms(samples.subspan(i, kTrimFrame)) > kSilenceRms) {
            start = i;
            break;
        }
    }
    std::size_t end = c;
    // Back frames are aligned to the end: for 1,000 samples they end at 1,000, 680 and 360. Fewer
    // than 320 samples skip both loops and stay whole.
    for (std::size_t e = c; e >= kTrimFrame; e -= kTrimFrame) {
        if (samples_rms(samples.subspan(e - kTrimFrame, kTrimFrame)) > kSilenceRms) {
            end = e;
            break;
        }
    }
    return samples.subspan(start, std::max(start, end) - start);
}

void normalize_samples(std::span<float> x) {
    const float n = static_cast<float>(x.size());
    float sum = -0.0f;
    for (const float v : x) sum += v;
    const float mean = sum / n;
    float squares = -0.0f;
    for (const float v : x) squares += (v - mean) * (v - mean);
    // The epsilon keeps the divisor above zero, so an all-zero input stays all zeros instead of
    // becoming NaN.
    const float deviation = std::sqrt(squares / n + kNormalizeEpsilon);
    for (float& v : x) v = (v - mean) / deviation;
}

std::vector<float> preprocess_samples(std::span<const float> samples) {
    const auto kept = trim_silence(samples);
    std::vector<float> out(kept.begin(), kept.end());
    // Padding comes before normalisation, so the appended zeros take part in the mean and
    // deviation: 1,000 kept samples get 2,200 zeros.
    if (out.size() < kMinSamples) out.resize(kMinSamples, 0.0f);
    normalize_samples(out);
    return out;
}

void log_softmax(FrameMatrix& m) {
    for (std::size_t t = 0; t < m.frames; ++t) {
        float* row = m.values.data() + t * m.width;
        // Subtracting the row's maximum keeps every exponent at or below zero so the sum cannot
        // overflow; a row [1, 1] becomes about [-0.693, -0.693].
        float top = -std::numeric_limits<float>::infinity();
        for (std::size_t v = 0; v < m.width; ++v)
            if (row[v] > top) top = row[v];
        float sum = -0.0f;
        for (std::size_t v = 0; v < m.width; ++v) sum += std::exp(row[v] - top);
        const float log_sum = std::log(sum);
        for (std::size_t v = 0; v < m.width; ++v) row[v] = row[v] - top - log_sum;
    }
}

std::vector<PhonemeId> expected_sequence(const std::vector<WordPhonemes>& words,
                                         PhonemeId silence) {
    std::vector<PhonemeId> out;
    for (std::size_t w = 0; w < words.size(); ++w) {
        // A word with no phonemes still gets its separators: words A, (none), B give A, silence,
        // silence, B.
        if (w > 0) out.push_back(silence);
        out.insert(out.end(), words[w].phonemes.begin(), words[w].phonemes.end());
    }
    return out;
}

std::vector<std::size_t> align_phonemes(const FrameMatrix& log_probs,
                                        std::span<const PhonemeId> expected) {
    const std::size_t frames = log_probs.frames;
    const std::size_t n = expected.size();
    if (frames == 0 || n == 0) return {};
    auto emit = [&](std::size_t t, std::size_t j) {
        return expected[j] < log_probs.width
                   ? static_cast<double>(log_probs.values[t * log_probs.width + expected[j]])
                   : kMissingEmission;
    };
    // Two rows of scores suffice; of the back-pointers only "advanced from j-1" needs keeping.
    std::vector<double> previous(n, kNoScore), current(n, kNoScore);
    std::vector<std::uint8_t> advanced(frames * n, 0);
    // Only position 0 is reachable at frame 0; every other cell starts at kNoScore. Each later
    // frame either stays or advances one position, adding the log-probability of the expected id.
    previous[0] = emit(0, 0);
    for (std::size_t t = 1; t < frames; ++t) {
        std::uint8_t* adv = advanced.data() + t * n;
        // Position 0 has nowhere to advance from: it always stays, even when its score has
        // fallen below the floor (an unknown class or -inf log-probabilities).
        current[0] = previous[0] + emit(t, 0);
        for (std::size_t j = 1; j < n; ++j) {
            const double stay = previous[j];
            const double advance = previous[j - 1];
            if (stay >= advance) {
                current[j] = stay + emit(t, j);
            } else {
                current[j] = advance + emit(t, j);
                adv[j] = 1;
            }
        }
        previous.swap(current);
    }
    std::vector<std::size_t> path(frames);
    path[frames - 1] = n - 1;
    // The back-trace starts on the last position and subtracts each frame's advance bit: for a
    // best path 0, 0, 1 the bit at frame 2 is 1 and at frame 1 is 0.
    for (std::size_t t = frames - 1; t >= 1; --t) path[t - 1] = path[t] - advanced[t * n + path[t]];
    return path;
}

PositionScores score_phonemes(const FrameMatrix& log_probs, std::span<const PhonemeId> expected,
                              std::span<const std::size_t> path) {
    const auto classes = frame_classes(log_probs);
    return score_positions(classes, expected, path);
}

std::vector<std::string> ctc_greedy_decode(const FrameMatrix& log_probs) {
    const auto classes = frame_classes(log_probs);
    return decode_classes(classes);
}

PhonemeScoring score_frames(const FrameMatrix& log_probs, std::vector<PhonemeId> expected,
                            PhonemeId silence) {
    // Alignment and measurements read expected before it is moved into the result; moving it first
    // would hand them an empty span.
    const auto path = align_phonemes(log_probs, expected);
    const auto classes = frame_classes(log_probs);
    auto measured = score_positions(classes, expected, path);
    PhonemeScoring s;
    s.expected = std::move(expected);
    s.silence_id = silence;
    s.scores = std::move(measured.scores);
    s.actual = std::move(measured.actual);
    s.recognised = decode_classes(classes);
    return s;
}

}  // namespace tovrana::pronunciation_local

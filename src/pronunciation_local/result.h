// The answer of local pronunciation scoring: the per-position measurements that the scorer
// hands over (`PhonemeScoring`), the records the page receives, their colour and feedback
// rules, and `build_pronunciation_result`, which assembles them.
#pragma once

#include "src/pronunciation_local/phonemes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::pronunciation_local {

inline constexpr std::string_view kTarget = "tovrana_lib::pronunciation_local";
inline constexpr std::string_view kScoringMethod = "dtw_gop_local";

// Thresholds are 32-bit constants compared with 32-bit scores.
inline constexpr float kGreenFrom = 0.8f;
inline constexpr float kYellowFrom = 0.5f;
inline constexpr float kCorrectFrom = 0.5f;
inline constexpr float kExcellentFrom = 0.9f;
inline constexpr float kGoodFrom = 0.75f;
inline constexpr float kFairFrom = 0.55f;
// The score of a word without positions, and of an empty alignment.
inline constexpr float kNeutralScore = 0.5f;

// The class the model preferred most often on a position's frames; none when no frame voted.
using ActualPhoneme = std::optional<PhonemeId>;

// The scorer's measurements, indexed by expected position j in 0..N-1.
struct PhonemeScoring {
    std::vector<PhonemeId> expected;      // E: the words' ids, "[SIL]" once between words
    PhonemeId silence_id = kSilenceId;    // the id of "[SIL]"
    std::vector<float> scores;            // S: 0.0 to 1.0
    std::vector<ActualPhoneme> actual;    // A
    std::vector<std::string> recognised;  // L: the greedy reading, in frame order
};

struct PhonemeResult {
    std::string expected;
    std::string actual;
    bool correct = false;
    float score = 0.0f;
    std::uint32_t score_percent = 0;
    float gop = 0.0f;
    std::string color;
    std::string status;
};

struct WordResult {
    std::string word;
    std::string expected_ipa;
    float score = 0.0f;
    std::string color;
    std::vector<PhonemeResult> phonemes;
};

struct LocalPronunciationResult {
    bool success = true;
    std::string feedback;
    float overall_score = 0.0f;
    std::string scoring_method;
    std::string transcript;
    std::string expected_text;
    std::string expected_ipa;
    std::string actual_ipa;
    std::vector<PhonemeResult> phoneme_alignment;
    std::vector<WordResult> words;
};

// "green" from 0.8, "yellow" from 0.5, else "red" (NaN included).
std::string_view score_color(float score);

// 100 x score in 32-bit floats, rounded half away from zero; a negative or NaN product gives 0
// and one above 4,294,967,040 gives 4,294,967,295.
std::uint32_t score_percent(float score);

// The sentence for an overall score; NaN gives the last one.
std::string_view pronunciation_feedback(float overall_score);

PhonemeResult make_phoneme_result(PhonemeId expected, ActualPhoneme actual, float score);

// Positions beyond the end of `scoring.scores` or `scoring.actual` (which the scorer always
// fills to N) read as score 0.0 and no actual phoneme. Logs the overall score at info level.
LocalPronunciationResult build_pronunciation_result(const PhonemeScoring& scoring,
                                                    const std::vector<WordPhonemes>& words,
                                                    std::string_view expected_text);

// The records as JSON objects, fields in declared order, floats by the program's writer.
std::string to_json(const PhonemeResult& r);
std::string to_json(const WordResult& r);
std::string to_json(const LocalPronunciationResult& r);

}  // namespace tovrana::pronunciation_local

// Scoring a read-aloud sentence from its recognised words: the word tokens both texts are cut
// into, which expected words the recognition matched, the score, its feedback sentence and the
// answer record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::sentence_local {

inline constexpr std::string_view kTarget = "tovrana_lib::sentence_local";

// Fewer samples than this (a quarter of a second at 16 kHz) are not worth recognising.
inline constexpr std::size_t kMinSamples = 4000;

// Lower case (Unicode default mapping of the whole piece), then only a to z and the
// apostrophe U+0027, in order.
std::string normalize_word(std::string_view piece);

// The next non-empty token of `text` at or after `pos` (split at Unicode White_Space), with
// `pos` moved past it; nothing when the text holds no more tokens. The text is valid UTF-8.
std::optional<std::string> next_word_token(std::string_view text, std::size_t& pos);

// Every token of `text`, in order.
std::vector<std::string> word_tokens(std::string_view text);

// One flag per expected token: whether a longest common subsequence of the two token lists
// (backtracked with ties going up) takes it.
std::vector<bool> lcs_match_words(const std::vector<std::string>& expected,
                                  const std::vector<std::string>& transcript);

// (matched / max(expected, 1)) * 0.6 + token_score * 0.4 in 32-bit floats, limited to
// 0.0 ... 1.0; a NaN stays NaN.
float sentence_score(std::size_t matched, std::size_t expected, float token_score);

// The score in thousandths, halves away from zero.
float round_score(float score);

std::string_view sentence_feedback(float score);

struct SentenceWordScore {
    std::string word;
    bool correct = false;
};

struct SentenceScoreResult {
    std::string expected_text;
    std::string feedback;
    float overall_score = 0.0f;
    std::string transcript;
    std::vector<SentenceWordScore> words;
};

// The whole scoring of a transcript against the expected text.
SentenceScoreResult score_sentence(std::string_view expected_text, std::string_view transcript,
                                   float token_score);

std::string to_json(const SentenceScoreResult& result);

}  // namespace tovrana::sentence_local

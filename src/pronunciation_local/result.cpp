// Pronunciation result records and their builder.
#include "src/pronunciation_local/result.h"

#include "support/json.h"
#include "support/log.h"

#include <cmath>
#include <limits>

namespace tovrana::pronunciation_local {
namespace {

// Sums in 32-bit floats, in order, from -0.0: a double accumulator can round the mean to a
// different 32-bit value, and the page sees the digits.
template <class It, class Get>
float mean_f32(It first, It last, Get get, float empty_value) {
    // Starting from -0.0 rather than 0.0 leaves the first addend exact: -0.0 + x is x for every x,
    // including -0.0, so a run of negative zeros keeps its sign.
    float sum = -0.0f;
    std::size_t count = 0;
    for (It it = first; it != last; ++it, ++count) sum += get(*it);
    // With no items there is nothing to divide by, so the caller's neutral value is returned
    // instead of 0/0.
    if (count == 0) return empty_value;
    return sum / static_cast<float>(count);
}

// Joins the labels of the items with one space between them and none at either end. An empty range
// gives an empty string.
template <class Range, class Label>
std::string join(const Range& items, Label label) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ' ';
        first = false;
        out += label(item);
    }
    return out;
}

std::string join_labels(const std::vector<PhonemeId>& ids) {
    return join(ids, [](PhonemeId id) { return phoneme_label(id); });
}

// Serialises each phoneme record on its own so that the caller can embed the texts as one JSON
// array.
std::vector<std::string> to_json_items(const std::vector<PhonemeResult>& list) {
    std::vector<std::string> items;
    items.reserve(list.size());
    for (const auto& r : list) items.push_back(to_json(r));
    return items;
}

}  // namespace

// The first threshold met wins, so the bands are checked from the highest down.
std::string_view score_color(float score) {
    if (score >= kGreenFrom) return "green";
    if (score >= kYellowFrom) return "yellow";
    return "red";
}

std::uint32_t score_percent(float score) {
    const float product = score * 100.0f;
    // For example, 0.125 gives 12.5, which rounds to 13.
    const float rounded = std::round(product);  // halves away from zero
    // A NaN fails every comparison, so this negated test returns 0 for it as well as for values at
    // or below zero.
    if (!(rounded > 0.0f)) return 0;            // negative, zero or NaN
    // 4,294,967,040 is the largest 32-bit float below 2^32; anything larger saturates.
    if (rounded >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

std::string_view pronunciation_feedback(float overall_score) {
    if (overall_score >= kExcellentFrom) return "Excellent! Your pronunciation is very accurate.";
    if (overall_score >= kGoodFrom) return "Good job! Minor phoneme differences detected.";
    if (overall_score >= kFairFrom)
        return "Fair. Some phonemes need improvement. Focus on highlighted sounds.";
    return "Keep practicing! Focus on the highlighted phonemes.";
}

// A missing actual id, or one at 44 or above, falls back to the expected label. The phoneme then
// reads as matched, and `correct` depends only on the score. `gop` repeats the score and `status`
// repeats the colour.
PhonemeResult make_phoneme_result(PhonemeId expected, ActualPhoneme actual, float score) {
    PhonemeResult r;
    r.expected = std::string(phoneme_label(expected));
    r.actual = actual && *actual < kPhonemeCount ? std::string(phoneme_label(*actual)) : r.expected;
    r.correct = score >= kCorrectFrom && r.actual == r.expected;
    r.score = score;
    r.score_percent = score_percent(score);
    r.gop = score;
    r.color = std::string(score_color(score));
    r.status = r.color;
    return r;
}

LocalPronunciationResult build_pronunciation_result(const PhonemeScoring& scoring,
                                                    const std::vector<WordPhonemes>& words,
                                                    std::string_view expected_text) {
    const std::vector<PhonemeId>& e = scoring.expected;
    const std::size_t n = e.size();
    // Both lookups tolerate score or actual arrays shorter than `expected`: a missing score reads
    // 0.0f and a missing actual reads as empty.
    auto score_at = [&](std::size_t j) {
        return j < scoring.scores.size() ? scoring.scores[j] : 0.0f;
    };
    auto actual_at = [&](std::size_t j) {
        return j < scoring.actual.size() ? scoring.actual[j] : ActualPhoneme{};
    };

    LocalPronunciationResult result;
    // Silence positions are left out of the alignment, so `overall_score` averages only the scored
    // phonemes.
    for (std::size_t j = 0; j < n; ++j)
        if (e[j] != scoring.silence_id)
            result.phoneme_alignment.push_back(
                make_phoneme_result(e[j], actual_at(j), score_at(j)));

    // Walks `expected` as the words' phonemes joined by one separator each. For "hi" (HH AY) and
    // "yo" (Y OW), e is HH AY [SIL] Y OW with n=5. The first word takes positions 0 to 1, and
    // offset becomes 3. The second takes 3 to 4, and offset stops at 5.
    std::size_t offset = 0;
    result.words.reserve(words.size());
    for (const WordPhonemes& wp : words) {
        const std::size_t k = wp.phonemes.size();
        // Clipping at n means a word past the end of `expected` gets fewer phoneme results, or
        // none.
        const std::size_t end = std::min(n, offset + k);
        WordResult w;
        w.word = wp.word;
        w.expected_ipa = join_labels(wp.phonemes);
        // Summed the same way as mean_f32, so a word's score rounds like the overall mean does.
        float sum = -0.0f;
        std::size_t count = 0;
        for (std::size_t p = offset; p < end; ++p, ++count) {
            sum += score_at(p);
            w.phonemes.push_back(
                make_phoneme_result(wp.phonemes[p - offset], actual_at(p), score_at(p)));
        }
        // A word with no scored positions gets the neutral score instead of a division by zero.
        w.score = count == 0 ? kNeutralScore : sum / static_cast<float>(count);
        w.color = std::string(score_color(w.score));
        result.words.push_back(std::move(w));
        offset += k;
        // The skip is made only while positions remain, so no separator is assumed after the last
        // word.
        if (offset < n) ++offset;  // the "[SIL]" separator
    }

    result.overall_score = mean_f32(
        result.phoneme_alignment.begin(), result.phoneme_alignment.end(),
        [](const PhonemeResult& r) { return r.score; }, kNeutralScore);
    // Recognised strings are joined with single spaces, and `actual_ipa` repeats this same text.
    result.transcript = join(scoring.recognised, [](const std::string& s) { return s; });

    log::info(kTarget, "[charsiu] overall={:.3f}  ctc='{}'", result.overall_score,
              result.transcript);

    result.success = true;
    result.feedback = std::string(pronunciation_feedback(result.overall_score));
    result.scoring_method = std::string(kScoringMethod);
    result.expected_text = std::string(expected_text);
    result.expected_ipa = join_labels(e);
    result.actual_ipa = result.transcript;
    return result;
}

std::string to_json(const PhonemeResult& r) {
    return json::Object()
        .str("expected", r.expected)
        .str("actual", r.actual)
        .boolean("correct", r.correct)
        .num("score", r.score)
        .num("score_percent", r.score_percent)
        .num("gop", r.gop)
        .str("color", r.color)
        .str("status", r.status)
        .ordered();
}

// The phoneme records are serialised first and passed through `raw` as JSON text that is already
// built.
std::string to_json(const WordResult& r) {
    return json::Object()
        .str("word", r.word)
        .str("expected_ipa", r.expected_ipa)
        .num("score", r.score)
        .str("color", r.color)
        .raw("phonemes", json::array(to_json_items(r.phonemes)))
        .ordered();
}

// Words and alignment entries are serialised one by one in their stored order, then nested as
// arrays.
std::string to_json(const LocalPronunciationResult& r) {
    std::vector<std::string> words;
    words.reserve(r.words.size());
    for (const auto& w : r.words) words.push_back(to_json(w));
    return json::Object()
        .boolean("success", r.success)
        .str("feedback", r.feedback)
        .num("overall_score", r.overall_score)
        .str("scoring_method", r.scoring_method)
        .str("transcript", r.transcript)
        .str("expected_text", r.expected_text)
        .str("expected_ipa", r.expected_ipa)
        .str("actual_ipa", r.actual_ipa)
        .raw("phoneme_alignment", json::array(to_json_items(r.phoneme_alignment)))
        .raw("words", json::array(words))
        .ordered();
}

}  // namespace tovrana::pronunciation_local

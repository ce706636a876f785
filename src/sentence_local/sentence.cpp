// Sentence tokens, word matching, the score and its JSON answer.
#include "src/sentence_local/sentence.h"

#include "support/json.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tovrana::sentence_local {

// ICU lower-cases the whole piece first, so a multi-byte letter is lowered and then dropped. Every
// byte of a multi-byte UTF-8 sequence is 0x80 or above, so only ASCII bytes can pass the filter.
// Example: "Don't!" gives "don't", and "Café" gives "caf".
std::string normalize_word(std::string_view piece) {
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    std::string out;
    for (char c : lower)
        if ((c >= 'a' && c <= 'z') || c == '\'') out.push_back(c);
    return out;
}

// ICU's UTF-8 macros cast in the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
namespace {

// The character at `pos`: where the next one begins, and whether it is White_Space.
std::size_t step(std::string_view text, std::size_t pos, bool& space) {
    // The ICU macro works on a byte pointer and 32-bit indices, so the view and the position are
    // converted here.
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c;
    // U8_NEXT always moves `i` forward, by a whole character or past an ill-formed sequence, so
    // callers never stall at one position.
    U8_NEXT(p, i, n, c);
    // An ill-formed sequence yields a negative `c`; it counts as non-space and becomes part of a
    // word.
    space = c >= 0 && u_isUWhiteSpace(c);
    return static_cast<std::size_t>(i);
}

}  // namespace
#pragma GCC diagnostic pop

// The outer loop runs again when a piece normalises to nothing, so such pieces are skipped rather
// than returned. On return `pos` rests on the space that ended the token, or at the end; the next
// call skips that space.
std::optional<std::string> next_word_token(std::string_view text, std::size_t& pos) {
    bool space = false;
    while (pos < text.size()) {
        std::size_t after = step(text, pos, space);
        if (space) {
            pos = after;
            continue;
        }
        const std::size_t begin = pos;
        while (pos < text.size()) {
            after = step(text, pos, space);
            if (space) break;
            pos = after;
        }
        // A piece of digits or punctuation only normalises to nothing and is no token.
        std::string token = normalize_word(text.substr(begin, pos - begin));
        if (!token.empty()) return token;
    }
    return std::nullopt;
}

// Splitting stops once `next_word_token` returns nothing, so empty or all-space text gives an
// empty list.
std::vector<std::string> word_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (auto token = next_word_token(text, pos)) out.push_back(std::move(*token));
    return out;
}

// The table has (n+1)*(m+1) cells, where cell(i, j) is the LCS length of the first i expected and
// first j transcript tokens. Memory grows with the product of the two lengths.
std::vector<bool> lcs_match_words(const std::vector<std::string>& x,
                                  const std::vector<std::string>& y) {
    const std::size_t n = x.size(), m = y.size();
    std::vector<bool> matched(n, false);
    if (n == 0 || m == 0) return matched;
    const std::size_t width = m + 1;
    std::vector<std::uint32_t> table((n + 1) * width, 0);
    auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
        return table[i * width + j];
    };
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            cell(i, j) = x[i - 1] == y[j - 1] ? cell(i - 1, j - 1) + 1
                                              : std::max(cell(i - 1, j), cell(i, j - 1));
    std::size_t i = n, j = m;
    while (i > 0 && j > 0) {
        // Equal tokens are taken at once. Because ties step up, a repeated expected word matches
        // at its last place: "a b a" against "a" flags only the third token.
        if (x[i - 1] == y[j - 1]) {
            matched[i - 1] = true;
            --i;
            --j;
        } else if (cell(i - 1, j) >= cell(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    return matched;
}

float sentence_score(std::size_t matched, std::size_t expected, float token_score) {
    // The max keeps an empty expected list from dividing by zero; with no expected words the ratio
    // is 0 and only the token score counts.
    const float ratio =
        static_cast<float>(matched) / static_cast<float>(std::max<std::size_t>(expected, 1));
    // Example: 3 of 4 words with token score 0.5 gives 0.75*0.6 + 0.5*0.4 = 0.65.
    const float score = ratio * 0.6f + token_score * 0.4f;
    // std::clamp gives no defined answer for NaN, so it is returned before the clamp.
    if (std::isnan(score)) return score;
    return std::clamp(score, 0.0f, 1.0f);
}

float round_score(float score) {
    return std::round(score * 1000.0f) / 1000.0f;
}

// The caller passes the unrounded score. A NaN fails every comparison and gets the last sentence.
std::string_view sentence_feedback(float score) {
    if (score >= 0.9f) return "Excellent! Your pronunciation is very accurate.";
    if (score >= 0.75f) return "Good job! A few words need more practice.";
    if (score >= 0.55f) return "Fair. Keep practicing the highlighted words.";
    return "Keep practicing! Focus on the words marked in red.";
}

SentenceScoreResult score_sentence(std::string_view expected_text, std::string_view transcript,
                                   float token_score) {
    const std::vector<std::string> expected = word_tokens(expected_text);
    const std::vector<bool> matched = lcs_match_words(expected, word_tokens(transcript));
    const auto count = static_cast<std::size_t>(std::count(matched.begin(), matched.end(), true));
    const float score = sentence_score(count, expected.size(), token_score);

    SentenceScoreResult r;
    r.expected_text = std::string(expected_text);
    r.feedback = std::string(sentence_feedback(score));
    r.overall_score = round_score(score);
    r.transcript = std::string(transcript);
    r.words.reserve(expected.size());
    // The words listed are the normalised tokens, not the original spelling; `matched` has one
    // flag per expected token, so `k` indexes both.
    for (std::size_t k = 0; k < expected.size(); ++k) r.words.push_back({expected[k], matched[k]});
    return r;
}

std::string to_json(const SentenceScoreResult& r) {
    std::vector<std::string> words;
    words.reserve(r.words.size());
    for (const SentenceWordScore& w : r.words)
        words.push_back(json::Object()
                            .boolean("correct", w.correct)
                            .num("score", w.correct ? 1.0f : 0.0f)
                            .str("word", w.word)
                            .ordered());
    // The rounded score is widened and written with the digits of the 64-bit value.
    return json::Object()
        .str("expected_text", r.expected_text)
        .str("feedback", r.feedback)
        .num("overall_score", static_cast<double>(r.overall_score))
        .boolean("success", true)
        .str("transcript", r.transcript)
        .raw("words", json::array(words))
        .ordered();
}

}  // namespace tovrana::sentence_local

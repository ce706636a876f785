// Phoneme vocabulary, dictionary parsing rules (on small texts), the embedded dictionary,
// text_to_phonemes and the one-time guards.
#include "src/pronunciation_local/phonemes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pl = tovrana::pronunciation_local;
using pl::PhonemeId;
using ::testing::ElementsAre;

namespace {

using Ids = std::vector<PhonemeId>;

std::optional<Ids> lookup(const pl::PronouncingDictionary& d, std::string_view word) {
    const auto found = d.find(word);
    if (!found) return std::nullopt;
    return Ids(found->begin(), found->end());
}

std::optional<Ids> lookup(std::string_view word) {
    return lookup(pl::ensure_pronouncing_dictionary(), word);
}

// Ids of a space-separated symbol list, through the vocabulary.
Ids ids(std::string_view symbols) {
    Ids out;
    std::size_t pos = 0;
    while (pos <= symbols.size()) {
        std::size_t end = symbols.find(' ', pos);
        if (end == std::string_view::npos) end = symbols.size();
        const auto id = pl::phoneme_vocab_get(symbols.substr(pos, end - pos));
        EXPECT_TRUE(id.has_value()) << symbols.substr(pos, end - pos);
        if (id) out.push_back(*id);
        pos = end + 1;
    }
    return out;
}

pl::WordPhonemes wp(std::string word, std::string_view symbols) {
    return pl::WordPhonemes{std::move(word), ids(symbols)};
}

}  // namespace

// --- Labels and vocabulary -----------------------------------------------------------------

TEST(PhonemeLabels, MatchTheModelsOutputOrder) {
    const std::vector<std::string_view> expected = {
        "[SIL]", "NG", "F",  "M",  "AE", "R", "UW", "N",     "IY",    "AW",  "V",
        "UH",    "OW", "AA", "ER", "HH", "Z", "K",  "CH",    "W",     "EY",  "ZH",
        "T",     "EH", "Y",  "AH", "B",  "P", "TH", "DH",    "AO",    "G",   "L",
        "JH",    "OY", "SH", "D",  "AY", "S", "IH", "[UNK]", "[PAD]", "<s>", "</s>"};
    ASSERT_EQ(expected.size(), pl::kPhonemeCount);
    for (PhonemeId id = 0; id < expected.size(); ++id) {
        EXPECT_EQ(pl::PhonemeLabels[id], expected[id]) << id;
        EXPECT_EQ(pl::phoneme_label(id), expected[id]) << id;
    }
}

TEST(PhonemeLabels, OutOfRangeIdsAreUnknown) {
    EXPECT_EQ(pl::phoneme_label(43), "</s>");
    EXPECT_EQ(pl::phoneme_label(44), "[?]");
    EXPECT_EQ(pl::phoneme_label(static_cast<PhonemeId>(-1)), "[?]");
}

TEST(PhonemeLabels, SpecialIdsAreFortyToFortyThree) {
    for (PhonemeId id = 0; id < 50; ++id)
        EXPECT_EQ(pl::is_special_phoneme_id(id), id >= 40 && id <= 43) << id;
    EXPECT_FALSE(pl::is_special_phoneme_id(0));
    EXPECT_TRUE(pl::is_special_phoneme_id(41));
}

TEST(PhonemeVocabulary, HoldsEachLabelAtItsIndex) {
    const auto vocab = pl::build_phoneme_vocab();
    EXPECT_EQ(vocab.size(), 44u);
    EXPECT_EQ(pl::ensure_phoneme_vocab().size(), 44u);
    for (PhonemeId id = 0; id < pl::kPhonemeCount; ++id) {
        EXPECT_EQ(vocab.find(pl::PhonemeLabels[id]), id);
        EXPECT_EQ(pl::phoneme_vocab_get(pl::PhonemeLabels[id]), id);
    }
}

TEST(PhonemeVocabulary, IsByteForByte) {
    for (std::string_view s :
         std::vector<std::string_view>{"ng", "Ng", "", " AH", "AH ", "AH0", "[sil]", "SIL", "[?]",
                                       "[SIL]]", "AHAHAHAHAH", std::string_view("A\0", 2)})
        EXPECT_EQ(pl::phoneme_vocab_get(s), std::nullopt) << s;
    EXPECT_EQ(pl::phoneme_vocab_get("NG"), 1u);
    EXPECT_EQ(pl::phoneme_vocab_get("</s>"), 43u);
}

// --- Parsing rules, on small texts -----------------------------------------------------------

struct ParseCase {
    const char* name;
    std::string text;
    std::size_t size;
    std::vector<std::pair<std::string, std::optional<Ids>>> expect;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class DictionaryParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DictionaryParsing, FollowsTheSevenSteps) {
    const ParseCase& c = GetParam();
    const auto d = pl::build_pronouncing_dictionary(c.text);
    EXPECT_EQ(d.size(), c.size);
    EXPECT_EQ(d.empty(), c.size == 0);
    for (const auto& [word, want] : c.expect)
        EXPECT_EQ(lookup(d, word), want) << "word '" << word << "'";

    // The same text followed by a long line without a TAB: the fields above then have enough
    // bytes after them for the parser's vector path, which must agree with its byte loop.
    const auto padded = pl::build_pronouncing_dictionary(c.text + "\n" + std::string(200, 'x'));
    EXPECT_EQ(padded.size(), c.size);
    for (const auto& [word, want] : c.expect)
        EXPECT_EQ(lookup(padded, word), want) << "padded, word '" << word << "'";
}

const Ids kAH{25};

INSTANTIATE_TEST_SUITE_P(
    Rules, DictionaryParsing,
    ::testing::Values(
        ParseCase{"Empty", "", 0, {{"", std::nullopt}}},
        ParseCase{"OneLine", "hello\tHH AH L OW", 1, {{"hello", Ids{15, 25, 32, 12}}}},
        ParseCase{"LineWithoutTabAddsNothing",
                  "word AH",
                  0,
                  {{"word", std::nullopt}, {"word AH", std::nullopt}}},
        ParseCase{"UnknownSymbolDropped", "word\tAH XX", 1, {{"word", kAH}}},
        ParseCase{"OnlyUnknownSymbolsAddNothing", "word\tXX YY", 0, {{"word", std::nullopt}}},
        ParseCase{"StressDigitsAreNotSymbols", "word\tAH0 K1", 0, {{"word", std::nullopt}}},
        ParseCase{"SymbolsAreCaseSensitive", "word\tah k", 0, {{"word", std::nullopt}}},
        ParseCase{"LaterLineReplaces",
                  "word\tAH\nother\tK\nword\tK AE T",
                  2,
                  {{"word", Ids{17, 4, 22}}, {"other", Ids{17}}}},
        ParseCase{"LaterUnknownLineDoesNotReplace", "word\tAH\nword\tXX", 1, {{"word", kAH}}},
        ParseCase{"CrLfLikeLf",
                  "word\tAH\r\nother\tK AE\r\n",
                  2,
                  {{"word", kAH}, {"other", Ids{17, 4}}, {"word\r", std::nullopt}}},
        ParseCase{"LastLineCrRemoved", "word\tAH\r", 1, {{"word", kAH}}},
        ParseCase{
            "CrBeforeTabStaysInWord", "word\r\tAH", 1, {{"word\r", kAH}, {"word", std::nullopt}}},
        ParseCase{"LoneCrLinesSkipped", "\r\n\r\nword\tAH\r\n\r", 1, {{"word", kAH}}},
        ParseCase{"EmptyLinesSkipped",
                  "\n\nword\tAH\n\n\nother\tK\n",
                  2,
                  {{"word", kAH}, {"other", Ids{17}}}},
        ParseCase{"SplitAtFirstTab", "a\tb\tAH\tK", 1, {{"a", Ids{25, 17}}, {"b", std::nullopt}}},
        ParseCase{"WordTakenUnchanged", " Word.\tAH", 1, {{" Word.", kAH}, {"word", std::nullopt}}},
        ParseCase{"EmptyWord", "\tAH", 1, {{"", kAH}}},
        ParseCase{"OnlyATab", "\t", 0, {{"", std::nullopt}}},
        ParseCase{
            "AdjacentSeparators", "word\t  AH \t K\x0b\x0cT  ", 1, {{"word", Ids{25, 17, 22}}}},
        ParseCase{"UnicodeWhiteSpaceSplits",
                  "word\tAH\u00a0K\u3000T\u2028S\u0085N\u1680M\u2003F\u205fV",
                  1,
                  {{"word", Ids{25, 17, 22, 38, 7, 3, 2, 10}}}},
        ParseCase{"ZeroWidthSpaceIsNotWhiteSpace", "word\tAH\u200bK", 0, {{"word", std::nullopt}}},
        ParseCase{"IllFormedBytesAreNotWhiteSpace", "word\tAH\xa0K \xc2 T", 1, {{"word", Ids{22}}}},
        ParseCase{"SpecialLabelsAreSymbols",
                  "word\t[SIL] [PAD] AH </s>",
                  1,
                  {{"word", Ids{0, 41, 25, 43}}}},
        ParseCase{
            "PunctuationHeadwords",
            "!exclamation-point\tEH K S K L AH M EY SH AH N P OY N T\n'bout\tB AW T\n"
            "air_force\tEH R F AO R S\n\"quote\tK W OW T\nmr.\tM IH S T ER",
            5,
            {{"!exclamation-point", Ids{23, 17, 38, 17, 32, 25, 3, 20, 35, 25, 7, 27, 34, 7, 22}},
             {"'bout", Ids{26, 9, 22}},
             {"air_force", Ids{23, 5, 2, 30, 5, 38}},
             {"\"quote", Ids{17, 19, 12, 22}},
             {"mr.", Ids{3, 39, 38, 22, 14}},
             {"mr", std::nullopt}}},
        ParseCase{"NonAsciiWord", "café\tK AE F EY", 1, {{"café", Ids{17, 4, 2, 20}}}}),
    [](const ::testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

// Generated ASCII texts against a plain reading of the steps: fields of every length up to
// about 130 bytes, with ASCII whitespace of every kind, unknown and overlong pieces.
TEST(DictionaryParsing, AgreesWithAPlainReadingOnGeneratedTexts) {
    std::mt19937 rng(20240601);
    const std::vector<std::string> pieces = {"AH",  "K",        "NG", "[SIL]", "</s>", "XX",  "ah",
                                             "AH0", "AHAHAHAH", "A",  "[PAD]", "ZH",   "<s>", "IH"};
    const std::vector<std::string> separators = {" ",  " ",  " ",  "  ",  "\t",
                                                 "\v", "\f", "\r", " \t "};
    std::string text;
    std::map<std::string, Ids> reference;
    for (int line = 0; line < 4000; ++line) {
        const std::string word = "w" + std::to_string(rng() % 1500);
        std::string field;
        const int count = static_cast<int>(rng() % 30);
        if (rng() % 4 == 0) field += separators[rng() % separators.size()];
        for (int i = 0; i < count; ++i) {
            if (i > 0) field += separators[rng() % separators.size()];
            field += pieces[rng() % pieces.size()];
        }
        if (rng() % 4 == 0) field += separators[rng() % separators.size()];
        const bool crlf = rng() % 5 == 0;
        text += word + "\t" + field + (crlf ? "\r\n" : "\n");

        // The reading of the steps: one trailing CR goes, and then every ASCII whitespace splits.
        std::string f = field;
        Ids want;
        std::string piece;
        for (std::size_t i = 0; i <= f.size(); ++i) {
            const char ch = i < f.size() ? f[i] : ' ';
            if (ch == ' ' || (ch >= '\t' && ch <= '\r')) {
                if (const auto id = pl::phoneme_vocab_get(piece)) want.push_back(*id);
                piece.clear();
            } else {
                piece += ch;
            }
        }
        if (!want.empty()) reference[word] = want;
    }
    const auto d = pl::build_pronouncing_dictionary(text);
    EXPECT_EQ(d.size(), reference.size());
    for (const auto& [word, want] : reference) EXPECT_EQ(lookup(d, word), want) << word;
}

TEST(DictionaryParsing, DuplicateKeepsStoredKeyAndTakesNewIds) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "word\tAH\nword" + std::to_string(i) + "\tK\n";
    text += "word\tT";
    const auto d = pl::build_pronouncing_dictionary(text);
    EXPECT_EQ(d.size(), 1001u);
    EXPECT_EQ(lookup(d, "word"), Ids{22});
    EXPECT_EQ(lookup(d, "word999"), Ids{17});
}

TEST(DictionaryParsing, WordsAndPronunciationsOfThousandsOfBytes) {
    // Past 255 bytes of word or ids an entry is stored with wide lengths.
    const std::string long_word(3000, 'w');
    std::string many;
    Ids want;
    for (int i = 0; i < 400; ++i) {
        many += i % 2 ? "K " : "AH ";
        want.push_back(i % 2 ? 17 : 25);
    }
    const auto d = pl::build_pronouncing_dictionary(long_word + "\tAH\nmany\t" + many + "\n" +
                                                    long_word + "x\t" + many + "\nshort\tK");
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(lookup(d, long_word), kAH);
    EXPECT_EQ(lookup(d, "many"), want);
    EXPECT_EQ(lookup(d, long_word + "x"), want);
    EXPECT_EQ(lookup(d, "short"), Ids{17});
    EXPECT_EQ(lookup(d, std::string(2999, 'w')), std::nullopt);
}

TEST(DictionaryParsing, DictionaryOutlivesItsText) {
    std::string text = "hello\tHH AH L OW\nworld\tW ER L D";
    auto d = pl::build_pronouncing_dictionary(text);
    text.assign(text.size(), 'x');
    const auto moved = std::move(d);
    EXPECT_EQ(lookup(moved, "hello"), ids("HH AH L OW"));
    EXPECT_EQ(lookup(moved, "world"), ids("W ER L D"));
}

TEST(DictionaryParsing, KeysGrowBeyondTheReservedText) {
    pl::PronouncingDictionary d(4, 4);
    const std::uint8_t one[] = {25};
    for (int i = 0; i < 5000; ++i) d.insert("key-number-" + std::to_string(i), one);
    EXPECT_EQ(d.size(), 5000u);
    EXPECT_EQ(lookup(d, "key-number-0"), kAH);
    EXPECT_EQ(lookup(d, "key-number-4999"), kAH);
}

// --- The embedded dictionary ------------------------------------------------------------------

TEST(EmbeddedDictionary, TextIsLowerCaseSortedOneEntryALine) {
    const std::string_view text = pl::embedded_dictionary_text();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    std::size_t lines = 0;
    std::string_view previous;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string_view::npos) << line;
        const std::string_view word = line.substr(0, tab);
        if (lines > 0) {
            ASSERT_LT(previous, word) << "sorted by bytes, no duplicates";
        }
        for (char c : word) ASSERT_FALSE(c >= 'A' && c <= 'Z') << word;
        previous = word;
        ++lines;
        pos = end + 1;
    }
    // Every line parses into one entry.
    EXPECT_EQ(pl::ensure_pronouncing_dictionary().size(), lines);
    // The packaged source has some 126,000 words: far fewer means words were lost in the build.
    EXPECT_GT(lines, 120000u);
    EXPECT_LT(lines, 130000u);
}

TEST(EmbeddedDictionary, CommonWordsHaveTheirPronunciations) {
    EXPECT_EQ(lookup("the"), ids("DH AH"));
    EXPECT_EQ(lookup("read"), ids("R EH D"));
    EXPECT_EQ(lookup("live"), ids("L AY V"));
    EXPECT_EQ(lookup("record"), ids("R AH K AO R D"));
    EXPECT_EQ(lookup("a"), ids("AH"));
    EXPECT_EQ(lookup("data"), ids("D EY T AH"));
    EXPECT_EQ(lookup("either"), ids("IY DH ER"));
    EXPECT_EQ(lookup("mr"), ids("M IH S T ER"));
    EXPECT_EQ(lookup("mr."), ids("M IH S T ER"));
    EXPECT_EQ(lookup("u.s"), ids("Y UW Z"));
    EXPECT_EQ(lookup("can't"), ids("K AE N T"));
    EXPECT_EQ(lookup("'bout"), ids("B AW T"));
    EXPECT_EQ(pl::dictionary_lookup("hello").has_value(), true);
    // Case-sensitive keys; alternatives "word(2)" are not entries.
    EXPECT_EQ(lookup("The"), std::nullopt);
    EXPECT_EQ(lookup("read(2)"), std::nullopt);
    EXPECT_EQ(lookup(""), std::nullopt);
}

// --- text_to_phonemes -------------------------------------------------------------------------

TEST(TextToPhonemes, PunctuationStaysInTheWord) {
    EXPECT_THAT(pl::text_to_phonemes("Hello, world!"),
                ElementsAre(wp("Hello,", "HH AH L OW"), wp("world!", "W ER L D")));
}

TEST(TextToPhonemes, CaseFoldsToTheSameEntry) {
    const auto words = pl::text_to_phonemes("The cat sat on the mat");
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[0], wp("The", "DH AH"));
    EXPECT_EQ(words[4], wp("the", "DH AH"));
    EXPECT_EQ(words[1], wp("cat", "K AE T"));
    EXPECT_EQ(words[5], wp("mat", "M AE T"));
}

TEST(TextToPhonemes, InnerApostrophesStayOuterOnesGo) {
    EXPECT_THAT(pl::text_to_phonemes("I'm sure I can't"),
                ElementsAre(wp("I'm", "AY M"), wp("sure", "SH UH R"), wp("I", "AY"),
                            wp("can't", "K AE N T")));
    EXPECT_THAT(pl::text_to_phonemes("Don't! Mr. 'bout"),
                ElementsAre(wp("Don't!", "D OW N T"), wp("Mr.", "M IH S T ER"),
                            wp("'bout", "B AW T")));  // looked up as "bout", not "'bout"
}

TEST(TextToPhonemes, TypographicApostrophe) {
    // Trimmed at the left end: looked up as "cause", not as "'cause" (K AH Z).
    EXPECT_THAT(pl::text_to_phonemes("\u2019cause"), ElementsAre(wp("\u2019cause", "K AA Z")));
    // Inside a word it stays, and the dictionary has only the ASCII apostrophe.
    EXPECT_TRUE(pl::text_to_phonemes("don\u2019t").empty());
}

TEST(TextToPhonemes, PiecesTrimmedToNothingAreSkipped) {
    for (std::string_view text : std::vector<std::string_view>{"42", "\u2014", "&", "42 \u2014 &",
                                                               "", "   \t\n  ", "\u3000", "1,000."})
        EXPECT_TRUE(pl::text_to_phonemes(text).empty()) << text;
    EXPECT_THAT(pl::text_to_phonemes("42 cats!!"), ElementsAre(wp("cats!!", "K AE T S")));
}

TEST(TextToPhonemes, NonEnglishLettersAreNotFound) {
    EXPECT_TRUE(pl::text_to_phonemes("Stra\u00dfe caf\u00e9 \u4e16\u754c").empty());
}

TEST(TextToPhonemes, HyphenatedWordsAreLookedUpWhole) {
    // The packaged dictionary has "well-known" (plain word lists often lack it): found whole,
    // never as "well" and "known".
    EXPECT_THAT(pl::text_to_phonemes("well-known"), ElementsAre(wp("well-known", "W EH L N OW N")));
    const auto d = pl::build_pronouncing_dictionary("well\tW EH L\nknown\tN OW N");
    EXPECT_TRUE(pl::text_to_phonemes("well-known", d).empty());
    EXPECT_THAT(pl::text_to_phonemes("-well- known--", d),
                ElementsAre(wp("-well-", "W EH L"), wp("known--", "N OW N")));
}

TEST(TextToPhonemes, SplitsAtUnicodeWhiteSpace) {
    EXPECT_THAT(pl::text_to_phonemes("hello\u00a0world\u3000the\u2029a"),
                ElementsAre(wp("hello", "HH AH L OW"), wp("world", "W ER L D"), wp("the", "DH AH"),
                            wp("a", "AH")));
    // U+200B is no separator: one piece, not in the dictionary.
    EXPECT_TRUE(pl::text_to_phonemes("hello\u200bworld").empty());
}

// Rules that the packaged text cannot show, on a text of the test's own.
TEST(TextToPhonemes, OnASmallDictionary) {
    const auto d = pl::build_pronouncing_dictionary(
        "!exclamation-point\tEH K S\n'bout\tB AW T\ncaf\u00e9\tK AE F EY\n"
        "\u03bf\u03b4\u03bf\u03c2\tAH\nb2b\tB IY T UW B IY\nword\tAH\nword\tK\n\tT\r\n");
    // Keys that begin or end with a non-letter cannot be reached.
    EXPECT_TRUE(pl::text_to_phonemes("!exclamation-point 'bout", d).empty());
    // Non-ASCII lower-casing of the whole piece: E acute, and the final sigma of Greek.
    EXPECT_THAT(pl::text_to_phonemes("CAF\u00c9! \u039f\u0394\u039f\u03a3", d),
                ElementsAre(wp("CAF\u00c9!", "K AE F EY"), wp("\u039f\u0394\u039f\u03a3", "AH")));
    // Inner digits stay, outer ones go; a later line won.
    EXPECT_THAT(pl::text_to_phonemes("B2B 4word2", d),
                ElementsAre(wp("B2B", "B IY T UW B IY"), wp("4word2", "K")));
    // The lookup is skipped only when the key is absent: this text has an empty word.
    EXPECT_THAT(pl::text_to_phonemes("42", d), ElementsAre(wp("42", "T")));
    const auto empty = pl::build_pronouncing_dictionary("");
    EXPECT_TRUE(pl::text_to_phonemes("word", empty).empty());
}

// --- One-time guards --------------------------------------------------------------------------

namespace {

// Runs in a fresh process: races threads to the first lookup.
[[noreturn]] void race_to_first_lookup() {
    if (pl::dictionary_initialisations() != 0) std::_Exit(2);
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const pl::PronouncingDictionary*> seen(kThreads);
    std::vector<const pl::PhonemeVocabulary*> vocab_seen(kThreads);
    std::vector<int> found(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (i % 2 == 0) {
                found[i] = pl::text_to_phonemes("Hello, world!").size() == 2;
            } else {
                found[i] = pl::dictionary_lookup("hello").has_value() &&
                           pl::phoneme_vocab_get("AH") == 25u;
            }
            seen[i] = &pl::ensure_pronouncing_dictionary();
            vocab_seen[i] = &pl::ensure_phoneme_vocab();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i)
        if (!found[i] || seen[i] != seen[0] || vocab_seen[i] != vocab_seen[0]) std::_Exit(3);
    if (pl::dictionary_initialisations() != 1) std::_Exit(4);
    if (seen[0]->size() < 120000) std::_Exit(5);
    std::_Exit(0);
}

}  // namespace

TEST(DictionaryGuard, ThreadsRacingToTheFirstLookupBuildItOnce) {
    // "threadsafe" re-runs the test binary for the child, so the dictionary is not yet built there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race_to_first_lookup(), ::testing::ExitedWithCode(0), "");
}

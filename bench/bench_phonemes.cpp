// Building the pronouncing dictionary from the embedded text (budget: under 20 ms), and
// text_to_phonemes per word on the process-wide dictionary.
#include "src/pronunciation_local/phonemes.h"

#include <benchmark/benchmark.h>

#include <string>

namespace pl = tovrana::pronunciation_local;

namespace {

// The builder called directly, outside the one-time guard: every iteration parses the whole text.
void BM_BuildPronouncingDictionary(benchmark::State& state) {
    const std::string_view text = pl::embedded_dictionary_text();
    pl::ensure_phoneme_vocab();
    std::size_t entries = 0;
    for (auto _ : state) {
        auto dictionary = pl::build_pronouncing_dictionary(text);
        entries = dictionary.size();
        benchmark::DoNotOptimize(dictionary);
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuildPronouncingDictionary)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A sentence of 20 words: plain, punctuated, capitalised, unknown and non-ASCII pieces.
constexpr std::string_view kSentence =
    "The quick brown fox, don't you know, jumped over Mr. Smith's lazy dog! "
    "Well-known caf\u00e9s open at 42 o'clock \u2019cause they're great.";

void BM_TextToPhonemesPerWord(benchmark::State& state) {
    pl::ensure_pronouncing_dictionary();
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < kSentence.size(); ++i)
        if ((i == 0 || kSentence[i - 1] == ' ') && kSentence[i] != ' ') ++pieces;
    for (auto _ : state) {
        auto words = pl::text_to_phonemes(kSentence);
        benchmark::DoNotOptimize(words);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pieces));
    state.counters["ns_per_word"] =
        benchmark::Counter(static_cast<double>(state.iterations() * pieces),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TextToPhonemesPerWord);

void BM_TextToPhonemesAsciiWord(benchmark::State& state) {
    pl::ensure_pronouncing_dictionary();
    for (auto _ : state) {
        auto words = pl::text_to_phonemes("Hello,");
        benchmark::DoNotOptimize(words);
    }
}
BENCHMARK(BM_TextToPhonemesAsciiWord);

}  // namespace

// Building the pronouncing dictionary from the embedded text (budget: under 20 ms; it took
// 34 ms before it was written in place with masks of the lines), in a fresh process as the
// first scoring call meets it and again in a warm one, and text_to_phonemes per word on the
// process-wide dictionary.
#include "src/pronunciation_local/phonemes.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace pl = tovrana::pronunciation_local;

namespace {

constexpr const char* kFirstBuildChild = "--first-build-child";

// The first build in a process of its own, as the first scoring call meets it: the text's
// pages are not yet read and no memory has been handed out before. Each iteration starts this
// program again, which times ensure_pronouncing_dictionary once and prints the nanoseconds.
void BM_FirstBuildInAFreshProcess(benchmark::State& state) {
    for (auto _ : state) {
        int out[2];
        if (::pipe(out) != 0) return state.SkipWithError("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char self[] = "/proc/self/exe";
        char flag[64];
        std::snprintf(flag, sizeof flag, "%s", kFirstBuildChild);
        char* argv[] = {self, flag, nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char answer[64] = {};
        std::size_t got = 0;
        for (ssize_t n; got + 1 < sizeof answer &&
                        (n = ::read(out[0], answer + got, sizeof answer - 1 - got)) > 0;)
            got += static_cast<std::size_t>(n);
        ::close(out[0]);
        int status = 0;
        if (spawned == 0) ::waitpid(pid, &status, 0);
        if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got == 0)
            return state.SkipWithError("the child build failed");
        state.SetIterationTime(std::strtod(answer, nullptr) / 1e9);
    }
    state.SetLabel("before: 20 ms with the slot table on small pages, 34 ms before that");
}
BENCHMARK(BM_FirstBuildInAFreshProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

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
    state.SetLabel("before: 29 ms at load 13");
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

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kFirstBuildChild) == 0) {
        const auto start = std::chrono::steady_clock::now();
        const auto& dictionary = pl::ensure_pronouncing_dictionary();
        const auto took = std::chrono::steady_clock::now() - start;
        if (dictionary.empty()) return 1;
        std::printf("%lld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

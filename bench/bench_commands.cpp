// Command table costs: dispatching a synchronous command, and reading a long list of numbers
// (a recording of 10 s at 16 kHz) from a JSON argument.
#include "shell/handle.h"
#include "src/lib/app/commands.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <random>
#include <string>

namespace {

std::shared_ptr<shell::AppHandle> app() {
    // The context is built on the first call only; each call then returns a fresh handle that
    // points at that one shared context.
    static shell::AppContext ctx = std::move(shell::build_app_context()).value();
    auto a = std::make_shared<shell::AppHandle>();
    a->context = &ctx;
    return a;
}

void dispatch_sync_command(benchmark::State& state) {
    auto handle = app();
    std::size_t bytes = 0;
    for (auto _ : state) {
        shell::Invoke call;
        call.command = "get_app_build_info";
        call.payload.data = boost::json::object();
        call.app = handle;
        // The responder adds each answer's text length to bytes, so the reply is consumed and
        // cannot be optimised away.
        call.responder = shell::Responder([&bytes](shell::Answer a) { bytes += a.text.size(); });
        benchmark::DoNotOptimize(tovrana::lib::invoke_handler(call));
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(dispatch_sync_command);

// Seed 7 gives the same floats in [-1, 1) every time; std::to_string writes six decimals each, so
// 160,000 samples, 10 s at 16 kHz, make a text of well over a megabyte.
std::string samples_json(std::size_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::string s = R"({"expectedText":"hello","audioPcmF32":[)";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += std::to_string(d(rng));
    }
    return s + "]}";
}

void read_160k_numbers(benchmark::State& state) {
    // Parsed once, outside the loop, so this run times only the copy and numbers(), while the next
    // run adds the parse on every iteration.
    const auto value = boost::json::parse(samples_json(160000));
    auto handle = app();
    for (auto _ : state) {
        shell::Payload p;
        p.data = value;  // the copy is part of what a call costs: the payload is moved into Args
        tovrana::lib::Args args("score_pronunciation_local", std::move(p), handle);
        auto samples = args.numbers("audioPcmF32");
        benchmark::DoNotOptimize(samples);
    }
}
BENCHMARK(read_160k_numbers)->Unit(benchmark::kMillisecond);

void parse_and_read_160k_numbers(benchmark::State& state) {
    const std::string text = samples_json(160000);
    auto handle = app();
    for (auto _ : state) {
        shell::Payload p;
        p.data = boost::json::parse(text);
        tovrana::lib::Args args("score_pronunciation_local", std::move(p), handle);
        auto samples = args.numbers("audioPcmF32");
        benchmark::DoNotOptimize(samples);
    }
    // Counting the JSON text's length turns the result into a parse-and-read throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_and_read_160k_numbers)->Unit(benchmark::kMillisecond);

}  // namespace

// Handing a trivial task to the blocking pool and awaiting its result: with a thread already
// waiting (warm), with a thread started for it (cold: threads end as soon as they are idle),
// and the whole road of a command task that awaits blocking work.
#include "shell/runtime.h"

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>

#include <chrono>

namespace {

int hand_off(shell::BlockingPool& pool) {
    return shell::asio::co_spawn(
               pool.get_executor(), []() -> shell::asio::awaitable<int> { co_return 1; },
               shell::asio::use_future)
        .get();
}

void blocking_handoff_warm(benchmark::State& state) {
    shell::BlockingPool pool(64, std::chrono::seconds(60));
    hand_off(pool);
    int sum = 0;
    for (auto _ : state) sum += hand_off(pool);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(blocking_handoff_warm)->Unit(benchmark::kMicrosecond);

void blocking_handoff_cold(benchmark::State& state) {
    shell::BlockingPool pool(64, std::chrono::milliseconds(0));
    int sum = 0;
    for (auto _ : state) sum += hand_off(pool);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(blocking_handoff_cold)->Unit(benchmark::kMicrosecond);

void run_blocking_from_a_command_task(benchmark::State& state) {
    int sum = 0;
    for (auto _ : state) {
        sum += shell::asio::co_spawn(
                   shell::runtime().workers(),
                   []() -> shell::asio::awaitable<int> {
                       co_return co_await shell::run_blocking([] { return 1; });
                   },
                   shell::asio::use_future)
                   .get();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(run_blocking_from_a_command_task)->Unit(benchmark::kMicrosecond);

}  // namespace

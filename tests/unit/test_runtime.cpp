// The runtime's worker and blocking pools as command tasks use them.
#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

TEST(Runtime, BlockingWorkKeepsItsCapturesAndResumesOnTheWorkers) {
    std::promise<std::string> done;
    auto future = done.get_future();
    const std::string long_text(100, 'x');  // heap-owned: a closure destroyed twice would show
    shell::spawn(
        [](std::string text, std::promise<std::string>* out) -> shell::asio::awaitable<void> {
            const auto worker = std::this_thread::get_id();
            std::thread::id blocking;
            auto first = [text, &blocking] {
                blocking = std::this_thread::get_id();
                return text + "!";
            };
            std::string got = co_await shell::run_blocking(first);
            co_await shell::run_blocking(
                [&got] { got += "?"; });  // references only: may be a temporary
            EXPECT_NE(blocking, worker);
            out->set_value(got);
        }(long_text, &done));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), long_text + "!?");
}

TEST(Runtime, AnExceptionInATaskReachesItsHandler) {
    std::promise<bool> caught;
    auto future = caught.get_future();
    shell::spawn(
        []() -> shell::asio::awaitable<void> {
            co_await shell::run_blocking([] { return 1; });
            throw std::runtime_error("boom");
        }(),
        [&caught](std::exception_ptr e) { caught.set_value(e != nullptr); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

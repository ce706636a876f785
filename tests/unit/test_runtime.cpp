// The runtime's worker and blocking pools as command tasks use them.
#include "shell/runtime.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using boost::asio::post;

// The coroutine takes the string by value and `first` captures its own copy, so the text must
// survive two hops to the blocking pool and back. The expected result "x…x!?" shows that both
// closures ran, in order, and that `got` was updated across the second suspension.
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
            // `worker` was read before the first co_await, so this checks that the blocking
            // closure ran on a different thread from the one that started the coroutine.
            EXPECT_NE(blocking, worker);
            out->set_value(got);
        }(long_text, &done));
    // The ten-second bound makes a task that never resumes fail the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), long_text + "!?");
}

TEST(Runtime, AnExceptionInATaskReachesItsHandler) {
    std::promise<bool> caught;
    auto future = caught.get_future();
    // The exception is thrown after a co_await, so it comes from resumed code. spawn's second
    // argument receives the task's exception_ptr, and the handler reports whether that pointer is
    // non-null.
    shell::spawn(
        []() -> shell::asio::awaitable<void> {
            co_await shell::run_blocking([] { return 1; });
            throw std::runtime_error("boom");
        }(),
        [&caught](std::exception_ptr e) { caught.set_value(e != nullptr); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST(Runtime, ABlockingBodyThatThrowsIsAnsweredWithWhatStoppedIt) {
    struct Case {
        std::function<shell::Answer()> body;
        std::string answer;
    };
    // Returned answers print as "ok: …" or "error: …". A std::exception gets the first text plus
    // ": " plus its what(). Any other thrown value gets the second text in place of what().
    const Case cases[] = {
        {[] { return shell::Answer::json_text("1"); }, "ok: 1"},
        {[] { return shell::Answer::error("no"); }, "error: no"},
        {[]() -> shell::Answer { throw std::runtime_error("boom"); }, "error: Task panicked: boom"},
        {[]() -> shell::Answer { throw 42; }, "error: Task panicked: unknown failure"},
    };
    for (const auto& c : cases) {
        const shell::Answer a = tovrana::test::await_answer(
            shell::answer_on_blocking_pool(c.body, "Task panicked", "unknown failure"),
            std::chrono::seconds(10));
        EXPECT_EQ(tovrana::test::answer_text(a), c.answer);
    }
}

namespace {

// Holds every task that waits on it until opened; counts the tasks that have started.
class Gate {
  public:
    // The count goes up and waiters are woken before the task blocks, so started() sees this task
    // as soon as it reaches the gate. One condition variable serves both the count and the
    // opening.
    void wait() {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // False when fewer than `n` tasks have started within the fence.
    bool started(std::size_t n) {
        std::unique_lock lock(mutex_);
        // wait_for with a predicate returns the predicate's final value, so false means fewer than
        // n tasks had started when the ten seconds ran out.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
    }
    std::size_t started_now() {
        std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t started_ = 0;
    bool open_ = false;
};

// Polls every 5 ms for up to ten seconds until the pool has at most n threads, because threads
// leave only after their idle timeout.
bool shrinks_to(shell::BlockingPool& pool, std::size_t n) {
    const auto fence = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.thread_count() > n) {
        if (std::chrono::steady_clock::now() > fence) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(BlockingPool, EveryTaskStartsAtOnceBelowTheCapAndIdleThreadsEnd) {
    // The cap is 256 and the idle timeout 50 ms. n is four times the core count, and at least 8;
    // on 8 cores that is 32, well below the cap. Every task blocks at the gate until all have
    // started, so each must have got a thread of its own.
    shell::BlockingPool pool(256, std::chrono::milliseconds(50));
    Gate gate;
    const std::size_t n = 4 * std::max(2u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) post(pool, [&gate] { gate.wait(); });
    ASSERT_TRUE(gate.started(n)) << gate.started_now() << " of " << n << " started";
    EXPECT_EQ(pool.thread_count(), n);
    gate.open();
    EXPECT_TRUE(shrinks_to(pool, 0)) << pool.thread_count() << " threads left";

    // A cold pool starts again on demand.
    std::promise<void> ran;
    post(pool, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(BlockingPool, AtTheCapTasksQueueAndAllRun) {
    // With a cap of 2, the third to fifth tasks must queue.
    shell::BlockingPool pool(2, std::chrono::seconds(10));
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i)
        post(pool, [&] {
            gate.wait();
            ++done;
        });
    ASSERT_TRUE(gate.started(2));
    // The 50 ms pause gives a wrongly started third thread time to show up before the counts are
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gate.started_now(), 2u);
    EXPECT_EQ(pool.thread_count(), 2u);
    gate.open();
    // Once the gate opens, the two existing threads take the three queued tasks, so the start
    // count reaches 5 while the thread count stays at 2.
    ASSERT_TRUE(gate.started(5));
    while (done < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPool, AnIdleThreadIsReusedRatherThanAnotherStarted) {
    shell::BlockingPool pool(64, std::chrono::seconds(10));
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 20; ++i) {
        std::promise<std::thread::id> ran;
        post(pool, [&ran] { ran.set_value(std::this_thread::get_id()); });
        ran_on.insert(ran.get_future().get());
        // The next task comes once the thread waits again.
        while (pool.idle_count() == 0) std::this_thread::yield();
    }
    EXPECT_EQ(ran_on.size(), 1u);
}

TEST(BlockingPool, DestructionRunsWhatIsQueued) {
    std::atomic<int> done{0};
    {
        // A single thread runs ten 1 ms tasks. The pool is destroyed at the end of this block, and
        // `done` must already be 10 right after it.
        shell::BlockingPool pool(1, std::chrono::seconds(10));
        for (int i = 0; i < 10; ++i)
            post(pool, [&done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++done;
            });
    }
    EXPECT_EQ(done, 10);
}

// The shell's toolkit entries check their thread; off the main thread a test build stops and
// names the function.
TEST(MainThreadCheck, PassesOnTheMainThreadAndStopsLoudlyElsewhere) {
    EXPECT_TRUE(shell::on_main_thread());
    shell::expect_main_thread("reply_json");  // returns: this is the main thread
    bool elsewhere = true;
    // The lambda writes through a reference and is joined before `elsewhere` is read, so the read
    // sees its result.
    std::thread([&] { elsewhere = shell::on_main_thread(); }).join();
    EXPECT_FALSE(elsewhere);
#if TOVRANA_TEST_HOOKS
    // Only test-hook builds stop off the main thread; the death test matches the message that
    // names the function.
    EXPECT_DEATH(std::thread([] { shell::expect_main_thread("reply_json"); }).join(),
                 "reply_json called off the main thread");
#endif
}

// The asynchronous runtime: a worker pool running one io_context for the command tasks, and
// a separate blocking pool for inference, child programs, transfers and slow file work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/invoke.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shell {

namespace asio = boost::asio;

// A pool that starts a thread whenever a task arrives and no thread is idle, up to `max_threads`,
// and lets a thread end after `idle_time` without work. Blocking work waits on transfers and
// child programs for minutes, so a fixed pool of core-count threads would leave short work
// (IPA, OCR, file reads) queued behind it with no answer.
class BlockingPool : public asio::execution_context {
  public:
    class executor_type;

    BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_time);
    // Runs what is queued, then waits for every thread to end.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    executor_type get_executor() noexcept;
    std::size_t thread_count() const;
    // Threads waiting for a task.
    std::size_t idle_count() const;
    std::size_t max_threads() const { return max_threads_; }

  private:
    // A queued task: any move-only callable, asio's handlers among them.
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct TaskOf final : Task {
        explicit TaskOf(F&& f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };

    void post(std::unique_ptr<Task> task);
    void work();
    std::vector<std::thread> take_finished();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_time_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::deque<std::unique_ptr<Task>> queue_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    // Threads that have left their loop and still need a join; whoever next holds the lock
    // outside a task joins them, so an ending thread never has to join itself.
    std::vector<std::thread> finished_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class BlockingPool::executor_type {
  public:
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

    BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t::never_t query(
        asio::execution::blocking_t) noexcept {
        return {};
    }

    template <class F>
    void execute(F&& f) const {
        using Fn = std::decay_t<F>;
        pool_->post(std::make_unique<TaskOf<Fn>>(Fn(std::forward<F>(f))));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
        return a.pool_ == b.pool_;
    }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
        return a.pool_ != b.pool_;
    }

  private:
    BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept {
    return executor_type(*this);
}

class Runtime {
  public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& workers() { return workers_; }
    BlockingPool& blocking() { return blocking_; }
    std::size_t worker_count() const { return threads_.size(); }

  private:
    asio::io_context workers_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    BlockingPool blocking_;
};

// Created on first use and never destroyed (the process leaves with _exit).
Runtime& runtime();

// True on the thread that started the process, the one that runs the GTK main loop: the only
// thread that may enter GTK, WebKit or JavaScriptCore.
bool on_main_thread();

// Called at each entry of the shell into the toolkit. Off the main thread a test build stops
// at once with "<function> called off the main thread"; a release build logs that as an error.
void expect_main_thread(const char* function);

// Starts a task on the worker pool without waiting for it. `on_exception` runs when the
// task ends with an exception.
void spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_exception = {});

// Runs `f` on the blocking pool and resumes the awaiting task on its own executor.
// GCC 12 destroys a temporary of a co_await expression twice: a temporary closure that
// captured a string by value frees it twice. Temporaries are therefore accepted only when
// destroying them twice is harmless (closures of references and plain values); name any other
// closure before the co_await: `auto work = [text] {..}; co_await run_blocking(work);`.
template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& f) {
    using Fn = std::decay_t<F>;
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<Fn>,
                  "name this closure before co_await: GCC 12 destroys such temporaries twice");
    using R = std::invoke_result_t<Fn&>;
    return asio::co_spawn(
        runtime().blocking().get_executor(),
        [fn = Fn(std::forward<F>(f))]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
}

// Runs an answer-building body on the blocking pool. A body that throws has not run to its
// end; it is answered "{what}: {the exception's text}" (`unknown` for a throw of no standard
// exception), never left unsettled. The body is named by the caller, as run_blocking asks.
template <class Work>
asio::awaitable<Answer> answer_on_blocking_pool(
    Work& work, std::string_view what,
    std::string_view unknown = "the task ended without an answer") {
    std::string failure;
    try {
        Answer answer = co_await run_blocking(work);
        co_return answer;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = unknown;
    }
    co_return Answer::error(std::string(what) + ": " + failure);
}

}  // namespace shell

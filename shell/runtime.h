// The asynchronous runtime: a worker pool running one io_context for the command tasks, and
// a separate blocking pool for inference, child programs, transfers and slow file work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace shell {

namespace asio = boost::asio;

class Runtime {
  public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& workers() { return workers_; }
    asio::thread_pool& blocking() { return blocking_; }
    std::size_t worker_count() const { return threads_.size(); }

  private:
    asio::io_context workers_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    asio::thread_pool blocking_;
};

// Created on first use and never destroyed (the process leaves with _exit).
Runtime& runtime();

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

}  // namespace shell

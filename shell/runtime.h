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
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        runtime().blocking().get_executor(),
        [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace shell

#include "shell/runtime.h"

#include "support/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace shell {

namespace {
std::size_t worker_pool_size() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Static initialisation runs on the thread that starts the process, before main.
const std::thread::id g_main_thread = std::this_thread::get_id();

// Generous: a thread waiting on a socket or a child costs a stack and nothing else, and the
// cap only guards against a runaway producer.
constexpr std::size_t kBlockingThreadCap = 512;
// Long enough that a burst of short tasks reuses its threads, short enough that a burst of
// transfers does not leave hundreds of threads behind.
constexpr std::chrono::milliseconds kBlockingIdleTime{3000};
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_time)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_time_(idle_time) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_ended_.wait(lock, [this] { return threads_.empty(); });
    std::vector<std::thread> ended = take_finished();
    lock.unlock();
    for (auto& t : ended) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

std::vector<std::thread> BlockingPool::take_finished() {
    std::vector<std::thread> ended;
    ended.swap(finished_);
    return ended;
}

void BlockingPool::post(std::unique_ptr<Task> task) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // Each idle thread that is woken takes one task; a task beyond them gets a new thread.
        if (idle_ >= queue_.size()) {
            wake_.notify_one();
        } else if (threads_.size() < max_threads_) {
            std::thread t([this] { work(); });
            const auto key = t.get_id();
            threads_.emplace(key, std::move(t));
        }
        ended = take_finished();
    }
    for (auto& t : ended) t.join();
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!queue_.empty()) {
            std::unique_ptr<Task> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task->run();
            task.reset();  // a handler's captures may take locks of their own
            lock.lock();
        }
        if (stopping_) break;
        ++idle_;
        const bool woken =
            wake_.wait_for(lock, idle_time_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken) break;
    }
    auto self = threads_.extract(std::this_thread::get_id());
    finished_.push_back(std::move(self.mapped()));
    if (threads_.empty()) all_ended_.notify_all();
}

Runtime::Runtime()
    : guard_(asio::make_work_guard(workers_)), blocking_(kBlockingThreadCap, kBlockingIdleTime) {
    const std::size_t n = worker_pool_size();
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { workers_.run(); });
}

Runtime::~Runtime() {
    guard_.reset();
    workers_.stop();
    for (auto& t : threads_) t.join();
}

Runtime& runtime() {
    static auto* rt = new Runtime();  // intentionally leaked: workers may run until _exit
    return *rt;
}

void spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_exception) {
    asio::co_spawn(runtime().workers(), std::move(task),
                   [on_exception = std::move(on_exception)](std::exception_ptr e) {
                       if (e && on_exception) on_exception(e);
                   });
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

void expect_main_thread(const char* function) {
    if (on_main_thread()) return;
#if TOVRANA_TEST_HOOKS
    // Loud and at the spot: the stack of the offending call is the one that matters.
    std::fprintf(stderr, "tovrana: %s called off the main thread\n", function);
    std::fflush(stderr);
    std::abort();
#else
    tovrana::log::error("tovrana_shell", "{} called off the main thread", function);
#endif
}

}  // namespace shell

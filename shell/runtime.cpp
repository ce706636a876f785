#include "shell/runtime.h"

#include <algorithm>
#include <thread>

namespace shell {

namespace {
std::size_t pool_size() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime() : guard_(asio::make_work_guard(workers_)), blocking_(pool_size()) {
    const std::size_t n = pool_size();
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { workers_.run(); });
}

Runtime::~Runtime() {
    guard_.reset();
    workers_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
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

}  // namespace shell

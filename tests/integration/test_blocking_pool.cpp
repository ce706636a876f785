// Short blocking commands stay answered while long blocking work fills more threads than the
// machine has cores.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/kokoro_tts/ipa.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace fs = std::filesystem;
namespace bj = boost::json;

TEST(BlockingPool, AnIpaCallIsAnsweredWhileLongBlockingWorkHoldsEveryCore) {
    const tovrana::test::TempDir temp("tovrana-pool");
    const fs::path& root = temp.path();
    fs::create_directories(root / "resources" / "piper");
    auto app = std::make_shared<shell::AppHandle>();
    app->path_env.getenv = [](const char*) { return std::string(); };
    app->path_env.resource_dir = root;

    auto& pool = shell::runtime().blocking();
    const std::size_t before = pool.thread_count();
    const std::size_t stalled = 2 * std::max(2u, std::thread::hardware_concurrency()) + 2;
    // Each stalled task waits until the IPA answer is in, or at most for the fence, as a
    // transfer to a server that never answers would.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<void>> ends;
    for (std::size_t i = 0; i < stalled; ++i) {
        auto stall = [released] { released.wait_for(std::chrono::seconds(30)); };
        ends.push_back(shell::asio::co_spawn(
            shell::runtime().workers(),
            [stall]() -> shell::asio::awaitable<void> { co_await shell::run_blocking(stall); },
            shell::asio::use_future));
    }

    shell::Payload p;
    p.data = bj::object{{"text", "hello"}, {"lang", "en"}};
    auto answer = shell::asio::co_spawn(shell::runtime().workers(),
                                        tovrana::kokoro_tts::kokoro_get_ipa(tovrana::lib::Args(
                                            "kokoro_get_ipa", std::move(p), app)),
                                        shell::asio::use_future);
    const auto status = answer.wait_for(std::chrono::seconds(10));
    release.set_value();
    ASSERT_EQ(status, std::future_status::ready) << "the IPA call waited behind stalled work";
    const shell::Answer a = answer.get();
    EXPECT_FALSE(a.is_error()) << a.text;
    EXPECT_EQ(bj::parse(a.text).as_string(), "h\u0259l\u02C8o\u028A");
    for (auto& end : ends) end.get();

    // Idle threads end after a few seconds.
    const auto fence = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.thread_count() > before && std::chrono::steady_clock::now() < fence)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(pool.thread_count(), before);
}

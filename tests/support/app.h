// A headless application for command tests: its own data and home folders in a temporary
// folder, the compiled-in settings (which a test points at its loopback servers), the events
// the commands emit, and a way to run a command task and wait for its answer.
#pragma once

#include "shell/context.h"
#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/log.h"
#include "tests/support/temp_dir.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::test {

// A path environment that sees only these variables (and no resource folder unless given).
shell::PathEnv path_env_with(std::map<std::string, std::string> vars,
                             std::filesystem::path resource_dir = {});

struct Event {
    std::string name, payload;
};

class TestApp {
  public:
    TestApp();

    shell::Settings& settings() { return context_->settings; }
    const std::shared_ptr<shell::AppHandle>& handle() const { return handle_; }
    const shell::AppHandle& app() const { return *handle_; }
    const std::filesystem::path& root() const { return root_.path(); }
    // The application data directory the handle resolves (not created).
    std::filesystem::path data_dir() const;

    // The arguments of a command call; `json` is the payload's JSON text.
    lib::Args args(std::string_view command, std::string_view json = "{}") const;
    lib::Args args(std::string_view command, boost::json::object payload) const;

    std::vector<Event> events() const;
    // The parsed payloads of the events of one name, in order.
    std::vector<boost::json::object> payloads(std::string_view name) const;
    // Waits until at least `n` events arrived; false after the limit.
    bool wait_for_events(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30));

  private:
    TempDir root_{"tovrana-app"};
    std::unique_ptr<shell::AppContext> context_;
    std::shared_ptr<shell::AppHandle> handle_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
};

// Runs a command task on the runtime's workers and waits for its answer; after the limit the
// answer is the error "no answer", so that a hanging command fails its test instead of the run.
shell::Answer await_answer(shell::asio::awaitable<shell::Answer> task,
                           std::chrono::seconds limit = std::chrono::seconds(60));

// "ok: " or "error: " and the answer's text, for one-line comparisons.
std::string answer_text(const shell::Answer& answer);

// Collects every log line while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::vector<std::string> with(std::string_view part) const;
    bool has(std::string_view part) const { return !with(part).empty(); }
    void clear();

  private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tovrana::test

/*
 * Builds a headless test application around a shell::AppContext and a shared AppHandle whose path
 * environment points at folders under a temporary root and whose emit sink records every emitted
 * event. The sink, events, payloads and wait_for_events share one mutex and condition variable, so
 * tests can read or wait for events that commands emit from other threads. await_answer runs an
 * awaitable through shell::spawn and blocks on a promise with a time limit, while LogCapture keeps
 * a locked list of log lines for as long as it lives.
 */
#include "tests/support/app.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <future>

namespace tovrana::test {

namespace bj = boost::json;

shell::PathEnv path_env_with(std::map<std::string, std::string> vars,
                             std::filesystem::path resource_dir) {
    shell::PathEnv env;
    // Each lambda holds its own copy of the map, and an unknown name reads as the empty string, so
    // only is_set tells an unset variable from one set to "".
    env.getenv = [vars](const char* name) -> std::string {
        auto it = vars.find(name);
        return it == vars.end() ? "" : it->second;
    };
    // This lambda takes the map by move, which is why getenv above had to copy it first.
    env.is_set = [vars = std::move(vars)](const char* name) { return vars.count(name) != 0; };
    env.resource_dir = std::move(resource_dir);
    return env;
}

TestApp::TestApp() {
    auto built = shell::build_app_context();
    // A failed build records a test failure but construction goes on with a default AppContext, so
    // the handle still points at a live object.
    if (!built) ADD_FAILURE() << "no application context: " << built.error();
    context_ =
        std::make_unique<shell::AppContext>(built ? std::move(built).value() : shell::AppContext{});
    handle_ = std::make_shared<shell::AppHandle>();
    // The handle keeps only a raw pointer into context_, so it must not be used after this TestApp
    // is destroyed.
    handle_->context = context_.get();
    const std::map<std::string, std::string> vars = {{"HOME", (root() / "home").string()},
                                                     {"XDG_DATA_HOME", (root() / "data").string()},
                                                     {"TMPDIR", (root() / "tmp").string()}};
    // Only tmp is created here; home and data are left for the code under test to create.
    std::filesystem::create_directories(root() / "tmp");
    // Only getenv is replaced on this path environment; is_set is not assigned here, unlike in
    // path_env_with.
    handle_->path_env.getenv = [vars](const char* name) -> std::string {
        auto it = vars.find(name);
        return it == vars.end() ? "" : it->second;
    };
    // The resource folder comes from the real process environment so compiled-in resources are
    // still found.
    handle_->path_env.resource_dir = shell::process_path_env().resource_dir;
    // Notifying while the lock is held means a waiter in wait_for_events sees the new size as soon
    // as it wakes.
    handle_->emit_sink = [this](std::string_view name, const std::string& payload) -> Result<void> {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
        arrived_.notify_all();
        return {};
    };
}

std::filesystem::path TestApp::data_dir() const {
    // Resolving can fail, and then the result is an empty path.
    auto dir = handle_->path(shell::BaseDir::app_data);
    return dir ? *dir : std::filesystem::path();
}

lib::Args TestApp::args(std::string_view command, std::string_view json) const {
    shell::Payload payload;
    // bj::parse throws on invalid JSON text.
    payload.data = bj::parse(json);
    return lib::Args(command, std::move(payload), handle_);
}

lib::Args TestApp::args(std::string_view command, bj::object payload) const {
    shell::Payload p;
    p.data = std::move(payload);
    return lib::Args(command, std::move(p), handle_);
}

std::vector<Event> TestApp::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy so callers can iterate without holding the lock while the sink keeps
    // appending.
    return events_;
}

std::vector<bj::object> TestApp::payloads(std::string_view name) const {
    std::vector<bj::object> out;
    for (const auto& e : events())
        if (e.name == name) out.push_back(bj::parse(e.payload).as_object());
    return out;
}

bool TestApp::wait_for_events(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate form also counts events that arrived before the call and ignores spurious
    // wakeups.
    return arrived_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}

shell::Answer await_answer(shell::asio::awaitable<shell::Answer> task, std::chrono::seconds limit) {
    // Both the coroutine and the error handler hold the promise, and it outlives this function, so
    // a result arriving after the timeout still has a live promise to go to.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    shell::spawn(
        [](shell::asio::awaitable<shell::Answer> t,
           std::shared_ptr<std::promise<shell::Answer>> p) -> shell::asio::awaitable<void> {
            shell::Answer answer = co_await std::move(t);
            p->set_value(std::move(answer));
        }(std::move(task), promise),
        [promise](std::exception_ptr e) { promise->set_exception(e); });
    // On timeout the task is not cancelled; only this call stops waiting.
    if (future.wait_for(limit) != std::future_status::ready)
        return shell::Answer::error("no answer");
    return future.get();
}

std::string answer_text(const shell::Answer& answer) {
    return (answer.is_error() ? "error: " : "ok: ") + answer.text;
}

struct LogCapture::Sink : log::Output {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    void write(std::string_view line) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    log::add_output(sink_);
}

LogCapture::~LogCapture() {
    // This removes every log output, not only this sink.
    log::clear_outputs();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->lines.clear();
}

// Plain substring match; the matching lines keep their order.
std::vector<std::string> LogCapture::with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace tovrana::test

// Steps that the program's update commands and the updater plugin's commands share: blocking
// work off the runtime's threads, one install at a time, and the restart that ends the call.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/update/updater.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace tovrana::lib {

// run_blocking needs a default-constructible result; Result<T> is not.
template <class F>
auto on_blocking_pool(F f) -> shell::asio::awaitable<std::invoke_result_t<F>> {
    std::optional<std::invoke_result_t<F>> out;
    co_await shell::run_blocking([&] {
        out.emplace(f());
        return 0;
    });
    co_return std::move(*out);
}

struct CheckedUpdate {
    Updater updater;
    std::optional<UpdateInfo> update;  // none: no newer release
};

// Creates the updater for the installation and checks; the error is "Updater unavailable: {}"
// or "Update check failed: {}".
shell::asio::awaitable<Result<CheckedUpdate>> check_with_updater(const shell::AppContext& ctx,
                                                                 InstallEnv env);

// {"available": false}, or the update's record with "available": true.
std::string update_record(const std::optional<UpdateInfo>& update);

// Runs `install` on the blocking pool unless another install is under way, then restarts.
// Answers "Install failed: {}" when it fails; on success the call is answered only when the
// restart does not happen.
shell::asio::awaitable<shell::Answer> install_and_restart(
    std::shared_ptr<const shell::AppHandle> app, std::function<Result<void>()> install);

}  // namespace tovrana::lib

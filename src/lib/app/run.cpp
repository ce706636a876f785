/*
 * Assembles the shell and runs it. run() fills a Builder with the localhost, updater, shell,
 * dialog and log plugins, the main-window setup and a command hook, then passes it to
 * shell::run_app together with an application context. The context is built before the shell
 * starts, on a thread of its own. Any failure there, whether creating the thread or building the
 * context, ends the process through shell::die.
 */
#include "src/lib/app/run.h"

#include "shell/app.h"
#include "shell/context.h"
#include "shell/local_ui.h"
#include "src/lib/app/commands.h"
#include "src/lib/app/window.h"
#include "src/lib/update/update.h"

#include <pthread.h>

#include <cstring>
#include <optional>

namespace tovrana::lib {

namespace {

// This is 8 MiB, the stack size requested for the context thread; the die message on a failed
// create names the same figure.
constexpr std::size_t kContextStack = std::size_t{8} * 1024 * 1024;

// Building the context (and with it the embedded tables) on a thread of its own with a large
// stack keeps deep initialisation off the start-up thread's default stack.
shell::AppContext build_context_on_thread() {
    struct Job {
        std::optional<Result<shell::AppContext>> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->result.emplace(shell::build_app_context());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) shell::die("unable to create thread with 8MiB stack", std::strerror(rc));
    pthread_join(thread, nullptr);
    // The thread fills result only through emplace. An empty result and an error result both end
    // the process, the first with the text "no context".
    if (!job.result || !job.result->ok())
        shell::die("error while running Tovrana", job.result ? job.result->error() : "no context");
    return std::move(*job.result).value();
}

}  // namespace

void run() {
    // Without a hook given, commands go to the command table's invoke_handler.
    run(invoke_handler);
}

void run(shell::InvokeHandler handler) {
    shell::Builder builder;
    builder.plugins.push_back(shell::localhost_plugin(shell::kLocalUiPort));
    shell::Plugin updater = shell::updater_plugin();
    updater.commands = updater_plugin_commands();
    builder.plugins.push_back(std::move(updater));
    builder.plugins.push_back(shell::shell_plugin());
    builder.plugins.push_back(shell::dialog_plugin());
    builder.plugins.push_back(shell::log_plugin());
    builder.setup = setup_main_window;
    builder.invoke_handler = std::move(handler);
    shell::run_app(std::move(builder), build_context_on_thread());
}

}  // namespace tovrana::lib

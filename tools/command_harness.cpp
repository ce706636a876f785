// tovrana-invoke: runs page commands through the program's command table without a display.
//   tovrana-invoke [options] <command> [json-args]   one command
//   tovrana-invoke [options]                          "<command> <json-args>" lines from stdin
// The answer goes alone to standard output (raw bytes to --bytes-out, or as they are);
// log records and events (one JSON line each) go to standard error. An error answer exits 1.
#include "shell/context.h"
#include "shell/handle.h"
#include "shell/invoke.h"
#include "src/lib/app/commands.h"
#include "support/json.h"
#include "support/log.h"

#include <boost/json/parse.hpp>

#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {

// Values of the three options; an empty string means the option was not given.
struct Options {
    std::string resource_dir;
    std::string settings_file;
    std::string bytes_out;
};

void usage() {
    std::fprintf(stderr,
                 "usage: tovrana-invoke [--resource-dir DIR] [--settings FILE] [--bytes-out FILE] "
                 "[<command> [json-args]]\n");
}

// Runs one call and waits for its answer; returns the process exit status for it.
int run_one(const std::shared_ptr<shell::AppHandle>& app, const std::string& command,
            const std::string& args_text, const Options& opts) {
    // An empty argument text becomes an empty JSON object, so a command always receives an object
    // when no arguments are given.
    shell::Payload payload;
    if (args_text.empty()) {
        payload.data = boost::json::object();
    } else {
        boost::system::error_code ec;
        auto v = boost::json::parse(args_text, ec);
        if (ec) {
            std::fprintf(stderr, "tovrana-invoke: arguments are not JSON: %s\n",
                         ec.message().c_str());
            // Status 2 marks a harness usage fault, kept apart from the 1 of an error answer.
            return 2;
        }
        payload.data = std::move(v);
    }

    // The answer is handed over under a mutex and awaited below, so this works whether the
    // responder runs inside invoke_handler or later on another thread.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    shell::Answer answer;
    shell::Invoke call;
    call.command = command;
    call.payload = std::move(payload);
    call.app = app;
    call.responder = shell::Responder([&](shell::Answer a) {
        std::lock_guard lock(m);
        answer = std::move(a);
        done = true;
        cv.notify_all();
    });
    // A false return means no handler took the command; answering through the same responder sets
    // done, so the wait below cannot hang.
    if (!tovrana::lib::invoke_handler(call))
        call.responder.respond(shell::Answer::error(shell::not_found_text(command)));
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }

    // JSON and error answers print as text followed by a newline; only a bytes answer can go to a
    // file.
    switch (answer.kind) {
        case shell::Answer::Kind::json:
            std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
            std::fputc('\n', stdout);
            break;
        case shell::Answer::Kind::bytes:
            // With --bytes-out the bytes go to the file, and standard output gets only a one-line
            // count.
            if (!opts.bytes_out.empty()) {
                std::ofstream f(opts.bytes_out, std::ios::binary | std::ios::trunc);
                f.write(reinterpret_cast<const char*>(answer.bytes.data()),
                        static_cast<std::streamsize>(answer.bytes.size()));
                std::printf("%zu bytes written to %s\n", answer.bytes.size(),
                            opts.bytes_out.c_str());
            } else {
                std::fwrite(answer.bytes.data(), 1, answer.bytes.size(), stdout);
            }
            break;
        case shell::Answer::Kind::error:
            std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
            std::fputc('\n', stdout);
            break;
    }
    std::fflush(stdout);
    return answer.is_error() ? 1 : 0;
}

}  // namespace

// A stray exception ends the harness with its message, which is what a test run wants to see.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    Options opts;
    int i = 1;
    // Options are read up to the first argument that is not one of them; i then points at the
    // command, or past the end for stdin mode.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value, exiting with the usage line and status 2
        // when there is none.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--resource-dir")
            opts.resource_dir = value();
        else if (a == "--settings")
            opts.settings_file = value();
        else if (a == "--bytes-out")
            opts.bytes_out = value();
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else
            break;
    }

    // Log records go to standard error so that standard output holds only answers.
    tovrana::log::add_output(std::make_shared<tovrana::log::StreamOutput>(stderr));

    auto context = shell::build_app_context();
    if (!context) {
        std::fprintf(stderr, "tovrana-invoke: %s\n", context.error().c_str());
        return 2;
    }
    auto ctx = std::make_shared<shell::AppContext>(std::move(context).value());
    if (!opts.settings_file.empty()) {
        std::string error;
        // The settings file is read into the context's settings before any command runs; a bad
        // file ends the harness with status 2.
        if (!shell::load_settings_file(opts.settings_file, ctx->settings, error)) {
            std::fprintf(stderr, "tovrana-invoke: %s\n", error.c_str());
            return 2;
        }
    }

    auto app = std::make_shared<shell::AppHandle>();
    // The handle keeps a raw pointer to the context; ctx lives until the end of main, past every
    // call.
    app->context = ctx.get();
    app->path_env = shell::process_path_env();
    // --resource-dir overrides the folder taken from the process environment.
    if (!opts.resource_dir.empty()) app->path_env.resource_dir = opts.resource_dir;
    // The sink lambda captures nothing, so its lock must be static; it keeps event lines from
    // several threads from interleaving, and each line is flushed at once.
    static std::mutex events_mutex;
    app->emit_sink = [](std::string_view name,
                        const std::string& payload) -> tovrana::Result<void> {
        std::string line =
            tovrana::json::Object().str("event", name).raw("payload", payload).ordered();
        std::lock_guard lock(events_mutex);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        return {};
    };
    // The harness has no windows, so every script evaluation fails with a "not found" error.
    app->eval_in_window = [](std::string_view label, const std::string&) -> tovrana::Result<void> {
        return tovrana::make_error(std::string("window `") + std::string(label) + "` not found");
    };

    int status = 0;
    if (i < argc) {
        const std::string command = argv[i];
        // In one-command mode only the argument after the command is read; any further ones are
        // ignored.
        const std::string args = i + 1 < argc ? argv[i + 1] : "";
        status = run_one(app, command, args, opts);
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            // A line is split at its first space; a line without one runs the command with empty
            // arguments, that is {}.
            const auto space = line.find(' ');
            const std::string command = line.substr(0, space);
            const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
            const int s = run_one(app, command, args, opts);
            // Every line runs even after one fails, and the exit status is the last non-zero
            // status seen.
            if (s != 0) status = s;
        }
    }
    // _exit skips the usual stdio flush at exit, so every stream is flushed here first.
    std::fflush(nullptr);
    ::_exit(status);  // worker threads may still be parked in the runtime
}

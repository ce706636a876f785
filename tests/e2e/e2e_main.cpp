// The program as the end-to-end page sees it, with two test commands: one that answers raw
// bytes (no command of the table does yet) and one that emits an event from a worker thread.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/lib/app/commands.h"
#include "src/lib/app/environment.h"
#include "src/lib/app/run.h"

namespace {

bool e2e_handler(shell::Invoke& call) {
    if (call.command == "e2e_bytes") {
        shell::Bytes bytes(256 * 1024);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        call.responder.respond(shell::Answer::raw(std::move(bytes)));
        return true;
    }
    if (call.command == "e2e_emit_from_worker") {
        shell::spawn([](shell::Invoke c) -> shell::asio::awaitable<void> {
            auto r = shell::emit(*c.app, "e2e-worker", R"({"from":"worker"})");
            c.responder.respond(r ? shell::Answer::null() : shell::Answer::error(r.error()));
            co_return;
        }(std::move(call)));
        return true;
    }
    return tovrana::lib::invoke_handler(call);
}

}  // namespace

int main() {
    tovrana::lib::prepare_process_environment();
    tovrana::lib::run(e2e_handler);
}

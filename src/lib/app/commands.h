// The command table: the program's 49 page commands, their kinds and arguments, and the
// dispatch that runs synchronous ones on the calling thread and the others as tasks.
#pragma once

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"

#include <span>
#include <string_view>
#include <vector>

namespace tovrana::lib {

inline constexpr std::string_view kTarget = "tovrana_lib";

enum class Kind { sync, async };

using SyncBody = shell::Answer (*)(const Args&);
using AsyncBody = shell::asio::awaitable<shell::Answer> (*)(Args);

struct Command {
    std::string_view name;
    Kind kind;
    std::vector<ArgSpec> args;  // in the order the command reads them
    SyncBody sync = nullptr;    // null body: the command is not part of this build yet
    AsyncBody async = nullptr;
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// The shell's command table hook.
bool invoke_handler(shell::Invoke& call);

// Answers for commands whose feature is not part of this build: reads the arguments first.
std::string unavailable_text(std::string_view command);

// A value or an error text as the page's answer.
inline shell::Answer to_answer(const Result<std::string>& r) {
    return r.ok() ? shell::Answer::json_text(r.value()) : shell::Answer::error(r.error());
}

}  // namespace tovrana::lib

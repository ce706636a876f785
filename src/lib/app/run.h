// The library entry: assembles the shell and runs it until the application ends.
#pragma once

#include "shell/invoke.h"

namespace tovrana::lib {

[[noreturn]] void run();
// The same with another command table hook (benchmarks add commands of their own).
[[noreturn]] void run(shell::InvokeHandler handler);

}  // namespace tovrana::lib

// The desktop opener: hands an address (or any text) to the first launcher of the desktop
// that can be started, and the page command built on it.
#pragma once

#include "shell/invoke.h"
#include "shell/opener.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/result.h"

namespace tovrana::lib {

// The desktop opener lives with the shell's link opener, which uses the same launchers.
using shell::open_with_desktop;
using shell::opener_launchers;
using shell::running_under_wsl;

// The `open_url` command: the launchers run on the blocking pool.
shell::asio::awaitable<shell::Answer> open_url(Args args);

}  // namespace tovrana::lib

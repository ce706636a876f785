// The library entry: assembles the shell and runs it until the application ends.
#pragma once

namespace tovrana::lib {

[[noreturn]] void run();

}  // namespace tovrana::lib

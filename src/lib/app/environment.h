// What the process entry does before anything else: the variables GTK and WebKit read at
// start, SIGPIPE, and standard descriptors that must exist.
#pragma once

namespace tovrana::lib {

void prepare_process_environment();

}  // namespace tovrana::lib

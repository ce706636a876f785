// Process entry: the environment GTK and WebKit need, then the library's run function.
#include "src/lib/app/environment.h"
#include "src/lib/app/run.h"

int main() {
    tovrana::lib::prepare_process_environment();
    tovrana::lib::run();
}

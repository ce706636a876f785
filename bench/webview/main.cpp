// The program with one extra command, bench_bytes, that answers raw bytes of a given size:
// what the page bridge costs for a large raw answer, measured by bench/webview/run.py.
#include "src/lib/app/commands.h"
#include "src/lib/app/environment.h"
#include "src/lib/app/run.h"

#include <boost/json/value.hpp>

namespace {

bool bench_handler(shell::Invoke& call) {
    if (call.command != "bench_bytes") return tovrana::lib::invoke_handler(call);
    std::size_t size = 0;
    if (const auto* v = call.payload.json(); v && v->is_object())
        if (const auto* s = v->get_object().if_contains("size"); s && s->is_int64())
            size = static_cast<std::size_t>(s->get_int64());
    // Made once and copied for each call, as a file read from the page cache would be.
    static shell::Bytes pattern;
    if (pattern.size() != size) {
        pattern.resize(size);
        for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<std::uint8_t>(i * 31);
    }
    call.responder.respond(shell::Answer::raw(pattern));
    return true;
}

}  // namespace

int main() {
    tovrana::lib::prepare_process_environment();
    tovrana::lib::run(bench_handler);
}

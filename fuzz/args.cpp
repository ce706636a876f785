// A page call as the command table reads it: a command name on the first line, then the
// JSON payload (or, after a leading 'B', raw bytes); every argument of the named command is
// read in table order, and every reader kind is tried on every key of the payload.
#include "src/lib/args.h"
#include "shell/handle.h"
#include "src/lib/app/commands.h"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using tovrana::lib::ArgKind;
using tovrana::lib::Args;

namespace {

constexpr ArgKind kKinds[] = {ArgKind::text,
                              ArgKind::optional_text,
                              ArgKind::optional_bool,
                              ArgKind::number_f32,
                              ArgKind::number_f64,
                              ArgKind::u32,
                              ArgKind::integers,
                              ArgKind::integer_lists,
                              ArgKind::numbers,
                              ArgKind::texts,
                              ArgKind::any};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto app = std::make_shared<shell::AppHandle>();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto eol = input.find('\n');
    const std::string command(input.substr(0, eol));
    const std::string_view rest = eol == std::string_view::npos ? "" : input.substr(eol + 1);

    shell::Payload payload;
    std::vector<std::string> keys{"text", "uid", "missing"};
    if (rest.starts_with('B')) {
        payload.data = shell::Bytes(rest.begin() + 1, rest.end());
    } else {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(rest, ec);
        if (ec) return 0;
        if (const auto* o = v.if_object())
            for (const auto& kv : *o) keys.emplace_back(kv.key());
        payload.data = std::move(v);
    }

    const Args args(command, std::move(payload), app);
    if (const auto* cmd = tovrana::lib::find_command(command))
        for (const auto& spec : cmd->args) (void)args.check(spec);
    for (const auto& key : keys)
        for (const ArgKind kind : kKinds) (void)args.check({key, kind});
    return 0;
}

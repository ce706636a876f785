// Number arrays that the bridge script posts beside a call's JSON text, as the Base64 text of
// the typed arrays' bytes (the web view hands a posted ArrayBuffer over as an empty object, so
// texts it is): each goes back into the arguments, at the place the script took it from, as
// the plain list of its numbers, so that a command reads the same value as from JSON text,
// without the page writing and the shell reading a long text of digits.
#pragma once

#include "shell/invoke.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// `layout` is the script's JSON list with one entry for each array in order:
// {"p": [keys and indices from the arguments to the null left there], "t": "f32"} (or f64,
// i8, i16, i32, u8, u16, u32); `encoded` the arrays' bytes in the machine's byte order, as
// Base64. Answers the reason when they do not fit the arguments; arguments that are themselves
// unreadable are left for their command to refuse.
std::optional<std::string> place_number_arrays(Payload& payload, std::string_view layout,
                                               std::span<const std::string> encoded);

}  // namespace shell

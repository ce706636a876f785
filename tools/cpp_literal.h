// The build-time generators write the texts they embed as C++ string literals.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tovrana::tools {

// Any bytes as a C++ string literal. Every escape is three octal digits, so none can run into
// the character after it; '?' is escaped too, so that no two of them read as a trigraph.
inline std::string cpp_literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            out += fmt::format("\\{:03o}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace tovrana::tools

// Small text helpers shared by the shell and the application.
#pragma once

#include <string>
#include <string_view>

namespace tovrana {

bool is_valid_utf8(std::string_view bytes);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tovrana

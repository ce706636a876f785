// Small text helpers shared by the shell and the application.
#pragma once

#include <string>
#include <string_view>

namespace tovrana {

bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space removed at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view utf8);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tovrana

// Small text helpers shared by the shell and the application.
#pragma once

#include <string>
#include <string_view>

namespace tovrana {

bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space removed at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view utf8);

// Text made safe inside markup (element content or a quoted attribute, HTML or XML): & < > " and
// ' are written as entities, the apostrophe as `apostrophe` (HTML wants "&#39;", XML "&apos;").
std::string escape_markup(std::string_view text, std::string_view apostrophe);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tovrana

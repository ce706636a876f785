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

// The text between double quotes as logs and error texts show a name, a path or a transcript:
// a backslash before every double quote and backslash, \t \r \n \0 for those characters,
// \u{hex} for other control characters (ICU's sense: C0 and C1 controls, format characters and
// the line and paragraph separators), and \xHH for each byte that is not valid UTF-8, so that
// the line stays one line and still tells exactly which bytes a file name holds.
std::string quoted_form(std::string_view text);

// The two-character escape that both JSON strings and quoted_form write for a double quote, a
// backslash, a tab, a carriage return or a line feed; empty for any other character.
// Inline: the JSON writer asks it for every character it writes.
inline std::string_view backslash_escape(char32_t c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\t':
            return "\\t";
        case '\r':
            return "\\r";
        case '\n':
            return "\\n";
        default:
            return {};
    }
}

// Each "%HH" (two hex digits, either case) becomes its byte; any other "%" stays as it is. The
// result may hold any byte: callers check it for NUL bytes and valid UTF-8 as they need.
std::string percent_decode(std::string_view text);

}  // namespace tovrana

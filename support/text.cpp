#include "support/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tovrana {
namespace {

// What a lead byte promises: the sequence length and the range of the first continuation byte
// (the narrower ranges exclude overlong forms, surrogates and code points past U+10FFFF).
struct Lead {
    std::size_t length = 0;  // 0: not a lead byte
    unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1};
    if (c >= 0xC2 && c <= 0xDF) return {2};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

// How many bytes at s[i] belong to the sequence the lead byte begins: all of them when it is
// valid, else the maximal prefix that could still have begun one (which becomes one U+FFFD).
std::size_t prefix_length(std::string_view s, std::size_t i, bool& valid) {
    const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    valid = false;
    if (lead.length == 0) return 1;
    std::size_t n = 1;
    for (; n < lead.length && i + n < s.size(); ++n) {
        const auto c = static_cast<unsigned char>(s[i + n]);
        if (c < (n == 1 ? lead.lo : 0x80) || c > (n == 1 ? lead.hi : 0xBF)) break;
    }
    valid = n == lead.length;
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Most text is ASCII: pass it eight bytes at a time (pages are checked on every answer).
        if (std::uint64_t word; i + 8 <= s.size()) {
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        bool valid = false;
        i += prefix_length(s, i, valid);
        if (!valid) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        bool valid = false;
        const std::size_t n = prefix_length(s, i, valid);
        if (valid)
            out.append(s.substr(i, n));
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

// ICU's UTF-8 stepping macros are written with C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
std::string quoted_form(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        bool valid = false;
        const std::size_t n = prefix_length(text, i, valid);
        if (!valid) {
            for (std::size_t k = i; k < i + n; ++k)
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[k]));
            i += n;
            continue;
        }
        const std::string_view sequence = text.substr(i, n);
        i += n;
        UChar32 c = 0;
        std::int32_t at = 0;
        U8_NEXT_UNSAFE(reinterpret_cast<const std::uint8_t*>(sequence.data()), at, c);
        if (const auto escape = backslash_escape(static_cast<char32_t>(c)); !escape.empty())
            out += escape;
        else if (c == 0)
            out += "\\0";
        else if (u_iscntrl(c))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
            out += sequence;
    }
    out += '"';
    return out;
}
#pragma GCC diagnostic pop

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ICU's UTF-8 stepping macros are written with C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
std::string_view trim_white_space(std::string_view utf8) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto n = static_cast<std::int32_t>(utf8.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(p, next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}
#pragma GCC diagnostic pop

std::string escape_markup(std::string_view text, std::string_view apostrophe) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += apostrophe;
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tovrana

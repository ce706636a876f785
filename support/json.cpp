/*
 * Writes JSON text by hand. Numbers go through `layout`, strings through `append_string`, parsed
 * Boost.JSON values through the recursive `append`, and `Object` and `array` splice member texts
 * that were written earlier. `Object` keeps its members as key and text pairs in a vector. `raw`
 * appends without looking for an earlier equal key, so a repeated key is written twice. Member
 * texts and array items are inserted exactly as given, without being checked as JSON.
 */
#include "support/json.h"

#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

namespace tovrana::json {
namespace {

// Lays out the shortest round-trip digits that to_chars gives in scientific form.
template <class F>
std::string layout(F x) {
    // Infinities, NaN and any `to_chars` failure all give "null". With no precision, scientific
    // `to_chars` gives the shortest digits that read back to the same value: 1234.5 becomes
    // "1.2345e+03", which splits below into digits "12345" and exp10 3.
    if (!std::isfinite(x)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (ec != std::errc{}) return "null";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp10 = 0;
    const char* exp_begin = sci.data() + epos + 1;
    if (*exp_begin == '+') ++exp_begin;  // from_chars takes no plus sign
    // Scientific output always holds an 'e', so `epos` is never npos here. The digit loop drops
    // the point, and trailing zeros are stripped so that, for example, 100 keeps only the digit
    // "1".
    std::from_chars(exp_begin, sci.data() + sci.size(), exp10);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    const F ax = std::fabs(x);
    // -0.0 also lands here, because `fabs` gives zero and the sign was taken from the text: it is
    // written "-0.0".
    const bool plain = ax == F(0) || (ax >= F(1e-5) && ax < F(1e16));
    if (plain) {
        const int point = exp10 + 1;  // digits before the decimal point
        // 0.00012 is "1.2e-04": point is -3, giving "0." then "000" then "12". For 100 ("1e+02"),
        // point is 3 and exceeds one digit, giving "100" then ".0". For 1234.5, point is 4, which
        // splits "12345" into "1234.5". Zero ("0e+00") gives "0.0".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        }
    } else {
        // The exponent is written without a plus sign or leading zeros: 1e16 gives "1e16", and
        // 1.5e-7 gives "1.5e-7".
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exp10);
    }
    return out;
}

}  // namespace

// Laid out in `float`, so 0.1f gives "0.1" rather than the digits of its widened double. The plain
// range is also compared in `float`.
std::string number(float x) {
    return layout(x);
}
std::string number(double x) {
    return layout(x);
}
std::string number(std::int64_t x) {
    return std::to_string(x);
}
std::string number(std::uint64_t x) {
    return std::to_string(x);
}

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (const auto escape = backslash_escape(c); !escape.empty()) {
            out += escape;
            continue;
        }
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else if (c == 0xE2 && i + 2 < s.size() &&
                           static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                    // Line and paragraph separators end a line in older script parsers.
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // U+2028 and U+2029 are the three bytes E2 80 A8 and E2 80 A9. This skips the
                    // last two of them, and the loop's own increment skips the first.
                    i += 2;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

std::string string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_string(out, s);
    return out;
}

// Recursion follows the nesting depth of the value. Object members are written in the order the
// Boost.JSON object holds them, and doubles take the same `layout` rules as `number`.
void append(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            out += number(v.get_int64());
            break;
        case boost::json::kind::uint64:
            out += number(v.get_uint64());
            break;
        case boost::json::kind::double_:
            out += number(v.get_double());
            break;
        case boost::json::kind::string:
            append_string(out, v.get_string());
            break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                append(out, e);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, m.key());
                out.push_back(':');
                append(out, m.value());
            }
            out.push_back('}');
            break;
        }
    }
}

std::string write(const boost::json::value& v) {
    std::string out;
    append(out, v);
    return out;
}

Object& Object::raw(std::string_view key, std::string json_text) {
    members_.emplace_back(std::string(key), std::move(json_text));
    return *this;
}

std::string Object::ordered() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : members_) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        out += v;
    }
    out.push_back('}');
    return out;
}

// Sorts a copy, so the object stays in insertion order. `std::string` compares as unsigned bytes,
// and `stable_sort` keeps repeated keys in the order they were added.
std::string Object::sorted() const {
    Object copy = *this;
    std::stable_sort(copy.members_.begin(), copy.members_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return copy.ordered();
}

// No items gives "[]".
std::string array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += items[i];
    }
    out.push_back(']');
    return out;
}

}  // namespace tovrana::json

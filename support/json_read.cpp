/*
 * Parses JSON through Boost.JSON's `basic_parser`, driven by `Builder`. `Builder` feeds each parse
 * event into a `value_stack` in the same way the library's own parser does. The one difference is
 * that doubles are read again from their source text with `std::from_chars`. Containers are built
 * from the element counts that their end events pass. A number's text may arrive in pieces, so it
 * is gathered in `number` until its final event.
 */
#include "support/json_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace tovrana::json {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// Builds the value as Boost.JSON's own parser does, but reads doubles from their text.
struct Builder {
    // `basic_parser` asks its handler for these limits. Setting each to the largest `size_t`
    // leaves sizes bounded only by the parser itself.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    bj::value_stack stack;
    // Cleared at every integer or double event, so a fragment never carries over into the next
    // number.
    std::string number;  // the parts of a number split across writes

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_number_part(bj::string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view, error_code&) {
        number.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
        number.clear();
        stack.push_uint64(u);
        return true;
    }
    // `s` is the last piece of the literal, so together with the gathered pieces it forms the
    // whole text, such as "1.5e3". A value too large for a double fails with `exponent_overflow`
    // only when the library also returned an infinity. Any other `from_chars` error, such as
    // underflow, keeps the library's `d`. `exact` replaces `d` only when the whole text was read
    // without error.
    bool on_double(double d, bj::string_view s, error_code& ec) {
        number.append(s.data(), s.size());
        double exact = 0;
        const char* end = number.data() + number.size();
        const auto r = std::from_chars(number.data(), end, exact);
        number.clear();
        // The library reads a number beyond the double range as infinite, which no JSON writer
        // can give back: a position kept so would be written as null and spoil its file.
        if (r.ec == std::errc::result_out_of_range && std::isinf(d)) {
            ec = bj::error::exponent_overflow;
            return false;
        }
        if (r.ec == std::errc() && r.ptr == end) d = exact;
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }
};

}  // namespace

// Default options accept no comments and no trailing commas. The value stack is reset before the
// first event so that it can take pushes. Passing `more` as false marks the end of input. Any
// error returns a null value with `ec` set. Unconsumed text after the document gives `extra_data`.
// On success, `release` hands over the root value.
boost::json::value parse(std::string_view text, boost::system::error_code& ec) {
    bj::basic_parser<Builder> parser(bj::parse_options{});
    parser.handler().stack.reset();
    const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return nullptr;
    if (n < text.size()) {
        ec = bj::error::extra_data;
        return nullptr;
    }
    return parser.handler().stack.release();
}

}  // namespace tovrana::json

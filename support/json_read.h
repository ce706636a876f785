// Reading JSON text with every number that has a fraction or an exponent correctly rounded.
// Boost.JSON 1.81's own reader may land one unit in the last place off (12.111111000000097
// reads as 12.111111000000095), so a double written with our shortest digits would not read
// back to itself, and a value kept in a file would creep at every rewrite.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace tovrana::json {

// The same value and errors as boost::json::parse with default options, doubles aside; a
// number beyond the range of a double is an error rather than an infinity.
boost::json::value parse(std::string_view text, boost::system::error_code& ec);

}  // namespace tovrana::json

// Operating-system error texts in the form users see: "<description> (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace tovrana {

std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace tovrana

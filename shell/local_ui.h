// Where the local UI server serves the page: the one port the window loads, the origin the
// page's calls come from, and the pattern that grants name it by.
#pragma once

#include <cstdint>
#include <string_view>

namespace shell {

inline constexpr std::uint16_t kLocalUiPort = 3002;
inline constexpr std::string_view kLocalUiOrigin = "http://localhost:3002";
inline constexpr std::string_view kLocalUiPattern = "http://localhost:3002/**";

namespace detail {
// Whether the text ends with ":" and the port's decimal digits.
consteval bool ends_with_port(std::string_view text, std::uint16_t port) {
    do {
        if (text.empty() || text.back() != static_cast<char>('0' + port % 10)) return false;
        text.remove_suffix(1);
        port = static_cast<std::uint16_t>(port / 10);
    } while (port != 0);
    return text.ends_with(':');
}
}  // namespace detail

static_assert(detail::ends_with_port(kLocalUiOrigin, kLocalUiPort));
static_assert(kLocalUiPattern.starts_with(kLocalUiOrigin) &&
              kLocalUiPattern.substr(kLocalUiOrigin.size()) == "/**");

}  // namespace shell

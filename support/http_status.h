// Status codes as people read them: "404 Not Found". The phrases are those of the IANA HTTP
// status code registry, so that every "HTTP {}" text of the program reads the same.
#pragma once

#include <string>
#include <string_view>

namespace tovrana::http {

// The registered reason phrase, or empty for a code without one (unassigned, private to one
// server, or marked unused in the registry).
std::string_view reason_phrase(long status);

// 200 to 299: the statuses that downloads and cloud calls take as success.
constexpr bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The code, a space and its phrase; "<unknown status code>" in place of a missing phrase.
std::string status_text(long status);

}  // namespace tovrana::http

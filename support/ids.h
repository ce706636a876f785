// Identifiers and time stamps that the program stores: random version-4 UUIDs, RFC 3339 UTC
// time stamps, and the filter that turns an outside id into a safe file or folder name.
#pragma once

#include "support/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrana {

// 16 bytes from the operating system's random source with the version-4 and variant bits set,
// written 8-4-4-4-12 in lower-case hexadecimal.
Result<std::string> uuid_v4();
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// 24 bytes of the operating system's random source in lower-case hexadecimal, for secrets and
// one-time tokens that must not be guessed; the process ends when the source fails, since
// nothing that relies on such a token would be safe.
std::string random_hex_token();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction takes the fewest of 3, 6
// or 9 digits that hold the nanoseconds exactly and is left out when they are zero.
std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds);
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
std::string now_rfc3339_utc();

// Keeps the code points that Unicode classes as alphabetic (the Alphabetic property) or numeric
// (general categories Nd, Nl, No), plus '_' and '-'; drops everything else, including bytes that
// are not valid UTF-8. The result can never contain a path separator or a dot.
std::string sanitize_id(std::string_view id);

}  // namespace tovrana

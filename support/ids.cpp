// Identifiers and time stamps that the program stores.
#include "support/ids.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

namespace tovrana {

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

Result<std::string> uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        char text[256] = "unknown error";
        if (const unsigned long code = ERR_get_error(); code != 0)
            ERR_error_string_n(code, text, sizeof text);
        return make_error(fmt::format("random source failed: {}", text));
    }
    return format_uuid_v4(bytes);
}

std::string random_hex_token() {
    std::array<std::uint8_t, 24> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, valid for every 64-bit day count we meet.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

}  // namespace

std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rest = unix_seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                  date.day, rest / 3600, rest / 60 % 60, rest % 60);
    if (nanoseconds % 1000000 == 0) {
        if (nanoseconds != 0) out += fmt::format(".{:03}", nanoseconds / 1000000);
    } else if (nanoseconds % 1000 == 0) {
        out += fmt::format(".{:06}", nanoseconds / 1000);
    } else {
        out += fmt::format(".{:09}", nanoseconds);
    }
    out += "+00:00";
    return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    std::int64_t seconds = ns / 1000000000;
    std::int64_t fraction = ns % 1000000000;
    if (fraction < 0) {
        fraction += 1000000000;
        seconds -= 1;
    }
    return rfc3339_utc(seconds, static_cast<std::uint32_t>(fraction));
}

std::string now_rfc3339_utc() {
    return rfc3339_utc(std::chrono::system_clock::now());
}

std::string sanitize_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(id.data());
    const auto length = static_cast<std::int32_t>(id.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        const auto category = u_charType(c);
        const bool keep = c == '_' || c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                          category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
                          category == U_OTHER_NUMBER;
        if (keep) out.append(id.substr(static_cast<std::size_t>(start), i - start));
    }
    return out;
}

}  // namespace tovrana

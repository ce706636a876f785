// Stored identifiers and time stamps: the id filter, the time-stamp fraction rule, UUID form.
#include "support/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

// Kept characters have the Unicode Alphabetic property or a numeric category (Nd, Nl, No), plus
// "_" and "-". Separators, dots and slashes are dropped. Each character is judged after UTF-8
// decoding, so a combining accent goes while U+0345 stays. Bytes that do not decode are dropped
// one at a time.
TEST(SanitizeId, KeepsAlphabeticNumericUnderscoreAndHyphen) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"user_1-X", "user_1-X"},
        {"a/../b", "ab"},
        {"...", ""},
        {"", ""},
        {"a b\tc\n", "abc"},
        {"%2e%2e%2f", "2e2e2f"},
        {"C:\\x", "Cx"},
        {"Ünïcødé", "Ünïcødé"},
        {"名前ユーザー", "名前ユーザー"},  // the prolonged sound mark is alphabetic too
        {"ʰª", "ʰª"},                      // modifier and other letters
        {"\u0661\u0662", "\u0661\u0662"},  // Arabic-Indic digits (Nd)
        {"\u216B", "\u216B"},              // Roman numeral twelve (Nl)
        {"\u00BD\u00B2", "\u00BD\u00B2"},  // vulgar fraction, superscript two (No)
        {"e\u0301", "e"},                  // a combining accent is not alphabetic
        {"\u0345", "\u0345"},              // ...but this combining mark has the property
        {"ok\U0001F600!", "ok"},
        {"a\xFF"
         "b\xC3",
         "ab"},  // bytes that are not UTF-8 are dropped
    };
    for (const auto& c : cases) EXPECT_EQ(tovrana::sanitize_id(c.in), c.out) << c.in;
    // An explicit length sends the NUL through the string_view, and it is dropped.
    EXPECT_EQ(tovrana::sanitize_id(std::string_view("a\0b", 3)), "ab");
}

// A zero fraction is left out. Otherwise the fraction takes the fewest of 3, 6 or 9 digits that
// hold it exactly: 500000000 ns gives ".500", 120000 ns is not whole milliseconds and gives
// ".000120", and 100 ns needs all nine. Negative seconds reach before 1970, and the last row is
// the final second of year 9999.
TEST(TimeStamps, FractionTakesTheFewestOfThreeSixOrNineDigits) {
    const struct {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {0, 1000000, "1970-01-01T00:00:00.001+00:00"},
        {0, 1000, "1970-01-01T00:00:00.000001+00:00"},
        {0, 1, "1970-01-01T00:00:00.000000001+00:00"},
        {0, 123456789, "1970-01-01T00:00:00.123456789+00:00"},
        {0, 500000000, "1970-01-01T00:00:00.500+00:00"},
        {0, 120000, "1970-01-01T00:00:00.000120+00:00"},
        {0, 100, "1970-01-01T00:00:00.000000100+00:00"},
        {1740816930, 250000000, "2025-03-01T08:15:30.250+00:00"},
        {1709251199, 0, "2024-02-29T23:59:59+00:00"},
        {-1, 0, "1969-12-31T23:59:59+00:00"},
        {253402300799, 999999999, "9999-12-31T23:59:59.999999999+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tovrana::rfc3339_utc(c.seconds, c.nanos), c.text) << c.seconds << " " << c.nanos;
}

// The time-point overload keeps sub-second parts. Before 1970, 250 ms past 23:59:59 still prints
// as ".250" under that second.
TEST(TimeStamps, TimePointsKeepTheirNanoseconds) {
    using namespace std::chrono;
    const auto noon = sys_days{year{2025} / 3 / 1} + hours{12};
    EXPECT_EQ(tovrana::rfc3339_utc(noon + milliseconds{500}), "2025-03-01T12:00:00.500+00:00");
    EXPECT_EQ(tovrana::rfc3339_utc(noon + nanoseconds{7}), "2025-03-01T12:00:00.000000007+00:00");
    EXPECT_EQ(tovrana::rfc3339_utc(sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} +
                                   seconds{59} + milliseconds{250}),
              "1969-12-31T23:59:59.250+00:00");
    // The current time cannot be fixed, so only its form is checked.
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    EXPECT_TRUE(std::regex_match(tovrana::now_rfc3339_utc(), form));
}

// Fifty draws must all match the version-4 form and all differ.
TEST(Uuid, VersionFourInLowerCaseHexWithHyphens) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = tovrana::uuid_v4();
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 50u);

    // The version and variant bits are forced on any input. Byte 6 keeps its low nibble under a 4,
    // so 0xCD gives "4d". Byte 8 gets 10 as its top two bits, so 0x01 gives "81" and 0xFF gives
    // "bf".
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(tovrana::format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(tovrana::format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(tovrana::format_uuid_v4({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23,
                                       0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}),
              "01234567-89ab-4def-8123-456789abcdef");
}

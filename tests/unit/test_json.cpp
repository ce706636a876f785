// The one JSON number writer and string escaping.
#include "support/json.h"
#include "support/json_read.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace json = tovrana::json;

// Floats take the fewest digits that read back to the same float and get ".0" when integral in
// plain form. Very large or small magnitudes such as 1e16 and 1.5e-7 use exponent form without "+"
// or leading zeros. Negative zero keeps its sign.
TEST(JsonNumber, FloatsUseShortestDigitsAndOurLayout) {
    const struct {
        float in;
        const char* out;
    } cases[] = {
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {100.0f, "100.0"},
        {0.8f, "0.8"},
        {0.00001f, "0.00001"},
        {1.5e-7f, "1.5e-7"},
        {1e16f, "1e16"},
        {123456.5f, "123456.5"},
        {0.1f, "0.1"},
        {3.4028235e38f, "3.4028235e38"},
        {-2.5f, "-2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::number(c.in), c.out) << c.out;
}

// Doubles use the same layout with their own shortest digits. NaN and infinities, which JSON
// cannot hold, become null.
TEST(JsonNumber, DoublesAndNonFinite) {
    EXPECT_EQ(json::number(0.1), "0.1");
    EXPECT_EQ(json::number(1e21), "1e21");
    EXPECT_EQ(json::number(9999999999999998.0), "9999999999999998.0");
    EXPECT_EQ(json::number(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(json::number(std::numeric_limits<float>::infinity()), "null");
    // A float widened to double must not leak its binary tail when written as a float.
    EXPECT_EQ(json::number(0.8f), "0.8");
}

// Each text must read back through strtof to the identical float, including the smallest normal
// float and values near ten-power boundaries.
TEST(JsonNumber, EveryWrittenFloatReadsBack) {
    for (float x :
         {1.17549435e-38f, 9.999999e-6f, 1.0000001e-5f, 9.9999999e15f, 16777217.0f, 0.3f}) {
        const auto text = json::number(x);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), x) << text;
    }
}

TEST(JsonString, EscapesControlsQuotesAndLineSeparators) {
    EXPECT_EQ(json::string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
    EXPECT_EQ(json::string("x\xE2\x80\xA8y\xE2\x80\xA9z"), R"("x\u2028y\u2029z")");
    EXPECT_EQ(json::string("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

// The setters chain. sorted() orders names by byte, so "B" comes before "a", while ordered() keeps
// insertion order.
TEST(JsonObject, SortedAndOrderedMembers) {
    json::Object o;
    o.num("b", 1.0f).str("a", "x").boolean("B", true);
    EXPECT_EQ(o.sorted(), R"({"B":true,"a":"x","b":1.0})");
    EXPECT_EQ(o.ordered(), R"({"b":1.0,"a":"x","B":true})");
}

// Member order is kept, a double 1.0 is written "1.0", and integers are written without a
// fraction.
TEST(JsonWrite, ParsedValuesKeepOrderAndUseOurNumbers) {
    auto v = boost::json::parse(R"({"z":1.0,"a":[1,2.5,-3],"m":null})");
    EXPECT_EQ(json::write(v), R"({"z":1.0,"a":[1,2.5,-3],"m":null})");
}

// Double literals must equal strtod's correctly rounded result. The second list must match
// boost::json::parse in value and error code, 1e-400 included. The last list must fail, including
// "01", trailing text, and values beyond the double range such as 1e400.
TEST(JsonRead, DoublesReadCorrectlyRoundedAndTheRestAsTheLibraryReadsIt) {
    // The first two read one unit in the last place off through the library's own reader.
    for (const char* text : {"12.111111000000097", "12.11111100000009763019660", "0.1", "-2.5e-300",
                             "1.7976931348623157e308", "4.9e-324", "-0.0"}) {
        boost::system::error_code ec;
        const auto v = tovrana::json::parse(text, ec);
        ASSERT_FALSE(ec) << text;
        ASSERT_TRUE(v.is_double()) << text;
        EXPECT_EQ(v.as_double(), std::strtod(text, nullptr)) << text;
    }
    for (const char* text : {R"({"a":[1,-2,18446744073709551615,true,null,"x\u00e9"],"b":{}})",
                             "  [1.5, {\"k\": \"v\"}]  ", "1e-400", "\"\""}) {
        boost::system::error_code ours, theirs;
        const auto v = tovrana::json::parse(text, ours);
        const auto expected = boost::json::parse(text, theirs);
        EXPECT_EQ(ours, theirs) << text;
        EXPECT_EQ(v, expected) << text;
    }
    for (const char* text :
         {"", "[1,", "{\"a\":1} x", "01", "[1.5e]", "nul", "1e400", "[-2e308]"}) {
        boost::system::error_code ec;
        (void)tovrana::json::parse(text, ec);
        EXPECT_TRUE(ec) << text;
    }
}

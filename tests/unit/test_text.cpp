// UTF-8 validation, the lossy decoding that turns each maximal invalid prefix into U+FFFD, the
// quoted form of texts and paths in logs and errors, and percent-decoding.
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(Utf8, ValidAndInvalidSequences) {
    const struct {
        const char* bytes;
        bool valid;
        const char* lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"a\xFF"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two replacements
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xE2\x82"
         "x",
         false,
         "\xEF\xBF\xBD"
         "x"},                                    // a cut sequence is one replacement
        {"\xF0\x9F\x8E", false, "\xEF\xBF\xBD"},  // cut at the end
        {"\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\x80", false, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tovrana::is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(tovrana::lossy_utf8(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(QuotedForm, EscapesQuotesBackslashesControlsAndBadBytes) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"/opt/app/resources/piper", R"("/opt/app/resources/piper")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {"x\x01y\x7F", R"("x\u{1}y\u{7f}")"},
        {"nul\0"s, R"("nul\0")"},
        {"c1\xC2\x85 zw\xE2\x80\x8B ls\xE2\x80\xA8", R"("c1\u{85} zw\u{200b} ls\u{2028}")"},
        {"\xFF/caf\xC3\xA9", R"("\xFF/café")"},
        {"cut\xE2\x82", R"("cut\xE2\x82")"},  // each byte of a cut sequence shows
        {"\xE2\x82\xAC \xF0\x9F\x8E\xB5 \xEF\xBF\xBD",
         "\"\xE2\x82\xAC \xF0\x9F\x8E\xB5 \xEF\xBF\xBD\""},
        {"it's", R"("it's")"},
        {""s, R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(tovrana::quoted_form(c.text), c.quoted) << c.text;
}

TEST(PercentDecode, DecodesEscapesAndLeavesTheRest) {
    const struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"a%20b", "a b"},   {"%e2%82%ac%E2%82%AC", "\xE2\x82\xAC\xE2\x82\xAC"},
        {"%00x", "\0x"s},   {"%FF", "\xFF"},  // any byte, valid UTF-8 or not
        {"%2", "%2"},                         // cut at the end
        {"%zz%4", "%zz%4"},                   // not hex
        {"100%", "100%"},   {"%%41", "%A"},
        {"+", "+"},  // form encoding is not this
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tovrana::percent_decode(c.text), c.decoded) << c.text;
}

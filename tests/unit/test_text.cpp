// UTF-8 validation and the lossy decoding that turns each maximal invalid prefix into U+FFFD.
#include "support/text.h"

#include <gtest/gtest.h>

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

// The answers file of the test-only file chooser: one answer per line, in dialog order.
#include "shell/test_hooks.h"

#include <gtest/gtest.h>

namespace {

// One parsed answer as a case states it: cancel set with no paths, or cancel clear with the paths
// in the order the line lists them.
struct Expected {
    bool cancel;
    std::vector<std::string> paths;
};

TEST(ChooserAnswers, Lines) {
    const struct {
        std::string text;
        std::vector<Expected> answers;
    } cases[] = {
        {"[\"/a/b.txt\", \"/a/c d.epub\"]\n", {{false, {"/a/b.txt", "/a/c d.epub"}}}},
        {"cancel\n\"cancel\"\r\n", {{true, {}}, {true, {}}}},
        {"\n  [\"/x\"]  \n\n[\"/y\"]\n", {{false, {"/x"}}, {false, {"/y"}}}},
        {"[\"/\\u00e9t\\u00e9\"]", {{false, {"/\xc3\xa9t\xc3\xa9"}}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = shell::parse_chooser_answers(c.text);
        // A failed ASSERT leaves the whole test, not only this case. Checking the size first keeps
        // the index loop below from reading past the parsed answers.
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
        ASSERT_EQ(got->size(), c.answers.size()) << c.text;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ((*got)[i].cancel, c.answers[i].cancel) << c.text;
            EXPECT_EQ((*got)[i].paths, c.answers[i].paths) << c.text;
        }
    }
}

TEST(ChooserAnswers, MalformedLinesNameTheirNumber) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"[\"/a\"]\n[\"/b\"", "line 2: expected a JSON array of paths or \"cancel\""},
        {"Cancel", "line 1: expected a JSON array of paths or \"cancel\""},
        {"{\"paths\": [\"/a\"]}", "line 1: expected a JSON array of paths or \"cancel\""},
        {"\n\n[\"/a\", 3]", "line 3: every path must be a non-empty JSON string"},
        {"[\"\"]", "line 1: every path must be a non-empty JSON string"},
        {"cancel\n[]", "line 2: an answer names at least one path"},
    };
    for (const auto& c : cases) {
        auto got = shell::parse_chooser_answers(c.text);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

}  // namespace

// The page bridge's message text: what the bridge script posts is read whole, anything else
// is refused before a command could run.
#include "shell/bridge_message.h"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>

// "a" carries the arguments as JSON text inside a string. When it is missing or not a string, the
// arguments are {}. "b" carries base64 bytes, which may contain NUL or be empty. A lone surrogate,
// truncated JSON or a number that overflows a double (1e400) leaves the message accepted with an
// unreadable payload. Serialising 1.5 gives 1.5E0.
TEST(BridgeMessage, ReadsTheScriptsForms) {
    const struct {
        std::string text;
        std::string command;
        std::string arguments;  // serialised JSON, "bytes:" and the bytes, or "refused:"
    } cases[] = {
        {R"({"s":"k","c":"kokoro_speak","a":"{\"voice\":\"af\",\"speed\":1.5}"})", "kokoro_speak",
         R"({"voice":"af","speed":1.5E0})"},
        {R"({"s":"k","c":"get_app_build_info"})", "get_app_build_info", "{}"},
        {R"({"s":"k","c":"x","a":{"not":"a text"}})", "x", "{}"},
        {R"({"s":"k","c":"score","b":"AGJ5dGVz"})", "score", std::string("bytes:\0bytes", 12)},
        {R"({"s":"k","c":"score","b":""})", "score", "bytes:"},
        {R"({"s":"k","c":"x","a":"{\"t\":\"\\ud800\"}"})", "x", "refused:"},
        {R"({"s":"k","c":"x","a":"[1,"})", "x", "refused:"},
        {R"({"s":"k","c":"reading_save_position","a":"{\"scroll\":1e400}"})",
         "reading_save_position", "refused:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto msg = shell::read_bridge_message(c.text);
        ASSERT_TRUE(msg);
        EXPECT_FALSE(msg->asks_secret);
        EXPECT_EQ(msg->secret, "k");
        EXPECT_EQ(msg->command, c.command);
        // A payload is bytes, JSON or unreadable, and an unreadable one must carry a non-empty
        // detail.
        if (msg->payload.is_bytes()) {
            const auto& bytes = std::get<shell::Bytes>(msg->payload.data);
            EXPECT_EQ("bytes:" + std::string(bytes.begin(), bytes.end()), c.arguments);
        } else if (const auto* json = msg->payload.json()) {
            EXPECT_EQ(boost::json::serialize(*json), c.arguments);
        } else {
            ASSERT_TRUE(msg->payload.unreadable());
            EXPECT_FALSE(msg->payload.unreadable()->detail.empty());
            EXPECT_EQ(c.arguments, "refused:");
        }
    }
}

TEST(BridgeMessage, TheSecretRequestIsToldApart) {
    // "h":1 marks a request for the secret, which carries no command.
    const auto msg = shell::read_bridge_message(R"({"h":1,"s":"k","c":"x"})");
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->asks_secret);
    EXPECT_TRUE(msg->command.empty());
}

// These give no message at all: non-objects, truncated text, a missing or non-string "s" or "c",
// and base64 that is not canonical or contains a space.
TEST(BridgeMessage, RefusesWhatTheScriptNeverPosts) {
    for (const char* text : {
             "",
             "[]",
             "\"x\"",
             "{\"s\":\"k\"",
             R"({"c":"x"})",
             R"({"s":"k"})",
             R"({"s":1,"c":"x"})",
             R"({"s":"k","c":["x"]})",
             R"({"s":"k","c":"x","b":"AGJ5dGVz="})",  // not canonical
             R"({"s":"k","c":"x","b":"A B="})",
         }) {
        EXPECT_FALSE(shell::read_bridge_message(text)) << text;
    }
}

// Nesting deeper than the reader allows still belongs to its command, which answers it as an
// argument error rather than as a refused call.
TEST(BridgeMessage, TooDeepArgumentsStayWithTheirCommand) {
    // 10000 levels of nesting are past the reader's limit, yet the message is accepted with its
    // command and an unreadable payload.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    const auto msg = shell::read_bridge_message(R"({"s":"k","c":"js_log","a":")" + deep + R"("})");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->command, "js_log");
    EXPECT_TRUE(msg->payload.unreadable());
}

// The page bridge's message text: what the bridge script posts is read whole, anything else
// is refused before a command could run.
#include "shell/bridge_message.h"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>

TEST(BridgeMessage, ReadsTheScriptsThreeForms) {
    const struct {
        std::string text;
        std::string command;
        std::string arguments;  // serialised JSON, or the bytes after "bytes:"
    } cases[] = {
        {R"({"s":"k","c":"kokoro_speak","a":"{\"voice\":\"af\",\"speed\":1.5}"})", "kokoro_speak",
         R"({"voice":"af","speed":1.5E0})"},
        {R"({"s":"k","c":"get_app_build_info"})", "get_app_build_info", "{}"},
        {R"({"s":"k","c":"score","b":"AGJ5dGVz"})", "score", std::string("bytes:\0bytes", 12)},
        {R"({"s":"k","c":"score","b":""})", "score", "bytes:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto msg = shell::read_bridge_message(c.text);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->secret, "k");
        EXPECT_EQ(msg->command, c.command);
        if (msg->payload.is_bytes()) {
            const auto& bytes = std::get<shell::Bytes>(msg->payload.data);
            EXPECT_EQ("bytes:" + std::string(bytes.begin(), bytes.end()), c.arguments);
        } else {
            EXPECT_EQ(boost::json::serialize(*msg->payload.json()), c.arguments);
        }
    }
}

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
             R"({"s":"k","c":"x","a":{"voice":"af"}})",  // arguments travel as their own text
             R"({"s":"k","c":"x","b":"AGJ5dGVz="})",     // not canonical
             R"({"s":"k","c":"x","b":"A B="})",
         }) {
        EXPECT_FALSE(shell::read_bridge_message(text)) << text;
    }
}

TEST(BridgeMessage, ANewDocumentAsksForItsSecret) {
    const auto msg = shell::read_bridge_message(R"({"h":1})");
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->handshake);
    EXPECT_FALSE(shell::read_bridge_message(R"({"s":"k","c":"x"})")->handshake);
}

// Arguments the JSON reader refuses still belong to their command, which answers them as an
// argument error rather than as a refused call.
TEST(BridgeMessage, UnreadableArgumentsStayWithTheirCommand) {
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    for (const std::string& args : {std::string(R"({\"t\":\"\\ud800\"})"), deep}) {
        const std::string text = R"({"s":"k","c":"js_log","a":")" + args + R"("})";
        const auto msg = shell::read_bridge_message(text);
        ASSERT_TRUE(msg) << text.substr(0, 60);
        EXPECT_EQ(msg->command, "js_log");
        EXPECT_TRUE(msg->payload.unreadable()) << text.substr(0, 60);
    }
}

// The cloud chat model: one whole answer (`call_gemma4`) or an answer streamed to the page as
// server-sent events (`stream_gemma4`).
#pragma once

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tovrana::lib {

inline constexpr std::string_view kChatModelPath = "@cf/google/gemma-4-26b-a4b-it";

// The model acts on no system role: the first text system message is moved to the front of
// the first user message, and every system message is dropped. Not an array: no message.
boost::json::array fold_system_message(const boost::json::value& messages);

// {"max_tokens": n, "messages": the folded messages, "stream": true when streaming}.
std::string chat_request_body(const boost::json::value& messages, int max_tokens, bool stream);

// result.response, result.choices[0].message.content or choices[0].message.content, the first
// that is a text; else empty.
std::string chat_reply_text(const boost::json::value& reply);

// The reply text, wrapped after the model's thinking when result.thinking is a non-empty text.
std::string chat_answer(const boost::json::value& reply);

// One call's reading of the event stream.
struct ChatStreamState {
    std::string line_buffer;  // bytes after the last line feed
    std::string reasoning;
    std::string answer;
    std::string event_name;
    bool done = false;  // "[DONE]" was read: nothing more is taken
};

struct ChatDelta {
    bool thinking = false;  // reasoning text; otherwise answer text
    std::string text;
};

// Takes one received chunk and answers the fragments of the lines it completed, in order.
std::vector<ChatDelta> feed_chat_stream(ChatStreamState& state, std::string_view chunk);

// The whole answer once the stream has ended; an unfinished last line is left out.
std::string chat_stream_result(const ChatStreamState& state);

// {"thinking": text} or {"response": text}, compact.
std::string chat_delta_json(const ChatDelta& fragment);

shell::asio::awaitable<shell::Answer> call_gemma4(Args args);
shell::asio::awaitable<shell::Answer> stream_gemma4(Args args);

}  // namespace tovrana::lib

// The cloud chat model commands and their stream reader.
#include "src/lib/cloud/cloud_chat.h"

#include "shell/handle.h"
#include "src/lib/app/commands.h"
#include "src/lib/cloud/cloud.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <exception>

namespace tovrana::lib {

namespace bj = boost::json;
using shell::Answer;

namespace {

// Cap sent as max_tokens for the whole-answer call; the streamed call uses the larger cap below.
constexpr int kCallMaxTokens = 4000;
constexpr int kStreamMaxTokens = 8192;
// The raw reply is logged cut to this many Unicode scalar values.
constexpr std::size_t kRawLogChars = 500;
// Only lines with this prefix carry a payload; event names, comments and blank lines of the stream
// are ignored.
constexpr std::string_view kDataPrefix = "data: ";

// False when the message is not an object or when its role is missing or not a string.
bool has_role(const bj::value& message, std::string_view role) {
    const auto* r = cloud::member(&message, "role");
    return r && r->is_string() && r->get_string() == role;
}

// The key "0" steps into the first element of an array and any other key into an object member, so
// an object member named "0" is never looked up. The walk answers null at the first miss:
// {"choices","0","delta"} on {"choices":[]} is null.
const bj::value* path(const bj::value& root, std::initializer_list<std::string_view> keys) {
    const bj::value* v = &root;
    for (auto key : keys) {
        if (key == "0")
            v = cloud::first_element(v);
        else
            v = cloud::member(v, key);
        if (!v) return nullptr;
    }
    return v;
}

std::string text_at(const bj::value& root, std::initializer_list<std::string_view> keys) {
    const bj::value* v = path(root, keys);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Handles one complete line without its line feed. Trailing carriage returns are cut first, so
// lines ending in CRLF read like LF ones.
void take_line(ChatStreamState& state, std::string_view line, std::vector<ChatDelta>& fragments) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kDataPrefix)) return;
    // A line feed never occurs inside a multi-byte sequence, so whole lines decode cleanly
    // however the body was cut into chunks.
    const std::string decoded = lossy_utf8(line.substr(kDataPrefix.size()));
    // Trimming lets extra spaces after the prefix, or before the line end, still match the end
    // marker.
    const std::string_view payload = tovrana::trim_white_space(decoded);
    if (payload == "[DONE]") {
        state.done = true;
        return;
    }
    auto parsed = cloud::parse_json(payload);
    // A payload that is not JSON is skipped without ending the stream.
    if (!parsed) return;
    // With no choices or delta this is null, and member(null) then keeps each fragment call below
    // from doing anything.
    const bj::value* delta = path(*parsed, {"choices", "0", "delta"});
    // Adds a non-empty text both to the running total and to this chunk's fragments, so the totals
    // and the emitted events stay in step.
    auto fragment = [&](std::string_view key, bool thinking, std::string& into) {
        const bj::value* v = cloud::member(delta, key);
        if (!v || !v->is_string() || v->get_string().empty()) return;
        into += v->get_string();
        fragments.push_back({thinking, std::string(v->get_string())});
    };
    fragment("reasoning", true, state.reasoning);
    fragment("content", false, state.answer);
}

// The error body as text; invalid UTF-8 is replaced rather than refused.
std::string body_text(const http::Response& resp) {
    return lossy_utf8(resp.body);
}

bool success_status(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// Copies every non-system message in order and keeps the first system message whose content is a
// string. That text plus a blank line is prepended to the first user message: [{system,"Be
// brief"},{user,"Hi"}] becomes [{user,"Be brief\n\nHi"}].
bj::array fold_system_message(const bj::value& messages) {
    bj::array out;
    const bj::array* in = messages.if_array();
    if (!in) return out;
    std::optional<std::string> system_text;
    for (const auto& m : *in) {
        if (!has_role(m, "system")) {
            out.push_back(m);
            continue;
        }
        const auto* content = cloud::member(&m, "content");
        // Later system messages, and earlier ones without string content, add nothing.
        if (!system_text && content && content->is_string())
            system_text = std::string(content->get_string());
    }
    if (!system_text) return out;
    for (auto& m : out) {
        if (!has_role(m, "user")) continue;
        // has_role only matches objects, so get_object does not throw here. Content that is
        // missing or not a string is replaced by the system text alone.
        auto& object = m.get_object();
        std::string text = *system_text + "\n\n";
        if (const auto* old = object.if_contains("content"); old && old->is_string())
            text += old->get_string();
        object["content"] = text;
        break;
    }
    return out;
}

// The messages are written with sorted members and placed raw. The outer members come out as
// max_tokens, messages, then stream when present.
std::string chat_request_body(const bj::value& messages, int max_tokens, bool stream) {
    json::Object body;
    body.num("max_tokens", max_tokens)
        .raw("messages", cloud::write_sorted(bj::value(fold_system_message(messages))));
    if (stream) body.boolean("stream", true);
    return body.sorted();
}

std::string chat_reply_text(const bj::value& reply) {
    // The three reply shapes are tried in this order and the first string wins. For example,
    // {"result":{"response":"Hi"}} gives "Hi" even when choices are also present.
    for (auto keys : {std::initializer_list<std::string_view>{"result", "response"},
                      {"result", "choices", "0", "message", "content"},
                      {"choices", "0", "message", "content"}}) {
        const bj::value* v = path(reply, keys);
        if (v && v->is_string()) return std::string(v->get_string());
    }
    return {};
}

std::string chat_answer(const bj::value& reply) {
    std::string text = chat_reply_text(reply);
    const std::string thinking = text_at(reply, {"result", "thinking"});
    if (thinking.empty()) return text;
    return fmt::format("<thinking>\n{}\n</thinking>\n\n{}", thinking, text);
}

// Appends the chunk, handles each complete line in order and keeps the bytes after the last line
// feed for the next call. For example, "data: {..}\nda" handles one line and keeps "da".
std::vector<ChatDelta> feed_chat_stream(ChatStreamState& state, std::string_view chunk) {
    std::vector<ChatDelta> fragments;
    // After the end marker, every later chunk is ignored.
    if (state.done) return fragments;
    state.line_buffer.append(chunk);
    // take_line never touches line_buffer, so this view stays valid until the buffer is erased
    // after the loop.
    const std::string_view buffer = state.line_buffer;
    std::size_t start = 0;
    // Lines after the end marker in the same chunk are not read.
    while (!state.done) {
        const auto end = buffer.find('\n', start);
        if (end == std::string_view::npos) break;
        take_line(state, buffer.substr(start, end - start), fragments);
        start = end + 1;
    }
    if (state.done)
        state.line_buffer.clear();
    else
        state.line_buffer.erase(0, start);
    return fragments;
}

std::string chat_stream_result(const ChatStreamState& state) {
    if (state.reasoning.empty()) return state.answer;
    // Unlike chat_answer, the streamed form joins with no line breaks: "<think>plan</think>ok".
    return fmt::format("<think>{}</think>{}", state.reasoning, state.answer);
}

std::string chat_delta_json(const ChatDelta& fragment) {
    return json::Object().str(fragment.thinking ? "thinking" : "response", fragment.text).sorted();
}

// Sends the folded messages with the smaller token cap and no streaming, then waits for the whole
// reply. It answers the extracted text as a JSON string; each failure becomes an error answer.
shell::asio::awaitable<Answer> call_gemma4(Args args) {
    auto messages = args.any("messages");
    if (!messages) co_return Answer::error(messages.error());
    const shell::Settings& settings = args.app().context->settings;

    log::info(kTarget, "[Gemma4] Calling CF Workers AI...");
    auto req = cloud::cloud_inference_request(settings, kChatModelPath,
                                              chat_request_body(*messages, kCallMaxTokens, false));
    if (!req) {
        log::error(kTarget, "[Gemma4] Request failed: {}", req.error());
        co_return Answer::error(fmt::format("Request failed: {}", req.error()));
    }
    const http::Request& request = *req;
    auto resp = co_await cloud::send_on_blocking_pool(settings, request);
    if (!resp) {
        log::error(kTarget, "[Gemma4] Request failed: {}", resp.error());
        co_return Answer::error(fmt::format("Request failed: {}", resp.error()));
    }
    if (!success_status(resp->status)) {
        const std::string body = body_text(*resp);
        log::error(kTarget, "[Gemma4] API error {}: {}", resp->status, body);
        co_return Answer::error(fmt::format("Gemma4 API error {}: {}", resp->status, body));
    }
    auto reply = cloud::parse_json(resp->body);
    if (!reply) co_return Answer::error(reply.error());
    // Checking the level first avoids serialising the whole reply when info logging is off.
    if (log::enabled(log::Level::info))
        log::info(kTarget, "[Gemma4] Raw response: {}",
                  cloud::first_chars(json::write(*reply), kRawLogChars));
    const std::string answer = chat_answer(*reply);
    log::info(kTarget, "[Gemma4] Response length: {} chars", answer.size());
    co_return Answer::json_text(json::string(answer));
}

// Emits each fragment to the page as it arrives, under the event "gemma4-chunk-" plus the session
// id, and answers the joined text at the end.
shell::asio::awaitable<Answer> stream_gemma4(Args args) {
    auto messages = args.any("messages");
    if (!messages) co_return Answer::error(messages.error());
    auto session = args.text("sessionId");
    if (!session) co_return Answer::error(session.error());
    const shell::Settings& settings = args.app().context->settings;
    const shell::AppHandle& app = args.app();

    log::info(kTarget, "[Gemma4 Stream] session={} \u2014 calling CF Workers AI SSE...", *session);
    auto req = cloud::cloud_inference_request(settings, kChatModelPath,
                                              chat_request_body(*messages, kStreamMaxTokens, true));
    if (!req) {
        log::error(kTarget, "[Gemma4 Stream] Request failed: {}", req.error());
        co_return Answer::error(fmt::format("Request failed: {}", req.error()));
    }

    ChatStreamState state;
    std::optional<long> status;  // set once the status has arrived, before any chunk
    std::string error_body;
    req->keep_body = false;
    // The event name is set only for a 2xx status. The body is read in both cases, so the text of
    // an error reply can be reported.
    req->on_head = [&](const http::Response& head) {
        status = head.status;
        if (success_status(head.status)) state.event_name = "gemma4-chunk-" + *session;
        return http::BodyUse::read;
    };
    // Runs on the blocking pool inside the transfer: nothing may escape into the C library.
    req->on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t>) -> Result<void> {
        // An error answer's body is the service's explanation, not a stream to forward.
        if (!success_status(status.value_or(0))) {
            // The explanation is gathered raw here and decoded once the transfer ends.
            error_body.append(chunk);
            return {};
        }
        try {
            for (const auto& fragment : feed_chat_stream(state, chunk))
                // A session id the event-name rule refuses fails every emit; the answer stands.
                (void)shell::emit(app, state.event_name, json::string(chat_delta_json(fragment)));
        } catch (const std::exception& e) {
            return make_error(e.what());
        }
        if (state.done) return make_error("end of stream");  // stops the transfer
        return {};
    };
    const http::Request& request = *req;
    // state, status, error_body, session and app are locals of this coroutine, so they outlive the
    // transfer that the callbacks run inside.
    auto resp = co_await cloud::send_on_blocking_pool(settings, request);
    // An error status is reported first, even when the transfer itself also failed.
    if (status && !success_status(*status)) {
        // A body that breaks off counts as unreadable, and so as empty.
        const std::string body = resp ? lossy_utf8(error_body) : std::string();
        log::error(kTarget, "[Gemma4 Stream] API error {}: {}", *status, body);
        co_return Answer::error(fmt::format("Gemma4 API error {}: {}", *status, body));
    }
    // A failure after [DONE] is the deliberate stop from on_chunk and is not treated as an error.
    // Otherwise, a known status means the stream broke off, and no status means the request got no
    // answer.
    if (!resp && !state.done) {
        if (status) co_return Answer::error(fmt::format("Stream read error: {}", resp.error()));
        log::error(kTarget, "[Gemma4 Stream] Request failed: {}", resp.error());
        co_return Answer::error(fmt::format("Request failed: {}", resp.error()));
    }
    // The service ends every whole answer with its end marker, so a body that closed without
    // it was cut off. The answer so far stands; the page is told, so that it can say so.
    if (!state.done) {
        log::warn(kTarget, "[Gemma4 Stream] session={} ended without [DONE]", *session);
        (void)shell::emit(app, state.event_name,
                          json::string(json::Object().boolean("cut_off", true).sorted()));
    }
    const std::string result = chat_stream_result(state);
    log::info(kTarget, "[Gemma4 Stream] session={} done \u2014 {} chars", *session, result.size());
    co_return Answer::json_text(json::string(result));
}

}  // namespace tovrana::lib

// The maker-backend commands: one JSON POST each, one status rule, one log line.
#include "src/lib/cloud/maker_api.h"

#include "shell/handle.h"
#include "src/lib/app/commands.h"
#include "src/lib/cloud/cloud.h"
#include "support/json.h"
#include "support/log.h"

#include <fmt/format.h>

namespace tovrana::lib {

namespace bj = boost::json;
using shell::Answer;

namespace {

// Used only by the CJK call when the page omits a MIME type; the other calls require one.
constexpr std::string_view kDefaultCjkMimeType = "audio/webm";

// One backend call: path is appended to the configured base address, tag prefixes its log lines,
// and body is the finished JSON text.
struct MakerCall {
    std::string_view path;
    std::string_view tag;
    std::optional<std::string> token;  // sent as "Bearer {token}" when present
    std::string body;
};

// Gives a JSON string or the literal null, so the member is always present in the body.
std::string text_or_null(const std::optional<std::string>& text) {
    return text ? json::string(*text) : std::string("null");
}

// The pronunciation commands send the header only for a non-empty token.
std::optional<std::string> given_token(const std::optional<std::string>& token) {
    // Both an absent and an empty token become no header; for example, "" gives nullopt.
    if (token && !token->empty()) return token;
    return std::nullopt;
}

// Checks the configuration and the token, then POSTs the body. It answers the reply rewritten as
// compact JSON for any status below 400, and an error naming the status and the reply for 400 and
// above.
shell::asio::awaitable<Answer> run_maker_call(const shell::Settings& settings,
                                              const MakerCall& call) {
    if (settings.maker_api_base.empty())
        co_return Answer::error("Request failed: the backend API address is not configured");
    // The token comes from the page: a line break in it would add headers of its own.
    if (call.token && !cloud::is_valid_header_value(*call.token))
        co_return Answer::error(
            "Request failed: the authorization token is not a valid header value");
    http::Request req;
    req.method = http::Method::post;
    // Plain concatenation: base B and path "/api/x" give "B/api/x".
    req.url = settings.maker_api_base + std::string(call.path);
    req.headers = {{"Content-Type", "application/json"}};
    if (call.token) req.headers.emplace_back("Authorization", "Bearer " + *call.token);
    req.body = call.body;

    // req and call live in this coroutine frame, so they outlive the await, as
    // send_on_blocking_pool requires.
    auto resp = co_await cloud::send_on_blocking_pool(settings, req);
    if (!resp) co_return Answer::error(fmt::format("Request failed: {}", resp.error()));
    // The body is read as JSON before the status is looked at.
    auto reply = cloud::parse_json(resp->body);
    // A reply that is not JSON is therefore answered as a parse error, whatever its status.
    if (!reply) co_return Answer::error(fmt::format("Parse error: {}", reply.error()));
    // The answer is this re-serialised text, not the received bytes.
    const std::string written = json::write(*reply);
    // Statuses below 400, including redirections, are answered as success.
    if (resp->status >= 400) {
        log::error(kTarget, "{} API error {}: {}", call.tag, resp->status, written);
        co_return Answer::error(fmt::format("API error {}: {}", resp->status, written));
    }
    if (log::enabled(log::Level::info)) {
        // A missing overall_score is logged as null; any value that is present is written as JSON.
        const bj::value* overall = cloud::member(&*reply, "overall_score");
        log::info(kTarget, "{} ok, overall={}", call.tag,
                  overall ? json::write(*overall) : std::string("null"));
    }
    co_return Answer::json_text(written);
}

}  // namespace

std::string score_pronunciation_body(std::string_view audio_base64, std::string_view expected_text,
                                     std::string_view audio_mime_type) {
    // Members come out in byte order: audio_base64, audio_mime_type, expected_text.
    return json::Object()
        .str("audio_base64", audio_base64)
        .str("audio_mime_type", audio_mime_type)
        .str("expected_text", expected_text)
        .sorted();
}

std::string score_pronunciation_cjk_body(std::string_view audio_base64,
                                         std::string_view expected_text, std::string_view lang,
                                         const std::optional<std::string>& phonetic,
                                         const std::optional<std::string>& audio_mime_type) {
    // phonetic is always present, as null when absent, and audio_mime_type falls back to
    // audio/webm.
    return json::Object()
        .str("audio_base64", audio_base64)
        .str("audio_mime_type",
             audio_mime_type ? std::string_view(*audio_mime_type) : kDefaultCjkMimeType)
        .str("expected_text", expected_text)
        .str("lang", lang)
        .raw("phonetic", text_or_null(phonetic))
        .sorted();
}

std::string check_grammar_audio_body(std::string_view audio_base64,
                                     std::string_view audio_mime_type, std::string_view language,
                                     const std::optional<std::string>& reference_text) {
    // reference_text is written as null when absent.
    return json::Object()
        .str("audio_base64", audio_base64)
        .str("audio_mime_type", audio_mime_type)
        .str("language", language)
        .raw("reference_text", text_or_null(reference_text))
        .sorted();
}

// Audio, expected text and MIME type are required. The token is optional, and an empty one sends
// no header.
shell::asio::awaitable<Answer> score_pronunciation(Args args) {
    auto audio = args.text("audioBase64");
    if (!audio) co_return Answer::error(audio.error());
    auto expected = args.text("expectedText");
    if (!expected) co_return Answer::error(expected.error());
    auto mime = args.text("audioMimeType");
    if (!mime) co_return Answer::error(mime.error());
    auto token = args.optional_text("authToken");
    if (!token) co_return Answer::error(token.error());

    const MakerCall call{"/api/v1/pronunciation/score", "[PronScore]", given_token(*token),
                         score_pronunciation_body(*audio, *expected, *mime)};
    co_return co_await run_maker_call(args.app().context->settings, call);
}

// Like score_pronunciation, but with a required lang and an optional phonetic and MIME type.
shell::asio::awaitable<Answer> score_pronunciation_cjk(Args args) {
    auto audio = args.text("audioBase64");
    if (!audio) co_return Answer::error(audio.error());
    auto expected = args.text("expectedText");
    if (!expected) co_return Answer::error(expected.error());
    auto lang = args.text("lang");
    if (!lang) co_return Answer::error(lang.error());
    auto phonetic = args.optional_text("phonetic");
    if (!phonetic) co_return Answer::error(phonetic.error());
    auto mime = args.optional_text("audioMimeType");
    if (!mime) co_return Answer::error(mime.error());
    auto token = args.optional_text("authToken");
    if (!token) co_return Answer::error(token.error());

    const MakerCall call{"/api/v1/pronunciation/score-cjk", "[PronScoreCJK]", given_token(*token),
                         score_pronunciation_cjk_body(*audio, *expected, *lang, *phonetic, *mime)};
    co_return co_await run_maker_call(args.app().context->settings, call);
}

// Unlike the pronunciation calls, every argument except the reference text is required, and the
// token is passed on without given_token.
shell::asio::awaitable<Answer> check_grammar_audio(Args args) {
    auto audio = args.text("audioBase64");
    if (!audio) co_return Answer::error(audio.error());
    auto mime = args.text("audioMimeType");
    if (!mime) co_return Answer::error(mime.error());
    auto reference = args.optional_text("referenceText");
    if (!reference) co_return Answer::error(reference.error());
    auto language = args.text("language");
    if (!language) co_return Answer::error(language.error());
    auto token = args.text("authToken");
    if (!token) co_return Answer::error(token.error());

    // This service wants the header even for an empty token.
    const MakerCall call{"/api/grammar/check-audio", "[GrammarAudio]", *token,
                         check_grammar_audio_body(*audio, *mime, *language, *reference)};
    co_return co_await run_maker_call(args.app().context->settings, call);
}

}  // namespace tovrana::lib

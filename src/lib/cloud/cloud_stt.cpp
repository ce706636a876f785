// The cloud speech-to-text command.
#include "src/lib/cloud/cloud_stt.h"

#include "shell/handle.h"
#include "src/lib/app/commands.h"
#include "src/lib/cloud/cloud.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tovrana::lib {

namespace bj = boost::json;
using shell::Answer;

namespace {

// Used when the page sends no language.
constexpr std::string_view kDefaultLanguage = "en";

// Writes numbers through json::write, and strings and member names through quoted_form. It
// recurses into arrays and objects with ", " between items: {"b":1,"a":null} gives Object {"a":
// Null, "b": Number(1)}.
void append_diagnostic(std::string& out, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null:
            out += "Null";
            return;
        case bj::kind::bool_:
            out += v.get_bool() ? "Bool(true)" : "Bool(false)";
            return;
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_:
            out += "Number(" + json::write(v) + ")";
            return;
        case bj::kind::string:
            out += "String(";
            out += quoted_form(v.get_string());
            out.push_back(')');
            return;
        case bj::kind::array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ", ";
                first = false;
                append_diagnostic(out, e);
            }
            out.push_back(']');
            return;
        }
        case bj::kind::object: {
            std::vector<const bj::key_value_pair*> members;
            for (const auto& m : v.get_object()) members.push_back(&m);
            // Members are ordered by name; the stable sort keeps duplicate names in their original
            // order.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->key() < b->key(); });
            out += "Object {";
            bool first = true;
            for (const auto* m : members) {
                if (!first) out += ", ";
                first = false;
                out += quoted_form(m->key());
                out += ": ";
                append_diagnostic(out, m->value());
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

// Sorted output puts "audio" before "language".
std::string transcribe_request_body(std::string_view audio_base64, std::string_view language) {
    return json::Object().str("audio", audio_base64).str("language", language).sorted();
}

std::string diagnostic_notation(const bj::value& v) {
    std::string out;
    append_diagnostic(out, v);
    return out;
}

// Sends the Base64 text and the language to the speech model. It answers the trimmed recognised
// text as a JSON string only when the reply's success member is true.
shell::asio::awaitable<Answer> transcribe_audio(Args args) {
    auto audio = args.text("audioBase64");
    if (!audio) co_return Answer::error(audio.error());
    auto language = args.optional_text("language");
    if (!language) co_return Answer::error(language.error());
    const shell::Settings& settings = args.app().context->settings;

    // The audio goes out as the page sent it: the service decodes and judges it.
    auto req = cloud::cloud_inference_request(
        settings, kSpeechModelPath,
        transcribe_request_body(*audio, language->value_or(std::string(kDefaultLanguage))));
    // Configuration and token errors from building the request are answered here, before anything
    // is sent.
    if (!req) co_return Answer::error(fmt::format("Request failed: {}", req.error()));
    const http::Request& request = *req;
    auto resp = co_await cloud::send_on_blocking_pool(settings, request);
    if (!resp) co_return Answer::error(fmt::format("Request failed: {}", resp.error()));
    // Any status outside 200..299 answers the body text, with invalid UTF-8 replaced.
    if (resp->status < 200 || resp->status > 299) {
        const std::string body = lossy_utf8(resp->body);
        log::error(kTarget, "[Whisper] API error {}: {}", resp->status, body);
        co_return Answer::error(fmt::format("Whisper API error {}: {}", resp->status, body));
    }
    auto reply = cloud::parse_json(resp->body);
    if (!reply) co_return Answer::error(reply.error());

    const bj::value* success = cloud::member(&*reply, "success");
    // Only a boolean true counts. A missing, false or non-boolean success reports the errors
    // member in diagnostic notation, or Null when it is absent.
    if (!success || !success->is_bool() || !success->get_bool()) {
        const bj::value* errors = cloud::member(&*reply, "errors");
        co_return Answer::error(
            fmt::format("Whisper error: {}", errors ? diagnostic_notation(*errors) : "Null"));
    }
    // member answers null for a missing or non-object result, so the chain needs no separate
    // checks. A missing or non-string text gives an empty transcript.
    const bj::value* text = cloud::member(cloud::member(&*reply, "result"), "text");
    const std::string transcript(
        text && text->is_string() ? tovrana::trim_white_space(text->get_string()) : "");
    log::info(kTarget, "[Whisper] Transcript: {} chars", transcript.size());
    co_return Answer::json_text(json::string(transcript));
}

}  // namespace tovrana::lib

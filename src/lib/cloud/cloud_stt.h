// Cloud speech-to-text: a recording the page has Base64-encoded, sent to the cloud inference
// service's speech model, answered as the recognised text.
#pragma once

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace tovrana::lib {

inline constexpr std::string_view kSpeechModelPath = "@cf/openai/whisper-large-v3-turbo";

// {"audio": the text as received, "language": language}.
std::string transcribe_request_body(std::string_view audio_base64, std::string_view language);

// A JSON value on one line in the diagnostic notation of the service's error texts:
// Null, Bool(true), Number(1.5), String("a\"b"), Array [..], Object {"k": ..} (names sorted).
std::string diagnostic_notation(const boost::json::value& v);

shell::asio::awaitable<shell::Answer> transcribe_audio(Args args);

}  // namespace tovrana::lib

// The maker's backend: remote pronunciation scoring (plain and CJK) and spoken-grammar checks.
// Each call sends the page's Base64 recording with the user's token and answers the service's
// JSON reply unchanged.
#pragma once

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovrana::lib {

// The request bodies; every value is passed through verbatim.
std::string score_pronunciation_body(std::string_view audio_base64, std::string_view expected_text,
                                     std::string_view audio_mime_type);
// A missing mime type is "audio/webm"; a missing phonetic text is null.
std::string score_pronunciation_cjk_body(std::string_view audio_base64,
                                         std::string_view expected_text, std::string_view lang,
                                         const std::optional<std::string>& phonetic,
                                         const std::optional<std::string>& audio_mime_type);
// A missing reference text is null.
std::string check_grammar_audio_body(std::string_view audio_base64,
                                     std::string_view audio_mime_type, std::string_view language,
                                     const std::optional<std::string>& reference_text);

shell::asio::awaitable<shell::Answer> score_pronunciation(Args args);
shell::asio::awaitable<shell::Answer> score_pronunciation_cjk(Args args);
shell::asio::awaitable<shell::Answer> check_grammar_audio(Args args);

}  // namespace tovrana::lib

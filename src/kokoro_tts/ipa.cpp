/*
 * Turns text into IPA for a language: both arguments are read first, then the phonemiser runs on
 * the blocking pool and its output comes back as a JSON string.
 */
#include "src/kokoro_tts/ipa.h"

#include "src/kokoro_tts/session.h"
#include "src/phonemiser/phonemiser.h"
#include "support/json.h"
#include "support/log.h"

#include <string>

namespace tovrana::kokoro_tts {

using shell::Answer;

shell::asio::awaitable<Answer> kokoro_get_ipa(tovrana::lib::Args args) {
    auto text = args.text("text");
    if (!text) co_return Answer::error(text.error());
    auto lang = args.text("lang");
    if (!lang) co_return Answer::error(lang.error());
    log::info(kTarget, "[KokoroTTS] get_ipa requested for text: '{}', lang: '{}'", *text, *lang);

    const shell::AppHandle& app = args.app();
    // The lambda captures by reference; these references point into this coroutine's frame, which
    // stays alive across the co_await until the work returns.
    const std::string& text_ref = *text;
    const std::string& lang_ref = *lang;
    auto work = [&]() -> Answer {
        auto ipa = phonemiser::phonemize_with_espeak(app, text_ref, lang_ref);
        return ipa ? Answer::json_text(json::string(*ipa)) : Answer::error(ipa.error());
    };
    co_return co_await shell::answer_on_blocking_pool(work, "spawn_blocking failed",
                                                      "unknown failure");
}

}  // namespace tovrana::kokoro_tts

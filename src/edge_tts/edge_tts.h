// Speech from the online read-aloud service: a voice chosen from the caller's hint and the
// scripts in the text, one secure WebSocket per call, and the MP3 it streams back.
#pragma once

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrana::edge_tts {

inline constexpr std::string_view kDefaultVoice = "en-US-JennyNeural";

// The voice of the first script row (kana, Hangul syllables, CJK ideographs U+4E00..U+9FA5)
// with a code point anywhere in the text, or none.
std::optional<std::string_view> detect_script_voice(std::string_view text);

// The voice for the text: a full voice name ("...Neural...") as given, unless it is an "en-"
// voice and the text holds one of the scripts; else a language hint; else the text's script;
// else the default voice.
std::string select_online_voice(std::string_view text, const std::optional<std::string>& voice);

// The voice name up to its second '-' ("zh-CN-XiaoxiaoNeural" gives "zh-CN"); "en-US" when
// it has fewer than two.
std::string ssml_lang_of_voice(std::string_view voice);

// '&', '<', '>', '"' and '\'' as XML entities.
std::string escape_ssml_text(std::string_view text);

// The audio part of a binary message: after its big-endian 16-bit header length and header,
// or, when the length does not fit, after the first blank line; empty when neither holds.
std::string_view audio_of_binary_frame(std::string_view message);

// The two text messages of a request.
std::string config_message();
std::string ssml_message(std::string_view request_id, std::string_view voice,
                         std::string_view text);

struct Limits {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
    std::chrono::steady_clock::duration chunk = std::chrono::seconds(15);
    std::chrono::steady_clock::duration audio = std::chrono::seconds(60);
    // The audio of one answer. The service sends 48 kbit/s MP3, 6,000 bytes a second: 32 MiB
    // is over an hour and a half of speech, where the page's longest text is a few minutes.
    std::size_t audio_bytes = std::size_t{32} << 20;
};

shell::asio::awaitable<shell::Answer> get_edge_tts_audio(tovrana::lib::Args args);

// The command with other time limits (tests).
shell::asio::awaitable<shell::Answer> get_edge_tts_audio_within(tovrana::lib::Args args,
                                                                Limits limits);

}  // namespace tovrana::edge_tts

// The IPA command of the neural voice: the phonemiser run on the blocking pool.
#pragma once

#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"

namespace tovrana::kokoro_tts {

shell::asio::awaitable<shell::Answer> kokoro_get_ipa(tovrana::lib::Args args);

}  // namespace tovrana::kokoro_tts

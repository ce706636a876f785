// The program as the speaking tests run it. Debian has no speech-recognition library, so when
// the resource folder holds resources/transcript.txt the speech model's three commands hear that
// text in every recording: the sentence area is then driven through the real scoring of a known
// transcript. Without the file every command is the program's own.
#include "shell/handle.h"
#include "src/lib/app/commands.h"
#include "src/lib/app/environment.h"
#include "src/lib/app/run.h"
#include "src/lib/args.h"
#include "src/sentence_local/sentence.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace sl = tovrana::sentence_local;

// What the stand-in reports as the recognition's confidence.
constexpr float kTokenScore = 0.9f;

std::optional<std::string> test_transcript(const shell::AppHandle& app) {
    auto dir = app.path(shell::BaseDir::resource);
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / "resources" / "transcript.txt", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

shell::Answer heard(shell::Invoke& call, const std::string& transcript) {
    if (call.command == "check_stt_model") return shell::Answer::json_text("true");
    if (call.command == "preload_stt_model") return shell::Answer::null();
    tovrana::lib::Args args(call.command, call.payload, call.app);
    auto samples = args.numbers("audioPcmF32");
    if (!samples) return shell::Answer::error(samples.error());
    auto expected = args.text("expectedText");
    if (!expected) return shell::Answer::error(expected.error());
    if (samples->size() < sl::kMinSamples)
        return shell::Answer::error("Audio too short for sentence scoring");
    return shell::Answer::json_text(
        sl::to_json(sl::score_sentence(*expected, transcript, kTokenScore)));
}

bool speech_handler(shell::Invoke& call) {
    if (call.command == "check_stt_model" || call.command == "preload_stt_model" ||
        call.command == "score_sentence_local") {
        if (auto transcript = test_transcript(*call.app)) {
            call.responder.respond(heard(call, *transcript));
            return true;
        }
    }
    return tovrana::lib::invoke_handler(call);
}

}  // namespace

int main() {
    tovrana::lib::prepare_process_environment();
    tovrana::lib::run(speech_handler);
}

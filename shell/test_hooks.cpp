/*
 * Reads the test-only environment settings once into a static TestHooks, overlays a settings file
 * when asked, and answers file dialogs from a file with one line per dialog. parse_chooser_answers
 * trims each line and hands it to parse_answer_line. next_chooser_answer reads and parses the
 * whole file again on every call, then picks an entry by a call counter kept under a mutex, so the
 * Nth dialog gets the Nth non-blank line.
 */
#include "shell/test_hooks.h"

#include "support/fs.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <mutex>

namespace shell {

using tovrana::make_error;
using tovrana::Result;

namespace {

// An unset variable and an empty one both come back as an empty string, so the hooks cannot tell
// them apart.
[[maybe_unused]] std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A bare cancel is not valid JSON, so it is matched before parsing. A quoted "cancel" parses as a
// JSON string and is matched next. Anything else must be a non-empty array of non-empty strings,
// so `[]` is refused.
Result<ChooserAnswer> parse_answer_line(std::string_view line) {
    if (line == "cancel") return ChooserAnswer{true, {}};
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    if (!ec && v.is_string() && v.get_string() == "cancel") return ChooserAnswer{true, {}};
    if (ec || !v.is_array()) return make_error("expected a JSON array of paths or \"cancel\"");
    ChooserAnswer answer;
    for (const auto& p : v.get_array()) {
        if (!p.is_string() || p.get_string().empty())
            return make_error("every path must be a non-empty JSON string");
        answer.paths.emplace_back(p.get_string());
    }
    if (answer.paths.empty()) return make_error("an answer names at least one path");
    return answer;
}

}  // namespace

const TestHooks& test_hooks() {
    // The lambda runs once, on the first call, so later changes to the environment are not seen.
    static const TestHooks hooks = [] {
        TestHooks h;
#if TOVRANA_TEST_HOOKS
        h.automation = env_text("TOVRANA_TEST_AUTOMATION") == "1";
        h.mock_capture = env_text("TOVRANA_TEST_MOCK_CAPTURE") == "1";
        h.file_chooser = env_text("TOVRANA_TEST_FILE_CHOOSER");
        h.settings = env_text("TOVRANA_TEST_SETTINGS");
#endif
        return h;
    }();
    return hooks;
}

Result<void> apply_test_settings([[maybe_unused]] Settings& settings) {
#if TOVRANA_TEST_HOOKS
    const std::string& path = test_hooks().settings;
    if (path.empty()) return {};
    std::string error;
    if (!load_settings_file(path, settings, error)) return make_error(error);
#endif
    return {};
}

Result<std::vector<ChooserAnswer>> parse_chooser_answers(std::string_view text) {
    std::vector<ChooserAnswer> answers;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty()) continue;
        auto answer = parse_answer_line(line);
        if (!answer) return make_error(fmt::format("line {}: {}", number, answer.error()));
        answers.push_back(std::move(answer).value());
    }
    return answers;
}

#if TOVRANA_TEST_HOOKS
std::optional<Result<ChooserAnswer>> next_chooser_answer() {
    const std::string& path = test_hooks().file_chooser;
    if (path.empty()) return std::nullopt;
    // The counter advances even when reading or parsing fails, so a failed dialog still uses up
    // its line.
    static std::mutex mutex;
    static std::size_t used = 0;
    std::lock_guard lock(mutex);
    const std::size_t index = used++;
    auto text = tovrana::read_file(path);
    if (!text) return Result<ChooserAnswer>(make_error(path + ": " + text.error()));
    auto answers = parse_chooser_answers(*text);
    if (!answers) return Result<ChooserAnswer>(make_error(path + ": " + answers.error()));
    // Running out of lines is reported as an error with the 1-based dialog number, not as no
    // answer.
    if (index >= answers->size())
        return Result<ChooserAnswer>(
            make_error(fmt::format("{}: no answer for file dialog {}", path, index + 1)));
    return Result<ChooserAnswer>(std::move((*answers)[index]));
}
#endif

}  // namespace shell

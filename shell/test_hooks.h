// Settings that exist only for tests of the real program. Each is read from one environment
// variable with the TOVRANA_TEST_ prefix, here and nowhere else; a build with
// TOVRANA_TEST_HOOKS off compiles none of them in, and then every hook reads as unset.
//
//   TOVRANA_TEST_AUTOMATION=1       the web view may be driven by WebKit's WebDriver
//   TOVRANA_TEST_MOCK_CAPTURE=1     WebKit's mock capture devices stand in for a microphone
//   TOVRANA_TEST_FILE_CHOOSER=FILE  file-open dialogs are answered from FILE (see below)
//   TOVRANA_TEST_SETTINGS=FILE      deployment settings read from FILE over the compiled-in ones
#pragma once

#include "shell/config.h"
#include "support/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct TestHooks {
    bool automation = false;
    bool mock_capture = false;
    std::string file_chooser;
    std::string settings;
};

// Read once, on first use.
const TestHooks& test_hooks();

// Overlays the TOVRANA_TEST_SETTINGS file on `settings`; nothing happens when it is unset.
tovrana::Result<void> apply_test_settings(Settings& settings);

// One answer of the file-chooser answers file: the paths to select, or a cancel.
struct ChooserAnswer {
    bool cancel = false;
    std::vector<std::string> paths;
};

// The answers file holds one line per dialog, in the order the dialogs open: a JSON array of
// one or more paths, or "cancel" (bare or as a JSON string). Blank lines are skipped. Several
// paths are chosen together only when they share a folder, as in the dialog itself.
tovrana::Result<std::vector<ChooserAnswer>> parse_chooser_answers(std::string_view text);

// The answer for the next dialog, or none when the hook is unset. The file is read again for
// every dialog, so a test may write it after the program has started.
#if TOVRANA_TEST_HOOKS
std::optional<tovrana::Result<ChooserAnswer>> next_chooser_answer();
#endif

}  // namespace shell

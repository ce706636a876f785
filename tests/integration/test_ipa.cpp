// Text to IPA with the system's real `espeak-ng`, and with small stand-in programs where the
// case is about which program runs and what it is given: a copy in the piper folder, one on a
// PATH of our own, or none at all.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/kokoro_tts/ipa.h"
#include "tests/support/app.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using testing::HasSubstr;
using testing::Not;
using tovrana::lib::Args;

using namespace tovrana::test;

namespace {

// The system program, found the way the command finds it.
fs::path on_path(const std::string& name) {
    // PATH is split at each colon; an unset PATH reads as an empty list, and empty entries are
    // skipped rather than taken as the current directory.
    std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "");
    // The first directory, in PATH order, where the name is executable by this process wins.
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0)
            return fs::path(d) / name;
    // An empty path means not found, which the real-program test asserts against.
    return {};
}

// Each test gets a fresh temporary root with empty resources/piper and bin folders and a handle
// whose resource folder is that root, so no test sees programs or logs of another.
class Ipa : public ::testing::Test {
  protected:
    void SetUp() override {
        piper = root / "resources" / "piper";
        bin = root / "bin";
        fs::create_directories(piper);
        fs::create_directories(bin);
        app = std::make_shared<shell::AppHandle>();
        // The handle's own getenv answers an empty string for every name, whatever ScopedEnv sets
        // in the process environment.
        app->path_env.getenv = [](const char*) { return std::string(); };
        app->path_env.resource_dir = root;
        log = root / "calls";
    }

    // Takes raw JSON so that tests can send missing or wrongly typed keys, then blocks until the
    // command answers.
    Answer ipa(const bj::value& payload) const {
        shell::Payload p;
        p.data = payload;
        return tovrana::test::await_answer(
            tovrana::kokoro_tts::kokoro_get_ipa(Args("kokoro_get_ipa", std::move(p), app)));
    }
    Answer ipa(const std::string& text, const std::string& lang) const {
        return ipa(bj::object{{"text", text}, {"lang", lang}});
    }
    // An error fails the test but returns "" so that later expectations still run; a success is a
    // JSON string, parsed and unwrapped.
    std::string ok(const std::string& text, const std::string& lang) const {
        const Answer a = ipa(text, lang);
        EXPECT_FALSE(a.is_error()) << a.text;
        return a.is_error() ? "" : std::string(bj::parse(a.text).as_string());
    }

    // A stand-in phonemiser: records where it ran from, its arguments one per line and the two
    // variables to `log`, then prints `out` and exits with `code`.
    void fake(const fs::path& where, const std::string& out, int code = 0,
              const std::string& err = "") {
        // `out` and `err` are pasted between single quotes, so they must hold no single quote;
        // `${VAR-unset}` prints "unset" only for an absent variable, which tells it apart from an
        // empty one.
        fs::create_directories(where.parent_path());
        std::ofstream(where) << "#!/bin/sh\n"
                             << "{ echo \"ran $0\"; for a in \"$@\"; do echo \"arg $a\"; done;\n"
                             << "  echo \"data ${ESPEAK_DATA_PATH-unset}\";\n"
                             << "  echo \"lib ${LD_LIBRARY_PATH-unset}\"; } >>'" << log.string()
                             << "'\n"
                             << "printf '%s' '" << out << "'\n"
                             << "printf '%s' '" << err << "' >&2\n"
                             << "exit " << code << "\n";
        ::chmod(where.c_str(), 0755);
    }
    // Splits the log at newlines, dropping them, so whole lines can be compared in order.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // temp is declared before root, and members start in declaration order, so root binds to a
    // directory that already exists.
    TempDir temp{"tovrana-ipa"};
    const fs::path& root = temp.path();
    fs::path piper, bin;
    fs::path log;
    std::shared_ptr<shell::AppHandle> app;
};

}  // namespace

TEST_F(Ipa, TheSystemPhonemiserGivesCleanIpa) {
    EXPECT_EQ(ok("hello world", "en"), "h\u0259l\u02C8o\u028A w\u02C8\u025C\u02D0ld");
    EXPECT_EQ(ok("Guten Tag", "de-DE"), "\u0261\u02C8u\u02D0t\u0259n t\u02C8\u0251\u02D0k");
    // One line per sentence: the inner break stays, the final one goes.
    const std::string two = ok("Hello. Fine.", "en-GB");
    // Two sentences give exactly one newline.
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 1) << two;
    EXPECT_FALSE(two.ends_with('\n'));
    EXPECT_EQ(ok("", "en"), "");
}

TEST_F(Ipa, ATextThatLooksLikeAnOptionIsSpokenNotObeyed) {
    // "-h" would print the program's help; after "--" it is the letter h.
    EXPECT_EQ(ok("-h", "en"), "\u02C8e\u026At\u0283");
    // After "--", a dashed text is spoken as the same word without its dashes.
    EXPECT_EQ(ok("--version", "en"), ok("version", "en"));
}

TEST_F(Ipa, TheArgumentsAreReadInOrderAndMustBeTexts) {
    EXPECT_EQ(ipa(bj::object{{"lang", "en"}}).text,
              "invalid args `text` for command `kokoro_get_ipa`: command kokoro_get_ipa missing "
              "required key text");
    EXPECT_EQ(ipa(bj::object{{"text", "hi"}}).text,
              "invalid args `lang` for command `kokoro_get_ipa`: command kokoro_get_ipa missing "
              "required key lang");
    // Both keys are wrong, yet only `text` is reported: the first failing argument decides the
    // answer.
    EXPECT_EQ(ipa(bj::object{{"text", 3}, {"lang", 3}}).text,
              "invalid args `text` for command `kokoro_get_ipa`: invalid value: integer `3`, "
              "expected a string");
}

TEST_F(Ipa, WithoutAnyPhonemiserTheResourceFolderIsNamed) {
    // PATH holds only the empty bin folder, so no system program can be found.
    const ScopedEnv path("PATH", bin.string());
    const Answer a = ipa("hello", "en");
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.text, "espeak-ng binary not found locally at \"" + piper.string() +
                          "\", in standard installation paths, or globally in PATH.");
}

TEST_F(Ipa, AnUnresolvedResourceFolderIsAnswered) {
    app->path_env.resource_dir.clear();
    EXPECT_EQ(ipa("hello", "en").text, "Failed to resolve resource dir: unknown path");
}

TEST_F(Ipa, ALocalCopyWinsWithoutProbingPath) {
    // Set so the expected lib line shows that a local copy replaces, rather than extends, the
    // inherited library path.
    const ScopedEnv inherited("LD_LIBRARY_PATH", "/inherited");
    const ScopedEnv path("PATH", bin.string() + ":" + getenv("PATH"));
    // A decoy on PATH: an answer of "from path" would show that PATH had been probed.
    fake(bin / "espeak-ng", "from path");
    const struct {
        fs::path program;
    } places[] = {{piper / "espeak-ng"}, {piper / "bin" / "espeak-ng"}};
    for (const auto& place : places) {
        fake(place.program, "a_b\n", 0);
        // Shipped without its execute bit: the command sets it.
        ::chmod(place.program.c_str(), 0644);
        // "a_b\n" comes back as "ab", with the underscore and the final newline gone; the log
        // shows that "ZH-cn" became the voice cmn and that the text follows "--".
        EXPECT_EQ(ok("-x y", "ZH-cn"), "ab");
        struct stat st {};
        ASSERT_EQ(::stat(place.program.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{
                      "ran " + place.program.string(), "arg -q", "arg --ipa", "arg -v", "arg cmn",
                      "arg --", "arg -x y", "data " + (piper / "espeak-ng-data").string(),
                      "lib " + piper.string() + ":" + (piper / "lib").string()}));
        // Each place starts with an empty log.
        fs::remove(log);
        // Removing the top-level copy leaves piper/bin as the only local program, so the second
        // round checks that place.
        if (place.program == piper / "espeak-ng") fs::remove(place.program);
    }
}

TEST_F(Ipa, AProgramOnPathKeepsTheInheritedLibraryPath) {
    const ScopedEnv inherited("LD_LIBRARY_PATH", "/inherited");
    const ScopedEnv path("PATH", bin.string());
    // Its "--version" run fails, yet a program that starts counts as found.
    std::ofstream(bin / "espeak-ng")
        << "#!/bin/sh\n"
        << "[ \"$1\" = --version ] && exit 7\n"
        << "echo \"lib $LD_LIBRARY_PATH data $ESPEAK_DATA_PATH\" >'" << log.string() << "'\n"
        << "printf '\\n  x_y\\nz  \\n\\n'\n";
    ::chmod((bin / "espeak-ng").c_str(), 0755);
    // "\n  x_y\nz  \n\n" becomes "xy\nz": the ends are trimmed, the underscore dropped and the
    // inner break kept.
    EXPECT_EQ(ok("hi", "fr-CA"), "xy\nz");
    // The inherited library path passes through unchanged, while the data path still points into
    // the piper folder.
    EXPECT_EQ(read_file(log), "lib /inherited data " + (piper / "espeak-ng-data").string() + "\n");
}

TEST_F(Ipa, AFailingRunAnswersItsStandardErrorUntrimmed) {
    fake(piper / "espeak-ng", "partial", 1, "  no such voice\n");
    // Exit code 1: stdout "partial" is dropped and stderr is quoted with its spaces and newline
    // intact.
    EXPECT_EQ(ipa("hi", "en").text, "espeak-ng failed:   no such voice\n");

    // The rewrite keeps the file's 0755 mode; a death by signal still answers with what the
    // program wrote to stderr.
    std::ofstream(piper / "espeak-ng") << "#!/bin/sh\nprintf 'dying' >&2\nkill -9 $$\n";
    EXPECT_EQ(ipa("hi", "en").text, "espeak-ng failed: dying");
}

TEST_F(Ipa, AProgramThatCannotStartIsAnswered) {
    // The interpreter does not exist, so starting the program fails with ENOENT before any output.
    std::ofstream(piper / "espeak-ng") << "#!" << (root / "no-interpreter").string() << "\n";
    EXPECT_EQ(ipa("hi", "en").text,
              "Failed to run espeak-ng: No such file or directory (os error 2)");
}

TEST_F(Ipa, TheRealProgramRunsFromTheResourceFolder) {
    // A copy of the system program in the folder, with the system's data beside it.
    const fs::path system = on_path("espeak-ng");
    ASSERT_FALSE(system.empty()) << "espeak-ng is needed on PATH";
    const ScopedEnv path("PATH", bin.string());
    // With PATH narrowed to bin, only this copy in the piper folder can be the one that runs.
    fs::copy_file(system, piper / "espeak-ng");
    EXPECT_EQ(ok("hello", "en"), "h\u0259l\u02C8o\u028A");
}

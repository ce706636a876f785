// The desktop opener with fake launchers: tiny scripts in a temporary folder that is the whole
// search path. Each script records its name and arguments, then exits as the case says.
#include "shell/handle.h"
#include "src/lib/app/open_url.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using shell::Answer;

namespace {

// A fake launcher script: its file name, the code it exits with, and whether it gets the execute
// bit (0755 or 0644).
struct Launcher {
    std::string name;
    int exit_code = 0;
    bool executable = true;
};

// For each test, PATH is only the temporary folder and is restored in TearDown. If PATH was unset
// at the start, it is restored as an empty string.
class FakeLaunchers : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", dir_.path().c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    void install(const Launcher& l) {
        const fs::path script = dir_ / l.name;
        std::ofstream(script) << "#!/bin/sh\n"
                              << "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' "
                                 "\"$a\"; done; printf '\\n'; } >>'"
                              << (dir_ / "calls").string() << "'\n"
                              << "exit " << l.exit_code << "\n";
        ::chmod(script.c_str(), l.executable ? 0755 : 0644);
    }

    // Returns the whole call log. When no script ran, the file does not exist and the result is
    // empty.
    std::string calls() const {
        std::ifstream in(dir_ / "calls");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Builds the JSON payload on a fresh app handle, runs open_url on the worker pool, and waits
    // for the answer.
    static Answer open(const char* json_args) {
        auto app = std::make_shared<shell::AppHandle>();
        shell::Payload payload;
        payload.data = boost::json::parse(json_args);
        tovrana::lib::Args args("open_url", std::move(payload), app);
        auto future =
            boost::asio::co_spawn(shell::runtime().workers(),
                                  tovrana::lib::open_url(std::move(args)), boost::asio::use_future);
        return future.get();
    }

    tovrana::test::TempDir dir_{"tovrana-open-url"};
    std::string saved_path_;
};

}  // namespace

TEST_F(FakeLaunchers, TheFirstLauncherThatStartsDecides) {
    const struct {
        const char* what;
        std::vector<Launcher> launchers;
        const char* url_args;
        const char* answer;
        bool error;
        const char* calls;
    } cases[] = {
        {"xdg-open works",
         {{"xdg-open", 0}, {"gio", 0}, {"gnome-open", 0}, {"kde-open", 0}},
         R"({"url":"https://example.org/a?b=1"})",
         "null",
         false,
         "xdg-open [https://example.org/a?b=1]\n"},
        {"only gio",
         {{"gio", 0}},
         R"({"url":"https://example.org/"})",
         "null",
         false,
         "gio [open] [https://example.org/]\n"},
        {"xdg-open fails with 4",
         {{"xdg-open", 4}, {"gio", 0}, {"kde-open", 0}},
         R"({"url":"https://example.org/"})",
         R"(Launcher "xdg-open" "https://example.org/" failed with exit status: 4)",
         true,
         "xdg-open [https://example.org/]\n"},
        {"gio fails after xdg-open is missing",
         {{"gio", 2}, {"kde-open", 0}},
         R"({"url":"mailto:a@example.org"})",
         R"(Launcher "gio" "open" "mailto:a@example.org" failed with exit status: 2)",
         true,
         "gio [open] [mailto:a@example.org]\n"},
        {"only the last launcher",
         {{"kde-open", 0}},
         R"({"url":"/home/someone/file.pdf"})",
         "null",
         false,
         "kde-open [/home/someone/file.pdf]\n"},
        {"no launcher at all",
         {},
         R"({"url":"https://example.org/"})",
         "No such file or directory (os error 2)",
         true,
         ""},
        {"the last launcher is not executable",
         {{"gnome-open", 0, false}, {"kde-open", 0, false}},
         R"({"url":"https://example.org/"})",
         "Permission denied (os error 13)",
         true,
         ""},
        {"an empty url is one empty argument",
         {{"xdg-open", 0}},
         R"({"url":""})",
         "null",
         false,
         "xdg-open []\n"},
        {"the text reaches the launcher untouched, without a shell",
         {{"xdg-open", 0}},
         R"({"url":" a b 'c' \"d\" \u00fc;$(touch x) *\n"})",
         "null",
         false,
         "xdg-open [ a b 'c' \"d\" \xc3\xbc;$(touch x) *\n]\n"},
    };
    for (const auto& c : cases) {
        // The folder is shared by all cases, so scripts and the call log from the previous case
        // are removed first.
        for (const auto& name : {"xdg-open", "gio", "gnome-open", "kde-open", "calls"})
            fs::remove(dir_ / name);
        for (const auto& l : c.launchers) install(l);
        const Answer a = open(c.url_args);
        EXPECT_EQ(a.is_error(), c.error) << c.what;
        EXPECT_EQ(a.text, c.answer) << c.what;
        EXPECT_EQ(calls(), c.calls) << c.what;
    }
}

TEST_F(FakeLaunchers, ASignalEndsTheCallAsAFailure) {
    // The script kills its own shell with signal 9 before logging anything. The call log stays
    // empty and the answer reports the signal instead of an exit status.
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\nkill -9 $$\n";
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
    install({"gio", 0});
    const Answer a = open(R"({"url":"https://example.org/"})");
    EXPECT_EQ(a.text, R"(Launcher "xdg-open" "https://example.org/" failed with signal: 9)");
    // gio is installed but never called: a signal ends the call as a failure instead of moving on
    // to the next launcher.
    EXPECT_EQ(calls(), "");
}

TEST_F(FakeLaunchers, AMissingOrMistypedUrlIsAnArgumentError) {
    install({"xdg-open", 0});
    // Missing or non-string url arguments are refused before any launcher runs.
    EXPECT_EQ(open("{}").text,
              "invalid args `url` for command `open_url`: command open_url missing required key "
              "url");
    EXPECT_EQ(open(R"({"url":5})").text,
              "invalid args `url` for command `open_url`: invalid value: integer `5`, expected a "
              "string");
    EXPECT_EQ(calls(), "");
}

// The page's `_blank` links: the link opener's own address rule first, then the same launchers.
TEST_F(FakeLaunchers, LinksFromThePageUseTheSameLaunchers) {
    // open_link refuses the file address by its own rule before trying any launcher. Allowed
    // addresses go through the same launcher order.
    const struct {
        const char* url;
        std::vector<Launcher> launchers;
        const char* answer;
        const char* calls;
    } cases[] = {
        {"https://example.org/", {{"gio", 0}}, "null", "gio [open] [https://example.org/]\n"},
        {"https://example.org/",
         {{"xdg-open", 3}, {"gio", 0}},
         R"(Launcher "xdg-open" "https://example.org/" failed with exit status: 3)",
         "xdg-open [https://example.org/]\n"},
        {"https://example.org/", {}, "No such file or directory (os error 2)", ""},
        {"file:///etc/passwd",
         {{"xdg-open", 0}},
         "Scoped shell IO error: file:///etc/passwd is not allowed",
         ""},
    };
    for (const auto& c : cases) {
        for (const auto& name : {"xdg-open", "gio", "gnome-open", "kde-open", "calls"})
            fs::remove(dir_ / name);
        for (const auto& l : c.launchers) install(l);
        const Answer a = shell::open_link(c.url);
        EXPECT_EQ(a.text, c.answer) << c.url;
        EXPECT_EQ(calls(), c.calls) << c.url;
    }
}

// Outside WSL the four launchers come in order. Under WSL wslview comes first, with an absolute
// path rewritten relative to the working folder: /home/u/docs/a.pdf becomes docs/a.pdf, and
// /etc/hosts becomes ../../etc/hosts. URLs, relative paths and the empty string pass through
// unchanged, and xdg-open still gets the original text.
TEST(OpenerLaunchers, ListsTheLaunchersInOrderAndRewritesAbsolutePathsUnderWsl) {
    using V = std::vector<std::vector<std::string>>;
    EXPECT_EQ(tovrana::lib::opener_launchers("https://x/", false, "/home/u"),
              (V{{"xdg-open", "https://x/"},
                 {"gio", "open", "https://x/"},
                 {"gnome-open", "https://x/"},
                 {"kde-open", "https://x/"}}));
    const struct {
        const char* url;
        const char* cwd;
        const char* wslview_arg;
    } cases[] = {{"https://x/", "/home/u", "https://x/"},
                 {"/home/u/docs/a.pdf", "/home/u", "docs/a.pdf"},
                 {"/etc/hosts", "/home/u", "../../etc/hosts"},
                 {"relative/a.pdf", "/home/u", "relative/a.pdf"},
                 {"", "/home/u", ""}};
    for (const auto& c : cases) {
        const auto launchers = tovrana::lib::opener_launchers(c.url, true, c.cwd);
        ASSERT_EQ(launchers.size(), 5u);
        EXPECT_EQ(launchers[0], (std::vector<std::string>{"wslview", c.wslview_arg})) << c.url;
        EXPECT_EQ(launchers[1], (std::vector<std::string>{"xdg-open", c.url})) << c.url;
    }
}

// The plugin command table and the bodies that need no window, run as the shell runs them
// but without a toolkit.
#include "shell/acl.h"
#include "shell/config.h"
#include "shell/handle.h"
#include "shell/plugin_commands.h"
#include "support/json.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using shell::Answer;

// Runs commands through the same dispatch the shell uses, with the test app's handle and whatever
// plugins a test has added.
class PluginCommands : public testing::Test {
  protected:
    // The command's answer: its JSON text, or "E: " and the error. Every body here answers
    // before it returns.
    std::string run(std::string_view key, std::string_view args_json = "{}") {
        // The args text must be valid JSON, and "null" is accepted. parse throws on anything else.
        const boost::json::value args = boost::json::parse(args_json);
        std::optional<Answer> answer;
        shell::PluginCall call;
        call.key = key;
        // raw points at the local args, so it stays valid only while run is on the stack. That is
        // why each body must answer before dispatch returns.
        call.raw = &args;
        call.app = app_.handle();
        // The plugin list is copied into each call, so plugins must be added before run is called.
        call.plugins = plugins_;
        shell::dispatch_plugin_command(std::move(call),
                                       shell::Responder([&](Answer a) { answer = std::move(a); }));
        // A command that never called its responder is shown as a fixed text, not mistaken for an
        // empty answer.
        if (!answer) return "(no answer)";
        return answer->is_error() ? "E: " + answer->text : answer->text;
    }

    // Turns a path into the JSON string text a command would answer with.
    std::string path_json(const fs::path& p) { return tovrana::json::string(p.string()); }

    tovrana::test::TestApp app_;
    std::vector<shell::Plugin> plugins_;
};

// Each table row's key is "plugin:" plus the plugin, "|" and the command. Every key must be
// unique, must map back to that same row, and must appear in the grant table.
TEST(PluginCommandTable, EachKeyOnceAndEveryKeyGranted) {
    std::set<std::string> keys;
    for (const auto& row : shell::plugin_command_table()) {
        const std::string key =
            "plugin:" + std::string(row.plugin) + "|" + std::string(row.command);
        EXPECT_TRUE(keys.insert(key).second) << key << " twice";
        EXPECT_EQ(shell::find_plugin_command(key), &row) << key;
        EXPECT_TRUE(shell::grant_table().contains(key)) << key;
    }
    // Equal sizes, given that every key was found, mean the grant table has no key without a row.
    EXPECT_EQ(keys.size(), shell::grant_table().size());
    // Lookup needs the exact key form. An unknown command, a missing "plugin:" prefix and a
    // missing "|command" all find nothing.
    EXPECT_EQ(shell::find_plugin_command("plugin:window|set_title"), nullptr);
    EXPECT_EQ(shell::find_plugin_command("window|title"), nullptr);
    EXPECT_EQ(shell::find_plugin_command("plugin:window"), nullptr);
}

// All identity answers come from the build configuration. The shell version is the application's
// own version, and the bundle type is always null.
TEST_F(PluginCommands, TheApplicationsIdentity) {
    const auto& config = shell::app_config();
    EXPECT_EQ(run("plugin:app|name"), tovrana::json::string(config.product_name));
    EXPECT_EQ(run("plugin:app|version"), tovrana::json::string(config.version));
    EXPECT_EQ(run("plugin:app|shell_version"), tovrana::json::string(config.version));
    EXPECT_EQ(run("plugin:app|identifier"), tovrana::json::string(config.bundle_identifier));
    EXPECT_EQ(run("plugin:app|bundle_type"), "null");
}

// Each case gives the command, its JSON args and the expected answer text, with errors prefixed
// "E: ".
TEST_F(PluginCommands, PathOperations) {
    // Notable cases: an ext is removed only when something remains (".pdf" stays ".pdf"). A null
    // ext counts as absent, but false is an error. extname has no leading dot and finds no
    // extension in "b." or ".profile". join skips empty parts and normalises, and an empty list
    // gives ".". In resolve, the last absolute path starts over.
    const struct {
        const char* key;
        const char* args;
        std::string answer;
    } cases[] = {
        {"basename", R"({"path": "/a/b/report.pdf"})", R"("report.pdf")"},
        {"basename", R"({"path": "/a/b/report.pdf", "ext": ".pdf"})", R"("report")"},
        {"basename", R"({"path": "/a/b/", "ext": null})", R"("b")"},
        {"basename", R"({"path": ".pdf", "ext": ".pdf"})", R"(".pdf")"},
        {"basename", R"({"path": "/"})", "E: plugin:path|basename: the path has no last component"},
        {"basename", R"({})",
         "E: invalid args `path` for command plugin:path|basename: missing required key path"},
        {"basename", R"({"path": 3})",
         "E: invalid args `path` for command plugin:path|basename: expected a string"},
        {"basename", R"({"path": "/a", "ext": false})",
         "E: invalid args `ext` for command plugin:path|basename: expected a string"},
        {"dirname", R"({"path": "/a/b/c.txt"})", R"("/a/b")"},
        {"dirname", R"({"path": "/a/b//"})", R"("/a")"},
        {"dirname", R"({"path": "/"})", "E: plugin:path|dirname: the path has no parent directory"},
        {"dirname", R"({"path": "c.txt"})",
         "E: plugin:path|dirname: the path has no parent directory"},
        {"extname", R"({"path": "/a/b.tar.gz"})", R"("gz")"},
        {"extname", R"({"path": "/a/b."})", "E: plugin:path|extname: the path has no extension"},
        {"extname", R"({"path": "/a/.profile"})",
         "E: plugin:path|extname: the path has no extension"},
        {"is_absolute", R"({"path": "/a"})", "true"},
        {"is_absolute", R"({"path": "a/b"})", "false"},
        {"join", R"({"paths": ["/a", "", "b/../c", "d/"]})", R"("/a/c/d")"},
        {"join", R"({"paths": []})", R"(".")"},
        {"join", R"({})",
         "E: invalid args `paths` for command plugin:path|join: missing required key paths"},
        {"join", R"({"paths": ["a", 1]})",
         "E: invalid args `paths` for command plugin:path|join: expected a list of strings"},
        {"join", R"({"paths": "a"})",
         "E: invalid args `paths` for command plugin:path|join: expected a list of strings"},
        {"normalize", R"({"path": "/a/./b/../c/"})", R"("/a/c")"},
        {"normalize", R"({"path": "a/.."})", R"(".")"},
        {"resolve", R"({"paths": ["/x", "y", "/z", "w"]})", R"("/z/w")"},
        {"resolve_directory", R"({"directory": "nowhere"})",
         R"(E: invalid args `directory` for command plugin:path|resolve_directory: unknown base directory "nowhere")"},
        {"resolve_directory", R"({"directory": 99})",
         "E: invalid args `directory` for command plugin:path|resolve_directory: unknown base "
         "directory 99"},
        {"resolve_directory", R"({"directory": null})",
         "E: invalid args `directory` for command plugin:path|resolve_directory: missing "
         "required key directory"},
    };
    // The command name is prefixed here, so the table lists only its last part.
    for (const auto& c : cases)
        EXPECT_EQ(run(std::string("plugin:path|") + c.key, c.args), c.answer)
            << c.key << " " << c.args;
}

// Relative parts are resolved from the process's current folder, and ".." steps up within them.
TEST_F(PluginCommands, ResolvesRelativePathsFromTheWorkingFolder) {
    EXPECT_EQ(run("plugin:path|resolve", R"({"paths": ["a", "../b"]})"),
              path_json(fs::current_path() / "b"));
}

// The folder can be named in any letter case or given by number. In this test's data, 21 picks the
// home folder.
TEST_F(PluginCommands, BaseFoldersByNameOrNumberWithAPathBelowThem) {
    // value() throws if the test app gives no such folder, which would fail the test.
    const fs::path home = app_.app().path(shell::BaseDir::home).value();
    const fs::path temp = app_.app().path(shell::BaseDir::temp).value();
    EXPECT_EQ(run("plugin:path|resolve_directory", R"({"directory": "Home"})"), path_json(home));
    // The trailing slash of the path below the folder is dropped.
    EXPECT_EQ(run("plugin:path|resolve_directory", R"({"directory": 21, "path": "Music/x/"})"),
              path_json(home / "Music/x"));
    // A path below the folder stays below it, even when given as absolute.
    EXPECT_EQ(run("plugin:path|resolve_directory", R"({"directory": "TEMP", "path": "/etc"})"),
              path_json(temp / "etc"));
    // The application's data folder is reachable by name too.
    EXPECT_EQ(run("plugin:path|resolve_directory", R"({"directory": "app_data"})"),
              path_json(app_.app().path(shell::BaseDir::app_data).value()));
}

// Commands the shell has no body for go to a program plugin of the same name, if one is
// registered. Otherwise they answer that they are not available.
TEST_F(PluginCommands, CommandsWithoutABodyHereGoToTheProgramsPluginOrAreNotAvailable) {
    shell::Plugin updater;
    updater.name = "updater";
    // The handler echoes its serialised args, plus " with app" when a handle arrives. Its answer
    // therefore shows both what it received and that the app was passed.
    updater.commands["check"] = [](const boost::json::value* args, shell::Responder responder,
                                   std::shared_ptr<const shell::AppHandle> app) {
        responder.respond(Answer::json_text(
            tovrana::json::string(boost::json::serialize(*args) + (app ? " with app" : ""))));
    };
    plugins_.push_back(std::move(updater));
    // The echo is answered as a JSON string, so its inner quotes come back escaped.
    EXPECT_EQ(run("plugin:updater|check", R"({"rid": 1})"), R"("{\"rid\":1} with app")");
    // A registered plugin without the asked-for command is also not available.
    EXPECT_EQ(run("plugin:updater|install", R"({"rid": 1})"),
              "E: plugin command plugin:updater|install is not available in this shell");
    EXPECT_EQ(run("plugin:menu|new"),
              "E: plugin command plugin:menu|new is not available in this shell");
    // Without a window, the commands that need one are not available either.
    for (const char* key : {"plugin:window|title", "plugin:webview|get_all_webviews",
                            "plugin:dialog|open", "plugin:event|listen"})
        EXPECT_EQ(run(key),
                  "E: plugin command " + std::string(key) + " is not available in this shell");
}

// The event commands' rows, run as the toolkit's shell runs them: with the calling window's
// listeners, and a recorder in place of the delivery to every window's.
class EventCommands : public testing::Test {
  protected:
    using Emitted = std::vector<std::pair<std::string, std::string>>;

    // Calls the row's body directly, bypassing dispatch, and only for rows that have a body and
    // need the toolkit. Any other key gives a fixed text.
    std::string run(std::string_view key, std::string_view args_json) {
        const boost::json::value args = boost::json::parse(args_json);
        shell::PluginCall call;
        call.key = key;
        call.raw = &args;
        // if_object is null when the args are not an object, such as "null". The bodies must then
        // answer with an error.
        call.args = args.if_object();
        call.events = &events_;
        const shell::PluginCommandRow* row = shell::find_plugin_command(key);
        if (!row || !row->body || !row->needs_toolkit) return "(not a window's row)";
        std::optional<Answer> answer;
        row->body(call, shell::Responder([&](Answer a) { answer = std::move(a); }));
        if (!answer) return "(no answer)";
        return answer->is_error() ? "E: " + answer->text : answer->text;
    }

    // Maps each event to the handler ids the calling window listens with.
    shell::EventListeners listeners_;
    Emitted emitted_;
    // Declared after the listeners and the recorder list, so both exist when it is built. Emitted
    // events are recorded as name and payload text, not delivered.
    shell::PageEvents events_{&listeners_, [this](std::string event, std::string payload) {
                                  emitted_.emplace_back(std::move(event), std::move(payload));
                              }};
};

// Listening answers with the handler id. Ids collect per event in the order they came.
TEST_F(EventCommands, ListenAndUnlistenKeepTheWindowsHandlers) {
    EXPECT_EQ(run("plugin:event|listen", R"({"event": "tick", "handler": 3})"), "3");
    EXPECT_EQ(run("plugin:event|listen", R"({"event": "tick", "handler": 4})"), "4");
    EXPECT_EQ(run("plugin:event|listen", R"({"event": "app:done", "handler": 5})"), "5");
    EXPECT_EQ(listeners_, (shell::EventListeners{{"app:done", {5}}, {"tick", {3, 4}}}));
    // Unlisten removes only that id from that event and answers null.
    EXPECT_EQ(run("plugin:event|unlisten", R"({"event": "tick", "eventId": 3})"), "null");
    // Ids and events nobody listens with are no error.
    EXPECT_EQ(run("plugin:event|unlisten", R"({"event": "tick", "eventId": 9})"), "null");
    EXPECT_EQ(run("plugin:event|unlisten", R"({"event": "other", "eventId": 4})"), "null");
    EXPECT_EQ(listeners_, (shell::EventListeners{{"app:done", {5}}, {"tick", {4}}}));
    // Listening and unlistening never emit anything.
    EXPECT_TRUE(emitted_.empty());
}

// Each case also states what reaches the pages, and an empty list means nothing was sent.
TEST_F(EventCommands, AnswersAndWhatReachesThePages) {
    const std::string bad_name = "E: " + std::string(shell::kInvalidEventNameText);
    const std::string bad_emit_to =
        "E: invalid args for command emit_to: expected `target` (a label) and `event`";
    const struct {
        const char* key;
        const char* args;
        std::string answer;
        Emitted emitted;
    } cases[] = {
        {"listen", R"({"event": "tick"})", "E: invalid args for command listen", {}},
        {"listen",
         R"({"event": "tick", "handler": "3"})",
         "E: invalid args for command listen",
         {}},
        {"listen",
         R"({"event": "tick", "handler": 1.5})",
         "E: invalid args for command listen",
         {}},
        {"listen", R"({"event": 7, "handler": 1})", "E: invalid args for command listen", {}},
        {"listen", "null", "E: invalid args for command listen", {}},
        {"listen", R"({"event": "no spaces", "handler": 1})", bad_name, {}},
        {"listen", R"({"event": "", "handler": 1})", bad_name, {}},
        {"unlisten", R"({"event": "tick"})", "E: invalid args for command unlisten", {}},
        {"unlisten", R"({"eventId": 1})", "E: invalid args for command unlisten", {}},
        {"emit",
         R"({"event": "tick", "payload": {"n": 1, "s": "a\u2028b"}})",
         "null",
         {{"tick", R"({"n":1,"s":"a\u2028b"})"}}},
        {"emit", R"({"event": "tick"})", "null", {{"tick", "null"}}},
        {"emit", R"({"event": "tick", "payload": null})", "null", {{"tick", "null"}}},
        {"emit", R"({"payload": 1})", "E: invalid args for command emit", {}},
        {"emit", R"({"event": "a.b"})", bad_name, {}},
        {"emit_to",
         R"({"target": "main", "event": "tick", "payload": 2})",
         "null",
         {{"tick", "2"}}},
        {"emit_to",
         R"({"target": {"label": "main"}, "event": "tick"})",
         "null",
         {{"tick", "null"}}},
        // Every listener of the program is in the main window.
        {"emit_to", R"({"target": "other", "event": "tick"})", "null", {}},
        {"emit_to", R"({"event": "tick"})", bad_emit_to, {}},
        {"emit_to", R"({"target": {"kind": "Any"}, "event": "tick"})", bad_emit_to, {}},
        {"emit_to", R"({"target": "main"})", bad_emit_to, {}},
        {"emit_to", R"({"target": "main", "event": "a b"})", bad_name, {}},
    };
    // The recorder is cleared each time, so each case's deliveries are checked on their own.
    for (const auto& c : cases) {
        emitted_.clear();
        EXPECT_EQ(run(std::string("plugin:event|") + c.key, c.args), c.answer)
            << c.key << " " << c.args;
        EXPECT_EQ(emitted_, c.emitted) << c.key << " " << c.args;
    }
    // No case added a listener, including the failing listens.
    EXPECT_TRUE(listeners_.empty());
}

// A non-string path and args of null both fail, with an error text that wraps the command's short
// name in backticks.
TEST_F(PluginCommands, TheLinkOpenerWantsATextPath) {
    EXPECT_EQ(run("plugin:shell|open", R"({"path": 5})"),
              "E: invalid args `path` for command `open`");
    EXPECT_EQ(run("plugin:shell|open", "null"), "E: invalid args `path` for command `open`");
}

}  // namespace

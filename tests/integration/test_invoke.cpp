// The command harness as tests and benchmarks use it: one command, or a sequence from
// standard input; the answer alone on standard output, log records on standard error.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct HarnessRun {
    int status;
    std::string out, err;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The arguments are the test's own constants; the shell only wires the three streams.
HarnessRun invoke(const std::string& args, const std::string& input = "") {
    const tovrana::test::TempDir dir("tovrana-invoke");
    tovrana::test::write_file(dir / "in", input);
    const std::string cmd = std::string(TOVRANA_INVOKE) + " " + args + " <" +
                            quote((dir / "in").string()) + " >" + quote((dir / "out").string()) +
                            " 2>" + quote((dir / "err").string());
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, tovrana::test::read_file(dir / "out"),
            tovrana::test::read_file(dir / "err")};
}

}  // namespace

TEST(Harness, PrintsTheAnswerAloneAndExitsByItsKind) {
    const HarnessRun ok = invoke("get_platform");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "\"linux\"\n");

    const HarnessRun missing = invoke("no_such_command '{}'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "Command no_such_command not found\n");

    const HarnessRun bad = invoke("js_log '{\"level\":\"error\"}'");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out,
              "invalid args `msg` for command `js_log`: command js_log missing required key msg\n");
}

TEST(Harness, LogRecordsGoToStandardError) {
    const HarnessRun r = invoke("js_log '{\"level\":\"warn\",\"msg\":\"from the harness\"}'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "null\n");
    EXPECT_NE(r.err.find("[tovrana_lib][WARN] [JS] from the harness\n"), std::string::npos)
        << r.err;
}

TEST(Harness, RunsASequenceFromStandardInputInOrder) {
    const HarnessRun r = invoke("", "get_platform {}\nopen_url {}\nget_app_build_info\n");
    EXPECT_EQ(r.status, 1);  // one of the answers was an error
    EXPECT_EQ(
        r.out,
        "\"linux\"\n"
        "invalid args `url` for command `open_url`: command open_url missing required key url\n"
        "{\"build\":\"265\",\"version\":\"1.3.82\"}\n");
}

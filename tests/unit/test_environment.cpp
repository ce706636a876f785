// The variables the process entry writes before GTK starts.
#include "src/lib/app/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Returns nullopt for an unset variable, which keeps it apart from one set to the empty string.
std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

struct EnvCase {
    std::optional<std::string> backend_before;
    std::string backend_after;
};

// Lets gtest name a case by the starting GDK_BACKEND value instead of dumping the struct's bytes.
void PrintTo(const EnvCase& c, std::ostream* os) {
    *os << "GDK_BACKEND "
        << (c.backend_before ? ::testing::PrintToString(*c.backend_before) : "unset");
}

class ProcessEnvironment : public ::testing::TestWithParam<EnvCase> {};

}  // namespace

// Each variable first gets a value the function must change, so a pass shows it writes them rather
// than finding them already right.
TEST_P(ProcessEnvironment, WritesTheThreeVariables) {
    const auto c = GetParam();
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
    ::setenv("GTK_MODULES", "gail:atk-bridge", 1);
    if (c.backend_before)
        ::setenv("GDK_BACKEND", c.backend_before->c_str(), 1);
    else
        ::unsetenv("GDK_BACKEND");

    tovrana::lib::prepare_process_environment();

    EXPECT_EQ(get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    // GTK_MODULES must end set to empty, not unset; unset would make get return nullopt.
    EXPECT_EQ(get("GTK_MODULES"), "");
    EXPECT_EQ(get("GDK_BACKEND"), c.backend_after);
}

// An unset GDK_BACKEND becomes x11. A set value stays, even when empty or a list, unless it is not
// valid UTF-8; then x11 replaces it.
INSTANTIATE_TEST_SUITE_P(Backends, ProcessEnvironment,
                         ::testing::Values(EnvCase{std::nullopt, "x11"},
                                           EnvCase{"wayland", "wayland"}, EnvCase{"", ""},
                                           EnvCase{"x11,wayland", "x11,wayland"},
                                           EnvCase{"way\xff"
                                                   "land",
                                                   "x11"},
                                           EnvCase{"\xc3\x28", "x11"}));

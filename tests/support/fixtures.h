// Fixtures made by the generator scripts of tests/fixtures (tiny models and the like): each is
// run once per test program into a folder of its own, removed when the program ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace tovrana::test {

// The folder the script (a file name in tests/fixtures) filled; empty when it failed.
const std::filesystem::path& generated_fixtures(std::string_view script);

}  // namespace tovrana::test

#include "tests/support/fixtures.h"

#include "support/process.h"
#include "tests/support/temp_dir.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovrana::test {

namespace {

struct Generated {
    std::unique_ptr<TempDir> dir;
    std::filesystem::path path;  // empty when the script failed
};

}  // namespace

const std::filesystem::path& generated_fixtures(std::string_view script) {
    // Never destroyed before the last test: the folders go with the program's static objects.
    static std::mutex mutex;
    static std::map<std::string, Generated, std::less<>> made;
    std::lock_guard lock(mutex);
    if (auto it = made.find(script); it != made.end()) return it->second.path;
    Generated g;
    g.dir = std::make_unique<TempDir>("tovrana-fixtures");
    ProcessSpec spec;
    spec.argv = {"/usr/bin/python3",
                 std::string(TOVRANA_SOURCE_DIR "/tests/fixtures/") + std::string(script),
                 g.dir->path().string()};
    spec.capture_stderr = true;
    auto run = run_process(spec);
    if (run && run->status.success()) g.path = g.dir->path();
    return made.emplace(std::string(script), std::move(g)).first->second.path;
}

}  // namespace tovrana::test

// Temporary folders and small files for tests: each folder is removed with everything in it
// when its owner goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::test {

class TempDir {
  public:
    // A new folder "<temp>/<prefix>-XXXXXX"; the test fails at once when it cannot be made.
    explicit TempDir(std::string_view prefix = "tovrana-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

// Writes the bytes, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> entries(const std::filesystem::path& dir);

// Deterministic filler: 'a' to 'z' over and over.
std::string filler(std::size_t size);

}  // namespace tovrana::test

/*
 * Makes unique temporary folders with mkdtemp under the system temp folder and deletes each with
 * its contents when its TempDir is destroyed; the free helpers write, read and list files and
 * build predictable filler text. Failures are reported through gtest's ADD_FAILURE instead of
 * being thrown, so the test is marked failed but goes on running.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tovrana::test {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing six X's in place, so the pattern's own buffer is handed over; if
// mkdtemp fails, path_ stays empty and the destructor does nothing.
TempDir::TempDir(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // Falls back to /tmp when the standard library cannot name a temp folder.
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
        return;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // An empty path means the constructor failed, so there is nothing to remove.
    if (path_.empty()) return;
    std::error_code ec;
    // Tests may leave folders without write permission behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The error_code overload keeps the destructor from throwing; a removal that fails is ignored.
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    // An error here is ignored; it shows up below as a failed open of the stream.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream's state reflects both a failed open and a failed write, so one check covers both.
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened leaves the stream failed, the iterator range is empty, and the
    // result is "".
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The loop stops at the first error, so a listing can be partial; the sort is by byte order.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string filler(std::size_t size) {
    std::string out(size, '\0');
    // i % 26 cycles the letters, e.g. size 28 gives "abc...xyzab".
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

}  // namespace tovrana::test

// File work that user data relies on: whole-file reads with the program's I/O error texts, and
// writes that reach their target whole or not at all (a new file beside the target, flushed to
// disk, then renamed over it).
#pragma once

#include "support/result.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrana {

// Whether anything is at the path (a link counts by its target); an error reading it counts as
// nothing there.
bool path_exists(const std::filesystem::path& path);

// The path as text, each byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A library the build bundles, opened at run time: <resource_dir>/resources/<folder>/<name>
// when it is there, else the bare name, which the system's library search resolves.
std::filesystem::path bundled_library(const std::filesystem::path& resource_dir,
                                      std::string_view folder, std::string_view name);

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    void reset();

    int fd = -1;  // -1: none
};

// A file this process created itself (O_CREAT|O_EXCL, mode 0600, never through a link), so
// that nobody else's file, or a link planted under the name, is ever used in its place. It is
// removed when its owner goes, however the work with it ends.
class ClaimedFile {
  public:
    // Tries the names `name(0)`, `name(1)`, ... until one is free, at most `attempts` of them;
    // the error is the system's text for the last failure.
    static Result<ClaimedFile> claim(const std::function<std::filesystem::path(int)>& name,
                                     int attempts);

    ClaimedFile(ClaimedFile&& other) noexcept
        : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}
    ClaimedFile& operator=(ClaimedFile&&) = delete;
    ClaimedFile(const ClaimedFile&) = delete;
    ~ClaimedFile();

    const std::filesystem::path& path() const { return path_; }

    // The claim's own descriptor, open for writing, until `close`: what is written through it
    // cannot go to any other file, whatever becomes of the name.
    int fd() const { return file_.fd; }
    // Closes the descriptor; the error is the system's text when the close reports one (a write
    // that the file system took only then). The file stays until its owner goes.
    Result<void> close();

  private:
    ClaimedFile(std::filesystem::path path, UniqueFd file)
        : path_(std::move(path)), file_(std::move(file)) {}
    std::filesystem::path path_;
    UniqueFd file_;
};

Result<std::string> read_file(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);
// As read_file; bytes that are not UTF-8 give "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes all the bytes to a descriptor, going on after interrupted and short writes.
Result<void> write_all(int fd, std::string_view bytes);

// Creates the folder and every missing parent; an existing folder is fine.
Result<void> create_dir_all(const std::filesystem::path& dir);

enum class Overwrite { replace, refuse };

// A file being written beside its target. Until `commit` it lives under a temporary name, which
// the destructor removes, so a failed or abandoned write never shows at the target. A writer
// that is killed leaves its temporary; the next AtomicFile of the same target removes it.
class AtomicFile {
  public:
    // The temporary file is created exclusively (O_CREAT|O_EXCL, never through a link).
    static Result<AtomicFile> create(const std::filesystem::path& target, mode_t mode = 0600);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile();

    Result<void> write(std::string_view bytes);
    int fd() const { return fd_; }
    const std::filesystem::path& temp_path() const { return temp_; }

    // Flushes, closes and renames over the target. With `refuse`, an existing target is left
    // alone and the commit fails with "File exists (os error 17)".
    Result<void> commit(Overwrite overwrite = Overwrite::replace);

  private:
    AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    void discard();
    void release_lock();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    int lock_fd_ = -1;  // holds the temporary's lock until it is renamed or removed
    bool done_ = false;
};

// Removes from a folder the temporaries of every target that killed writers left behind; those
// of writes still in progress stay. For folders whose files each have a new name, where no
// later AtomicFile of the same target comes to clear them.
void remove_stale_temporaries_in(const std::filesystem::path& dir);

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               mode_t mode = 0600);

// Copies a regular file (links followed) to the target through an AtomicFile; gives the number
// of bytes copied. A folder gives "Is a directory (os error 21)"; other non-regular files
// (pipes, devices) are refused, since reading them may never end.
Result<std::uint64_t> copy_file_atomic(const std::filesystem::path& source,
                                       const std::filesystem::path& target,
                                       Overwrite overwrite = Overwrite::refuse, mode_t mode = 0600);

inline constexpr const char* kNotRegularFile =
    "the source path is neither a regular file nor a symlink to a regular file";

}  // namespace tovrana

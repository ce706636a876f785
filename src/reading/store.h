// The per-user reading library on disk: the process-wide current reading user, the folder
// layout under the application data directory, the `Book` records and their JSON forms (the
// pretty `library.json` and the compact answer form), and where a book's file lies.
#pragma once

#include "shell/handle.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::reading {

inline constexpr std::string_view kTarget = "tovrana_lib::reading";
inline constexpr std::string_view kAnonymousFolder = "__anonymous__";
inline constexpr std::string_view kLibraryFile = "library.json";

struct BookPosition {
    std::uint32_t page = 0;
    double scroll = 0.0;
};

struct Book {
    std::string id;
    std::string original_name;
    std::string type;
    std::uint64_t size_bytes = 0;
    std::string added_at;
    std::optional<std::string> last_read_at;
    std::optional<BookPosition> last_position;
    std::string file_path;  // empty: derived from the id and type
    std::string asset_url;  // empty: left out when written
};

struct Library {
    std::vector<Book> books;
    // Not stored: the file on disk held text that did not parse and so read as empty.
    bool unparsable_on_disk = false;
};

// The current reading user; empty means signed out.
struct ReadingUserLock {
    std::unique_lock<std::mutex> guard;
    std::string& uid;
};
ReadingUserLock lock_reading_user();
std::string current_reading_user();

// Held by the commands that change `library.json` from before loading until after saving.
std::unique_lock<std::mutex> lock_library();

// The user id through sanitize_id, or "__anonymous__" when nothing is left.
std::string user_folder_name(std::string_view uid);
Result<std::filesystem::path> reading_user_dir(const shell::AppHandle& app, std::string_view uid);
Result<std::filesystem::path> reading_files_dir(const shell::AppHandle& app, std::string_view uid);
Result<std::filesystem::path> library_path(const shell::AppHandle& app, std::string_view uid);

// Missing file: empty library. Unreadable or not UTF-8: the I/O error. Unparsable: empty library
// with `unparsable_on_disk` set.
Result<Library> load_library(const std::filesystem::path& path);
Result<Library> load_library(const shell::AppHandle& app, std::string_view uid);

// Creates the folders above the file and replaces it atomically. When `library` was read from an
// unparsable file, that file is first kept beside it as "library.json.unparsable-<ms>" so that
// the replacement never destroys the only copy of the user's index.
Result<void> save_library(const std::filesystem::path& path, const Library& library);
Result<void> save_library(const shell::AppHandle& app, std::string_view uid,
                          const std::vector<Book>& books);

// Nothing when the text is not a well-formed library (one bad book spoils the whole file).
std::optional<std::vector<Book>> parse_library(std::string_view text);
std::string library_file_text(const std::vector<Book>& books);
void serialize_book(const Book& book, std::string& out);
std::string book_json(const Book& book);

// `filePath` when set, else the files folder joined with "{id}.{extension}". Nothing when the
// record would name something other than one file inside the files folder (a separator or NUL in
// the id or the derived extension, "." or ".."), or holds a NUL in `filePath`.
std::optional<std::filesystem::path> book_file_path(const Book& book,
                                                    const std::filesystem::path& files_dir);
bool book_file_exists(const std::filesystem::path& files_dir, const Book& book);
// The files folder is needed only when `filePath` is empty, so it is resolved only then.
bool needs_files_dir(const Book& book);

std::string asset_url_for_path(const std::filesystem::path& path);

}  // namespace tovrana::reading

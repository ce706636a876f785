// Playlist folders and audio folders: copies of picked files into a playlist's own folder under
// the application data directory, never over a file already there, and the listing of the audio
// and video files of one picked folder.
#pragma once

#include "shell/handle.h"
#include "shell/invoke.h"
#include "shell/runtime.h"
#include "src/lib/args.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::lib {

struct CopyResult {
    std::string src_path;   // as received
    std::string dest_path;  // the copy's path, invalid UTF-8 replaced by U+FFFD
};

struct AudioEntry {
    std::string name;
    std::string path;  // the folder as received joined with `name`
};

// The last component of a path; none for a path that ends in "..", a root or the empty path.
std::optional<std::string_view> path_file_name(std::string_view path);

// The name a copy takes when `name` is taken for the n-th time (n >= 2): "a.mp3" -> "a_2.mp3",
// "README" -> "README_2", "song." -> "song_2", "archive.tar.gz" -> "archive.tar_2.gz".
std::string numbered_name(std::string_view name, unsigned long n);

// Whether a file name carries one of the audio or video extensions (any letter case).
bool has_audio_extension(std::string_view name);

// "<app data>/playlists/<sanitized id>"; an id with nothing left goes to "playlists" itself.
std::filesystem::path playlist_dir(const std::filesystem::path& app_data,
                                   std::string_view playlist_id);

// Copies each source into `dir` (which must exist) in order, under the first free name; stops at
// the first failure, keeping the copies made before it.
Result<std::vector<CopyResult>> copy_into_dir(const std::filesystem::path& dir,
                                              const std::vector<std::string>& sources);

// The qualifying entries of one folder (one level), sorted by name byte by byte.
Result<std::vector<AudioEntry>> list_audio_files(std::string_view dir_path);

std::string copy_results_json(const std::vector<CopyResult>& results);
std::string audio_entries_json(const std::vector<AudioEntry>& entries);

shell::Answer read_audio_files_in_dir(const Args& args);
shell::asio::awaitable<shell::Answer> copy_files_to_playlist_dir(Args args);

}  // namespace tovrana::lib

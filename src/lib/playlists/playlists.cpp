// Playlist copies and audio-folder listings.
#include "src/lib/playlists/playlists.h"

#include "support/fs.h"
#include "support/ids.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/text.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace tovrana::lib {

namespace stdfs = std::filesystem;
using shell::Answer;

namespace {

// Every entry is lower case because has_audio_extension lower-cases the extension before
// searching; the list takes video containers such as mp4, mov and mkv as well as audio ones.
constexpr std::string_view kAudioExtensions[] = {"mp3", "flac", "m4a", "wav", "ogg",  "aac", "opus",
                                                 "wma", "aiff", "mp4", "mov", "webm", "mkv", "m4v"};

// Result of split_name: the extension is absent when the name has no usable dot, and present but
// empty when the name ends in a dot.
struct NameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};

// Splits at the last dot: "archive.tar.gz" gives stem "archive.tar" and extension "gz", while
// ".hidden" and ".." keep the whole name as stem with no extension, since a dot at position 0 is
// not taken as a separator.
NameParts split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// Full Unicode lower-casing rather than ASCII only: a Kelvin sign in "mKv" still counts as 'k'.
std::string lower_case(std::string_view utf8) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Adds a slash only when the folder is non-empty and does not already end in one, so "/music/" and
// "/music" both give "/music/a.mp3", and an empty folder gives the bare name.
std::string join_text(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// A dangling link counts as taken too: a copy must never be written through it.
bool something_at(const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Walks the components between slashes, skips empty ones and ".", and keeps the last one seen:
// "/music/a.mp3/" gives "a.mp3" and "a/./" gives "a", while "/" and "" leave nothing and "x/.."
// ends in "..", all giving none.
std::optional<std::string_view> path_file_name(std::string_view path) {
    std::optional<std::string_view> last;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        if (!component.empty() && component != ".") last = component;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

// The counter goes between the stem and the last extension; an empty extension is dropped along
// with its dot, so a trailing dot does not survive numbering.
std::string numbered_name(std::string_view name, unsigned long n) {
    const NameParts parts = split_name(name);
    if (parts.extension && !parts.extension->empty())
        return fmt::format("{}_{}.{}", parts.stem, n, *parts.extension);
    return fmt::format("{}_{}", parts.stem, n);
}

// A name with no extension, or with one that is not valid UTF-8, is rejected before any
// lower-casing.
bool has_audio_extension(std::string_view name) {
    const NameParts parts = split_name(name);
    if (!parts.extension || !is_valid_utf8(*parts.extension)) return false;
    const std::string lower = lower_case(*parts.extension);
    return std::find(std::begin(kAudioExtensions), std::end(kAudioExtensions), lower) !=
           std::end(kAudioExtensions);
}

stdfs::path playlist_dir(const stdfs::path& app_data, std::string_view playlist_id) {
    // The filter leaves no separator and no dot, so the folder stays under "playlists".
    const std::string folder = sanitize_id(playlist_id);
    stdfs::path dir = app_data / "playlists";
    if (!folder.empty()) dir /= folder;
    return dir;
}

Result<std::vector<CopyResult>> copy_into_dir(const stdfs::path& dir,
                                              const std::vector<std::string>& sources) {
    std::vector<CopyResult> results;
    results.reserve(sources.size());
    // A refused copy is recognised by its error text, so the text for EEXIST is built once before
    // the loop.
    const std::string exists_text = io_error_text(EEXIST);
    // Sources are copied one at a time; the first error returns at once, and the copies already
    // made stay on disk although their results are not returned.
    for (const std::string& src : sources) {
        const auto name = path_file_name(src);
        if (!name) return make_error(fmt::format("No filename: {}", src));

        // The copy keeps the source's permission bits; set-id bits are not carried over.
        mode_t mode = 0644;
        struct stat st {};
        // If the source cannot be stat'ed the mode stays 0644, and the copy call itself decides
        // whether the source can be read.
        if (::stat(src.c_str(), &st) == 0) mode = st.st_mode & 0777;

        stdfs::path dest = dir / std::string(*name);
        // n starts at 1 so the first numbered name is _2: with "a.mp3" and "a_2.mp3" both taken,
        // the copy becomes "a_3.mp3".
        unsigned long n = 1;
        for (;;) {
            while (something_at(dest)) dest = dir / numbered_name(*name, ++n);
            auto copied = copy_file_atomic(src, dest, Overwrite::refuse, mode);
            if (copied) break;
            // Another copy claimed the name between the check and the rename: take the next.
            if (copied.error() == exists_text && something_at(dest)) continue;
            return std::move(copied).take_error();
        }
        results.push_back({src, path_text(dest)});
    }
    return results;
}

Result<std::vector<AudioEntry>> list_audio_files(std::string_view dir_path) {
    const std::string dir(dir_path);
    struct stat st {};
    // stat follows links, so a link to a folder is listed; a missing path and a regular file both
    // give "Not a directory".
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("Not a directory");
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return make_error(io_error_text(errno));

    std::vector<AudioEntry> entries;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!is_valid_utf8(name) || !has_audio_extension(name)) continue;
        std::string full = join_text(dir_path, name);
        // stat, not the entry's type: a link to a file counts, a broken link does not.
        struct stat entry {};
        if (::stat(full.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
        // The full path is checked again because the folder text as received may hold bytes the
        // name check never saw.
        if (!is_valid_utf8(full)) continue;
        entries.push_back({std::string(name), std::move(full)});
    }
    // readdir returns entries in no set order, so they are sorted by std::string comparison to
    // give a repeatable listing.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AudioEntry& a, const AudioEntry& b) { return a.name < b.name; });
    return entries;
}

std::string copy_results_json(const std::vector<CopyResult>& results) {
    std::vector<std::string> items;
    items.reserve(results.size());
    for (const CopyResult& r : results)
        items.push_back(
            json::Object().str("srcPath", r.src_path).str("destPath", r.dest_path).sorted());
    return json::array(items);
}

std::string audio_entries_json(const std::vector<AudioEntry>& entries) {
    std::vector<std::string> items;
    items.reserve(entries.size());
    for (const AudioEntry& e : entries)
        items.push_back(json::Object().str("name", e.name).str("path", e.path).sorted());
    return json::array(items);
}

Answer read_audio_files_in_dir(const Args& args) {
    auto dir = args.text("dirPath");
    if (!dir) return Answer::error(dir.error());
    auto entries = list_audio_files(*dir);
    if (!entries) return Answer::error(entries.error());
    return Answer::json_text(audio_entries_json(*entries));
}

shell::asio::awaitable<Answer> copy_files_to_playlist_dir(Args args) {
    auto playlist_id = args.text("playlistId");
    if (!playlist_id) co_return Answer::error(playlist_id.error());
    auto sources = args.texts("filePaths");
    if (!sources) co_return Answer::error(sources.error());

    // The task owns the id, the paths and a pointer to the application, so it stays valid on the
    // blocking pool while this coroutine is suspended.
    auto work = [app = args.app_ptr(), id = std::move(*playlist_id),
                 files = std::move(*sources)]() -> Answer {
        auto data = app->path(shell::BaseDir::app_data);
        if (!data) return Answer::error(fmt::format("app_data_dir: {}", data.error()));
        const stdfs::path dir = playlist_dir(*data, id);
        if (auto made = create_dir_all(dir); !made) return Answer::error(made.error());
        auto copied = copy_into_dir(dir, files);
        if (!copied) return Answer::error(copied.error());
        return Answer::json_text(copy_results_json(*copied));
    };
    // A plain statement around the await: GCC 12 mishandles co_await inside an expression.
    Answer answer = co_await shell::run_blocking(work);
    co_return answer;
}

}  // namespace tovrana::lib

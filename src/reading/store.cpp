// The reading library on disk: current user, folders, records, `library.json` in and out.
#include "src/reading/store.h"

#include "shell/asset.h"
#include "support/fs.h"
#include "support/ids.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/json_read.h"
#include "support/text.h"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <unordered_set>
#include <utility>

namespace tovrana::reading {

namespace stdfs = std::filesystem;
namespace bj = boost::json;

namespace {

// A function-local static, built on first use; it guards user_value and is taken only through
// lock_reading_user.
std::mutex& user_mutex() {
    static std::mutex m;
    return m;
}

std::string& user_value() {
    static std::string uid;
    return uid;
}

// A pass of the JSON grammar that fails on a key repeated within one object, which the value
// parser would otherwise settle silently by keeping the last one.
class DuplicateKeyCheck {
  public:
    // Limits at their maximum, so this pass itself rejects no size; only a repeated key makes it
    // fail where the value parse succeeded.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t, bj::error_code&) { return true; }
    // One key set per open object, pushed and popped with it, so the same key in a nested object
    // and its parent is allowed.
    bool on_object_begin(bj::error_code&) {
        keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        keys_.pop_back();
        return true;
    }
    bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    // A long key may arrive in parts; key_ gathers them. It is cleared after the move because a
    // moved-from string's content is unspecified. A repeat sets an error and returns false, which
    // stops the parser.
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        key_.append(s.data(), s.size());
        const bool fresh = keys_.back().insert(std::move(key_)).second;
        key_.clear();
        if (!fresh) ec = bj::error::syntax;
        return fresh;
    }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
    bool on_double(double, bj::string_view, bj::error_code&) { return true; }
    bool on_bool(bool, bj::error_code&) { return true; }
    bool on_null(bj::error_code&) { return true; }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

  private:
    std::vector<std::unordered_set<std::string>> keys_;
    std::string key_;
};

bool has_duplicate_keys(std::string_view text) {
    bj::basic_parser<DuplicateKeyCheck> parser(bj::parse_options{});
    bj::error_code ec;
    // more=false parses the text as a complete document. Any error, not only a repeated key, reads
    // as true.
    parser.write_some(false, text.data(), text.size(), ec);
    return static_cast<bool>(ec);
}

// Members the records know; each reader fails on a wrong type.
bool read_text(const bj::object& o, std::string_view key, std::string& out, bool required) {
    // An absent member passes only when optional and leaves out untouched; a present member of
    // another type fails even when optional, so "filePath": null rejects the book.
    const bj::value* v = o.if_contains(key);
    if (!v) return !required;
    if (!v->is_string()) return false;
    out.assign(v->get_string().data(), v->get_string().size());
    return true;
}

// Accepts an unsigned or non-negative signed integer no larger than max; -1, 3.0 or 4294967296
// against a 32-bit max all fail.
bool read_u64(const bj::value& v, std::uint64_t max, std::uint64_t& out) {
    if (v.is_uint64()) {
        out = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
        out = static_cast<std::uint64_t>(v.get_int64());
    } else {
        return false;
    }
    return out <= max;
}

std::optional<BookPosition> read_position(const bj::value& v) {
    if (!v.is_object()) return std::nullopt;
    const bj::object& o = v.get_object();
    const bj::value* page = o.if_contains("page");
    const bj::value* scroll = o.if_contains("scroll");
    // Both members are required; scroll may be any JSON number and is widened to double.
    if (!page || !scroll || !scroll->is_number()) return std::nullopt;
    std::uint64_t p = 0;
    if (!read_u64(*page, 0xFFFFFFFFu, p)) return std::nullopt;
    return BookPosition{static_cast<std::uint32_t>(p), scroll->to_number<double>()};
}

std::optional<Book> read_book(const bj::value& v) {
    if (!v.is_object()) return std::nullopt;
    const bj::object& o = v.get_object();
    Book b;
    if (!read_text(o, "id", b.id, true) || !read_text(o, "originalName", b.original_name, true) ||
        !read_text(o, "type", b.type, true) || !read_text(o, "addedAt", b.added_at, true) ||
        !read_text(o, "filePath", b.file_path, false) ||
        !read_text(o, "assetUrl", b.asset_url, false))
        return std::nullopt;
    const bj::value* size = o.if_contains("sizeBytes");
    if (!size || !read_u64(*size, UINT64_MAX, b.size_bytes)) return std::nullopt;
    // lastReadAt and lastPosition may be absent or null; a present but malformed value rejects the
    // book, and with it the whole library in parse_library.
    if (const bj::value* last = o.if_contains("lastReadAt"); last && !last->is_null()) {
        if (!last->is_string()) return std::nullopt;
        b.last_read_at = std::string(last->get_string());
    }
    if (const bj::value* pos = o.if_contains("lastPosition"); pos && !pos->is_null()) {
        b.last_position = read_position(*pos);
        if (!b.last_position) return std::nullopt;
    }
    return b;
}

// The members of a book in declared order, values already written; `position` is the written
// `lastPosition` (compact or indented by the caller).
std::vector<std::pair<std::string_view, std::string>> book_members(const Book& b,
                                                                   std::string position) {
    std::vector<std::pair<std::string_view, std::string>> m;
    // Nine is the most members a book has. filePath is written even when empty, and assetUrl only
    // when set.
    m.reserve(9);
    m.emplace_back("id", json::string(b.id));
    m.emplace_back("originalName", json::string(b.original_name));
    m.emplace_back("type", json::string(b.type));
    m.emplace_back("sizeBytes", json::number(b.size_bytes));
    m.emplace_back("addedAt", json::string(b.added_at));
    m.emplace_back("lastReadAt", b.last_read_at ? json::string(*b.last_read_at) : "null");
    m.emplace_back("lastPosition", std::move(position));
    m.emplace_back("filePath", json::string(b.file_path));
    if (!b.asset_url.empty()) m.emplace_back("assetUrl", json::string(b.asset_url));
    return m;
}

// A name inside the files folder: one component, never "." or "..".
bool is_plain_file_name(std::string_view name) {
    // The explicit length 2 puts the NUL into the search set; a plain "/\0" literal would end at
    // the terminator and search only for '/'.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// An image takes everything after the last dot of its original name, case kept: "photo.JPG" gives
// "JPG", and "scan" without a dot gives "scan" whole.
std::string derived_extension(const Book& b) {
    if (b.type == "epub") return "epub";
    if (b.type == "image") {
        const auto dot = b.original_name.rfind('.');
        return dot == std::string::npos ? b.original_name : b.original_name.substr(dot + 1);
    }
    return "pdf";
}

// Keeps an index that did not parse under a name of its own before it is replaced. A hard link
// costs nothing and leaves the index in place should the save then fail.
Result<void> keep_unparsable(const stdfs::path& path) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Tries "<name>.unparsable-<ms>", then suffixes -1 to -99. A taken name moves on; any other
    // link error falls back to a copy, whose EEXIST is recognised by its text. After 100 taken
    // names it returns EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = fmt::format("{}.unparsable-{}", path.filename().string(), ms);
        if (attempt > 0) name += fmt::format("-{}", attempt);
        const stdfs::path keep = path.parent_path() / name;
        if (::link(path.c_str(), keep.c_str()) == 0) return {};
        const int err = errno;
        if (err == EEXIST) continue;
        if (err == ENOENT) return {};  // gone meanwhile: nothing left to keep
        auto copied = copy_file_atomic(path, keep, Overwrite::refuse);
        if (copied.ok()) return {};
        if (copied.error() == io_error_text(EEXIST)) continue;
        return std::move(copied).take_error();
    }
    return make_error(io_error_text(EEXIST));
}

}  // namespace

// The lock lives as long as the returned object, and the uid reference is to be used only while it
// does.
ReadingUserLock lock_reading_user() {
    return ReadingUserLock{std::unique_lock<std::mutex>(user_mutex()), user_value()};
}

// Copies under the lock, so the caller keeps a value after unlocking.
std::string current_reading_user() {
    auto user = lock_reading_user();
    return user.uid;
}

// A single mutex for every user's library; callers hold it across load, change and save so that
// two read-modify-write cycles do not interleave.
std::unique_lock<std::mutex> lock_library() {
    static std::mutex m;
    return std::unique_lock<std::mutex>(m);
}

// A uid that sanitises to nothing shares the anonymous folder with the empty uid.
std::string user_folder_name(std::string_view uid) {
    std::string name = sanitize_id(uid);
    if (name.empty()) return std::string(kAnonymousFolder);
    return name;
}

Result<stdfs::path> reading_user_dir(const shell::AppHandle& app, std::string_view uid) {
    auto base = TRY(app.path(shell::BaseDir::app_data));
    return base / "reading" / user_folder_name(uid);
}

Result<stdfs::path> reading_files_dir(const shell::AppHandle& app, std::string_view uid) {
    return TRY(reading_user_dir(app, uid)) / "files";
}

Result<stdfs::path> library_path(const shell::AppHandle& app, std::string_view uid) {
    return TRY(reading_user_dir(app, uid)) / kLibraryFile;
}

std::optional<std::vector<Book>> parse_library(std::string_view text) {
    bj::error_code ec;
    // Read exactly, so that positions kept in the file do not creep at every rewrite.
    const bj::value root = json::parse(text, ec);
    if (ec || !root.is_object()) return std::nullopt;
    const bj::value* books = root.get_object().if_contains("books");
    if (!books || !books->is_array()) return std::nullopt;
    // A second pass over the same text, run only once the structure checks have passed.
    if (has_duplicate_keys(text)) return std::nullopt;
    std::vector<Book> out;
    out.reserve(books->get_array().size());
    for (const bj::value& v : books->get_array()) {
        auto book = read_book(v);
        if (!book) return std::nullopt;
        out.push_back(std::move(*book));
    }
    return out;
}

Result<Library> load_library(const stdfs::path& path) {
    // A missing index is an empty library that is not flagged. A file that fails to parse gives no
    // books with the flag set, so the next save keeps the old text first; a read error propagates.
    if (!path_exists(path)) return Library{};
    auto text = TRY(read_text_file(path));
    auto books = parse_library(text);
    if (!books) return Library{{}, true};
    return Library{std::move(*books), false};
}

Result<Library> load_library(const shell::AppHandle& app, std::string_view uid) {
    return load_library(TRY(library_path(app, uid)));
}

std::string library_file_text(const std::vector<Book>& books) {
    // The indented form kept on disk, with positions nested eight spaces deep; an empty list is
    // written as "books": [] on one line.
    if (books.empty()) return "{\n  \"books\": []\n}";
    std::string out = "{\n  \"books\": [\n";
    for (std::size_t i = 0; i < books.size(); ++i) {
        const Book& b = books[i];
        std::string position = "null";
        if (b.last_position)
            position = fmt::format("{{\n        \"page\": {},\n        \"scroll\": {}\n      }}",
                                   json::number(b.last_position->page),
                                   json::number(b.last_position->scroll));
        out += "    {\n";
        const auto members = book_members(b, std::move(position));
        for (std::size_t k = 0; k < members.size(); ++k) {
            out += "      ";
            json::append_string(out, members[k].first);
            out += ": ";
            out += members[k].second;
            out += k + 1 < members.size() ? ",\n" : "\n";
        }
        out += i + 1 < books.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n}";
    return out;
}

// The compact form the page receives, with members in the same order as the file through
// book_members.
void serialize_book(const Book& b, std::string& out) {
    std::string position = "null";
    if (b.last_position)
        position = json::Object()
                       .num("page", b.last_position->page)
                       .num("scroll", b.last_position->scroll)
                       .ordered();
    json::Object o;
    for (auto& [key, value] : book_members(b, std::move(position))) o.raw(key, std::move(value));
    out += o.ordered();
}

std::string book_json(const Book& book) {
    std::string out;
    serialize_book(book, out);
    return out;
}

Result<void> save_library(const stdfs::path& path, const Library& library) {
    // The old unparsable index is kept before being replaced; if keeping it fails, the save stops
    // and the file stays as it was.
    TRY_VOID(create_dir_all(path.parent_path()));
    if (library.unparsable_on_disk) TRY_VOID(keep_unparsable(path));
    return write_file_atomic(path, library_file_text(library.books));
}

Result<void> save_library(const shell::AppHandle& app, std::string_view uid,
                          const std::vector<Book>& books) {
    // Passes the flag as false, so no copy of an unparsable index at this path is kept.
    return save_library(TRY(library_path(app, uid)), Library{books, false});
}

bool needs_files_dir(const Book& book) {
    return book.file_path.empty();
}

std::optional<stdfs::path> book_file_path(const Book& book, const stdfs::path& files_dir) {
    if (!book.file_path.empty()) {
        // A stored path is used as it stands; only an embedded NUL is refused, since the C string
        // of the path would end there.
        if (book.file_path.find('\0') != std::string::npos) return std::nullopt;
        return stdfs::path(book.file_path);
    }
    // Without a stored path the name is <id>.<extension> in the files folder; an id or image
    // extension holding '/' is refused.
    std::string name = fmt::format("{}.{}", book.id, derived_extension(book));
    if (!is_plain_file_name(name)) return std::nullopt;
    return files_dir / name;
}

bool book_file_exists(const stdfs::path& files_dir, const Book& book) {
    const auto path = book_file_path(book, files_dir);
    return path && path_exists(*path);
}

std::string asset_url_for_path(const stdfs::path& path) {
    return shell::asset_url(path_text(path));
}

}  // namespace tovrana::reading

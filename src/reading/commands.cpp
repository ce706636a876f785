// The reading-library commands. Each asynchronous command copies the current reading user once
// when it starts and does its file work on the blocking pool, where the library lock may be
// waited for without holding up a worker.
#include "src/reading/commands.h"

#include "src/reading/store.h"
#include "support/fs.h"
#include "support/ids.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrana::reading {

namespace stdfs = std::filesystem;
using shell::Answer;

namespace {

// The last component of a path as the file name, nothing for "..", "/" or an empty path.
std::optional<std::string_view> file_name(std::string_view path) {
    std::optional<std::string_view> last;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty() && piece != ".") last = piece;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

// After the last '.'; none without one, when it is the first character, or when not UTF-8.
std::optional<std::string> source_extension(std::string_view src_path) {
    const auto name = file_name(src_path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(name->substr(dot + 1));
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

std::string document_type(const std::optional<std::string>& ext) {
    if (!ext) return "pdf";
    std::string lower = *ext;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "epub") return "epub";
    for (const char* image : {"png", "jpg", "jpeg", "gif", "webp", "bmp"})
        if (lower == image) return "image";
    return "pdf";
}

const Book* find_book(const std::vector<Book>& books, std::string_view id) {
    for (const Book& b : books)
        if (b.id == id) return &b;
    return nullptr;
}

std::string book_not_found_text(std::string_view id) {
    return fmt::format("Book not found: {}", id);
}

Answer book_not_found(std::string_view id) {
    return Answer::error(book_not_found_text(id));
}

// A book's file, resolving the files folder only when the record has no `filePath`.
Result<stdfs::path> locate(const shell::AppHandle& app, const std::string& uid, const Book& b) {
    stdfs::path files;
    if (needs_files_dir(b)) files = TRY(reading_files_dir(app, uid));
    auto path = book_file_path(b, files);
    if (!path) return make_error(fmt::format("Invalid file name for book: {}", b.id));
    return std::move(*path);
}

Answer import_file(const shell::AppHandle& app, const std::string& uid, const std::string& src,
                   const std::string& original_name) {
    if (uid.empty()) return Answer::error("Not authenticated");
    if (!path_exists(src)) return Answer::error(fmt::format("File not found: {}", src));

    const auto ext = source_extension(src);
    const std::string type = document_type(ext);
    auto id = uuid_v4();
    if (!id) return Answer::error(fmt::format("Could not make a book id: {}", id.error()));

    auto files = reading_files_dir(app, uid);
    if (!files) return Answer::error(files.error());
    if (auto made = create_dir_all(*files); !made) return Answer::error(made.error());
    // Each import copies to a name of its own, so the copy an import killed midway left
    // behind is cleared here or by the next listing.
    remove_stale_temporaries_in(*files);

    const stdfs::path dest = *files / fmt::format("{}.{}", *id, ext ? *ext : "pdf");
    if (auto copied = copy_file_atomic(src, dest, Overwrite::refuse); !copied)
        return Answer::error(fmt::format("Copy failed: {}", copied.error()));
    std::error_code ec;
    const auto size = stdfs::file_size(dest, ec);

    Book book;
    book.id = std::move(*id);
    book.original_name = original_name;
    book.type = type;
    book.size_bytes = ec ? 0 : size;
    book.added_at = now_rfc3339_utc();
    book.file_path = dest.string();
    book.asset_url = asset_url_for_path(dest);

    {
        auto lock = lock_library();
        // A copy that no index lists would only take up room: it goes when the index fails.
        auto fail = [&](const std::string& text) {
            ::unlink(dest.c_str());
            return Answer::error(text);
        };
        auto path = library_path(app, uid);
        if (!path) return fail(path.error());
        auto library = load_library(*path);
        if (!library) return fail(library.error());
        library->books.push_back(book);
        if (auto saved = save_library(*path, *library); !saved) return fail(saved.error());
    }
    log::info(kTarget, "[Reading] Imported '{}' → {}", original_name, dest.string());
    return Answer::json_text(book_json(book));
}

Answer list_books(const shell::AppHandle& app, const std::string& uid) {
    if (uid.empty()) return Answer::json_text("[]");
    auto library = load_library(app, uid);
    if (!library) return Answer::error(library.error());
    auto files = reading_files_dir(app, uid);
    if (!files) return Answer::error(files.error());
    remove_stale_temporaries_in(*files);

    std::vector<Book> kept;
    for (Book& b : library->books) {
        const auto path = book_file_path(b, *files);
        if (!path || !path_exists(*path)) continue;
        b.asset_url = asset_url_for_path(*path);
        if (b.file_path.empty()) b.file_path = path->string();
        kept.push_back(std::move(b));
    }
    const auto key = [](const Book& b) -> const std::string& {
        return b.last_read_at ? *b.last_read_at : b.added_at;
    };
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const Book& a, const Book& b) { return key(a) > key(b); });

    std::string out = "[";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back(',');
        serialize_book(kept[i], out);
    }
    out.push_back(']');
    return Answer::json_text(std::move(out));
}

struct LocatedBook {
    Book book;
    stdfs::path file;
};

// The book of the id in the user's library, with where its file is.
Result<LocatedBook> locate_book(const shell::AppHandle& app, const std::string& uid,
                                const std::string& id) {
    auto library = TRY(load_library(app, uid));
    const Book* book = find_book(library.books, id);
    if (!book) return make_error(book_not_found_text(id));
    auto file = TRY(locate(app, uid, *book));
    return LocatedBook{*book, std::move(file)};
}

Answer get_asset_url(const shell::AppHandle& app, const std::string& uid, const std::string& id) {
    auto found = locate_book(app, uid, id);
    if (!found) return Answer::error(found.error());
    return Answer::json_text(json::string(asset_url_for_path(found->file)));
}

// Changes the book of the id in the user's library and saves the index, all under the
// library's lock; the answer of a failure, none when the change is saved.
template <class Change>
std::optional<Answer> change_book(const shell::AppHandle& app, const std::string& uid,
                                  const std::string& id, Change change) {
    auto lock = lock_library();
    auto path = library_path(app, uid);
    if (!path) return Answer::error(path.error());
    auto library = load_library(*path);
    if (!library) return Answer::error(library.error());
    auto& books = library->books;
    const auto it =
        std::find_if(books.begin(), books.end(), [&](const Book& b) { return b.id == id; });
    if (it == books.end()) return book_not_found(id);
    change(books, it);
    if (auto saved = save_library(*path, *library); !saved) return Answer::error(saved.error());
    return std::nullopt;
}

Answer delete_book(const shell::AppHandle& app, const std::string& uid, const std::string& id) {
    Book removed;
    // The index goes first: should saving fail, the book is still listed with its file.
    auto failed = change_book(app, uid, id, [&](std::vector<Book>& books, auto it) {
        removed = std::move(*it);
        books.erase(it);
    });
    if (failed) return std::move(*failed);
    // unlink, not remove: a record never makes the program delete a folder. Failures are
    // ignored, as the book is no longer listed either way.
    if (auto file = locate(app, uid, removed); file) ::unlink(file->c_str());
    log::info(kTarget, "[Reading] Deleted '{}' ({})", removed.original_name, removed.id);
    return Answer::null();
}

Answer save_position(const shell::AppHandle& app, const std::string& uid, const std::string& id,
                     std::uint32_t page, double scroll) {
    auto failed = change_book(app, uid, id, [&](std::vector<Book>&, auto it) {
        it->last_position = BookPosition{page, scroll};
        it->last_read_at = now_rfc3339_utc();
    });
    return failed ? std::move(*failed) : Answer::null();
}

Answer read_file(const shell::AppHandle& app, const std::string& uid, const std::string& id) {
    auto found = locate_book(app, uid, id);
    if (!found) return Answer::error(found.error());
    const stdfs::path& path = found->file;
    if (!path_exists(path))
        return Answer::error(fmt::format("File not found on disk: {}", path.string()));
    auto bytes = read_file_bytes(path);
    if (!bytes) return Answer::error(fmt::format("Read failed: {}", bytes.error()));
    log::info(kTarget, "[Reading] read_file '{}' ({} bytes)", found->book.original_name,
              bytes->size());
    return Answer::raw(std::move(*bytes));
}

// The blocking work of each command, with its own copies of everything it reads.
using Task = std::function<Answer()>;
using App = std::shared_ptr<const shell::AppHandle>;

Task import_task(App app, std::string uid, std::string src, std::string name) {
    return [app = std::move(app), uid = std::move(uid), src = std::move(src),
            name = std::move(name)] { return import_file(*app, uid, src, name); };
}

Task list_task(App app, std::string uid) {
    return [app = std::move(app), uid = std::move(uid)] { return list_books(*app, uid); };
}

using BookBody = Answer (*)(const shell::AppHandle&, const std::string& uid, const std::string& id);

Task by_id_task(BookBody body, App app, std::string uid, std::string id) {
    return [body, app = std::move(app), uid = std::move(uid), id = std::move(id)] {
        return body(*app, uid, id);
    };
}

Task save_position_task(App app, std::string uid, std::string id, std::uint32_t page,
                        double scroll) {
    return [app = std::move(app), uid = std::move(uid), id = std::move(id), page, scroll] {
        return save_position(*app, uid, id, page, scroll);
    };
}

// Runs `work` on the blocking pool and resumes on the task's own executor.
shell::asio::awaitable<Answer> on_blocking_pool(Task work) {
    Answer answer = co_await shell::run_blocking(work);
    co_return answer;
}

// A command on the book of the argument "id", run on the blocking pool.
shell::asio::awaitable<Answer> on_book(lib::Args args, BookBody body) {
    auto id = args.text("id");
    if (!id) co_return Answer::error(id.error());
    Task work = by_id_task(body, args.app_ptr(), current_reading_user(), std::move(*id));
    Answer answer = co_await on_blocking_pool(std::move(work));
    co_return answer;
}

}  // namespace

Answer reading_set_user(const lib::Args& args) {
    auto uid = args.text("uid");
    if (!uid) return Answer::error(uid.error());
    auto user = lock_reading_user();
    log::info(kTarget, "[Reading] set_user uid={}", *uid);
    user.uid = std::move(*uid);
    return Answer::null();
}

shell::asio::awaitable<Answer> reading_import_file(lib::Args args) {
    auto src = args.text("srcPath");
    if (!src) co_return Answer::error(src.error());
    auto name = args.text("originalName");
    if (!name) co_return Answer::error(name.error());
    Task work =
        import_task(args.app_ptr(), current_reading_user(), std::move(*src), std::move(*name));
    Answer answer = co_await on_blocking_pool(std::move(work));
    co_return answer;
}

shell::asio::awaitable<Answer> reading_list_books(lib::Args args) {
    Task work = list_task(args.app_ptr(), current_reading_user());
    Answer answer = co_await on_blocking_pool(std::move(work));
    co_return answer;
}

shell::asio::awaitable<Answer> reading_get_asset_url(lib::Args args) {
    return on_book(std::move(args), get_asset_url);
}

shell::asio::awaitable<Answer> reading_delete_book(lib::Args args) {
    return on_book(std::move(args), delete_book);
}

shell::asio::awaitable<Answer> reading_save_position(lib::Args args) {
    auto id = args.text("id");
    if (!id) co_return Answer::error(id.error());
    auto page = args.u32("page");
    if (!page) co_return Answer::error(page.error());
    auto scroll = args.number_f64("scroll");
    if (!scroll) co_return Answer::error(scroll.error());
    Task work =
        save_position_task(args.app_ptr(), current_reading_user(), std::move(*id), *page, *scroll);
    Answer answer = co_await on_blocking_pool(std::move(work));
    co_return answer;
}

shell::asio::awaitable<Answer> reading_read_file(lib::Args args) {
    return on_book(std::move(args), read_file);
}

}  // namespace tovrana::reading

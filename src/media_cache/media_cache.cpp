// The media URL cache. A URL is cached when a file of its name exists; that file only ever
// appears by the rename of a completely written body, so an answered path is never partial.
#include "src/media_cache/media_cache.h"

#include "support/encoding.h"
#include "support/fs.h"
#include "support/http.h"
#include "support/http_status.h"
#include "support/io_error.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>

#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace tovrana::media_cache {

namespace stdfs = std::filesystem;
using shell::Answer;

namespace {

constexpr std::chrono::seconds kRequestTimeout{120};
constexpr std::size_t kMaxExtensionLength = 5;
// Cached media is ordinary user data; the umask decides who else may read it.
constexpr mode_t kFileMode = 0644;

Answer path_answer(const stdfs::path& p) {
    return Answer::json_text(json::string(path_text(p)));
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Result<void> store_body(const stdfs::path& target, std::string_view body) {
    // A temporary name of its own per download, so two downloads of one URL never share a file.
    auto file = TRY(AtomicFile::create(target, kFileMode));
    TRY_VOID(file.write(body));
    return file.commit(Overwrite::replace);
}

// Downloads the URL into the cache unless it is there already; answers the cached file's path.
Answer download(const shell::AppHandle& app, const std::string& url) {
    auto dir = media_cache_dir(app);
    if (!dir) return Answer::error(dir.error());
    if (auto made = create_dir_all(*dir); !made) return Answer::error(made.error());
    const std::string name = media_cache_file_name(url);
    const stdfs::path path = *dir / name;
    if (path_exists(path)) return path_answer(path);

    http::ClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
    if (app.context) options.ca_bundle = app.context->settings.ca_bundle;
    auto client = http::make_client(std::move(options));
    if (!client) return Answer::error(client.error());

    std::optional<long> status;
    http::Request request;
    request.url = url;
    request.on_head = http::read_success_only(status);
    auto response = http::send(*client, request);
    if (status && !http::is_success(*status))
        return Answer::error(fmt::format("HTTP {}", http::status_text(*status)));
    if (!response) return Answer::error(response.error());

    if (auto stored = store_body(path, response->body); !stored)
        return Answer::error(stored.error());
    log::info(kTarget, "[MediaCache] Cached {} \u2192 {}", url, name);
    return path_answer(path);
}

}  // namespace

Result<stdfs::path> media_cache_dir(const shell::AppHandle& app) {
    return TRY(app.path(shell::BaseDir::app_data)) / "media_cache";
}

std::string media_cache_file_name(std::string_view url) {
    const std::string_view before_query = url.substr(0, url.find('?'));
    const auto dot = before_query.rfind('.');
    const std::string_view tail =
        dot == std::string_view::npos ? before_query : before_query.substr(dot + 1);
    bool usable = tail.size() <= kMaxExtensionLength;
    for (char c : tail) usable = usable && is_ascii_alnum(c);
    return fmt::format("{}.{}", sha256_hex(url), usable ? tail : std::string_view("mp4"));
}

shell::asio::awaitable<Answer> get_cached_media_url(tovrana::lib::Args args) {
    auto url = args.text("url");
    if (!url) co_return Answer::error(url.error());
    auto dir = media_cache_dir(args.app());
    if (!dir) co_return Answer::error(dir.error());
    if (auto made = create_dir_all(*dir); !made) co_return Answer::error(made.error());
    const stdfs::path path = *dir / media_cache_file_name(*url);
    if (path_exists(path)) co_return path_answer(path);
    co_return Answer::null();
}

shell::asio::awaitable<Answer> cache_media_url(tovrana::lib::Args args) {
    auto url = args.text("url");
    if (!url) co_return Answer::error(url.error());
    const shell::AppHandle& app = args.app();
    const std::string& target_url = *url;
    // The request and the file work both block; the pool thread does all of it in one go.
    auto work = [&] { return download(app, target_url); };
    co_return co_await shell::run_blocking(work);
}

shell::asio::awaitable<Answer> clear_media_cache(tovrana::lib::Args args) {
    auto data = args.app().path(shell::BaseDir::app_data);
    if (!data) co_return Answer::error(data.error());
    const stdfs::path dir = *data / "media_cache";
    auto work = [&]() -> Answer {
        if (!path_exists(dir)) return Answer::json_text(json::number(0u));
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) return Answer::error(io_error_text(ec));
        std::uint32_t count = 0;
        while (it != stdfs::directory_iterator()) {
            // unlink, not remove: a sub-folder is not the cache's to delete, even when empty.
            if (::unlink(it->path().c_str()) == 0) ++count;
            it.increment(ec);
            if (ec) return Answer::error(io_error_text(ec));
        }
        log::info(kTarget, "[MediaCache] Cleared {} cached files", count);
        return Answer::json_text(json::number(static_cast<unsigned>(count)));
    };
    co_return co_await shell::run_blocking(work);
}

}  // namespace tovrana::media_cache

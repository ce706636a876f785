#include "shell/media_stream.h"

#include "support/ids.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// State shared by the accept loop, every connection coroutine and callers of media_stream_url;
// coroutines hold it by shared_ptr, so it stays alive while any of them runs.
struct MediaStreams {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    MediaStreamOptions options;
    AssetResolver resolve;
    std::uint16_t port = 0;
    std::mutex mutex;
    // Only mutex guards tokens; options, resolve and port are written before the thread starts
    // running the context.
    std::deque<std::pair<std::string, std::string>> tokens;  // token, path; newest last
};

namespace {

// 256 * 1024 = 262144 bytes: the size of each connection's buffer and the most that one pread
// reads.
constexpr std::size_t kChunk = std::size_t{256} * 1024;

// Returns a copy of the path, so it stays valid after the lock is released even if
// media_stream_url erases the entry.
std::optional<std::string> path_of(MediaStreams& s, std::string_view token) {
    std::lock_guard lock(s.mutex);
    for (const auto& [t, path] : s.tokens)
        if (t == token) return path;
    return std::nullopt;
}

// The suffix after the last dot is lowercased, so "Song.MP3" gives "audio/mpeg"; no dot or an
// unlisted suffix gives application/octet-stream.
const char* media_type(const std::string& path) {
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, const char*> types[] = {
        {"mp3", "audio/mpeg"},      {"m4a", "audio/mp4"},   {"aac", "audio/aac"},
        {"wav", "audio/wav"},       {"flac", "audio/flac"}, {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},      {"aiff", "audio/aiff"}, {"aif", "audio/aiff"},
        {"wma", "audio/x-ms-wma"},  {"mp4", "video/mp4"},   {"m4v", "video/mp4"},
        {"mov", "video/quicktime"}, {"webm", "video/webm"}, {"mkv", "video/x-matroska"}};
    for (const auto& [e, t] : types)
        if (ext == e) return t;
    return "application/octet-stream";
}

// Scoped to one request in serve's loop, so the destructor closes the descriptor on every way out
// of that iteration, breaks included.
struct Opened {
    int fd = -1;
    std::uint64_t size = 0;
    std::string type;
    ~Opened() {
        if (fd >= 0) ::close(fd);
    }
};

// The status with no body, or 0 with the file open.
unsigned open_for(MediaStreams& s, std::string_view target, Opened& out) {
    // A target of "/abc?x=1" gives the token "abc": the leading slash and any query or fragment
    // are dropped before lookup.
    std::string_view token = target;
    if (token.starts_with('/')) token.remove_prefix(1);
    if (const auto q = token.find_first_of("?#"); q != std::string_view::npos)
        token = token.substr(0, q);
    const auto path = path_of(s, token);
    if (!path) return 404;
    // Resolved at every request rather than when the token was issued, so the scope check follows
    // the file system as it is now.
    const AssetLookup found = s.resolve(*path);
    if (found.status == AssetStatus::forbidden) return 403;
    if (found.status != AssetStatus::ok) return 404;
    out.fd = ::open(found.real_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (out.fd < 0 || ::fstat(out.fd, &st) != 0) return 404;
    // The size comes from the open descriptor, so ranges are measured against the same file that
    // pread reads.
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.type = media_type(found.real_path);
    return 0;
}

// Answers requests on one connection in turn: it reads only the header, writes the response
// header, then streams the body with pread. It stops on a read error or timeout, a short file, a
// failed write or a request without keep-alive.
asio::awaitable<void> serve(std::shared_ptr<MediaStreams> s, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    std::vector<char> chunk(kChunk);
    for (;;) {
        // A fresh parser per request, while buffer persists, so bytes of a next request that were
        // already read are kept for the next turn.
        http::request_parser<http::empty_body> parser;
        stream.expires_after(s->options.idle_timeout);
        auto [ec, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
        const auto& req = parser.get();
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.set(http::field::access_control_allow_origin, s->options.allow_origin);
        res.set(http::field::accept_ranges, "bytes");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        Opened file;
        // first and length stay 0 unless a file opened, so a 405, 403 or 404 carries
        // Content-Length 0 and no body.
        std::uint64_t first = 0, length = 0;
        const bool head = req.method() == http::verb::head;
        if (req.method() != http::verb::get && !head) {
            res.result(http::status::method_not_allowed);
            res.set(http::field::allow, "GET, HEAD");
        } else if (const unsigned status = open_for(*s, req.target(), file); status != 0) {
            res.result(static_cast<http::status>(status));
        } else {
            res.set(http::field::content_type, file.type);
            // Any kind other than unsatisfiable or partial leaves status 200 and the whole file as
            // the body.
            const auto range = parse_range(req[http::field::range], file.size);
            length = file.size;
            if (range.kind == RangeKind::unsatisfiable) {
                res.result(http::status::range_not_satisfiable);
                res.set(http::field::content_range, fmt::format("bytes */{}", file.size));
                length = 0;
            } else if (range.kind == RangeKind::partial) {
                res.result(http::status::partial_content);
                first = range.range.first;
                // Bounds are inclusive: first 0 and last 99 give length 100 and "bytes
                // 0-99/<size>".
                length = range.range.last - range.range.first + 1;
                res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.range.first,
                                                                range.range.last, file.size));
            }
        }
        // Set for HEAD as well, so HEAD announces the length a GET would send while the loop below
        // sends nothing.
        res.content_length(length);
        stream.expires_after(s->options.write_timeout);
        http::response_serializer<http::empty_body> sr{res};
        auto [hec, hn] =
            co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        (void)hn;
        if (hec) break;
        bool failed = false;
        std::uint64_t sent = 0;
        // A 600000-byte length is sent as 262144, 262144 and 75712 bytes; the deadline is renewed
        // per chunk.
        while (!head && file.fd >= 0 && sent < length) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - sent));
            const ssize_t got =
                ::pread(file.fd, chunk.data(), want, static_cast<off_t>(first + sent));
            if (got <= 0) {
                failed = true;  // the file shrank or failed: the length can no longer be kept
                break;
            }
            stream.expires_after(s->options.write_timeout);
            auto [wec, wn] = co_await asio::async_write(
                stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (wec) {
                failed = true;
                break;
            }
            sent += static_cast<std::uint64_t>(got);
        }
        // Once a body falls short of the declared length, the connection cannot be reused, so it
        // is closed.
        if (failed || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<MediaStreams> s) {
    asio::steady_timer pause(s->ioc);
    for (;;) {
        auto [ec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // The loop ends when the acceptor's operation is aborted, as on close or cancel.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, most likely: do not spin on the queued connection.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Each connection on its own: a seek opens a new one while the old still sends.
        asio::co_spawn(s->ioc, serve(s, std::move(socket)), asio::detached);
    }
}

}  // namespace

// Opens, binds and listens in turn, each only if the step before succeeded; the first error
// becomes the returned message.
tovrana::Result<std::shared_ptr<MediaStreams>> start_media_streams(MediaStreamOptions options,
                                                                   AssetResolver resolve) {
    auto s = std::make_shared<MediaStreams>();
    s->options = std::move(options);
    s->resolve = std::move(resolve);
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    s->acceptor.open(ep.protocol(), ec);
    if (!ec) ::fcntl(s->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) s->acceptor.bind(ep, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return tovrana::make_error(fmt::format("the media stream cannot listen: {}", ec.message()));
    s->port = s->acceptor.local_endpoint().port();
    asio::co_spawn(s->ioc, accept_loop(s), asio::detached);
    // The lambda's copy of s keeps the state alive for as long as the thread runs.
    std::thread([s] { s->ioc.run(); }).detach();  // runs until the process leaves
    return s;
}

std::string media_stream_url(MediaStreams& s, const std::string& path) {
    std::lock_guard lock(s.mutex);
    std::string token;
    // An address asked for again becomes the newest: the page keeps the ones it asked for
    // last and relies on their being answered.
    for (auto it = s.tokens.begin(); it != s.tokens.end(); ++it)
        if (it->second == path) {
            token = std::move(it->first);
            s.tokens.erase(it);
            break;
        }
    if (token.empty()) token = tovrana::random_hex_token();
    s.tokens.emplace_back(token, path);
    while (s.tokens.size() > s.options.max_tokens) s.tokens.pop_front();
    return fmt::format("http://127.0.0.1:{}/{}", s.port, token);
}

}  // namespace shell

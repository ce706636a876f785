// The custom URI schemes: the shell's page scheme, and asset: which serves the local files
// of the asset scope to our proven page only, with byte ranges read as the web view asks, or
// hands a media element the media stream server's address for the file.
#include "shell/asset.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/windows.h"
#include "shell/media_stream.h"
#include "shell/runtime.h"
#include "support/log.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace shell {

namespace {

// The scope lives in a heap object that is never freed, so it outlives static destruction.
// gtk_set_asset_scope overwrites it in place, and both on_asset_scheme and the media stream
// server's lookup read that same object.
AssetScope& asset_scope() {
    static auto* s = new AssetScope();
    return *s;
}

// Sends one whole answer. A null stream becomes an empty memory stream so the response always has
// a body. finish drops the response's and the body's references afterwards, so a stream passed in
// is owned by finish from then on. Callers without a body pass length 0.
void finish(WebKitURISchemeRequest* request, unsigned status, GInputStream* stream, gint64 length,
            const std::vector<std::pair<std::string, std::string>>& headers,
            const char* content_type) {
    expect_main_thread(__func__);
    GInputStream* body = stream ? stream : g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    if (content_type) webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

// Gives the empty string both when the request has no headers and when the named header is absent,
// so callers cannot tell these apart from an empty value.
std::string request_header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    const char* v = h ? soup_message_headers_get_one(h, name) : nullptr;
    return v ? v : "";
}

// The shell's page scheme serves nothing of its own yet: page calls use the message handler
// and raw-bytes answers the local UI server.
void on_tovrana_scheme(WebKitURISchemeRequest* request, gpointer) {
    // Every page-scheme request gets an empty 404. It still carries the allow-origin header, so a
    // page on the trusted origin reads the status instead of failing on CORS.
    expect_main_thread(__func__);
    finish(request, 404, nullptr, 0, {{"Access-Control-Allow-Origin", kTrustedOrigin}},
           "text/plain");
}

// A stream over one byte range of a file, read as the web view asks for it.
struct RangeStream {
    // The GInputStream instance must come first: the casts between RangeStream* and GInputStream*
    // rely on that layout.
    GInputStream parent;
    // Owned by the stream; -1 once closed or never set.
    int fd;
    // The next file byte to read, while remaining counts the bytes of the range not yet handed
    // out.
    guint64 offset;
    guint64 remaining;
};
struct RangeStreamClass {
    GInputStreamClass parent_class;
};

// Generates range_stream_get_type and range_stream_parent_class from the init functions defined
// below.
G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                         GError** error) {
    // pread reads at the stream's own offset, so the descriptor's file position is never used.
    // count is clamped to what is left: with 100 bytes remaining, a 4096-byte read returns at most
    // 100. A return of 0 ends the body.
    auto* s = reinterpret_cast<RangeStream*>(stream);
    if (s->remaining == 0) return 0;
    if (count > s->remaining) count = s->remaining;
    for (;;) {
        const ssize_t n = ::pread(s->fd, buffer, count, static_cast<off_t>(s->offset));
        // An interrupted read is retried; any other failure becomes a GError with the matching
        // GIOErrorEnum code.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", g_strerror(errno));
            return -1;
        }
        s->offset += static_cast<guint64>(n);
        s->remaining -= static_cast<guint64>(n);
        if (n == 0) s->remaining = 0;  // the file shrank
        return n;
    }
}

// Both close and finalize close only when fd >= 0, and close resets it to -1, so a stream closed
// before finalization closes its descriptor once.
gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* s = reinterpret_cast<RangeStream*>(stream);
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    return TRUE;
}

void range_stream_finalize(GObject* object) {
    auto* s = reinterpret_cast<RangeStream*>(object);
    if (s->fd >= 0) ::close(s->fd);
    G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
    G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
}

void range_stream_init(RangeStream* s) {
    s->fd = -1;
}

GInputStream* range_stream_new(int fd, guint64 offset, guint64 length) {
    auto* s = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
    s->fd = fd;
    s->offset = offset;
    s->remaining = length;
    return G_INPUT_STREAM(s);
}

// Guesses from the file name alone, since no data is passed, and falls back to
// application/octet-stream. The pointer refers to a thread_local string that stays valid only
// until the next call on the same thread.
const char* media_type(const std::string& path) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    gchar* mime = g_content_type_get_mime_type(type);
    g_free(type);
    static thread_local std::string keep;
    keep = mime ? mime : "application/octet-stream";
    g_free(mime);
    return keep.c_str();
}

// The media element's way to a file it may play: an address of the media stream server for
// the path (shell/media_stream.h), given only where the file itself would be.
void answer_stream_address(WebKitURISchemeRequest* request, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    // The server starts on the first ?stream request and is kept for the process. A failed start
    // leaves streams null, answers 503, and lets the next request try again.
    static std::shared_ptr<MediaStreams> streams;
    if (!streams) {
        auto started = start_media_streams(MediaStreamOptions{.allow_origin = kTrustedOrigin},
                                           [](const std::string& p) {
                                               // The scope is set once at start, before the window
                                               // exists.
                                               return lookup_asset(asset_scope(), p);
                                           });
        if (!started) {
            tovrana::log::warn("tovrana_shell", "{}", started.error());
            finish(request, 503, nullptr, 0, headers, "text/plain");
            return;
        }
        streams = *started;
    }
    // The body is the address text itself, and its byte count is the announced length.
    const std::string url = media_stream_url(*streams, path);
    GBytes* body = g_bytes_new(url.data(), url.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    finish(request, 200, in, static_cast<gint64>(url.size()), headers, "text/plain");
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
    // Checks run in this order: proven page, parsable path, scope lookup; only then does the
    // request get a stream address or the file. Every answer, errors included, carries the CORS
    // and Accept-Ranges headers.
    expect_main_thread(__func__);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Access-Control-Allow-Origin", kTrustedOrigin}, {"Accept-Ranges", "bytes"}};
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view || !main_page_proven(view)) {
        finish(request, 403, nullptr, 0, headers, "text/plain");
        return;
    }
    const auto path = asset_url_path(webkit_uri_scheme_request_get_uri(request));
    if (!path) {
        finish(request, 400, nullptr, 0, headers, "text/plain");
        return;
    }
    const auto found = lookup_asset(asset_scope(), *path);
    if (found.status != AssetStatus::ok) {
        // A forbidden file gets 403; any other non-ok status gets 404.
        finish(request, found.status == AssetStatus::forbidden ? 403 : 404, nullptr, 0, headers,
               "text/plain");
        return;
    }
    // The ?stream suffix is tested only after the lookup succeeded, so an address is handed out
    // only for a file this scheme would itself serve.
    if (std::string_view(webkit_uri_scheme_request_get_uri(request)).ends_with("?stream")) {
        answer_stream_address(request, *path, headers);
        return;
    }
    // Every return path below either closes this descriptor or hands it to the range stream.
    const int fd = ::open(found.real_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        finish(request, 404, nullptr, 0, headers, "text/plain");
        return;
    }
    // The size comes from fstat on the opened descriptor, so ranges are checked against the file
    // actually open.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const char* type = media_type(found.real_path);
    const auto range = parse_range(request_header(request, "Range"), size);
    const bool head =
        std::string_view(webkit_uri_scheme_request_get_http_method(request)) == "HEAD";
    if (range.kind == RangeKind::unsatisfiable) {
        ::close(fd);
        headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        finish(request, 416, nullptr, 0, headers, type);
        return;
    }
    std::uint64_t first = 0, length = size;
    unsigned status = 200;
    if (range.kind == RangeKind::partial) {
        first = range.range.first;
        // The range is inclusive: first 0 and last 499 give length 500 and "bytes 0-499/1000".
        length = range.range.last - range.range.first + 1;
        status = 206;
        headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.range.first,
                                                          range.range.last, size));
    }
    // This is the length of the range being sent, not the file size.
    headers.emplace_back("Content-Length", std::to_string(length));
    // HEAD gets the same status and headers as GET but no body.
    if (head) {
        ::close(fd);
        finish(request, status, nullptr, 0, headers, type);
        return;
    }
    // The descriptor's ownership passes to the stream, which closes it.
    finish(request, status, range_stream_new(fd, first, length), static_cast<gint64>(length),
           headers, type);
}

}  // namespace

// Runs only on its first call. Both schemes are marked secure and CORS-enabled before their
// handlers are registered.
void register_schemes_once() {
    static bool done = false;
    if (done) return;
    done = true;
    WebKitWebContext* web = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // The copy owns a null-terminated string that lives through the loop and both registrations.
    const std::string page_scheme(gtk_app_handle().context->config->page_scheme);
    for (const char* scheme : {page_scheme.c_str(), "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(web, page_scheme.c_str(), on_tovrana_scheme, nullptr,
                                           nullptr);
    webkit_web_context_register_uri_scheme(web, "asset", on_asset_scheme, nullptr, nullptr);
}

// Replaces the shared scope; the asset handler and the media stream lookup see it at their next
// call.
void gtk_set_asset_scope(AssetScope scope) {
    asset_scope() = std::move(scope);
}

}  // namespace shell

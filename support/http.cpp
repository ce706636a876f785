// libcurl behind the program's HTTP client: one easy handle per request, OpenSSL with the
// system CA store, optionally one more trusted PEM bundle.
#include "support/http.h"

#include "support/http_status.h"
#include "support/io_error.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

namespace tovrana::http {

namespace {

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Calls `each` with every certificate of a PEM text; answers how many were read.
template <class F>
int for_each_certificate(const std::string& pem, F each) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return 0;
    int count = 0;
    while (true) {
        std::unique_ptr<X509, X509Free> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        each(cert.get());
        ++count;
    }
    ERR_clear_error();  // the end of the text is reported as an error
    return count;
}

struct Transfer {
    const Request* request = nullptr;
    const std::string* extra_ca_pem = nullptr;
    CURL* easy = nullptr;
    Response response;
    std::string chunk_error;
    bool chunk_failed = false;
    bool head_done = false;     // the final response's status and headers are in `response`
    bool skipped = false;       // the caller wanted no body
    bool close_notify = false;  // the latest TLS connection's peer ended it with close_notify
};

// Where a TLS context made for a transfer points back to it.
int transfer_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void note_alert(const SSL* ssl, int where, int value) {
    // Only the peer's close_notify counts; ours goes out when libcurl closes the connection.
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xFF) != SSL_AD_CLOSE_NOTIFY)
        return;
    auto* t = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transfer_index()));
    if (t) t->close_notify = true;
}

// Called by libcurl for each TLS connection, once the system store is loaded into its context.
CURLcode prepare_tls(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    auto* t = static_cast<Transfer*>(user);
    t->close_notify = false;
    if (transfer_index() < 0 || SSL_CTX_set_ex_data(ctx, transfer_index(), t) != 1)
        return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_info_callback(ctx, note_alert);
    if (t->extra_ca_pem->empty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for_each_certificate(*t->extra_ca_pem, [&](X509* cert) { X509_STORE_add_cert(store, cert); });
    ERR_clear_error();  // a certificate already in the store is not a failure
    return CURLE_OK;
}

// A body without a length or chunks ends where the connection does, and over TLS only the
// close_notify tells that end from a connection cut short; libcurl takes either for the end.
bool cut_short(const Transfer& t) {
    const Response& r = t.response;
    if (t.close_notify || r.content_length) return false;
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    const char* scheme = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_SCHEME, &scheme);
    if (!scheme || lower(scheme) != "https") return false;
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return false;
    if (r.status == 204 || r.status == 304 || r.status < 200) return false;
    const std::string* coding = r.header("transfer-encoding");
    return !(coding && lower(*coding).find("chunked") != std::string::npos);
}

bool is_blank_line(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

void take_status_info(Transfer& t) {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.response.content_length.reset();
    if (length >= 0) t.response.content_length = static_cast<std::uint64_t>(length);
}

// A response that libcurl answers itself by going on: an interim 1xx, or a redirect it follows.
bool is_intermediate(const Response& r) {
    if (r.status < 200) return true;
    return r.status >= 300 && r.status <= 399 && r.status != 304 && r.header("location");
}

// Hands the head to the caller; false stops the transfer.
bool deliver_head(Transfer& t) {
    t.head_done = true;
    take_status_info(t);
    if (!t.request->on_head) return true;
    try {
        if (t.request->on_head(t.response) == BodyUse::read) return true;
        t.skipped = true;
    } catch (const std::exception& e) {
        t.chunk_failed = true;
        t.chunk_error = e.what();
    }
    return false;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    if (t->head_done) return size * n;  // trailers of a chunked body
    if (is_blank_line(line)) {
        take_status_info(*t);
        if (is_intermediate(t->response)) return size * n;
        // A short count makes libcurl stop the transfer.
        return deliver_head(*t) ? size * n : 0;
    }
    if (line.starts_with("HTTP/")) {
        // Each response of a redirect chain starts anew.
        t->response.headers.clear();
        t->response.reason.clear();
        const auto first = line.find(' ');
        if (first != std::string_view::npos) {
            const auto second = line.find(' ', first + 1);
            if (second != std::string_view::npos)
                t->response.reason = std::string(trim(line.substr(second + 1)));
        }
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * n);
    if (!t->head_done && !deliver_head(*t)) return 0;
    if (t->request->on_chunk) {
        curl_off_t announced = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        std::optional<std::uint64_t> total;
        if (announced >= 0) total = static_cast<std::uint64_t>(announced);
        auto r = t->request->on_chunk(chunk, total);
        if (!r) {
            t->chunk_failed = true;
            t->chunk_error = r.error();
            return 0;  // a short count makes libcurl stop the transfer
        }
    }
    if (t->request->keep_body) t->response.body.append(chunk);
    return size * n;
}

}  // namespace

HeadFn read_success_only(std::optional<long>& status) {
    return [&status](const Response& head) {
        status = head.status;
        return is_success(head.status) ? BodyUse::read : BodyUse::skip;
    };
}

const std::string* Response::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return &value;
    return nullptr;
}

Result<Client> make_client(ClientOptions options) {
    if (!global_init()) return make_error("failed to initialise the HTTP client library");
    Client client;
    if (!options.ca_bundle.empty()) {
        std::ifstream in(options.ca_bundle, std::ios::binary);
        if (!in)
            return make_error(fmt::format("cannot read the CA bundle {}: {}", options.ca_bundle,
                                          io_error_text(errno)));
        std::stringstream ss;
        ss << in.rdbuf();
        client.extra_ca_pem = ss.str();
        if (for_each_certificate(client.extra_ca_pem, [](X509*) {}) == 0)
            return make_error(
                fmt::format("the CA bundle {} holds no certificate", options.ca_bundle));
    }
    client.options = std::move(options);
    return client;
}

Result<Response> send(const Client& client, const Request& request) {
    // Before the handle: its connections, closed with it, may still report to the transfer.
    Transfer t;
    Easy easy(curl_easy_init());
    if (!easy) return make_error("failed to create an HTTP request handle");
    CURL* h = easy.get();

    t.request = &request;
    t.extra_ca_pem = &client.extra_ca_pem;
    t.easy = h;
    char error_buffer[CURL_ERROR_SIZE] = {};

    List headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = name;
        line += ": ";
        line += value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return make_error("out of memory while building the request headers");
        // The old head is the first node of `next` now, owned through it.
        (void)headers.release();
        headers.reset(next);
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals cannot be used from pool threads
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A proxy's answer to CONNECT is not the server's head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!client.options.user_agent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, client.options.user_agent.c_str());
    if (client.options.timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.options.timeout->count()));
    if (!client.extra_ca_pem.empty())
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is changed per handle
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepare_tls);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    if (request.method == Method::post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(h);
    if (t.skipped) return std::move(t.response);
    if (t.chunk_failed) return make_error(t.chunk_error);
    if (code != CURLE_OK) {
        std::string text = curl_easy_strerror(code);
        const std::string_view detail = trim(error_buffer);
        if (!detail.empty() && detail != text) text += fmt::format(": {}", detail);
        return make_error(std::move(text));
    }

    take_status_info(t);
    if (cut_short(t))
        return make_error(
            "Failure when receiving data from the peer: the connection ended without a TLS "
            "close_notify, so the body may be cut short");
    return std::move(t.response);
}

}  // namespace tovrana::http

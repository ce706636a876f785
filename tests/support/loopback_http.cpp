#include "tests/support/loopback_http.h"

#include "support/http_status.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tovrana::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Reads a request head and the body its Content-Length announces.
template <class Stream>
std::optional<SeenRequest> read_request(Stream& stream, std::string& data) {
    boost::system::error_code ec;
    // read_until may read past the blank line; those extra bytes stay in data and become the start
    // of the body below, and head_end counts the four terminator bytes.
    const auto head_end = asio::read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    SeenRequest s;
    s.head = data.substr(0, head_end);
    s.lower_head = lower(s.head);
    const auto line_end = s.head.find("\r\n");
    const std::string request_line = s.head.substr(0, line_end);
    // The method is the text before the first space and the target lies between the first and
    // second, so "GET /a?b HTTP/1.1" gives GET and /a?b.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    s.method = request_line.substr(0, sp1);
    s.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Walks the header lines after the request line and stops before the closing blank line; each
    // is split at its first colon, the name lowercased and leading spaces cut from the value, and
    // a repeated name keeps its last value, while count reports how many there were.
    for (std::size_t at = line_end + 2; at + 2 < head_end;) {
        const auto end = s.head.find("\r\n", at);
        const std::string line = s.head.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            s.headers[lower(line.substr(0, colon))] = value;
        }
        at = end + 2;
    }
    // Clients that send Expect: 100-continue hold back the body until this interim answer arrives.
    if (s.header("expect") == "100-continue")
        asio::write(stream, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    // The "0" prefix makes a missing header parse as zero, while "12" becomes "012" and still
    // reads as 12.
    const std::size_t length = std::stoul("0" + s.header("content-length"));
    s.body = data.substr(head_end);
    if (s.body.size() < length) {
        std::string rest(length - s.body.size(), '\0');
        // Reads exactly the bytes the first read did not already bring in.
        asio::read(stream, asio::buffer(rest), ec);
        s.body += rest;
    }
    return s;
}

template <class Stream>
class StreamConnection : public Connection {
  public:
    explicit StreamConnection(Stream& stream) : stream_(stream) {}
    // After one failed write, gone_ stays set and every later write returns false without touching
    // the socket.
    bool write(std::string_view bytes) override {
        if (gone_) return false;
        boost::system::error_code ec;
        asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
        gone_ = static_cast<bool>(ec);
        return !gone_;
    }
    void drop() override {
        boost::system::error_code ec;
        auto& socket = stream_.lowest_layer();
        // Lingering with a zero timeout makes close reset the connection instead of ending it in
        // order, so a client sees an abrupt drop.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        gone_ = true;
    }
    void close_tcp() override {
        boost::system::error_code ec;
        auto& socket = stream_.lowest_layer();
        // Shutting down both directions sends an orderly TCP end; acting on the lowest layer skips
        // any TLS close message.
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        gone_ = true;
    }
    bool gone() const { return gone_; }

  private:
    Stream& stream_;
    bool gone_ = false;
};

}  // namespace

int SeenRequest::count(std::string_view lower_name) const {
    int n = 0;
    const std::string needle = "\r\n" + std::string(lower_name) + ":";
    // The needle starts with CRLF, so only names at the start of a header line count and the
    // request line never matches; ++at moves past each hit.
    for (std::size_t at = 0; (at = lower_head.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
}

std::string SeenRequest::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

bool Connection::write_in_pieces(std::string_view bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        if (!write(bytes.substr(at, piece))) return false;
    return true;
}

bool Connection::write_chunk(std::string_view data) {
    char size[32];
    // The chunk size is written in hex, so 26 bytes give "1a\r\n", and empty data gives
    // "0\r\n\r\n", the closing chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return write(std::string(size) + std::string(data) + "\r\n");
}

LoopbackAcceptor::LoopbackAcceptor(Serve serve)
    : serve_(std::move(serve)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
        while (!stop_) {
            boost::system::error_code ec;
            tcp::socket socket = acceptor_.accept(ec);
            // Once stop_ is set, the wake-up connection from the destructor is dropped here and
            // the loop ends.
            if (ec || stop_) continue;
            try {
                // Connections are served in turn on this one thread, so a handler that blocks
                // delays every later connection.
                serve_(std::move(socket));
            } catch (const std::exception&) {
                // The client left; the next connection is served.
            }
        }
    });
}

LoopbackAcceptor::~LoopbackAcceptor() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    // accept blocks, so the destructor connects to the acceptor itself to wake the thread before
    // joining it.
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
}

struct LoopbackServer::State {
    Handler handler;
    std::optional<asio::ssl::context> tls;
    mutable std::mutex mutex;
    std::vector<SeenRequest> seen;

    template <class Stream>
    void answer(Stream& stream) {
        std::string data;
        auto request = read_request(stream, data);
        if (!request) return;
        {
            std::lock_guard lock(mutex);
            // The request is recorded before the handler runs, so seen includes requests whose
            // handler threw.
            seen.push_back(*request);
        }
        StreamConnection<Stream> connection(stream);
        handler(*request, connection);
    }

    void serve(tcp::socket socket) {
        boost::system::error_code ec;
        if (!tls) {
            answer(socket);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A failed handshake ends the connection without reading or recording a request.
        if (ec) return;
        answer(stream);
        // The TLS session is shut down first, then the TCP connection beneath it.
        stream.shutdown(ec);
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
};

std::unique_ptr<LoopbackServer::State> LoopbackServer::make_state(Handler handler,
                                                                  const TestCertificate* tls) {
    auto state = std::make_unique<LoopbackServer::State>();
    state->handler = std::move(handler);
    if (tls) {
        state->tls.emplace(asio::ssl::context::tls_server);
        state->tls->use_certificate_chain_file(tls->cert.string());
        state->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
    }
    return state;
}

LoopbackServer::LoopbackServer(Handler handler, const TestCertificate* tls)
    : state_(make_state(std::move(handler), tls)),
      acceptor_([s = state_.get()](tcp::socket socket) { s->serve(std::move(socket)); }) {}

LoopbackServer::~LoopbackServer() = default;

unsigned short LoopbackServer::port() const {
    return acceptor_.port();
}

std::string LoopbackServer::base() const {
    return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<SeenRequest> LoopbackServer::seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

RoutedServer::RoutedServer(const TestCertificate* tls, Route fallback)
    : fallback_(std::move(fallback)),
      server_(
          [this](const SeenRequest& request, Connection& c) {
              Route answer;
              {
                  std::lock_guard lock(mutex_);
                  const auto it = routes_.find(request.target);
                  // The route is copied under the lock and written after it, so route can change
                  // answers while requests are served.
                  answer = it == routes_.end() ? fallback_ : it->second;
              }
              c.write(response(answer.status, answer.body, answer.content_type));
          },
          tls) {}

void RoutedServer::route(const std::string& target, Route answer) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(answer);
}

std::string response_head(unsigned status, std::optional<std::size_t> content_length,
                          const HeaderList& headers) {
    std::string phrase(http::reason_phrase(status));
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    // Every head announces Connection: close, matching one request per connection; without
    // content_length no length is sent, which suits chunked bodies or ones ended by closing.
    return head + "Connection: close\r\n\r\n";
}

std::string response(unsigned status, std::string_view body, std::string_view content_type) {
    return response_head(status, body.size(), {{"Content-Type", std::string(content_type)}}) +
           std::string(body);
}

void answer_status(const SeenRequest& request, Connection& c) {
    unsigned status = 404;
    // "/status/503" answers 503, since 8 is the length of "/status/"; every other target answers
    // 404.
    if (request.target.starts_with("/status/")) status = std::stoul(request.target.substr(8));
    c.write(response(status, "not here"));
}

Handler always(std::string answer) {
    // Writes the prepared bytes unchanged whatever the request was.
    return [answer = std::move(answer)](const SeenRequest&, Connection& c) { c.write(answer); };
}

unsigned short closed_port() {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The probe acceptor closes on return, leaving a port that nothing in this process listens on.
    return probe.local_endpoint().port();
}

}  // namespace tovrana::test

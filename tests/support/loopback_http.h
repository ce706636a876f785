// A loopback HTTP(S) server for tests that talk to the network: it reads each request exactly
// as sent and lets the test write whatever bytes the case needs, faulty sequences included.
// One connection at a time, on 127.0.0.1, on a port chosen by the system.
#pragma once

#include "tests/support/tls.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovrana::test {

struct SeenRequest {
    std::string method, target, head, body;
    std::map<std::string, std::string> headers;  // lower-case names, the last value of each
    std::string lower_head;                      // the head in lower case

    // How often a header (lower-case name) occurs in the head.
    int count(std::string_view lower_name) const;
    std::string header(const std::string& lower_name) const;
};

// The server's side of one connection; a handler writes its answer through it.
class Connection {
  public:
    virtual ~Connection() = default;
    // False once the peer has gone; later writes are dropped.
    virtual bool write(std::string_view bytes) = 0;
    // Ends the TCP connection at once (a reset), without a TLS close_notify.
    virtual void drop() = 0;
    // Ends the TCP connection in order (a FIN after the bytes written), also without a TLS
    // close_notify: what a peer that only closes its socket does.
    virtual void close_tcp() = 0;

    // The bytes in pieces of `piece` bytes, one write each.
    bool write_in_pieces(std::string_view bytes, std::size_t piece);
    // One piece of a chunked body ("size CRLF data CRLF"); the empty piece ends the body.
    bool write_chunk(std::string_view data);
};

using Handler = std::function<void(const SeenRequest&, Connection&)>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Accepts connections on 127.0.0.1 (port chosen by the system), one at a time on a thread of
// its own, and hands each to `serve`; a `serve` that throws ends only its connection.
class LoopbackAcceptor {
  public:
    using Serve = std::function<void(boost::asio::ip::tcp::socket)>;
    explicit LoopbackAcceptor(Serve serve);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

  private:
    Serve serve_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LoopbackServer {
  public:
    // With a certificate the server speaks TLS.
    explicit LoopbackServer(Handler handler, const TestCertificate* tls = nullptr);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const;
    std::string base() const;  // "http://127.0.0.1:PORT" (https with TLS)
    std::string url(std::string_view target) const { return base() + std::string(target); }
    std::vector<SeenRequest> seen() const;
    std::size_t hits() const { return seen().size(); }

  private:
    struct State;
    static std::unique_ptr<State> make_state(Handler handler, const TestCertificate* tls);
    std::unique_ptr<State> state_;
    LoopbackAcceptor acceptor_;  // after the state: its thread ends first
};

struct Route {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// A loopback server that answers each request by its target from a table the test fills, and
// with `fallback` for any other target.
class RoutedServer {
  public:
    explicit RoutedServer(const TestCertificate* tls = nullptr,
                          Route fallback = {404, "not found", "text/plain"});

    void route(const std::string& target, Route answer);
    unsigned short port() const { return server_.port(); }
    std::string url(std::string_view target) const { return server_.url(target); }
    std::vector<SeenRequest> seen() const { return server_.seen(); }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    Route fallback_;
    LoopbackServer server_;
};

// "HTTP/1.1 {status} {phrase}" with the headers, "Connection: close" and, when given, the
// announced length, up to the blank line.
std::string response_head(unsigned status, std::optional<std::size_t> content_length,
                          const HeaderList& headers = {});
// A whole answer with its Content-Length.
std::string response(unsigned status, std::string_view body,
                     std::string_view content_type = "text/plain");
// Answers the status a target "/status/N..." names (404 for any other target) with a short body.
void answer_status(const SeenRequest& request, Connection& c);
// The handler of a server that answers every request the same way.
Handler always(std::string answer);

// A loopback port that nothing listens on (it was bound and given back).
unsigned short closed_port();

}  // namespace tovrana::test

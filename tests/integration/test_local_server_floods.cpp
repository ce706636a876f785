// The local UI server under what other local processes can throw at it: thousands of
// connections that ask for a large file and never read, and unfinished huge uploads. The
// window must still be served, and the memory they took must come back.
#include "shell/localhost.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The size of the PDF viewer's worker script, the largest file the page loads.
constexpr std::size_t kWorkerSize = 1'300'000;
constexpr std::size_t kStalledReaders = 2000;
constexpr std::size_t kUploads = 64;
constexpr std::uint64_t kUploadSize = 63ull * 1024 * 1024;

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

int connect_to(std::uint16_t port, int wait_seconds = 5) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    timeval tv{wait_seconds, 0};  // no test waits for ever on a silent server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// A fresh connection's GET of the page, answered in full: "" or what went wrong. The server
// works through the flood's connections before it reaches this one, which on a loaded machine
// takes seconds: the page must come, not come within a deadline.
std::string page_failure(std::uint16_t port) {
    const int fd = connect_to(port, 30);
    if (fd < 0) return "the connection was refused";
    send_all(fd, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string answer;
    char chunk[16384];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, n);
    const int failure = n < 0 ? errno : 0;
    ::close(fd);
    if (answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("</html>")) return "";
    return fmt::format("{} bytes came{}: {:?}", answer.size(),
                       failure ? fmt::format(" before {}", std::strerror(failure)) : "",
                       answer.substr(0, 80));
}

}  // namespace

TEST(LocalServerFloods, StalledReadersAndUnfinishedUploadsLeaveTheWindowServedAndMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine keeps freed memory, and its slower server turns the flood's
    // timing into another test: the figures mean something in the optimised build only.
    GTEST_SKIP() << "resident memory and flood timing are measured without AddressSanitizer";
#endif
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlimit saved = files;
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * kStalledReaders + 512) GTEST_SKIP() << "too few descriptors allowed";

    auto worker = std::make_shared<const std::vector<std::uint8_t>>(kWorkerSize, 'w');
    const std::string page_text = "<!doctype html><p>page</p></html>";
    auto page =
        std::make_shared<const std::vector<std::uint8_t>>(page_text.begin(), page_text.end());
    shell::LocalServerOptions options;
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    auto server = shell::start_local_server(options, [&](std::string_view, std::string_view path) {
        shell::HttpReply r;
        r.headers.emplace_back("Content-Type", "text/html");
        r.body = shell::HttpBody::shared(path == "/pdf.worker.min.mjs" ? worker : page);
        return r;
    });
    ASSERT_TRUE(server.ok()) << server.error();
    const auto addr = shell::bound_addresses(**server).at(0);
    const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    ASSERT_EQ(page_failure(port), "");
    const std::size_t before = resident_bytes();

    std::vector<int> held;
    for (std::size_t i = 0; i < kStalledReaders; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        send_all(fd, "GET /pdf.worker.min.mjs HTTP/1.1\r\nHost: localhost\r\n\r\n");
        held.push_back(fd);
    }
    const std::string upload_head =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kUploadSize) +
        "\r\n\r\n";
    const std::string upload_piece(1024 * 1024, 'u');
    for (std::size_t i = 0; i < kUploads; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        send_all(fd, upload_head);
        send_all(fd, upload_piece);  // refused and closed: the rest would never be taken
        held.push_back(fd);
    }
    EXPECT_EQ(page_failure(port), "") << "the window's page during the flood";
    EXPECT_LE(shell::open_connections(**server), options.max_connections + 1);
    const std::size_t during = resident_bytes();

    for (int fd : held) ::close(fd);
    for (int i = 0; i < 100 && shell::open_connections(**server) > 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(page_failure(port), "") << "the window's page after the flood";
    const std::size_t after = resident_bytes();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    // Each stalled answer shares the one worker buffer; what a connection holds of its own is
    // its request head and bookkeeping. Bounds far above that, far below a copy per answer
    // (2,000 x 1.3 MB) or a body per upload (64 x 63 MB).
    constexpr std::size_t MB = 1024 * 1024;
    RecordProperty("resident_before_kib", static_cast<int>(before / 1024));
    RecordProperty("resident_during_kib", static_cast<int>(during / 1024));
    RecordProperty("resident_after_kib", static_cast<int>(after / 1024));
    EXPECT_LT(during, before + 64 * MB) << "during: " << during / MB << " MB";
    EXPECT_LT(after, before + 16 * MB) << "after: " << after / MB << " MB";
}

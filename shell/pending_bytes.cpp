#include "shell/pending_bytes.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    Bytes bytes;
    Clock::time_point stored;
};

std::mutex g_mutex;
std::map<std::string, Entry, std::less<>>& entries() {
    static auto* m = new std::map<std::string, Entry, std::less<>>();
    return *m;
}

}  // namespace

std::string put_pending_bytes(Bytes bytes) {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1)
        std::abort();  // a guessable token would hand the file to anyone
    std::string token;
    for (unsigned char c : raw) token += fmt::format("{:02x}", c);
    const auto now = Clock::now();
    std::lock_guard lock(g_mutex);
    for (auto it = entries().begin(); it != entries().end();) {
        if (now - it->second.stored > std::chrono::minutes(1))
            it = entries().erase(it);
        else
            ++it;
    }
    entries().emplace(token, Entry{std::move(bytes), now});
    return token;
}

std::optional<Bytes> take_pending_bytes(std::string_view token) {
    std::lock_guard lock(g_mutex);
    auto it = entries().find(token);
    if (it == entries().end()) return std::nullopt;
    Bytes out = std::move(it->second.bytes);
    entries().erase(it);
    return out;
}

}  // namespace shell

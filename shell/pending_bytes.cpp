/*
 * Keeps byte buffers under random tokens in one process-wide map until they are taken once or
 * expire. put_pending_bytes stores an entry that expires at now plus lifetime, starts the single
 * detached sweeper on first use and wakes it. take_pending_bytes removes and returns an entry that
 * has not expired. The sweeper sleeps while the map is empty; otherwise it erases expired entries
 * and waits until the soonest expiry or the next change.
 */
#include "shell/pending_bytes.h"

#include "support/ids.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    Bytes bytes;
    Clock::time_point expires;
};

struct Store {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Entry, std::less<>> entries;
    // Applies to entries put after a change; entries already kept keep their expiry.
    std::chrono::milliseconds lifetime{std::chrono::minutes(1)};
    bool sweeper_started = false;
};

Store& store() {
    static auto* s = new Store();  // the sweeper thread outlives static destruction
    return *s;
}

// Frees answers nobody fetched when their time is up, so that a page that asked for a large
// file and never fetched it does not keep it in memory until the next raw-bytes answer.
void sweep_forever() {
    Store& s = store();
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.entries.empty()) {
            s.changed.wait(lock);
            continue;
        }
        auto soonest = Clock::time_point::max();
        const auto now = Clock::now();
        for (auto it = s.entries.begin(); it != s.entries.end();) {
            if (it->second.expires <= now) {
                it = s.entries.erase(it);
            } else {
                soonest = std::min(soonest, it->second.expires);
                ++it;
            }
        }
        // With entries expiring at t+10s and t+40s swept at t+15s, the first is erased and the
        // thread waits until t+40s or a notify.
        if (soonest != Clock::time_point::max()) s.changed.wait_until(lock, soonest);
    }
}

}  // namespace

std::string put_pending_bytes(Bytes bytes) {
    std::string token = tovrana::random_hex_token();
    Store& s = store();
    {
        std::lock_guard lock(s.mutex);
        if (!s.sweeper_started) {
            s.sweeper_started = true;
            std::thread(sweep_forever).detach();
        }
        s.entries.emplace(token, Entry{std::move(bytes), Clock::now() + s.lifetime});
    }
    // The notify lets the sweeper recompute the soonest expiry, new entry included.
    s.changed.notify_one();
    return token;
}

std::optional<Bytes> take_pending_bytes(std::string_view token) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(token);
    // An entry that is expired but not yet swept is refused, so the lifetime holds between sweeps.
    if (it == s.entries.end() || it->second.expires <= Clock::now()) return std::nullopt;
    Bytes out = std::move(it->second.bytes);
    s.entries.erase(it);
    return out;
}

std::size_t pending_bytes_count() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.entries.size();
}

void set_pending_bytes_lifetime(std::chrono::milliseconds lifetime) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.lifetime = lifetime;
}

}  // namespace shell

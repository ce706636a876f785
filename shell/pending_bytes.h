// Raw-bytes answers waiting for the page to fetch them from the local UI server. The page gets
// a one-time random token in the command's answer and fetches "/__bytes/<token>"; the bytes
// travel as a plain HTTP body, never through Base64 or JSON.
#pragma once

#include "shell/invoke.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view kBytesPath = "/__bytes/";

// Keeps the bytes and answers their token. Answers nobody fetched for a minute are dropped
// when their minute is up.
std::string put_pending_bytes(Bytes bytes);

// Hands the bytes over once; a second call with the same token finds nothing.
std::optional<Bytes> take_pending_bytes(std::string_view token);

// Answers still kept, and the time an answer waits to be fetched (for tests).
std::size_t pending_bytes_count();
void set_pending_bytes_lifetime(std::chrono::milliseconds lifetime);

}  // namespace shell

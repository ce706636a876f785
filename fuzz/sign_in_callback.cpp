// The request that reaches the sign-in's loopback listener: any local program can send one.
#include "src/google_auth/callback_listener.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ga = tovrana::google_auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"code", "state", "error", ""}) (void)ga::query_param(request, name);
    (void)ga::callback_log_line(request);
    (void)ga::classify_request(request, "state-of-this-attempt");
    return 0;
}

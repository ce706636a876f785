#include "support/io_error.h"

#include <fmt/format.h>

#include <cstring>

namespace tovrana {

std::string io_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_error_text(ec.value());
    return ec.message();
}

}  // namespace tovrana

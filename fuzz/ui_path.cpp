// A request to the local UI server: the HTTP parser, the target's path and its lookup in the
// embedded bundle.
#include "shell/bundle.h"
#include "shell/localhost.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view target = input;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 16);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (!ec && parser.is_header_done()) target = parser.get().target();
    const std::string path = shell::target_path(target);
    (void)shell::resolve_ui_asset(shell::embedded_bundle(), path, "default-src 'self'", true);
    (void)shell::resolve_ui_asset(shell::embedded_bundle(), path, "", false);
    return 0;
}

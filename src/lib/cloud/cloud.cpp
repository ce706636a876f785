// The fragments the cloud and maker-backend commands share.
#include "src/lib/cloud/cloud.h"

#include "support/json.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <boost/json/parse.hpp>

#include <vector>

namespace tovrana::lib::cloud {

namespace {

// Replies nest deeper than the parser's default of 32 without being malformed.
constexpr std::size_t kMaxDepth = 128;

}  // namespace

// The model path is inserted as given: with base B, account A and model "@cf/m" the result is
// "B/client/v4/accounts/A/ai/run/@cf/m".
std::string cloud_inference_url(const shell::Settings& settings, std::string_view model_path) {
    return fmt::format("{}/client/v4/accounts/{}/ai/run/{}", settings.cloud_api_base,
                       settings.cloud_account_id, model_path);
}

// Any failure is returned as an error Result before a request object exists, so nothing is sent;
// on success the caller still has to send the request.
Result<http::Request> cloud_inference_request(const shell::Settings& settings,
                                              std::string_view model_path, std::string body) {
    // An empty setting would send a malformed address or an empty token to the service.
    if (settings.cloud_api_base.empty() || settings.cloud_account_id.empty() ||
        settings.cloud_api_token.empty())
        return make_error("the cloud inference service is not configured");
    // The token is joined after "Bearer " into the Authorization line, so it has to pass the same
    // rule as any other header value.
    if (!is_valid_header_value(settings.cloud_api_token))
        return make_error("the cloud inference token is not a valid header value");
    http::Request req;
    req.method = http::Method::post;
    req.url = cloud_inference_url(settings, model_path);
    req.headers = {{"Authorization", "Bearer " + settings.cloud_api_token},
                   {"Content-Type", "application/json"}};
    req.body = std::move(body);
    return req;
}

bool is_valid_header_value(std::string_view value) {
    // Rejects bytes below 0x20 other than tab, and DEL. Bytes from 0x80 up pass, so UTF-8 text is
    // accepted, and an empty value is valid. Example: "ab\r\nX: y" fails at the carriage return.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

shell::asio::awaitable<Result<http::Response>> send_on_blocking_pool(
    const shell::Settings& settings, const http::Request& request) {
    // run_blocking needs a default-constructible result; Result<T> is not.
    std::optional<Result<http::Response>> out;
    // Both branches emplace into out, and the lambda returns a dummy 0 for run_blocking. Once the
    // await completes, the optional therefore holds the result that is moved out below.
    auto work = [&] {
        auto client =
            http::make_client({.timeout = {}, .ca_bundle = settings.ca_bundle, .user_agent = {}});
        if (!client)
            out.emplace(std::move(client).take_error());
        else
            out.emplace(http::send(*client, request));
        return 0;
    };
    co_await shell::run_blocking(work);
    co_return std::move(*out);
}

Result<boost::json::value> parse_json(std::string_view text) {
    boost::json::parse_options options;
    // Nesting deeper than 128 levels makes parse report an error rather than a value.
    options.max_depth = kMaxDepth;
    boost::system::error_code ec;
    // The error_code overload reports failures instead of throwing, including non-white-space text
    // after the value.
    boost::json::value v = boost::json::parse(text, ec, {}, options);
    if (ec) return make_error(ec.message());
    return v;
}

// Objects are rebuilt from member texts that are already sorted, arrays keep their order, and
// scalars are written as they are. For example, {"b":1,"a":[{"d":2,"c":3}]} becomes
// {"a":[{"c":3,"d":2}],"b":1}.
std::string write_sorted(const boost::json::value& v) {
    if (const auto* o = v.if_object()) {
        tovrana::json::Object out;
        for (const auto& m : *o) out.raw(m.key(), write_sorted(m.value()));
        return out.sorted();
    }
    if (const auto* a = v.if_array()) {
        std::vector<std::string> items;
        items.reserve(a->size());
        for (const auto& e : *a) items.push_back(write_sorted(e));
        return tovrana::json::array(items);
    }
    return tovrana::json::write(v);
}

std::string_view first_chars(std::string_view utf8, std::size_t count) {
    std::size_t i = 0;
    // Each round takes one lead byte, then skips continuation bytes (10xxxxxx). For "éa" (C3 A9
    // 61) and a count of 1, i ends at 2 and the result is "é". A count of 0 gives an empty view,
    // and a count past the end gives the whole text.
    for (; i < utf8.size() && count > 0; --count) {
        ++i;
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    }
    return utf8.substr(0, i);
}

// Both helpers accept null and answer null, so lookups chain, as in member(member(v, "result"),
// "text").
const boost::json::value* member(const boost::json::value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    return v->get_object().if_contains(key);
}

const boost::json::value* first_element(const boost::json::value* v) {
    if (!v || !v->is_array() || v->get_array().empty()) return nullptr;
    return &v->get_array()[0];
}

}  // namespace tovrana::lib::cloud

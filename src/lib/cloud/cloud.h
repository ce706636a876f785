// What the cloud chat, cloud speech-to-text and maker-backend commands share: the cloud
// inference request convention, sending on the blocking pool, and reading and writing the
// JSON and text of their requests and replies.
#pragma once

#include "shell/config.h"
#include "shell/runtime.h"
#include "support/http.h"
#include "support/result.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovrana::lib::cloud {

// `cloud_api_base` + "/client/v4/accounts/{account}/ai/run/{model}", the model path unescaped.
std::string cloud_inference_url(const shell::Settings& settings, std::string_view model_path);

// A POST of the JSON body with the bearer token of the settings. Fails, before anything is
// sent, when the service is not configured or the token cannot be a header value.
Result<http::Request> cloud_inference_request(const shell::Settings& settings,
                                              std::string_view model_path, std::string body);

// Text that can travel as a header value unchanged: no control character except tab, so that
// a value coming from the page cannot end its header line and add others.
bool is_valid_header_value(std::string_view value);

// A fresh client with default settings (no time-out, no retry) and the extra trusted CA of the
// settings; the transfer runs on the blocking pool. Both references must outlive the await.
shell::asio::awaitable<Result<http::Response>> send_on_blocking_pool(
    const shell::Settings& settings, const http::Request& request);

// One complete JSON value (white space around it allowed). The error is the parser's text.
Result<boost::json::value> parse_json(std::string_view text);

// Compact JSON with the members of every object, at any depth, in ascending byte order.
std::string write_sorted(const boost::json::value& v);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view utf8, std::size_t count);

// The member `key` of `v` when `v` is an object, else null.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
// The first element of `v` when `v` is a non-empty array, else null.
const boost::json::value* first_element(const boost::json::value* v);

}  // namespace tovrana::lib::cloud

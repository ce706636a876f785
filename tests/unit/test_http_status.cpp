// The status texts that every "HTTP {}" answer of the program shows.
#include "support/http_status.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpStatus, TextsFollowTheRegistry) {
    const struct {
        long status;
        const char* text;
    } cases[] = {
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {301, "301 Moved Permanently"},
        {429, "429 Too Many Requests"},
        {503, "503 Service Unavailable"},
        {425, "425 Too Early"},
        {413, "413 Content Too Large"},
        {422, "422 Unprocessable Content"},
        {100, "100 Continue"},
        {511, "511 Network Authentication Required"},
        // Unassigned, private to one server, or marked unused: no phrase to show.
        {199, "199 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {418, "418 <unknown status code>"},
        {444, "444 <unknown status code>"},
        {499, "499 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
        {-1, "-1 <unknown status code>"},
        {1000, "1000 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(tovrana::http::status_text(c.status), c.text) << c.status;
}

}  // namespace

// The three downloads (phoneme model, neural voice model, media cache) against a loopback
// server that answers with each sequence that has gone wrong before: the status decides before
// any body byte is read, and the failure texts tell a request that failed before its status
// from a body that broke off after it.
#include "src/kokoro_tts/model_files.h"
#include "src/media_cache/media_cache.h"
#include "src/pronunciation_local/commands.h"
#include "src/pronunciation_local/model.h"
#include "tests/support/app.h"
#include "tests/support/loopback_http.h"
#include "tests/support/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <functional>
#include <thread>

namespace fs = std::filesystem;
namespace bj = boost::json;
using shell::Answer;
using testing::StartsWith;
using namespace tovrana::test;

namespace {

// One row for each download under test. run starts the download for a URL and returns its answer,
// and target gives the path the file would have for that URL. progress_event names the event that
// must stay silent on failure; it is empty for the media cache, so that download skips the check.
struct Download {
    const char* name;
    std::function<Answer(TestApp&, const std::string& url)> run;
    std::function<fs::path(TestApp&, const std::string& url)> target;
    std::string progress_event;
    bool prefixed;  // "Download failed: " before the status, "Chunk error: " after it
};

const Download kDownloads[] = {
    {"phoneme model",
     [](TestApp& app, const std::string& url) {
         // The phoneme and neural voice downloads read their URL from the settings, so it is set
         // there before the call. The media cache takes it as a command argument instead.
         app.settings().phoneme_model_url = url;
         return tovrana::pronunciation_local::download_phoneme_model(app.app());
     },
     [](TestApp& app, const std::string&) {
         return tovrana::pronunciation_local::phoneme_model_path(app.app());
     },
     "whisper-download-progress", true},
    {"neural voice model",
     [](TestApp& app, const std::string& url) {
         app.settings().kokoro_model_url = url;
         // A slot of the test's own, so that nothing is shared with other tests.
         using Slot = tovrana::kokoro_tts::KokoroSessionSlot;
         // The slot is passed into the coroutine by shared_ptr, so the coroutine frame holds its
         // own copy of the pointer. The slot, made inline in the call below, then lives until the
         // download finishes.
         auto task = [](std::shared_ptr<Slot> slot, fs::path library,
                        const shell::AppHandle* a) -> shell::asio::awaitable<Answer> {
             Answer answer =
                 co_await tovrana::kokoro_tts::download_kokoro_model_in(*slot, *a, library);
             co_return answer;
         };
         return await_answer(task(std::make_shared<Slot>(),
                                  tovrana::kokoro_tts::kokoro_engine_library(app.app()),
                                  &app.app()));
     },
     [](TestApp& app, const std::string&) {
         return tovrana::kokoro_tts::kokoro_model_path(app.app());
     },
     "kokoro-download-progress", true},
    {"media cache",
     [](TestApp& app, const std::string& url) {
         return await_answer(tovrana::media_cache::cache_media_url(
             app.args("cache_media_url", bj::object{{"url", url}})));
     },
     [](TestApp& app, const std::string& url) {
         // The media cache names its file after the URL, so the same URL must be given here as to
         // run.
         return *tovrana::media_cache::media_cache_dir(app.app()) /
                tovrana::media_cache::media_cache_file_name(url);
     },
     "", false},
};

// Each outcome picks a different check. http expects exactly "error: HTTP " plus the status text.
// before_status and after_status expect an error with the prefix for that side, where the download
// uses prefixes. stored expects the redirected body on disk.
enum class Outcome { http, before_status, after_status, stored };

struct Case {
    const char* what;
    Handler handler;
    Outcome outcome;
    const char* status_text = "";  // for Outcome::http
};

// The body is 6,000,000 bytes, sent in six pieces of 1,000,000 each. The answer must still be the
// bare status, so the status is judged without waiting for the body.
const std::string kBody = filler(6'000'000);

// /first gets a 302 with an empty body that points to /second. Every other target gets 200 with 26
// filler bytes, which the stored case compares with the file.
void redirect_then_body(const SeenRequest& request, Connection& c) {
    if (request.target == "/first") {
        c.write(response_head(302, 0, {{"Location", "/second"}}));
        return;
    }
    c.write(response_head(200, 26));
    c.write(filler(26));
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"an error status with a large body",
         [](const SeenRequest&, Connection& c) {
             c.write(response_head(404, kBody.size()));
             c.write_in_pieces(kBody, 1'000'000);
         },
         Outcome::http, "404 Not Found"},
        {"an error status whose body breaks off",
         [](const SeenRequest&, Connection& c) {
             // The head promises 100,000 bytes, but only 10 arrive before the drop. Because the
             // status is 404, the answer must still be the HTTP text, not a chunk error.
             c.write(response_head(404, 100'000) + "0123456789");
             c.drop();
         },
         Outcome::http, "404 Not Found"},
        {"an error status after an interim answer",
         [](const SeenRequest&, Connection& c) {
             // The interim 100 Continue must be passed over, so that the final 503 decides the
             // answer.
             c.write("HTTP/1.1 100 Continue\r\n\r\n" + response(503, "busy"));
         },
         Outcome::http, "503 Service Unavailable"},
        {"a status the registry names", always(response(425, "later")), Outcome::http,
         "425 Too Early"},
        {"a status without a standard phrase", always(response(599, "")), Outcome::http,
         "599 <unknown status code>"},
        {"a success that closes before its first body byte",
         [](const SeenRequest&, Connection& c) {
             // The head promises a body, but the connection closes with zero body bytes. The
             // status was already 200, so this counts as a failure after the status.
             c.write(response_head(200, 100'000));
             c.drop();
         },
         Outcome::after_status},
        {"a success whose body breaks off",
         [](const SeenRequest&, Connection& c) {
             c.write(response_head(200, 100'000) + "0123456789");
             c.drop();
         },
         Outcome::after_status},
        {"a connection closed before any status",
         [](const SeenRequest&, Connection& c) { c.drop(); }, Outcome::before_status},
        {"a redirect to the body", redirect_then_body, Outcome::stored},
    };
    return all;
}

void PrintTo(const Download& d, std::ostream* os) {
    *os << d.name;
}

class Downloads : public testing::TestWithParam<Download> {};

TEST_P(Downloads, TheStatusDecidesBeforeTheBody) {
    const Download& d = GetParam();
    for (const auto& c : cases()) {
        // Each case gets a fresh app and server, so no file, setting or event carries over from
        // the case before.
        TestApp app;
        LoopbackServer server(c.handler);
        const std::string url = server.url("/first");
        const Answer a = d.run(app, url);
        const fs::path target = d.target(app, url);
        SCOPED_TRACE(c.what);
        switch (c.outcome) {
            case Outcome::http:
                EXPECT_EQ(answer_text(a), std::string("error: HTTP ") + c.status_text);
                break;
            case Outcome::before_status:
                EXPECT_TRUE(a.is_error());
                if (d.prefixed) {
                    EXPECT_THAT(a.text, StartsWith("Download failed: "));
                }
                break;
            case Outcome::after_status:
                EXPECT_TRUE(a.is_error());
                if (d.prefixed) {
                    EXPECT_THAT(a.text, StartsWith("Chunk error: "));
                }
                EXPECT_THAT(a.text, testing::Not(StartsWith("HTTP ")));
                break;
            case Outcome::stored:
                EXPECT_EQ(read_file(target), filler(26));
                // continue skips the cleanup checks below, which apply only to failed downloads.
                continue;
        }
        // After any failure there must be no target and no leftover working file in its directory.
        // The progress event must have no payloads, and no event may have been sent at all.
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(entries(target.parent_path()).empty());  // no working file either
        if (!d.progress_event.empty()) {
            EXPECT_TRUE(app.payloads(d.progress_event).empty());
        }
        EXPECT_TRUE(app.events().empty());
    }
}

TEST_P(Downloads, AServerThatIsNotThereFailsBeforeTheStatus) {
    const Download& d = GetParam();
    TestApp app;
    // Nothing serves closed_port(), so the request fails before any status arrives. The text must
    // then carry the connection error with the before-status prefix.
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/model";
    const Answer a = d.run(app, url);
    EXPECT_TRUE(a.is_error());
    EXPECT_THAT(a.text, testing::HasSubstr("Couldn't connect to server"));
    if (d.prefixed) {
        EXPECT_THAT(a.text, StartsWith("Download failed: "));
    }
    EXPECT_FALSE(fs::exists(d.target(app, url)));
}

TEST_P(Downloads, ABodyWithoutLengthIsWholeOnlyWithTheTlsClose) {
    const Download& d = GetParam();
    ASSERT_TRUE(loopback_certificate().ok) << "the openssl command is needed (scripts/setup)";
    const std::string body = filler(1000);
    // The same length-less body is sent both times. Only a TLS close_notify marks it as complete,
    // while a bare TCP close must count as a cut body.
    const struct {
        const char* what;
        bool close_notify;
    } cases[] = {{"cut by a TCP close", false}, {"ended by close_notify", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestApp app;
        // The client is pointed at the loopback certificate so that the TLS handshake with the
        // test server succeeds.
        app.settings().ca_bundle = loopback_certificate().cert.string();
        LoopbackServer server(
            [&](const SeenRequest&, Connection& conn) {
                // With no length in the head, the only end of the body is the close of the
                // connection.
                conn.write(response_head(200, std::nullopt) + body);
                // Returning closes the TLS session properly.
                if (!c.close_notify) conn.close_tcp();
            },
            &loopback_certificate());
        const std::string url = server.url("/model");
        const Answer a = d.run(app, url);
        const fs::path target = d.target(app, url);
        if (c.close_notify) {
            // (The neural voice then fails to load filler as a model, which is beside the point.)
            EXPECT_EQ(read_file(target), body) << a.text;
            continue;
        }
        EXPECT_TRUE(a.is_error());
        if (d.prefixed) {
            EXPECT_THAT(a.text, StartsWith("Chunk error: "));
        }
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(entries(target.parent_path()).empty());
        // Nothing stands in the way of the next download.
        LoopbackServer whole(always(response(200, body)), &loopback_certificate());
        const std::string again = whole.url("/model");
        const Answer a2 = d.run(app, again);
        EXPECT_EQ(read_file(d.target(app, again)), body) << a2.text;
    }
}

// Test names are the download names with spaces removed, as in "neural voice model" becoming
// "neuralvoicemodel". Google Test parameter names may not contain spaces.
INSTANTIATE_TEST_SUITE_P(EachDownload, Downloads, testing::ValuesIn(kDownloads),
                         [](const testing::TestParamInfo<Download>& param) {
                             std::string name = param.param.name;
                             std::erase(name, ' ');
                             return name;
                         });

}  // namespace

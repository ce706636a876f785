// The read-aloud client against a loopback WebSocket server over TLS, with a certificate made at
// test time: the opening request, both text messages, the framed audio and every way the
// service can end or refuse a call.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/edge_tts/edge_tts.h"
#include "support/encoding.h"
#include "tests/support/app.h"
#include "tests/support/loopback_http.h"
#include "tests/support/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>

#include <mutex>
#include <regex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using shell::Answer;
using testing::HasSubstr;
using testing::StartsWith;
using namespace tovrana::test;

namespace {

// The first test's expected target contains this token verbatim, so it holds only characters a
// query can carry; the settings test swaps in a token that has other characters.
constexpr const char* kClientToken = "0123456789ABCDEF0123456789ABCDEF";
// SetUp writes this into the settings and the server records the Origin header it receives, so
// tests can compare the two, even after a refused upgrade.
constexpr const char* kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// A binary message as the service frames it: header length (big-endian), header, audio.
std::string audio_frame(const std::string& audio) {
    // This header is 83 bytes: 44 for the id line without its CRLF, 25 for the content type line,
    // 12 for the path line and 2 for the CRLF after the id. The two-byte prefix is therefore 0 and
    // 83, and the audio follows the last CRLF directly, with no blank line.
    const std::string header =
        "X-RequestId:00000000000000000000000000000000\r\nContent-Type:audio/mpeg\r\nPath:audio\r\n";
    std::string out;
    // The high byte comes first, then the low byte; a 300-byte header would give 1 and 44.
    out += static_cast<char>(header.size() >> 8);
    out += static_cast<char>(header.size() & 0xFF);
    // With an empty argument this gives a frame that has a header and no audio, which the tests
    // use as a message that adds nothing to the answer.
    return out + header + audio;
}

// Sent as text, because Script sends any message that begins with X-RequestId as text; the body is
// an empty JSON object.
const std::string kTurnStart =
    "X-RequestId:00000000000000000000000000000000\r\nContent-Type:application/json; "
    "charset=utf-8\r\nPath:turn.start\r\n\r\n{}";
// The first test puts an audio frame after this message and leaves that frame's audio out of the
// expected answer, so the client is expected to stop collecting at turn.end.
const std::string kTurnEnd =
    "X-RequestId:00000000000000000000000000000000\r\nContent-Type:application/json; "
    "charset=utf-8\r\nPath:turn.end\r\n\r\n{}";

// Selects what handle does once TLS is up. Every act except refuse, stall_handshake and silent
// first reads the client's two text messages and then does what its own comment says.
enum class Act {
    turn,             // the messages, then turn.end, then wait for the client to leave
    close_frame,      // the messages, then a close frame
    close_then_drop,  // the messages, a close frame, then TCP ends without a TLS close_notify
    drop,             // the messages, then the TCP connection ends without a close frame
    refuse,           // an HTTP status instead of the upgrade
    stall_handshake,  // TCP accepted, TLS never answered
    silent,           // upgrade, then nothing
    trickle,          // audio frames without end
    flood,            // large audio frames without end, as fast as they go
};

// Filled by the server thread under mutex_ and read by tests through seen(). Beast returns an
// empty value for a missing header, so an empty string field means the client sent no such header.
struct PeerSeen {
    std::string target, host, origin, user_agent, version, upgrade, extensions, protocol, cookie;
    std::vector<std::string> texts;
    // Starts true and is ANDed with got_text() for each of the two messages read, so a single
    // binary message leaves it false.
    bool all_text = true;
    // Incremented as soon as TCP is accepted, before TLS. A value of 0 therefore means the client
    // never opened a socket.
    int connections = 0;
};

// Fixes one server's behaviour when it is built; a test that needs a different behaviour calls
// start again.
struct Script {
    Act act = Act::turn;
    std::vector<std::string> messages;  // binary unless they begin with "X-RequestId" text
    // Read only by Act::refuse, which uses it as the HTTP status of the refusal.
    unsigned status = 401;
};

// Serves one connection at a time on 127.0.0.1, port chosen by the system.
class WssServer {
  public:
    // Loads the certificate and key that were made at test time. SetUp gives the client the same
    // certificate as its CA bundle, and that is how verification succeeds on loopback.
    explicit WssServer(Script script)
        : script_(std::move(script)), tls_(asio::ssl::context::tls_server) {
        tls_.use_certificate_chain_file(loopback_certificate().cert.string());
        tls_.use_private_key_file(loopback_certificate().key.string(), asio::ssl::context::pem);
    }
    unsigned short port() const { return acceptor_.port(); }
    // Returns a copy made under the lock, because the server thread may still be writing fields
    // while a test reads them.
    PeerSeen seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    // The acceptor calls this for each connection. The count is taken before handle, so stalled
    // and refused connections are counted too.
    void serve(tcp::socket socket) {
        {
            std::lock_guard lock(mutex_);
            ++seen_.connections;
        }
        handle(std::move(socket));
    }

    // Sends the messages in script order. Messages that begin with X-RequestId go as text; all
    // others, including audio frames that begin with their length prefix, go as binary.
    void send_all(websocket::stream<beast::ssl_stream<tcp::socket>>& ws) {
        for (const auto& m : script_.messages) {
            ws.text(m.starts_with("X-RequestId"));
            ws.write(asio::buffer(m));
        }
    }

    // Read throws once the client closes or drops the connection. That exception is the only way
    // this loop ends.
    void wait_for_client_to_leave(websocket::stream<beast::ssl_stream<tcp::socket>>& ws) {
        beast::flat_buffer sink;
        for (;;) ws.read(sink);
    }

    // Runs the TLS handshake, reads the HTTP upgrade request by hand so its headers can be
    // recorded, and then either refuses it or accepts it and plays script_.act.
    void handle(tcp::socket socket) {
        // Reads the client's TLS hello one byte at a time and never answers. The loop ends when
        // the client gives up and the read reports an error, which is how the connect limit is
        // reached.
        if (script_.act == Act::stall_handshake) {
            char c;
            boost::system::error_code ec;
            while (!ec) socket.read_some(asio::buffer(&c, 1), ec);
            return;
        }
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> req;
        // The request is read on the TLS stream rather than inside accept, so it can be recorded
        // and, for refuse, answered with plain HTTP instead of an upgrade.
        bhttp::read(ws.next_layer(), buffer, req);
        {
            std::lock_guard lock(mutex_);
            seen_.target = std::string(req.target());
            seen_.host = std::string(req[bhttp::field::host]);
            seen_.origin = std::string(req[bhttp::field::origin]);
            seen_.user_agent = std::string(req[bhttp::field::user_agent]);
            seen_.version = std::string(req[bhttp::field::sec_websocket_version]);
            seen_.upgrade = std::string(req[bhttp::field::upgrade]);
            seen_.extensions = std::string(req[bhttp::field::sec_websocket_extensions]);
            seen_.protocol = std::string(req[bhttp::field::sec_websocket_protocol]);
            seen_.cookie = std::string(req[bhttp::field::cookie]);
        }
        if (script_.act == Act::refuse) {
            // 11 means HTTP/1.1. prepare_payload sets Content-Length for the body, so the client
            // gets a complete response.
            bhttp::response<bhttp::string_body> res{bhttp::int_to_status(script_.status), 11};
            res.set(bhttp::field::connection, "close");
            res.body() = "refused";
            res.prepare_payload();
            bhttp::write(ws.next_layer(), res);
            return;
        }
        // Accepts using the request that was already read, so the upgrade request is not read a
        // second time.
        ws.accept(req);
        // After the upgrade nothing is read or sent, so only the client's per-message limit can
        // end the call.
        if (script_.act == Act::silent) return wait_for_client_to_leave(ws);

        // Exactly two text messages are read before any audio: speech.config and then the SSML, as
        // the first test checks.
        for (int i = 0; i < 2; ++i) {
            beast::flat_buffer in;
            ws.read(in);
            std::lock_guard lock(mutex_);
            seen_.texts.push_back(beast::buffers_to_string(in.data()));
            seen_.all_text = seen_.all_text && ws.got_text();
        }
        switch (script_.act) {
            case Act::turn:
                // The ping comes before the audio, so the client has to read past a control frame
                // and still collect every frame after it.
                ws.ping({});
                send_all(ws);
                return wait_for_client_to_leave(ws);
            case Act::close_frame:
                send_all(ws);
                // A normal close after the audio; the close tests expect the client to treat it as
                // the end of the turn.
                ws.close(websocket::close_code::normal);
                return;
            case Act::close_then_drop: {
                send_all(ws);
                // A close frame (normal closure, unmasked as a server sends it), written
                // beneath the WebSocket layer so that no close handshake or TLS shutdown follows.
                const unsigned char close_frame[] = {0x88, 0x02, 0x03, 0xE8};
                asio::write(ws.next_layer(), asio::buffer(close_frame));
                // Ending TCP directly after the raw close frame means the client sees the stream
                // end with no TLS close_notify.
                beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both);
                beast::get_lowest_layer(ws).close();
                return;
            }
            case Act::drop:
                send_all(ws);
                // The audio is followed by an end of TCP with neither a close frame nor
                // close_notify; the drop test expects a receive error for this.
                beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both);
                beast::get_lowest_layer(ws).close();
                return;
            case Act::trickle:
                // Sends a small frame every 20 ms, so the per-message limit never expires and only
                // the whole-turn limit can end the call. A write throws once the client has left,
                // and that ends the loop.
                for (;;) {
                    ws.binary(true);
                    ws.write(asio::buffer(audio_frame("tick")));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            case Act::flood: {
                // Each frame carries 262144 bytes of audio. Four frames reach exactly 1048576
                // bytes, and the fifth takes the total past the 1 MiB limit in the size test.
                const std::string frame = audio_frame(std::string(256 * 1024, 'm'));
                ws.binary(true);
                for (;;) ws.write(asio::buffer(frame));
            }
            // refuse, stall_handshake and silent have already returned above, so only acts outside
            // the listed cases could get here.
            default:
                return;
        }
    }

    Script script_;
    asio::ssl::context tls_;
    std::mutex mutex_;
    PeerSeen seen_;
    // Declared last, so it is constructed after every member its callback uses and destroyed
    // before them.
    LoopbackAcceptor acceptor_{[this](tcp::socket socket) { serve(std::move(socket)); }};
};

// Points the client's read-aloud settings at loopback and trusts the test certificate. Each test
// then starts a scripted server and makes requests with speak.
class EdgeTtsTest : public testing::Test {
  protected:
    void SetUp() override {
        // Without the generated certificate no TLS server can run, so the test stops here.
        ASSERT_TRUE(loopback_certificate().ok) << "the openssl command is needed (scripts/setup)";
        auto& s = settings();
        s.readaloud_host = "127.0.0.1";
        s.readaloud_client_token = kClientToken;
        s.readaloud_origin = kOrigin;
        s.ca_bundle = loopback_certificate().cert.string();
    }

    shell::Settings& settings() { return app_.settings(); }

    // make_unique builds the new server before the assignment destroys the old one, and the port
    // setting follows the new server. This lets one test run several scripted servers in turn.
    WssServer& start(Script script) {
        server_ = std::make_unique<WssServer>(std::move(script));
        settings().readaloud_port = server_->port();
        return *server_;
    }

    // Makes one get_edge_tts_audio call and waits up to 120 seconds for the answer. A default
    // Limits keeps the client's own time and size limits.
    Answer speak(const char* json_args, tovrana::edge_tts::Limits limits = {}) {
        return await_answer(tovrana::edge_tts::get_edge_tts_audio_within(
                                app_.args("get_edge_tts_audio", json_args), limits),
                            std::chrono::seconds(120));
    }

    // The text of a successful answer: a JSON string holding mp3: followed by the base64 of the
    // joined audio.
    static std::string mp3_answer(const std::string& audio) {
        return "ok: \"mp3:" + tovrana::base64_encode(audio) + "\"";
    }

    TestApp app_;
    std::unique_ptr<WssServer> server_;
};

// Produces varied bytes so that a chunk that is lost, repeated or moved changes the result. For
// example, i = 1 gives 7, and i = 256 gives (1792 + 1) & 0xFF = 1.
std::string all_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return out;
}

// The answer must equal all 70000 bytes. 30000 and 35000 come from two normal frames, the empty
// frame adds nothing, the last 5000 come from the message with the bad prefix, and the frame after
// turn.end is not included.
TEST_F(EdgeTtsTest, SpeaksThroughOneConnectionAndAnswersTheJoinedAudio) {
    const std::string audio = all_bytes(70000);
    std::string fallback = "\x7F\x7F";  // announced header longer than the message
    // The announced length 0x7F7F = 32639 is larger than this whole message (2 + 14 + 5000 bytes),
    // yet its last 5000 bytes are still expected in the answer.
    fallback += "Path:audio\r\n\r\n" + audio.substr(65000);
    start({Act::turn,
           {kTurnStart, audio_frame(audio.substr(0, 30000)), audio_frame(""),
            audio_frame(audio.substr(30000, 35000)), fallback, kTurnEnd,
            audio_frame("after the end")}});

    // The text contains all five XML special characters and the voice is Japanese, which checks
    // both the escaping and the language taken from the voice name.
    const Answer a = speak(R"({"text":"Tom & \"Jerry\" <b>'s</b>","voice":"ja-JP-NanamiNeural"})");
    EXPECT_EQ(answer_text(a), mp3_answer(audio));

    const PeerSeen seen = server_->seen();
    EXPECT_EQ(seen.connections, 1);
    // ConnectionId must be a lower-case version-4 UUID: the third group starts with 4 and the
    // fourth group starts with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        seen.target,
        std::regex("/consumer/speech/synthesize/readaloud/edge/v1\\?TrustedClientToken=" +
                   std::string(kClientToken) +
                   "&ConnectionId=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                   "[0-9a-f]{12}")))
        << seen.target;
    EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(seen.origin, kOrigin);
    EXPECT_EQ(seen.user_agent,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/125.0.0.0 Safari/537.36 Edg/125.0.0.0");
    EXPECT_EQ(seen.version, "13");
    EXPECT_EQ(seen.upgrade, "websocket");
    // An empty value means the header was absent, so the client offered no extension, no
    // subprotocol and no cookie.
    EXPECT_EQ(seen.extensions, "");
    EXPECT_EQ(seen.protocol, "");
    EXPECT_EQ(seen.cookie, "");

    ASSERT_EQ(seen.texts.size(), 2u);
    EXPECT_TRUE(seen.all_text);
    EXPECT_EQ(seen.texts[0],
              "X-Timestamp:Tue Apr 22 2025 12:00:00 GMT+0000 (Coordinated Universal Time)\r\n"
              "Content-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
              R"({"context":{"synthesis":{"audio":{"metadataoptions":{)"
              R"("sentenceBoundaryEnabled":"false","wordBoundaryEnabled":"true"},)"
              R"("outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})");
    const std::string ssml_head =
        "\r\nContent-Type:application/ssml+xml\r\n"
        "X-Timestamp:Tue Apr 22 2025 12:00:00 GMT+0000 (Coordinated Universal Time)Z\r\n"
        "Path:ssml\r\n\r\n";
    const std::string ssml_doc =
        "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='ja-JP'>"
        "<voice name='ja-JP-NanamiNeural'><prosody rate='0.8'>"
        "Tom &amp; &quot;Jerry&quot; &lt;b&gt;&apos;s&lt;/b&gt;</prosody></voice></speak>";
    const std::string& ssml = seen.texts[1];
    // 12 is the length of X-RequestId: and 32 the length of the hex id. This size check fixes the
    // length of everything that the comparisons below examine.
    ASSERT_EQ(ssml.size(), 12 + 32 + ssml_head.size() + ssml_doc.size()) << ssml;
    EXPECT_TRUE(std::regex_match(ssml.substr(0, 44), std::regex("X-RequestId:[0-9a-f]{32}")));
    EXPECT_EQ(ssml.substr(44), ssml_head + ssml_doc);
    // The request id is fresh, not the connection id without its hyphens.
    std::string connection_id = seen.target.substr(seen.target.size() - 36);
    std::erase(connection_id, '-');
    // The target ends with the 36-character connection id. Removing its four hyphens gives the
    // same 32-hex form as the request id, so equal values would mean the id was reused.
    EXPECT_NE(ssml.substr(12, 32), connection_id);
}

struct ArgsCase {
    const char* name;
    const char* json_args;
    const char* voice_and_lang;  // as the SSML document carries them
};

class EdgeTtsVoiceTest : public EdgeTtsTest, public testing::WithParamInterface<ArgsCase> {};

TEST_P(EdgeTtsVoiceTest, SendsTheChosenVoice) {
    // Only an audio frame and turn.end are sent, because this test checks the SSML the client
    // sends and needs no other messages.
    start({Act::turn, {audio_frame("mp3"), kTurnEnd}});
    const Answer a = speak(GetParam().json_args);
    EXPECT_EQ(answer_text(a), mp3_answer("mp3"));
    const PeerSeen seen = server_->seen();
    ASSERT_EQ(seen.texts.size(), 2u);
    EXPECT_THAT(seen.texts[1], HasSubstr(GetParam().voice_and_lang));
}

// Expected rows: the en-US default voice when the voice is absent, null or empty and the text is
// English, whichever value useMacosSay has; a Korean voice for Hangul text; a voice chosen from a
// language hint; a Japanese voice replacing an English one for kana text; an unknown voice name
// kept but escaped; and an empty prosody for empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, EdgeTtsVoiceTest,
    testing::Values(
        ArgsCase{"Absent", R"({"text":"Hello"})",
                 "xml:lang='en-US'><voice name='en-US-JennyNeural'>"},
        ArgsCase{"NullAndSayFlag", R"({"text":"Hello","voice":null,"useMacosSay":true})",
                 "xml:lang='en-US'><voice name='en-US-JennyNeural'>"},
        ArgsCase{"EmptyWithKorean", R"({"text":"안녕","voice":""})",
                 "xml:lang='ko-KR'><voice name='ko-KR-SunHiNeural'>"},
        ArgsCase{"Hint", R"({"text":"Hola","voice":"Spanish","useMacosSay":false})",
                 "xml:lang='es-ES'><voice name='es-ES-ElviraNeural'>"},
        ArgsCase{"EnglishVoiceWithKana", R"({"text":"カ","voice":"en-GB-SoniaNeural"})",
                 "xml:lang='ja-JP'><voice name='ja-JP-NanamiNeural'>"},
        ArgsCase{"OddVoiceEscaped", R"({"text":"x","voice":"My'Neural"})",
                 "xml:lang='en-US'><voice name='My&apos;Neural'>"},
        ArgsCase{"EmptyText", R"({"text":""})", "<prosody rate='0.8'></prosody></voice></speak>"}),
    [](const testing::TestParamInfo<ArgsCase>& p) { return std::string(p.param.name); });

TEST_F(EdgeTtsTest, AudioThenACloseFrameIsASuccess) {
    // With a clean close handshake, and with a TCP end that skips the TLS close_notify.
    for (Act act : {Act::close_frame, Act::close_then_drop}) {
        // Each pass builds a fresh server. The two frames are joined with nothing between them, so
        // the expected answer is their two texts end to end.
        start({act, {audio_frame("part one "), audio_frame("part two")}});
        EXPECT_EQ(answer_text(speak(R"({"text":"hi"})")), mp3_answer("part one part two"))
            << static_cast<int>(act);
    }
}

// Two cases must give the no-audio error. In the first, the only binary messages carry no audio:
// an empty frame and a one-byte message shorter than the length prefix. In the second, the server
// closes straight after reading the two texts.
TEST_F(EdgeTtsTest, NoAudioIsAnError) {
    const std::string no_audio = "error: Edge TTS failed: Edge TTS: no audio data received";
    const std::vector<std::string> turn_without_audio = {kTurnStart, audio_frame(""),
                                                         std::string("\x05", 1), kTurnEnd};
    start({Act::turn, turn_without_audio});
    EXPECT_EQ(answer_text(speak(R"({"text":""})")), no_audio);
    start({Act::close_frame, {}});
    EXPECT_EQ(answer_text(speak(R"({"text":"hi"})")), no_audio);
}

// Only the prefix is fixed, because the rest is the system's text for the failed read.
TEST_F(EdgeTtsTest, AConnectionLostWithoutACloseFrameIsAnError) {
    start({Act::drop, {audio_frame("lost")}});
    EXPECT_THAT(answer_text(speak(R"({"text":"hi"})")),
                StartsWith("error: Edge TTS failed: WS recv error: "));
}

TEST_F(EdgeTtsTest, ARefusedUpgradeIsAConnectError) {
    // Both statuses give the same wording with the status number. The Origin is recorded even for
    // a refusal, because the server reads the request before answering.
    for (unsigned status : {401u, 403u}) {
        start({Act::refuse, {}, status});
        EXPECT_EQ(answer_text(speak(R"({"text":"hi"})")),
                  "error: Edge TTS failed: WS connect error: The WebSocket handshake was declined "
                  "by the remote peer (HTTP " +
                      std::to_string(status) + ")");
        EXPECT_EQ(server_->seen().origin, kOrigin);
    }
}

TEST_F(EdgeTtsTest, TheServiceCertificateMustBeTrustedAndNamed) {
    start({Act::turn, {audio_frame("mp3"), kTurnEnd}});
    // With no CA bundle the test certificate is not trusted, so verification fails before any
    // WebSocket traffic.
    settings().ca_bundle.clear();
    EXPECT_THAT(answer_text(speak(R"({"text":"hi"})")),
                StartsWith("error: Edge TTS failed: WS connect error: certificate verify failed"));

    // Trusted, but issued to 127.0.0.1 and not to the name the client asked for.
    settings().ca_bundle = loopback_certificate().cert.string();
    settings().readaloud_host = "localhost";
    EXPECT_THAT(answer_text(speak(R"({"text":"hi"})")),
                StartsWith("error: Edge TTS failed: WS connect error: certificate verify failed"));
    // Neither failed attempt got as far as sending a text message.
    EXPECT_TRUE(server_->seen().texts.empty());
}

TEST_F(EdgeTtsTest, NoListenerIsAConnectError) {
    settings().readaloud_port = closed_port();
    EXPECT_EQ(answer_text(speak(R"({"text":"hi"})")),
              "error: Edge TTS failed: WS connect error: Connection refused");
}

TEST_F(EdgeTtsTest, TimeLimits) {
    using namespace std::chrono_literals;
    tovrana::edge_tts::Limits short_connect;
    // The server accepts TCP but never answers TLS, so only this 300 ms limit can end the connect.
    short_connect.connect = 300ms;
    start({Act::stall_handshake, {}});
    EXPECT_EQ(answer_text(speak(R"({"text":"hi"})", short_connect)),
              "error: Edge TTS failed: WS connect timeout");

    tovrana::edge_tts::Limits short_chunk;
    // After the upgrade the server is silent, so the wait for a single message runs out.
    short_chunk.chunk = 300ms;
    start({Act::silent, {}});
    EXPECT_EQ(answer_text(speak(R"({"text":"hi"})", short_chunk)),
              "error: Edge TTS failed: WS chunk timeout");

    // Messages keep coming, but the whole turn has its own limit.
    tovrana::edge_tts::Limits short_turn;
    // The turn is limited to 300 ms, while a frame arrives every 20 ms.
    short_turn.audio = 300ms;
    start({Act::trickle, {}});
    EXPECT_EQ(answer_text(speak(R"({"text":"hi"})", short_turn)),
              "error: Edge TTS failed: WS audio timeout");
}

TEST_F(EdgeTtsTest, TheAudioHasASizeLimit) {
    tovrana::edge_tts::Limits small;
    // 1 << 20 is 1048576, the number that the error text quotes.
    small.audio_bytes = 1 << 20;
    const std::string too_large =
        "error: Edge TTS failed: WS audio too large: more than 1048576 bytes";
    const std::string whole(small.audio_bytes, 'a');
    const struct {
        const char* what;
        Script script;
        std::string answer;
    } cases[] = {
        {"a stream without end", {Act::flood, {}}, too_large},
        {"one message beyond the limit",
         {Act::turn, {audio_frame(whole + "b"), kTurnEnd}},
         too_large},
        {"many messages beyond the limit",
         {Act::turn, {audio_frame(whole.substr(1)), audio_frame("bc"), kTurnEnd}},
         too_large},
        {"audio up to the limit",
         {Act::turn, {audio_frame(whole.substr(1)), audio_frame("b"), kTurnEnd}},
         mp3_answer(whole.substr(1) + "b")},
    };
    // Each case gets a fresh server. Together they show the limit is inclusive: 1048575 + 1 bytes
    // are accepted, while 1048575 + 2 bytes, spread over one message or several, are refused.
    for (const auto& c : cases) {
        start(c.script);
        EXPECT_EQ(answer_text(speak(R"({"text":"hi"})", small)), c.answer) << c.what;
    }
}

TEST_F(EdgeTtsTest, SettingsThatCannotFormTheRequestStopBeforeConnecting) {
    start({Act::turn, {audio_frame("mp3"), kTurnEnd}});
    // & and = would split the query into extra parameters. The answer must not contain the token,
    // and no request may reach the server.
    const std::string secret = "SECRET&x=1";
    struct Case {
        std::string host, token, origin, expected;
    } table[] = {
        {"127.0.0.1", secret, kOrigin,
         "the client token holds a character that a query cannot carry"},
        {"127.0.0.1", kClientToken, "chrome-extension://x\r\nCookie: a=b",
         "the Origin value holds a character that a header cannot carry"},
        {"evil.example/path?", kClientToken, kOrigin, "the host name is not valid"},
        {"", kClientToken, kOrigin, "the host name is not valid"},
    };
    for (const auto& c : table) {
        settings().readaloud_host = c.host;
        settings().readaloud_client_token = c.token;
        settings().readaloud_origin = c.origin;
        // Each row must fail while the request is being built, with a message that names the
        // setting but not its value.
        const std::string text = answer_text(speak(R"({"text":"hi"})"));
        EXPECT_EQ(text, "error: Edge TTS failed: WS request build error: " + c.expected);
        EXPECT_THAT(text, testing::Not(HasSubstr("SECRET")));
    }
    // None of the rows opened even a TCP connection, because connections is counted before TLS.
    EXPECT_EQ(server_->seen().connections, 0);
}

}  // namespace

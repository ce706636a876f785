// The online read-aloud client. Each call has its own TLS WebSocket, run on a strand of the
// worker pool so that the time-limit timers and the stream never touch each other from two
// threads at once. The service's token is a credential: it goes into the request only, never
// into an error text.
#include "src/edge_tts/edge_tts.h"

#include "shell/config.h"
#include "shell/handle.h"
#include "support/encoding.h"
#include "support/ids.h"
#include "support/json.h"
#include "support/text.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace tovrana::edge_tts {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using shell::Answer;

namespace {

// Sent as the handshake's User-Agent header by the decorator in run_session.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36 Edg/125.0.0.0";
// A fixed time stamp, the same on every call: the real clock is never sent.
constexpr std::string_view kTimestamp =
    "Tue Apr 22 2025 12:00:00 GMT+0000 (Coordinated Universal Time)";
// Named in the speech.config message. The audio arrives in this format, which the answer marks
// with its mp3: prefix.
constexpr std::string_view kOutputFormat = "audio-24khz-48kbitrate-mono-mp3";
constexpr std::string_view kSsmlNamespace = "http://www.w3.org/2001/10/synthesis";
constexpr std::string_view kPath = "/consumer/speech/synthesize/readaloud/edge/v1";

// An inclusive code-point range, and the voice chosen when the text holds any character inside it.
struct ScriptRow {
    char32_t first, last;
    std::string_view voice;
};

// detect_script_voice tests rows in this order, so when a text holds characters of several rows,
// the earliest row wins whatever the counts.
constexpr std::array<ScriptRow, 3> kScripts{{
    {0x3040, 0x30FF, "ja-JP-NanamiNeural"},
    {0xAC00, 0xD7AF, "ko-KR-SunHiNeural"},
    {0x4E00, 0x9FA5, "zh-CN-XiaoxiaoNeural"},
}};

// A requested voice that is not a full voice name is matched by its lowercased text: by a leading
// prefix, or by one of up to three words found anywhere in it.
struct HintRow {
    std::string_view prefix;
    std::array<std::string_view, 3> contains;  // empty entries are unused
    std::string_view voice;
};

// The first matching row wins. "chinese hsk" gives the first row's voice. "french" fails the zh,
// ja, ko, es and vi rows and matches the sixth by its prefix. "vocab-de" matches nothing, since
// prefixes count only at the start.
constexpr std::array<HintRow, 7> kHints{{
    {"zh", {"cmn", "chinese", "hsk"}, "zh-CN-XiaoxiaoNeural"},
    {"ja", {"japanese", "jlpt", ""}, "ja-JP-NanamiNeural"},
    {"ko", {"korean", "topik", ""}, "ko-KR-SunHiNeural"},
    {"es", {"spanish", "nle", ""}, "es-ES-ElviraNeural"},
    {"vi", {"vietnamese", "", ""}, "vi-VN-HoaiMyNeural"},
    {"fr", {"french", "", ""}, "fr-FR-DeniseNeural"},
    {"de", {"german", "", ""}, "de-DE-KatjaNeural"},
}};

// Uses ICU's full Unicode lowercasing in the root locale, so non-ASCII hints compare too. On an
// ICU failure the text comes back unchanged, which can only make a hint miss.
std::string lower_case(std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no language-specific tailoring.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

// Within a row the prefix is tried before the row's words, and rows are tried in kHints order.
std::optional<std::string_view> hint_voice(std::string_view hint) {
    for (const auto& row : kHints) {
        if (hint.starts_with(row.prefix)) return row.voice;
        for (std::string_view part : row.contains)
            if (!part.empty() && hint.find(part) != std::string_view::npos) return row.voice;
    }
    return std::nullopt;
}

// Every failure of this module becomes an error answer carrying this one prefix.
Answer failure(std::string_view text) {
    return Answer::error(fmt::format("Edge TTS failed: {}", text));
}

// A binary message's header length is two bytes, and the header follows them.
constexpr std::size_t kLongestHeader = 2 + 0xFFFF;

// An endless stream would otherwise hold memory until the audio time limit.
Answer too_large(const Limits& limits) {
    return failure(fmt::format("WS audio too large: more than {} bytes", limits.audio_bytes));
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Only ASCII letters, digits, hyphens and dots are allowed. A colon, slash or bracket, and so an
// IPv6 literal, is refused before it can reach the address or the Host header.
bool is_host_name(std::string_view host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
    return true;
}

// Only the unreserved characters of a URI are allowed, so the token goes into the query without
// percent-encoding. An empty token passes.
bool is_query_safe(std::string_view value) {
    for (unsigned char c : value)
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

// Visible ASCII, space and tab: nothing that could end the header line or the request head.
bool is_header_value(std::string_view value) {
    // Bytes of 0x7F and above are refused as well, so a non-ASCII Origin fails too.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    return true;
}

// host and port feed the resolver; host_header and target feed the WebSocket handshake; origin
// becomes its Origin header. sni says whether the TLS server name is sent.
struct Request {
    std::string host;
    std::string port;
    std::string host_header;
    std::string target;
    std::string origin;
    bool sni = true;
};

// Checks the three settings before any of them is put into a string. The token and connection id
// then go in as query values.
Result<Request> build_request(const shell::Settings& s, std::string_view connection_id) {
    if (!is_host_name(s.readaloud_host)) return make_error("the host name is not valid");
    if (!is_query_safe(s.readaloud_client_token))
        return make_error("the client token holds a character that a query cannot carry");
    if (!is_header_value(s.readaloud_origin))
        return make_error("the Origin value holds a character that a header cannot carry");

    Request r;
    r.host = s.readaloud_host;
    r.port = std::to_string(s.readaloud_port);
    // The default port is left out of the Host header: port 443 gives "host", and port 8443 gives
    // "host:8443".
    r.host_header = s.readaloud_port == 443 ? r.host : r.host + ":" + r.port;
    r.target = fmt::format("{}?TrustedClientToken={}&ConnectionId={}", kPath,
                           s.readaloud_client_token, connection_id);
    // The assembled address is parsed only as a final check and is not kept.
    const std::string address = fmt::format("wss://{}{}", r.host_header, r.target);
    if (auto parsed = boost::urls::parse_uri(address); !parsed)
        return make_error(parsed.error().message());
    r.origin = s.readaloud_origin;
    boost::system::error_code ec;
    (void)asio::ip::make_address(r.host, ec);
    // make_address succeeds on an address literal and leaves ec clear, so sni is false for an IPv4
    // literal and true for a name.
    r.sni = static_cast<bool>(ec);  // server names only, never an address literal
    return r;
}

// Everything run_session needs, moved into its frame so the session owns its data while it runs on
// the strand.
struct Job {
    Request request;
    std::string voice;
    std::string text;
    std::string ca_bundle;
    Limits limits;
};

// A time limit over one step. The step's objects belong to the awaiting frame, so `ring` may
// touch them only while the alarm is armed; the strand keeps ringing and disarming apart.
struct Alarm {
    // armed is cleared only by disarm, and fired is set only by the timer's handler. Callers read
    // fired after a failed step to tell a timeout from other errors.
    bool armed = true;
    bool fired = false;
};

// The handler holds the Alarm through a shared_ptr, so the flags outlive the step. `ring` captures
// references into the awaiting frame, so it is called only when the wait ended without error and
// disarm has not run. Rearming the same timer cancels any pending wait, whose handler then returns
// on its error.
template <class Ring>
std::shared_ptr<Alarm> arm(asio::steady_timer& timer, std::chrono::steady_clock::duration limit,
                           Ring ring) {
    auto alarm = std::make_shared<Alarm>();
    timer.expires_after(limit);
    timer.async_wait([alarm, ring](const boost::system::error_code& ec) {
        if (ec || !alarm->armed) return;
        alarm->fired = true;
        ring();
    });
    return alarm;
}

// armed is cleared before cancel because a wait that has already completed, with its handler still
// queued, cannot be cancelled; only the flag stops it.
void disarm(asio::steady_timer& timer, Alarm& alarm) {
    alarm.armed = false;
    timer.cancel();
}

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// When the server declined the upgrade, its HTTP status is added to the text.
std::string handshake_error_text(const boost::system::error_code& ec,
                                 const websocket::response_type& response) {
    if (ec == websocket::error::upgrade_declined && response.result_int() != 0)
        return fmt::format("{} (HTTP {})", ec.message(), response.result_int());
    return ec.message();
}

// Runs on its own strand: connect, send both messages, collect the audio.
asio::awaitable<Answer> run_session(Job job) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;

    ssl::context tls(ssl::context::tls_client);
    // Refuses any protocol version older than TLS 1.2.
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_default_verify_paths(ec);
    // The system roots come first and a configured bundle is added to them. Only a failure to read
    // the bundle ends the call here.
    if (!job.ca_bundle.empty()) {
        tls.load_verify_file(job.ca_bundle, ec);
        if (ec) {
            Answer a = failure(fmt::format("WS connect error: cannot read the CA bundle {}: {}",
                                           job.ca_bundle, ec.message()));
            co_return a;
        }
    }
    tls.set_verify_mode(ssl::verify_peer);

    // The stream, resolver and timer all use this coroutine's strand executor, so alarm handlers
    // and stream handlers never run at once.
    Stream ws(ex, tls);
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex);
    const Request& req = job.request;

    // Name lookup, TCP, TLS and the opening handshake share one limit.
    auto connecting = arm(timer, job.limits.connect, [&resolver, &ws] {
        resolver.cancel();
        beast::get_lowest_layer(ws).cancel();
    });
    // Disarms before answering, so the timer cannot ring into objects of a frame that is about to
    // end.
    auto connect_failure = [&](std::string text) {
        disarm(timer, *connecting);
        return failure(connecting->fired ? std::string("WS connect timeout")
                                         : fmt::format("WS connect error: {}", text));
    };

    const auto endpoints = co_await resolver.async_resolve(
        req.host, req.port, asio::redirect_error(asio::use_awaitable, ec));
    // A step can succeed just as the alarm rings. Checking fired after each step turns that into a
    // timeout instead of going on with a cancelled socket.
    if (ec || connecting->fired) {
        Answer a = connect_failure(ec.message());
        co_return a;
    }
    co_await beast::get_lowest_layer(ws).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || connecting->fired) {
        Answer a = connect_failure(ec.message());
        co_return a;
    }

    // The server name is set before the TLS handshake, and only for names. host_name_verification
    // then checks the certificate against the same host.
    SSL* ssl_handle = ws.next_layer().native_handle();
    if (req.sni && SSL_ctrl(ssl_handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char*>(req.host.c_str())) != 1) {
        Answer a = connect_failure("cannot set the TLS server name");
        co_return a;
    }
    ws.next_layer().set_verify_callback(ssl::host_name_verification(req.host));
    co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec || connecting->fired) {
        Answer a = connect_failure(ec.message());
        co_return a;
    }

    // Beast's own WebSocket timeouts are turned off; the alarms and the deadline below are the
    // only time limits.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // The decorator runs on the handshake request and adds the Origin and User-Agent headers.
    ws.set_option(websocket::stream_base::decorator([&req](websocket::request_type& r) {
        r.set(beast::http::field::origin, req.origin);
        r.set(beast::http::field::user_agent, kUserAgent);
    }));
    websocket::response_type response;
    co_await ws.async_handshake(response, req.host_header, req.target,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec || connecting->fired) {
        Answer a = connect_failure(handshake_error_text(ec, response));
        co_return a;
    }
    disarm(timer, *connecting);

    // No message can be larger than the audio may grow, with the longest header before it.
    ws.read_message_max(job.limits.audio_bytes + kLongestHeader);
    // Both outgoing messages are text frames with CRLF-separated headers.
    ws.text(true);
    // One frame per message: the service is not known to reassemble fragmented messages.
    ws.auto_fragment(false);
    const std::string config = config_message();
    co_await ws.async_write(asio::buffer(config), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        Answer a = failure(fmt::format("WS send config: {}", ec.message()));
        co_return a;
    }

    auto request_id = uuid_v4();
    if (!request_id) {
        Answer a = failure(request_id.error());
        co_return a;
    }
    // The request id is a fresh UUID with its hyphens removed.
    std::erase(*request_id, '-');
    const std::string ssml = ssml_message(*request_id, job.voice, job.text);
    co_await ws.async_write(asio::buffer(ssml), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        Answer a = failure(fmt::format("WS send ssml: {}", ec.message()));
        co_return a;
    }

    std::string audio;
    beast::flat_buffer buffer;
    // The service's close frame ends the stream whatever becomes of the TLS layer after it:
    // a service may drop the TCP connection without a TLS close_notify, which the reply to
    // its close then reports as a truncated stream.
    bool close_received = false;
    // close_received lets a read error after the service's close frame count as the normal end.
    ws.control_callback([&close_received](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) close_received = true;
    });
    // The overall audio limit is a wall-clock deadline; each read also has its own chunk alarm.
    const auto deadline = std::chrono::steady_clock::now() + job.limits.audio;
    for (;;) {
        // Tested only between messages: the last wait may run past the deadline.
        if (std::chrono::steady_clock::now() > deadline) {
            Answer a = failure("WS audio timeout");
            co_return a;
        }
        auto waiting =
            arm(timer, job.limits.chunk, [&ws] { beast::get_lowest_layer(ws).cancel(); });
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        disarm(timer, *waiting);
        // A close frame from the service ends the stream; any other loss is an error.
        if (ec == websocket::error::closed || (ec && close_received)) break;
        if (ec == websocket::error::message_too_big) {
            Answer a = too_large(job.limits);
            co_return a;
        }
        if (ec) {
            Answer a = failure(waiting->fired ? std::string("WS chunk timeout")
                                              : fmt::format("WS recv error: {}", ec.message()));
            co_return a;
        }
        const auto data = buffer.cdata();
        const std::string_view message(static_cast<const char*>(data.data()), data.size());
        if (ws.got_text()) {
            // A text message naming Path:turn.end ends the audio. Every other text message is
            // ignored.
            if (message.find("Path:turn.end") != std::string_view::npos) break;
        } else {
            const std::string_view part = audio_of_binary_frame(message);
            // The limit is checked by subtraction, so audio.size() + part.size() cannot overflow.
            // audio never grows past audio_bytes, so the difference cannot wrap.
            if (part.size() > job.limits.audio_bytes - audio.size()) {
                Answer a = too_large(job.limits);
                co_return a;
            }
            audio += part;
        }
        // The buffer is emptied after every message, so the next read starts from nothing.
        buffer.consume(buffer.size());
    }

    // A stream that ends with no binary audio is a failure, not an empty answer.
    if (audio.empty()) {
        Answer a = failure("Edge TTS: no audio data received");
        co_return a;
    }
    // The connection ends with this frame; no close frame is sent.
    Answer a = Answer::json_text(json::string("mp3:" + base64_encode(audio)));
    co_return a;
}

}  // namespace

// U8_NEXT gives a negative value for a malformed sequence but still moves i forward, so bad bytes
// are skipped without ending the scan. Every row seen is recorded, and then the first seen row in
// table order decides.
std::optional<std::string_view> detect_script_voice(std::string_view text) {
    std::array<bool, kScripts.size()> seen{};
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) continue;
        for (std::size_t row = 0; row < kScripts.size(); ++row)
            if (static_cast<char32_t>(c) >= kScripts[row].first &&
                static_cast<char32_t>(c) <= kScripts[row].last)
                seen[row] = true;
    }
    for (std::size_t row = 0; row < kScripts.size(); ++row)
        if (seen[row]) return kScripts[row].voice;
    return std::nullopt;
}

// A voice containing Neural is used as given, except that an en- voice gives way to a script voice
// when the text holds one. Any other voice is read as a hint. When no hint matches, or no voice is
// given, the text's script decides, then kDefaultVoice.
std::string select_online_voice(std::string_view text, const std::optional<std::string>& voice) {
    if (voice) {
        if (voice->find("Neural") != std::string::npos) {
            if (voice->starts_with("en-"))
                if (auto by_script = detect_script_voice(text)) return std::string(*by_script);
            return *voice;
        }
        if (auto by_hint = hint_voice(lower_case(*voice))) return std::string(*by_hint);
    }
    if (auto by_script = detect_script_voice(text)) return std::string(*by_script);
    return std::string(kDefaultVoice);
}

// The language is the voice up to its second hyphen: "ja-JP-NanamiNeural" gives "ja-JP". A voice
// with fewer than two hyphens gives en-US.
std::string ssml_lang_of_voice(std::string_view voice) {
    const auto first = voice.find('-');
    if (first == std::string_view::npos) return "en-US";
    const auto second = voice.find('-', first + 1);
    if (second == std::string_view::npos) return "en-US";
    return std::string(voice.substr(0, second));
}

// escape_markup is given an apostrophe entity because the SSML attributes are quoted with single
// quotes.
std::string escape_ssml_text(std::string_view text) {
    return escape_markup(text, "&apos;");
}

// The first two bytes are a big-endian header length: bytes 0x00 0x80 mean a 128-byte header, so
// the audio starts at offset 130. When the message is too short for that header, the audio is
// whatever follows the first blank line, or nothing when there is none.
std::string_view audio_of_binary_frame(std::string_view message) {
    const std::size_t n = message.size();
    if (n >= 2) {
        const std::size_t h = (std::size_t{static_cast<std::uint8_t>(message[0])} << 8) |
                              static_cast<std::uint8_t>(message[1]);
        if (n >= h + 2) return message.substr(h + 2);
    }
    const auto blank = message.find("\r\n\r\n");
    if (blank == std::string_view::npos) return {};
    return message.substr(blank + 4);
}

// Builds the JSON from the innermost object out, each level inserted raw into the next. The two
// boundary flags are sent as the strings "false" and "true", not as JSON booleans.
std::string config_message() {
    const std::string metadata = json::Object()
                                     .str("sentenceBoundaryEnabled", "false")
                                     .str("wordBoundaryEnabled", "true")
                                     .ordered();
    const std::string audio = json::Object()
                                  .raw("metadataoptions", metadata)
                                  .str("outputFormat", kOutputFormat)
                                  .ordered();
    const std::string synthesis = json::Object().raw("audio", audio).ordered();
    const std::string context = json::Object().raw("synthesis", synthesis).ordered();
    return fmt::format(
        "X-Timestamp:{}\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config"
        "\r\n\r\n{}",
        kTimestamp, json::Object().raw("context", context).ordered());
}

// Every reading gets rate 0.8. The time stamp carries a Z suffix here but not in the config
// message.
std::string ssml_message(std::string_view request_id, std::string_view voice,
                         std::string_view text) {
    // The voice may come from the page as it is: escaped like the text, so that neither can
    // change the document's structure (a real voice name has nothing to escape).
    return fmt::format(
        "X-RequestId:{}\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:{}Z\r\nPath:ssml"
        "\r\n\r\n<speak version='1.0' xmlns='{}' xml:lang='{}'><voice name='{}'><prosody "
        "rate='0.8'>{}</prosody></voice></speak>",
        request_id, kTimestamp, kSsmlNamespace, escape_ssml_text(ssml_lang_of_voice(voice)),
        escape_ssml_text(voice), escape_ssml_text(text));
}

// Arguments are checked in the order text, voice, useMacosSay, so the first bad one is the one
// reported. The request is fully built before anything is sent. The session runs on a new strand
// of the calling executor, and the caller resumes once it answers.
asio::awaitable<Answer> get_edge_tts_audio_within(tovrana::lib::Args args, Limits limits) {
    auto text = args.text("text");
    if (!text) {
        Answer a = Answer::error(text.error());
        co_return a;
    }
    auto voice = args.optional_text("voice");
    if (!voice) {
        Answer a = Answer::error(voice.error());
        co_return a;
    }
    // Read so that a wrong type is refused like any argument; it changes nothing.
    auto use_macos_say = args.optional_bool("useMacosSay");
    if (!use_macos_say) {
        Answer a = Answer::error(use_macos_say.error());
        co_return a;
    }
    // Without an application context there are no settings to build the request from.
    if (!args.app().context) {
        Answer a = failure("the application settings are not available");
        co_return a;
    }
    const shell::Settings& settings = args.app().context->settings;

    Job job;
    job.voice = select_online_voice(*text, *voice);
    job.text = std::move(*text);
    job.ca_bundle = settings.ca_bundle;
    job.limits = limits;

    auto connection_id = uuid_v4();
    if (!connection_id) {
        Answer a = failure(connection_id.error());
        co_return a;
    }
    auto request = build_request(settings, *connection_id);
    if (!request) {
        Answer a = failure(fmt::format("WS request build error: {}", request.error()));
        co_return a;
    }
    job.request = std::move(*request);

    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto session = run_session(std::move(job));
    Answer answer = co_await asio::co_spawn(strand, std::move(session), asio::use_awaitable);
    co_return answer;
}

// Runs the session with default-constructed Limits.
asio::awaitable<Answer> get_edge_tts_audio(tovrana::lib::Args args) {
    auto task = get_edge_tts_audio_within(std::move(args), Limits{});
    Answer answer = co_await std::move(task);
    co_return answer;
}

}  // namespace tovrana::edge_tts

// The update commands against a loopback HTTPS server, with packages signed by the minisign
// program at test time, and the HTTP client they share with the rest of the program.
#include "shell/handle.h"
#include "shell/runtime.h"
#include "src/lib/update/update.h"
#include "support/encoding.h"
#include "support/http.h"
#include "support/log.h"
#include "tests/support/app.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using shell::Answer;
using testing::HasSubstr;
using testing::StartsWith;
using tovrana::test::answer_text;
using tovrana::test::await_answer;
using tovrana::test::read_file;
using tovrana::test::write_file;

namespace {

// Both signature files and public-key files pass through here, since the manifest and the settings
// hold them Base64-encoded.
std::string base64(const std::string& bytes) {
    return tovrana::base64_encode(bytes);
}

// The tool gets end-of-file on input at once and all its output is discarded, so nothing can wait
// on a prompt and tool chatter stays out of the test log; callers only compare the raw std::system
// status with zero.
int run(const std::string& command) {
    return std::system((command + " </dev/null >/dev/null 2>&1").c_str());
}

// Single quotes keep a path with spaces as one shell word in the commands built below.
std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

using Reply = tovrana::test::Route;

// Keys, certificate and folders made once for the whole suite.
struct Material {
    // Holds every file the suite makes, including the payloads signed by sign() and the
    // package-manager logs.
    fs::path dir;
    // The loopback server presents this self-signed certificate, and the same file is set as the
    // CA bundle so the client accepts it.
    fs::path cert, key;
    // Two minisign key pairs: a is the key the settings trust, and b signs the packages that must
    // be refused as made with another key.
    fs::path pub_a, sec_a, pub_b, sec_b;
    // True only when all three tool runs returned zero; every test that needs the files asserts it
    // first.
    bool ok = false;
};

// The function-local static runs the tools once per test program, on first use, and later calls
// reuse the same files; C++ makes that first initialization thread-safe.
Material& material() {
    static Material m = [] {
        Material x;
        // Kept to the end of the test program, which removes it.
        static const tovrana::test::TempDir folder("tovrana-update-it");
        x.dir = folder.path();
        x.cert = x.dir / "cert.pem";
        x.key = x.dir / "key.pem";
        x.pub_a = x.dir / "a.pub";
        x.sec_a = x.dir / "a.key";
        x.pub_b = x.dir / "b.pub";
        x.sec_b = x.dir / "b.key";
        x.ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                   quoted(x.key) + " -out " + quoted(x.cert)) == 0 &&
               run("minisign -G -W -p " + quoted(x.pub_a) + " -s " + quoted(x.sec_a)) == 0 &&
               run("minisign -G -W -p " + quoted(x.pub_b) + " -s " + quoted(x.sec_b)) == 0;
        return x;
    }();
    return m;
}

// Signs `bytes` and answers the signature file's text Base64-encoded, as a manifest holds it.
std::string sign(const std::string& bytes, const fs::path& secret, bool legacy = false) {
    // Each call gets its own payload file name, so a signature made later in a test never
    // overwrites an earlier one that is still in use.
    static std::atomic<int> n{0};
    const fs::path file = material().dir / ("payload-" + std::to_string(n++));
    write_file(file, bytes);
    const fs::path sig = file.string() + ".minisig";
    const int rc = run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(secret) +
                       " -m " + quoted(file) + " -x " + quoted(sig) + " -t 'release 9.9.9'");
    // EXPECT rather than ASSERT, since ASSERT only works in functions returning void.
    EXPECT_EQ(rc, 0);
    return base64(read_file(sig));
}

std::string unbase64(const std::string& text) {
    auto bytes = tovrana::base64_decode(text);
    // Invalid Base64 gives an empty string, so the callers here get no text rather than an error.
    return bytes ? *bytes : std::string();
}

// The two algorithm bytes of a Base64-encoded signature file ("Ed" legacy, "ED" prehashed).
std::string signature_algorithm(const std::string& signature_base64) {
    // A signature file is lines of text: the untrusted comment, then the Base64 signature. The
    // second line is cut out and decoded, and its first two bytes are the algorithm.
    const std::string text = unbase64(signature_base64);
    const auto line2 = text.find('\n') + 1;
    return unbase64(text.substr(line2, text.find('\n', line2) - line2)).substr(0, 2);
}

// The whole .pub file, comment line included, is encoded; this is the form that
// settings.update_pubkey is given in SetUp.
std::string pubkey(const fs::path& pub) {
    return base64(read_file(pub));
}

// Each test gets a fresh HTTPS server, a fresh app context pointed at it and a fresh install
// folder, so routes and installed files never carry over between tests.
class UpdateTest : public testing::Test {
  protected:
    void SetUp() override {
        // An ASSERT failing in SetUp stops the test before its body runs.
        ASSERT_TRUE(material().ok) << "openssl and minisign are needed (scripts/setup)";
        const tovrana::test::TestCertificate tls{material().cert, material().key, true};
        server_ = std::make_unique<tovrana::test::RoutedServer>(&tls);
        auto built = shell::build_app_context();
        ASSERT_TRUE(built.ok());
        ctx_ = std::make_unique<shell::AppContext>(std::move(built).value());
        ctx_->settings.update_manifest_url = server_->url("/desktop-tv/latest.json");
        ctx_->settings.update_pubkey = pubkey(material().pub_a);
        // Without this bundle the self-signed loopback certificate is not trusted;
        // LatestVersionChecksTheServerCertificate depends on that.
        ctx_->settings.ca_bundle = material().cert.string();
        app_ = std::make_shared<shell::AppHandle>();
        // app_ holds a raw pointer into ctx_. Members are destroyed in reverse order, so app_ goes
        // before the context it points to.
        app_->context = ctx_.get();

        std::random_device rd;
        // A random suffix keeps install folders apart when tests run one after another or in
        // parallel within the shared material folder.
        install_dir_ = material().dir / ("install-" + std::to_string(rd()));
        fs::create_directories(install_dir_);
        appimage_ = install_dir_ / "Tovrana.AppImage";
        // The literal is split after "\x7f" because a hex escape takes every following hex digit:
        // written together, "\x7fE" would be read as one escape for 0x7FE.
        write_file(appimage_,
                   "\x7f"
                   "ELF old program");
        ::chmod(appimage_.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing when the folder is already gone.
        fs::remove_all(install_dir_, ec);
    }

    void manifest(unsigned status, const std::string& body,
                  const std::string& type = "application/json") {
        // Each call replaces what the manifest path answers; the case loops rely on that to serve
        // a new manifest per case.
        server_->route("/desktop-tv/latest.json", {status, body, type});
    }
    // A manifest offering `version` for the given platform keys, each pointing at `path`.
    void offer(const std::string& version, const std::string& path, const std::string& signature,
               std::vector<std::string> keys = {"linux-x86_64"}, bool notes = true) {
        // Every given platform key maps to the same URL and signature; when notes are left out,
        // check_for_updates answers a null body.
        boost::json::object platforms;
        for (const auto& k : keys)
            platforms[k] = {{"url", server_->url(path)}, {"signature", signature}};
        boost::json::object m{
            {"version", version}, {"pub_date", "2025-05-01T10:00:00Z"}, {"platforms", platforms}};
        if (notes) m["notes"] = "Faster start";
        manifest(200, boost::json::serialize(m));
    }

    Answer latest() {
        // The command is called directly, with an empty payload and the fixture's handle.
        tovrana::lib::Args args("check_latest_version", shell::Payload{}, app_);
        return await_answer(tovrana::lib::check_latest_version(std::move(args)));
    }
    // Runs as the unpacked program does: neither an AppImage nor a listed deb.
    tovrana::lib::InstallEnv plain_env() {
        // The empty first field means no AppImage, and the last two paths name files that are
        // never created, so no package record is found.
        return {"", install_dir_ / "tovrana", install_dir_, install_dir_ / "no-dpkg",
                install_dir_ / "no-record"};
    }
    tovrana::lib::InstallEnv appimage_env() {
        // The executable sits inside a .mount_ folder beside the AppImage; that folder is the
        // second entry the directory counts in the install tests expect.
        fs::create_directories(install_dir_ / ".mount_Xy12");
        return {appimage_.string(), install_dir_ / ".mount_Xy12" / "usr" / "bin" / "tovrana",
                install_dir_, install_dir_ / "no-dpkg", install_dir_ / "no-record"};
    }
    Answer check(tovrana::lib::InstallEnv env) {
        // Awaits the coroutine to completion; tests whose install ends in a restart cannot use
        // this and spawn the task instead.
        return await_answer(tovrana::lib::check_for_updates_in(app_, std::move(env)));
    }
    Answer install(tovrana::lib::InstallEnv env) {
        return await_answer(tovrana::lib::download_and_install_update_in(app_, std::move(env)));
    }

    std::unique_ptr<tovrana::test::RoutedServer> server_;
    std::unique_ptr<shell::AppContext> ctx_;
    std::shared_ptr<shell::AppHandle> app_;
    // appimage_ is the installed program that every failure test checks is still the old bytes.
    fs::path install_dir_, appimage_;
};

// --- check_latest_version ---------------------------------------------------------------

TEST_F(UpdateTest, LatestVersionAnswersTheRecordInItsKeyOrder) {
    // The manifest lists notes before pub_date and leaves the entry without a signature. The
    // answer below still comes out in the record's own key order, and downloadUrl is taken from
    // the linux-x86_64 entry.
    manifest(200, R"({"version":"1.3.83","notes":"Faster start","pub_date":"x",
        "platforms":{"linux-x86_64":{"url":"https://dl.example/t.AppImage"}}})");
    const tovrana::test::LogCapture capture;
    const Answer a = latest();
    tovrana::log::clear_outputs();
    EXPECT_EQ(answer_text(a),
              R"(ok: {"available":true,"currentVersion":"1.3.82",)"
              R"("downloadUrl":"https://dl.example/t.AppImage","latestVersion":"1.3.83",)"
              R"("notes":"Faster start"})");
    // The info line names both versions, the verdict and the platform key that was looked up.
    EXPECT_TRUE(
        capture.has("[tovrana_lib][INFO] [Updater] current=1.3.82 latest=1.3.83 available=true "
                    "platform=linux-x86_64"));
}

TEST_F(UpdateTest, LatestVersionComparesByItsOwnRuleAndReadsAnyStatus) {
    struct Case {
        unsigned status;
        std::string body;
        std::string want;
    };
    const std::vector<Case> cases = {
        {200, R"({"version":"1.3.82"})", R"("available":false,)"},
        {200, R"({"version":"1.4"})", R"("available":true,)"},
        {200, R"({"version":"1.3.82.9"})", R"("available":false,)"},
        {200, R"({"version":"v2.0.0"})", R"("latestVersion":"v2.0.0")"},
        {200, R"({"version":"v2.0.0"})", R"("available":false,)"},
        {200, R"({"version":2})", R"("latestVersion":"0.0.0")"},
        // Without "platforms" or "notes": empty texts.
        {200, R"({"version":"1.3.83","platforms":{"linux-aarch64":{"url":"u"}}})",
         R"("downloadUrl":"","latestVersion":"1.3.83","notes":""})"},
        // The status is not looked at: a JSON error body is read as a manifest.
        {500, R"({"error":"boom"})", R"("available":false,"currentVersion":"1.3.82")"},
        {404, "{}", R"("latestVersion":"0.0.0")"},
        {200, "[1,2]", R"("latestVersion":"0.0.0")"},
    };
    for (const auto& c : cases) {
        manifest(c.status, c.body);
        // The body is streamed into a failing expectation so the case that broke can be told
        // apart.
        EXPECT_THAT(answer_text(latest()), HasSubstr(c.want)) << c.body;
    }
}

TEST_F(UpdateTest, LatestVersionRefusesABodyThatIsNotJson) {
    // A body that is not JSON is refused whatever the status; the empty 200 body shows the same
    // parse error.
    manifest(404, "<html>Not here</html>", "text/html");
    EXPECT_THAT(answer_text(latest()), StartsWith("error: Parse error: "));
    manifest(200, "");
    EXPECT_THAT(answer_text(latest()), StartsWith("error: Parse error: "));
}

TEST_F(UpdateTest, LatestVersionChecksTheServerCertificate) {
    manifest(200, R"({"version":"1.3.83"})");
    ctx_->settings.ca_bundle.clear();  // the loopback certificate is trusted only through it
    // With the bundle cleared the client falls back to its default trust, which does not hold the
    // loopback certificate, so the TLS handshake fails.
    EXPECT_THAT(answer_text(latest()), StartsWith("error: Network error: "));
    ctx_->settings.ca_bundle = (install_dir_ / "absent.pem").string();
    // A bundle path that cannot be read is reported as such, not as a network error.
    EXPECT_THAT(answer_text(latest()), StartsWith("error: cannot read the CA bundle "));
}

// Slow: waits out the 10-second limit of the request.
TEST(UpdateSlow, LatestVersionGivesUpOnAServerThatNeverAnswers) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor listens but never accepts, so the
    // kernel completes the TCP connection while no TLS answer ever comes, and only the request's
    // time limit ends the wait.
    tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // never accepts
    auto built = shell::build_app_context();
    ASSERT_TRUE(built.ok());
    // A context of its own, without the fixture's server or CA bundle, since the handshake never
    // gets as far as a certificate.
    shell::AppContext ctx = std::move(built).value();
    ctx.settings.update_manifest_url =
        "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/latest.json";
    auto app = std::make_shared<shell::AppHandle>();
    app->context = &ctx;
    tovrana::lib::Args args("check_latest_version", shell::Payload{}, app);
    const Answer a = await_answer(tovrana::lib::check_latest_version(std::move(args)));
    EXPECT_THAT(answer_text(a), StartsWith("error: Network error: Timeout was reached"));
}

// --- check_for_updates ------------------------------------------------------------------

TEST_F(UpdateTest, CheckForUpdatesAnswersTheUpdateRecord) {
    // check_for_updates does not verify the signature text, so any Base64 text serves here.
    offer("1.4.0", "/pkg", "c2ln");
    EXPECT_EQ(answer_text(check(plain_env())),
              R"(ok: {"available":true,"body":"Faster start","currentVersion":"1.3.82",)"
              R"("version":"1.4.0"})");
    // The server records every request, so the headers the updater sent with the manifest fetch
    // can be checked.
    const auto seen = server_->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().header("accept"), "application/json");
    EXPECT_EQ(seen.back().header("user-agent"), "Tovrana-updater/1.3.82");

    offer("1.4.0", "/pkg", "c2ln", {"linux-x86_64"}, /*notes=*/false);
    EXPECT_THAT(answer_text(check(plain_env())), HasSubstr(R"("body":null,)"));
}

TEST_F(UpdateTest, CheckForUpdatesUsesSemanticVersionPrecedence) {
    struct Case {
        std::string version;
        bool available;
    };
    // Semantic-version precedence: a pre-release of the current version ranks below it, build
    // metadata after + is ignored so 1.3.82+7 equals 1.3.82, and 1.3.83-beta.1 is newer. A version
    // that is not newer answers only available false.
    for (const auto& c : std::vector<Case>{{"1.3.82", false},
                                           {"1.3.81", false},
                                           {"1.3.82-beta.1", false},
                                           {"1.3.83-beta.1", true},
                                           {"1.3.82+7", false},
                                           {"2.0.0", true}}) {
        offer(c.version, "/pkg", "c2ln");
        EXPECT_EQ(answer_text(check(plain_env())),
                  c.available ? R"(ok: {"available":true,"body":"Faster start",)"
                                R"("currentVersion":"1.3.82","version":")" +
                                    c.version + R"("})"
                              : R"(ok: {"available":false})")
            << c.version;
    }
}

TEST_F(UpdateTest, CheckForUpdatesFailures) {
    const tovrana::test::LogCapture capture;
    struct Case {
        unsigned status;
        std::string body;
        std::string want;
    };
    // A 204 with an empty body means no update, while a 404 fails even with a JSON body. After the
    // status, the manifest is checked for its fields, the semantic version, the date format and
    // the signature, in the order these cases show.
    const std::vector<Case> cases = {
        {204, "", R"(ok: {"available":false})"},
        {404, "{}",
         "error: Update check failed: Could not fetch a valid release JSON from the remote"},
        {200, "<html>", "error: Update check failed: "},
        {200, R"({"notes":"x","platforms":{}})",
         "error: Update check failed: missing field `version`"},
        {200, R"({"version":"v1.4.0","platforms":{}})",
         "error: Update check failed: `v1.4.0` is not a semantic version"},
        {200,
         R"({"version":"1.4.0","pub_date":"yesterday","platforms":{"linux-x86_64":
            {"url":"https://x.example/p","signature":"s"}}})",
         "error: Update check failed: `pub_date` is not an RFC 3339 date-time"},
        {200, R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://x.example/p"}}})",
         "error: Update check failed: missing field `signature`"},
        {200, R"({"version":"1.4.0","url":"https://x.example/p"})",
         "error: Update check failed: missing field `signature`"},
        // The target is looked for before the version is compared.
        {200,
         R"({"version":"1.0.0","platforms":{"windows-x86_64":
            {"url":"https://x.example/p","signature":"s"}}})",
         "error: Update check failed: None of the fallback platforms `linux-x86_64` were found "
         "in the response `platforms` object"},
    };
    for (const auto& c : cases) {
        manifest(c.status, c.body);
        // Only the start of each error is fixed, since the parser may add position details after
        // it.
        EXPECT_THAT(answer_text(check(plain_env())), StartsWith(c.want)) << c.body;
    }
    tovrana::log::clear_outputs();
    // Both the status failure and the parse failure also leave their own error lines in the log.
    EXPECT_TRUE(
        capture.has("[tovrana_shell::updater][ERROR] update endpoint did not respond "
                    "with a successful status code"));
    EXPECT_TRUE(
        capture.has("[tovrana_shell::updater][ERROR] failed to deserialize update "
                    "response: missing field `version`"));
}

TEST_F(UpdateTest, CheckForUpdatesTakesASingleTargetManifestAndThePackageKindFirst) {
    // A manifest without platforms, holding url and signature at top level, serves every platform.
    manifest(200, R"({"version":"1.5.0","url":"https://x.example/p","signature":"s"})");
    EXPECT_THAT(answer_text(check(plain_env())), HasSubstr(R"("version":"1.5.0")"));
    // An AppImage run wants its own entry and falls back to the plain one.
    offer("1.5.0", "/pkg", "c2ln", {"linux-x86_64"});
    EXPECT_THAT(answer_text(check(appimage_env())), HasSubstr(R"("available":true)"));
}

TEST_F(UpdateTest, UpdaterUnavailableWithoutAnHttpsEndpoint) {
    // Port 1 is never contacted: the scheme alone makes the updater unavailable, and installing is
    // refused the same way.
    ctx_->settings.update_manifest_url = "http://127.0.0.1:1/desktop-tv/latest.json";
    EXPECT_EQ(answer_text(check(plain_env())),
              "error: Updater unavailable: The configured updater endpoint must use the `https` "
              "protocol: http://127.0.0.1:1/desktop-tv/latest.json");
    EXPECT_THAT(answer_text(install(plain_env())), StartsWith("error: Updater unavailable: "));
}

TEST_F(UpdateTest, NetworkFailureOfTheUpdaterIsACheckFailure) {
    // Nothing listens on loopback port 1, so the connection is refused; here it is reported as a
    // failed check rather than as the network error that check_latest_version gives.
    ctx_->settings.update_manifest_url = "https://127.0.0.1:1/desktop-tv/latest.json";
    EXPECT_THAT(answer_text(check(plain_env())),
                StartsWith("error: Update check failed: Couldn't connect to server"));
}

// --- signatures -------------------------------------------------------------------------

TEST(Minisign, VerifiesSignaturesMadeByTheMinisignProgram) {
    ASSERT_TRUE(material().ok);
    // The zeros are appended as a std::string so they stay in the data; inside a string literal
    // the first one would end it.
    const std::string data =
        "\x7f"
        "ELF a package body\n" +
        std::string(1000, '\0');
    const std::string key_a = pubkey(material().pub_a);
    const std::string prehashed = sign(data, material().sec_a);
    const std::string legacy = sign(data, material().sec_a, /*legacy=*/true);
    const std::string by_b = sign(data, material().sec_b);
    // minisign marks prehashed signatures "ED" and legacy ones "Ed"; both must verify against key
    // a.
    EXPECT_EQ(signature_algorithm(prehashed), "ED");
    EXPECT_EQ(signature_algorithm(legacy), "Ed");

    EXPECT_TRUE(tovrana::lib::verify_signature(data, prehashed, key_a).ok());
    EXPECT_TRUE(tovrana::lib::verify_signature(data, legacy, key_a).ok());

    std::string tampered = data;
    // Flipping the lowest bit of one byte must defeat both the prehashed and the legacy signature.
    tampered[10] ^= 1;
    for (const auto& sig : {prehashed, legacy}) {
        const auto r = tovrana::lib::verify_signature(tampered, sig, key_a);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "The signature verification failed");
    }
    // A signature by key b is recognised by its key id and reported apart from a bad signature.
    const auto other = tovrana::lib::verify_signature(data, by_b, key_a);
    ASSERT_FALSE(other.ok());
    EXPECT_THAT(other.error(),
                StartsWith("The signature was created with a different key than the one provided"));
}

TEST(Minisign, TheTrustedCommentIsCoveredByTheGlobalSignature) {
    ASSERT_TRUE(material().ok);
    const std::string data = "payload";
    const fs::path file = material().dir / "comment-payload";
    write_file(file, data);
    // Without -x minisign writes file.minisig beside the payload, which is read back below.
    ASSERT_EQ(run("minisign -S -s " + quoted(material().sec_a) + " -m " + quoted(file) +
                  " -t 'version 1.0.0'"),
              0);
    std::string text = read_file(file.string() + ".minisig");
    const std::string key = pubkey(material().pub_a);
    ASSERT_TRUE(tovrana::lib::verify_signature(data, base64(text), key).ok());
    // "version 1.0.0" is 13 characters and is replaced by text of the same length, so only the
    // trusted comment changes; the global signature covers it, so verification must fail even
    // though the data signature still holds.
    text.replace(text.find("version 1.0.0"), 13, "version 9.0.0");
    const auto r = tovrana::lib::verify_signature(data, base64(text), key);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("The signature verification failed"));
}

// --- download_and_install_update --------------------------------------------------------

TEST_F(UpdateTest, InstallAnswersAlreadyUpToDate) {
    // Both no update at all (204) and a version equal to the current one are answered as errors,
    // and the AppImage is left as it was.
    manifest(204, "");
    EXPECT_EQ(answer_text(install(appimage_env())), "error: Already up to date");
    offer("1.3.82", "/pkg", "c2ln");
    EXPECT_EQ(answer_text(install(appimage_env())), "error: Already up to date");
    EXPECT_EQ(read_file(appimage_),
              "\x7f"
              "ELF old program");
}

TEST_F(UpdateTest, InstallFailuresLeaveTheProgramUntouched) {
    const std::string package =
        "\x7f"
        "ELF new program";
    std::string tampered = package;
    tampered.back() ^= 1;
    struct Case {
        std::string served;  // empty: the download answers 404
        std::string signature;
        std::string want;
    };
    // sign() runs while this list is built, before any route is set. The last signature decodes to
    // text that is not a signature file at all.
    const std::vector<Case> cases = {
        {"", sign(package, material().sec_a),
         "error: Install failed: `Download request failed with status: 404 Not Found`"},
        {package, sign(package, material().sec_b),
         "error: Install failed: The signature was created with a different key than the one "
         "provided"},
        {tampered, sign(package, material().sec_a),
         "error: Install failed: The signature verification failed"},
        {package, "bm90IGEgc2lnbmF0dXJl", "error: Install failed: the update signature is not"},
    };
    for (const auto& c : cases) {
        if (c.served.empty())
            server_->route("/pkg", {404, "gone", "text/plain"});
        else
            server_->route("/pkg", {200, c.served, "application/octet-stream"});
        offer("1.4.0", "/pkg", c.signature);
        EXPECT_THAT(answer_text(install(appimage_env())), StartsWith(c.want));
        EXPECT_EQ(read_file(appimage_),
                  "\x7f"
                  "ELF old program");
        // Two entries means the AppImage and its .mount_ folder only: no downloaded or temporary
        // file is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_), fs::directory_iterator()), 2)
            << "only the program and its mount folder";
    }
    const auto seen = server_->seen();
    ASSERT_FALSE(seen.empty());
    // The last request of the loop was the package download, sent with a binary Accept header.
    EXPECT_EQ(seen.back().target, "/pkg");
    EXPECT_EQ(seen.back().header("accept"), "application/octet-stream");
}

TEST_F(UpdateTest, AVerifiedPackageIsNotInstalledOverAnUnknownInstallation) {
    const std::string package =
        "\x7f"
        "ELF new program";
    server_->route("/pkg", {200, package, "application/octet-stream"});
    offer("1.4.0", "/pkg", sign(package, material().sec_a));
    // The signature checks out, yet with no AppImage path and no package record the installer
    // refuses to guess how the program was installed.
    EXPECT_THAT(answer_text(install(plain_env())),
                StartsWith("error: Install failed: the program was not installed from an "
                           "AppImage, a deb or an rpm package"));
}

TEST_F(UpdateTest, InstallReplacesTheAppImageAtomicallyAndRestarts) {
    const std::string package =
        "\x7f"
        "ELF new program, version 1.4.0";
    server_->route("/pkg", {200, package, "application/octet-stream"});
    // The plain entry points at a different build with a signature that cannot verify, so picking
    // it would fail; success shows the appimage entry was chosen.
    server_->route("/wrong", {200,
                              "\x7f"
                              "ELF the plain build",
                              "application/octet-stream"});
    // The AppImage's own entry wins over the plain one.
    boost::json::object m{
        {"version", "1.4.0"},
        {"platforms",
         {{"linux-x86_64", {{"url", server_->url("/wrong")}, {"signature", "c2ln"}}},
          {"linux-x86_64-appimage",
           {{"url", server_->url("/pkg")}, {"signature", sign(package, material().sec_a)}}}}}};
    manifest(200, boost::json::serialize(m));

    // Opened before the install: if the new file takes the path by rename, this descriptor still
    // reads the old contents, which the pread check below relies on.
    const int old_fd = ::open(appimage_.c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    auto restarted = std::make_shared<std::promise<void>>();
    auto restarted_future = restarted->get_future();
    // The promise sits behind a shared_ptr so the hook and the test share one; the lambda copies
    // only the pointer.
    app_->restart = [restarted] { restarted->set_value(); };

    // Never answered when the restart happens: the shell ends the process.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The coroutine is spawned rather than awaited, and its flag is shared so the test can read it
    // while the task may still be alive.
    shell::spawn([](shell::asio::awaitable<Answer> t,
                    std::shared_ptr<std::atomic<bool>> flag) -> shell::asio::awaitable<void> {
        co_await std::move(t);
        *flag = true;
    }(tovrana::lib::download_and_install_update_in(app_, appimage_env()), answered));
    // The 30-second bound keeps a hung install from stalling the suite.
    ASSERT_EQ(restarted_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    EXPECT_EQ(read_file(appimage_), package);
    struct stat st {};
    ASSERT_EQ(::stat(appimage_.c_str(), &st), 0);
    // The replacement keeps the executable mode the old file had.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    char buf[64] = {};
    ASSERT_GT(::pread(old_fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_STREQ(buf,
                 "\x7f"
                 "ELF old program")
        << "the old file was rewritten in place";
    ::close(old_fd);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_), fs::directory_iterator()), 2);
    EXPECT_FALSE(*answered);
}

// --- packages through the package manager ------------------------------------------------

// Stand-ins for the package manager and the privilege program, first on PATH: each records
// its arguments and the package it was given, and fails when told to.
class PackageManagerTest : public UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        bin_ = install_dir_ / "bin";
        fs::create_directories(bin_);
        // Each stub appends "<tool> <first arg>" to the log, copies its second argument (the
        // package file) to "received", and exits 1 with an error text when the "fail" file exists.
        for (const char* tool : {"dpkg", "rpm"})
            script(tool, "echo \"$(basename \"$0\") $1\" >> '" + log_.string() +
                             "'\n"
                             "cp \"$2\" '" +
                             (install_dir_ / "received").string() +
                             "'\n"
                             "if [ -e '" +
                             (install_dir_ / "fail").string() +
                             "' ]; then\n"
                             "  echo 'error: dependency problem' >&2; exit 1\nfi\n");
        // The pkexec stub logs itself and then runs its arguments, so a run as non-root passes
        // through it to the package-manager stub.
        script("pkexec", "echo pkexec >> '" + log_.string() + "'\nexec \"$@\"\n");
        // The old PATH is kept so TearDown can put it back; the stub folder goes first so it
        // shadows the system tools.
        old_path_ = std::getenv("PATH");
        ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        UpdateTest::TearDown();
    }
    void script(const std::string& name, const std::string& body) {
        write_file(bin_ / name, "#!/bin/sh\n" + body);
        ::chmod((bin_ / name).c_str(), 0755);
    }
    // Installed from a package that recorded its kind.
    tovrana::lib::InstallEnv package_env(const std::string& kind) {
        // The kind is written with a trailing newline, and the fifth path points at this file as
        // the package record.
        write_file(install_dir_ / "package-kind", kind + "\n");
        return {"", install_dir_ / "tovrana", install_dir_, install_dir_ / "no-dpkg",
                install_dir_ / "package-kind"};
    }
    std::string expected_log(const std::string& tool, const std::string& flag) {
        // For example, a non-root rpm run should log "pkexec\nrpm -U\n", while a root run logs
        // only "rpm -U\n".
        return (::geteuid() == 0 ? "" : "pkexec\n") + tool + " " + flag + "\n";
    }

    // The log lives outside the install folder, so it is not among the files counted or scanned
    // there.
    fs::path bin_, log_ = material().dir / ("pm-" + std::to_string(std::random_device()()));
    std::string old_path_;
};

TEST_F(PackageManagerTest, DebAndRpmPackagesGoThroughThePackageManagerAsRoot) {
    struct Case {
        std::string kind, package, tool, flag;
    };
    const std::vector<Case> cases = {
        {"deb", "!<arch>\ndebian-binary   new deb", "dpkg", "-i"},
        {"rpm", "\xed\xab\xee\xdb new rpm", "rpm", "-U"},
    };
    for (const auto& c : cases) {
        // Cleared per case, so each expected log holds one run only.
        fs::remove(log_);
        server_->route("/pkg", {200, c.package, "application/octet-stream"});
        // The package is offered under both the kind-specific key and the plain key.
        offer("1.4.0", "/pkg", sign(c.package, material().sec_a),
              {"linux-x86_64-" + c.kind, "linux-x86_64"});
        auto restarted = std::make_shared<std::promise<void>>();
        auto done = restarted->get_future();
        app_->restart = [restarted] { restarted->set_value(); };
        shell::spawn([](shell::asio::awaitable<Answer> t) -> shell::asio::awaitable<void> {
            co_await std::move(t);
        }(tovrana::lib::download_and_install_update_in(app_, package_env(c.kind))));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.kind;
        // The log proves the tool, its flag and, for non-root runs, the privilege step.
        EXPECT_EQ(read_file(log_), expected_log(c.tool, c.flag));
        EXPECT_EQ(read_file(install_dir_ / "received"), c.package);
        // The package file handed over is gone afterwards.
        for (const auto& e : fs::directory_iterator(install_dir_))
            EXPECT_THAT(e.path().filename().string(), testing::Not(StartsWith("tovrana-update-")));
    }
}

TEST_F(PackageManagerTest, AFailedInstallSaysWhyAndDoesNotRestart) {
    // The "fail" file makes the rpm stub exit 1 with a dependency error on stderr; the answer must
    // quote the flag, the exit status and that text.
    const std::string package = "\xed\xab\xee\xdb new rpm";
    write_file(install_dir_ / "fail", "");
    server_->route("/pkg", {200, package, "application/octet-stream"});
    offer("1.4.0", "/pkg", sign(package, material().sec_a));
    bool restarted = false;
    app_->restart = [&restarted] { restarted = true; };
    const std::string a = answer_text(install(package_env("rpm")));
    EXPECT_THAT(a, StartsWith("error: Install failed: "));
    EXPECT_THAT(a, HasSubstr("\"-U\""));
    EXPECT_THAT(a, HasSubstr("exit status: 1: error: dependency problem"));
    EXPECT_FALSE(restarted);

    // A package of the wrong kind never reaches the package manager.
    fs::remove(log_);
    const std::string deb = "!<arch>\nnot for rpm";
    server_->route("/pkg", {200, deb, "application/octet-stream"});
    offer("1.4.0", "/pkg", sign(deb, material().sec_a));
    // An rpm install refuses these bytes by their content before any tool runs; the absent log
    // proves neither stub was started.
    EXPECT_EQ(answer_text(install(package_env("rpm"))),
              "error: Install failed: the downloaded update is not an rpm package");
    EXPECT_FALSE(fs::exists(log_));
}

// A real rpm package, built here, taken through the real rpm tool into a private root.
TEST_F(PackageManagerTest, ARealRpmIsInstalledByRpmUpgrade) {
    const fs::path top = install_dir_ / "rpmbuild";
    const fs::path rpm_root = install_dir_ / "rpm-root";
    fs::create_directories(top / "SPECS");
    fs::create_directories(rpm_root);
    // A noarch package holding one file, so rpmbuild needs no compiler and the result installs on
    // any architecture.
    write_file(top / "SPECS" / "probe.spec",
               "Name: tovrana\nVersion: 1.4.0\nRelease: 1\nSummary: probe\nLicense: none\n"
               "BuildArch: noarch\n%description\nprobe\n%install\n"
               "mkdir -p %{buildroot}/usr/lib/tovrana\n"
               "echo 'release 1.4.0' > %{buildroot}/usr/lib/tovrana/probe\n"
               "%files\n/usr/lib/tovrana/probe\n");
    // _topdir keeps rpmbuild inside the install folder; the package lands in RPMS/noarch under
    // name-version-release.arch.rpm.
    ASSERT_EQ(run("rpmbuild --quiet -bb --define '_topdir " + top.string() + "' " +
                  quoted(top / "SPECS" / "probe.spec")),
              0);
    const std::string package = read_file(top / "RPMS" / "noarch" / "tovrana-1.4.0-1.noarch.rpm");
    ASSERT_FALSE(package.empty());
    // The installer runs "rpm -U <file>"; here rpm works on a root of its own.
    script("rpm", "exec /usr/bin/rpm --root '" + rpm_root.string() + "' \"$@\"\n");

    server_->route("/pkg.rpm", {200, package, "application/x-rpm"});
    // Only the rpm key is offered, so the plain entry cannot be the one taken.
    offer("1.4.0", "/pkg.rpm", sign(package, material().sec_a), {"linux-x86_64-rpm"});
    auto restarted = std::make_shared<std::promise<void>>();
    auto done = restarted->get_future();
    app_->restart = [restarted] { restarted->set_value(); };
    shell::spawn([](shell::asio::awaitable<Answer> t) -> shell::asio::awaitable<void> {
        co_await std::move(t);
    }(tovrana::lib::download_and_install_update_in(app_, package_env("rpm"))));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The file from the package and the package query in the private root both show a real upgrade
    // took place.
    EXPECT_EQ(read_file(rpm_root / "usr" / "lib" / "tovrana" / "probe"), "release 1.4.0\n");
    EXPECT_EQ(run("/usr/bin/rpm --root " + quoted(rpm_root) + " -q tovrana-1.4.0-1"), 0);
}

// --- AppImage updates in an archive -----------------------------------------------------

std::string tar_gz(const fs::path& dir,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    // Earlier files are removed first so the tree holds only the files of this call.
    const fs::path root = dir / "tree";
    fs::remove_all(root);
    std::string names;
    for (const auto& [name, bytes] : files) {
        fs::create_directories((root / name).parent_path());
        write_file(root / name, bytes);
        // Each name is quoted and listed explicitly, so the archive holds exactly these members,
        // stored under paths relative to root through tar's -C.
        names += " '" + name + "'";
    }
    const fs::path out = dir / "update.tar.gz";
    EXPECT_EQ(run("tar -C " + quoted(root) + " -czf " + quoted(out) + names), 0);
    return read_file(out);
}

TEST_F(UpdateTest, AnAppImageArrivingInAnArchiveIsTakenOutOfIt) {
    const std::string inner =
        "\x7f"
        "ELF new program from the archive";
    const std::string archive =
        tar_gz(install_dir_, {{"README", "read me"}, {"Tovrana_1.4.0_amd64.AppImage", inner}});
    server_->route("/pkg.tar.gz", {200, archive, "application/gzip"});
    offer("1.4.0", "/pkg.tar.gz", sign(archive, material().sec_a), {"linux-x86_64-appimage"});
    auto restarted = std::make_shared<std::promise<void>>();
    auto done = restarted->get_future();
    app_->restart = [restarted] { restarted->set_value(); };
    shell::spawn([](shell::asio::awaitable<Answer> t) -> shell::asio::awaitable<void> {
        co_await std::move(t);
    }(tovrana::lib::download_and_install_update_in(app_, appimage_env())));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(read_file(appimage_), inner);
}

TEST_F(UpdateTest, ArchivesWithoutAnAppImageAreRefused) {
    const std::string no_appimage = tar_gz(install_dir_, {{"tovrana",
                                                           "\x7f"
                                                           "ELF"}});
    // 5000 repeated bytes compress to a short gzip stream, and cutting it in half leaves it
    // without its end.
    std::string truncated = tar_gz(install_dir_, {{"x.AppImage", std::string(5000, 'a')}});
    truncated.resize(truncated.size() / 2);
    struct Case {
        std::string bytes, want;
    };
    for (const auto& c : std::vector<Case>{
             {no_appimage, "the update archive holds no AppImage"},
             {truncated, "the update archive is not a complete gzip file"},
             {"\x1f\x8b not gzip at all", "the update archive is not a complete gzip file"}}) {
        // The archive reader is called directly, with no server and no signature.
        const auto r = tovrana::lib::appimage_from_archive(c.bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.want);
    }
}

// --- the updater plugin's page commands ---------------------------------------------------

class UpdaterPluginTest : public UpdateTest {
  protected:
    Answer call(const std::string& command, boost::json::value args = nullptr) {
        // Every plugin command runs as from an AppImage, so installs replace appimage_.
        return await_answer(tovrana::lib::run_updater_plugin_command(command, std::move(args), app_,
                                                                     appimage_env()));
    }
    std::uint64_t checked_rid() {
        const Answer a = call("check");
        // A failed check is recorded and 0 is returned, so the calling test goes on and fails
        // later on that id.
        if (a.is_error()) {
            ADD_FAILURE() << a.text;
            return 0;
        }
        return boost::json::parse(a.text).at("rid").to_number<std::uint64_t>();
    }
    // Starts the command as a task and waits for the restart it must end with.
    void expect_restart(const std::string& command, std::uint64_t rid) {
        auto restarted = std::make_shared<std::promise<void>>();
        auto done = restarted->get_future();
        app_->restart = [restarted] { restarted->set_value(); };
        // Spawned rather than awaited, since a successful install restarts instead of answering.
        shell::spawn([](shell::asio::awaitable<Answer> t) -> shell::asio::awaitable<void> {
            co_await std::move(t);
        }(tovrana::lib::run_updater_plugin_command(command, boost::json::object{{"rid", rid}}, app_,
                                                          appimage_env())));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
    }
};

TEST_F(UpdaterPluginTest, CheckAnswersTheUpdateWithAnIdOrNull) {
    offer("1.4.0", "/pkg", "c2ln");
    const Answer a = call("check");
    ASSERT_FALSE(a.is_error()) << a.text;
    const auto v = boost::json::parse(a.text).as_object();
    EXPECT_TRUE(v.at("rid").is_number());
    // Everything from the first comma on is compared exactly; only the rid before it changes from
    // check to check.
    EXPECT_EQ(a.text.substr(a.text.find(",")),
              R"(,"available":true,"body":"Faster start","currentVersion":"1.3.82",)"
              R"("date":"2025-05-01T10:00:00Z","version":"1.4.0"})");
    EXPECT_NE(checked_rid(), v.at("rid").to_number<std::uint64_t>()) << "each check its own id";

    offer("1.3.82", "/pkg", "c2ln");
    // No newer version answers null rather than a record.
    EXPECT_EQ(answer_text(call("check")), "ok: null");
    manifest(404, "{}");
    EXPECT_EQ(answer_text(call("check")),
              "error: Update check failed: Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdaterPluginTest, StepsRefuseWhatWasNotCheckedOrDownloaded) {
    const std::string package =
        "\x7f"
        "ELF new program";
    server_->route("/pkg", {200, package, "application/octet-stream"});
    // Signed with key b, so every path that verifies the download must fail.
    offer("1.4.0", "/pkg", sign(package, material().sec_b));  // another key
    const std::uint64_t rid = checked_rid();
    struct Case {
        std::string command;
        boost::json::value args;
        std::string want;
    };
    // The cases cover argument checks first (missing or non-numeric rid), then an id no check
    // returned, then install before download, then verification failing in both download and
    // download_and_install.
    const std::vector<Case> cases = {
        {"download", nullptr,
         "error: invalid args `rid` for command plugin:updater|download: missing required key "
         "rid"},
        {"install", boost::json::object{{"rid", "one"}},
         "error: invalid args `rid` for command plugin:updater|install: expected an update id "
         "from check"},
        {"download", boost::json::object{{"rid", rid + 100}},
         "error: no checked update has the id " + std::to_string(rid + 100) + ": check again"},
        {"install", boost::json::object{{"rid", rid}},
         "error: Install failed: the update was not downloaded: download it first"},
        {"download", boost::json::object{{"rid", rid}},
         "error: Download failed: The signature was created with a different key"},
        {"download_and_install", boost::json::object{{"rid", rid}},
         "error: Install failed: The signature was created with a different key"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(answer_text(call(c.command, c.args)), StartsWith(c.want)) << c.command;
    // None of these steps may touch the installed program.
    EXPECT_EQ(read_file(appimage_),
              "\x7f"
              "ELF old program");
}

TEST_F(UpdaterPluginTest, DownloadThenInstallOrBothAtOnceReplaceTheProgramAndRestart) {
    const std::string package =
        "\x7f"
        "ELF new program";
    server_->route("/pkg", {200, package, "application/octet-stream"});
    offer("1.4.0", "/pkg", sign(package, material().sec_a));
    const std::uint64_t rid = checked_rid();
    // A download with the checked id answers null and keeps the verified package for the later
    // install of the same id.
    EXPECT_EQ(answer_text(call("download", boost::json::object{{"rid", rid}})), "ok: null");
    EXPECT_EQ(read_file(appimage_),
              "\x7f"
              "ELF old program")
        << "a download alone installs nothing";
    expect_restart("install", rid);
    EXPECT_EQ(read_file(appimage_), package);

    const std::string newer =
        "\x7f"
        "ELF newer program";
    server_->route("/pkg2", {200, newer, "application/octet-stream"});
    offer("1.5.0", "/pkg2", sign(newer, material().sec_a));
    // A fresh check gives a new id for the combined step.
    expect_restart("download_and_install", checked_rid());
    EXPECT_EQ(read_file(appimage_), newer);
}

// --- the HTTP client ----------------------------------------------------------------------

TEST_F(UpdateTest, HttpClientSendsPostsAndStreamsChunks) {
    server_->route("/echo", {201, std::string(100000, 'x'), "text/plain"});
    // The client is built from the certificate as CA bundle and its own user agent, independent of
    // the updater settings.
    auto client = tovrana::http::make_client({.timeout = std::chrono::seconds(20),
                                              .ca_bundle = material().cert.string(),
                                              .user_agent = "probe/1"});
    ASSERT_TRUE(client.ok()) << client.error();

    tovrana::http::Request req;
    req.method = tovrana::http::Method::post;
    req.url = server_->url("/echo");
    req.headers = {{"X-Test", "yes"}};
    req.body = R"({"a":1})";
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    // The callback sums the chunk sizes and remembers the total the transfer announced, which
    // should match the Content-Length of the 100000-byte reply.
    req.on_chunk = [&](std::string_view chunk,
                       std::optional<std::uint64_t> total) -> tovrana::Result<void> {
        received += chunk.size();
        announced = total;
        return {};
    };
    auto resp = tovrana::http::send(*client, req);
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->reason, "Created");
    // The body is still collected in full even though a chunk callback is set.
    EXPECT_EQ(resp->body.size(), 100000u);
    EXPECT_EQ(received, 100000u);
    EXPECT_EQ(announced, 100000u);
    EXPECT_EQ(resp->content_length, 100000u);
    ASSERT_NE(resp->header("content-type"), nullptr);
    EXPECT_EQ(*resp->header("content-type"), "text/plain");
    const auto seen = server_->seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("x-test"), "yes");
    EXPECT_EQ(seen.body, R"({"a":1})");
    EXPECT_EQ(seen.header("user-agent"), "probe/1");

    // A chunk callback's error ends the transfer with its own text.
    req.on_chunk = [](std::string_view, std::optional<std::uint64_t>) -> tovrana::Result<void> {
        // Returning an error from the callback aborts the send, and send answers that same text.
        return tovrana::make_error("disk full");
    };
    auto stopped = tovrana::http::send(*client, req);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "disk full");
}

}  // namespace

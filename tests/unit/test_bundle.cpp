// The embedded UI bundle: its hash function and perfect-hash layout, decoding of entries, the
// script hashes, and the asset resolver with its policy header, checked against the small front
// end in tests/fixtures/bundle (embedded by the build like out/).
#include "shell/bundle.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace shell {
const EmbeddedBundle& fixture_bundle();
}

namespace {

namespace fs = std::filesystem;
using shell::EmbeddedAsset;
using shell::EmbeddedBundle;
using ::testing::ElementsAreArray;

// ---------------------------------------------------------------------------------------------
// Helpers

const fs::path& fixture_dir() {
    // Built once on first call; the source root comes from a macro the build defines.
    static const fs::path dir = fs::path(TOVRANA_SOURCE_DIR) / "tests" / "fixtures" / "bundle";
    return dir;
}

// The folder that the build mounts into the fixture bundle under kMountPrefix.
const fs::path& mount_dir() {
    static const fs::path dir =
        fs::path(TOVRANA_SOURCE_DIR) / "tests" / "fixtures" / "bundle_mount";
    return dir;
}
// Files under mount_dir() get this prefix in their keys, so config.json in the mounted folder is
// held only as "/mounted/deep/config.json".
constexpr std::string_view kMountPrefix = "/mounted/deep";

// Every file of the fixture directory and of the mounted one by its bundle key.
std::map<std::string, std::string> fixture_files() {
    std::map<std::string, std::string> files;
    const std::pair<fs::path, std::string> roots[] = {{fixture_dir(), ""},
                                                      {mount_dir(), std::string(kMountPrefix)}};
    for (const auto& [root, prefix] : roots) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // The key is prefix + "/" + the path relative to its root, always with '/' separators,
            // so a root file a/b.txt becomes "/a/b.txt". Files are read in binary so their bytes
            // compare exactly with decoded entries.
            files[prefix + "/" + fs::relative(entry.path(), root).generic_string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return files;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Builds a policy hash source. The 32-byte digest Base64-encodes to 44 characters with padding,
// and EVP_EncodeBlock also writes a closing NUL, which the 64-byte buffer holds. "'sha256-" + 44
// characters + "'" is therefore 53 characters, the length GlobalHashesCoverEveryScriptFile checks.
std::string source_expression(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string brotli(std::string_view text) {
    // BrotliEncoderCompress reads size as the capacity of out and overwrites it with the number of
    // bytes written; the resize then trims the slack. A failed compression is recorded as a test
    // failure, not thrown.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// The span refers to s's buffer and is valid only while s lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A bundle assembled in the test from (key, compressed data, decompressed size), laid out with
// the same CHD builder the build tool uses. The storage lives as long as the record.
struct HandBundle {
    std::vector<std::string> keys;
    std::vector<std::string> data;
    std::vector<shell::Displacement> disps;
    std::vector<EmbeddedAsset> assets;
    EmbeddedBundle bundle;

    struct Entry {
        std::string key;
        std::string data;
        std::size_t size;
    };
    explicit HandBundle(const std::vector<Entry>& entries,
                        std::uint64_t hash_key = shell::kBundleHashKey) {
        for (const auto& e : entries) {
            keys.push_back(e.key);
            data.push_back(e.data);
        }
        std::vector<std::string_view> views(keys.begin(), keys.end());
        // When build_chd finds no layout for this key, the failure is recorded and bundle stays
        // default-constructed, with no assets.
        auto layout = shell::build_chd(hash_key, views);
        if (!layout) {
            ADD_FAILURE() << "no layout for " << keys.size() << " keys";
            return;
        }
        disps = layout->disps;
        // The spans are taken only after every push_back above. Growing data earlier could move
        // short strings' inline buffers and leave spans dangling. slot_to_key[s] is the index of
        // the key placed in slot s, so assets end up in slot order. Each asset keeps the
        // uncompressed size from its Entry.
        for (std::uint32_t k : layout->slot_to_key)
            assets.push_back({keys[k], bytes_of(data[k]), entries[k].size});
        bundle.hash_key = hash_key;
        bundle.asset_disps = disps;
        bundle.assets = assets;
    }
    HandBundle(const HandBundle&) = delete;  // the record points into the members
    HandBundle& operator=(const HandBundle&) = delete;
};

// Compresses content and records its uncompressed length. DamagedEntryCountsAsAbsent shows a
// decoded length differing from this size makes an entry absent.
HandBundle::Entry entry(std::string key, const std::string& content) {
    return {std::move(key), brotli(content), content.size()};
}

// "name a b; other c" -> {name: [a, b], other: [c]}; also checks that no name repeats.
std::map<std::string, std::vector<std::string>> parse_header(const std::string& header) {
    // Splits only on "; " and on single spaces. A header with doubled spaces would yield empty
    // words, and a stray trailing ';' would stay attached to a word, so this pins the resolver's
    // output to one spelling. For "a x; b" the loop takes "a x", then "b", then stops once from
    // passes the end. An empty header yields one empty name and fails the first check.
    std::map<std::string, std::vector<std::string>> out;
    std::size_t from = 0;
    while (from <= header.size()) {
        auto end = header.find("; ", from);
        if (end == std::string::npos) end = header.size();
        std::string piece = header.substr(from, end - from);
        std::vector<std::string> words;
        for (std::size_t i = 0; i <= piece.size();) {
            auto sp = piece.find(' ', i);
            if (sp == std::string::npos) sp = piece.size();
            words.push_back(piece.substr(i, sp - i));
            i = sp + 1;
        }
        EXPECT_FALSE(words[0].empty()) << header;
        EXPECT_EQ(out.count(words[0]), 0u) << "repeated directive in " << header;
        out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
        from = end + 2;
    }
    return out;
}

// Captures the nonce attribute of each opening tag of the element, in document order and
// case-insensitively; [^>]* keeps a match inside one tag.
std::vector<std::string> nonces_in_body(const std::string& body, const std::string& element) {
    std::vector<std::string> out;
    const std::regex re("<" + element + "[^>]*nonce=\"([^\"]*)\"", std::regex::icase);
    for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

// The policy most tests hand the resolver. Rewritten headers keep its sources first in each
// directive but drop its trailing ';'.
constexpr std::string_view kPolicy =
    "default-src 'self' tovrana: data:; script-src 'self' 'unsafe-inline' https://video.example; "
    "img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:;";

// ---------------------------------------------------------------------------------------------
// SipHash

// A second, independent SipHash-c-d: it pads the whole message the way the definition reads
// instead of assembling a last word, and serves as the yardstick for the production code.
std::pair<std::uint64_t, std::uint64_t> reference_siphash(int c, int d, bool wide, std::uint64_t k0,
                                                          std::uint64_t k1, std::string_view msg) {
    // The rounds call rotl only with shifts from 13 to 32, so 64 - b never reaches 64.
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                          k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    // Flipping 0xee into v1 selects the 128-bit output. The same flag picks 0xee over 0xff at
    // finalization and adds a second output word after v1 ^= 0xdd.
    if (wide) v[1] ^= 0xee;
    auto sipround = [&] {
        v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
        v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
        v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
        v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
    };
    // Zero bytes are added up to 7 mod 8, then the length's low byte, so every message, the empty
    // one too, ends in a full word carrying its length. Fifteen bytes pad to 23, and the length
    // byte makes 24: three words.
    std::string padded(msg);
    while (padded.size() % 8 != 7) padded += '\0';
    padded += static_cast<char>(msg.size() & 0xff);
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        std::uint64_t m = 0;
        // Each word is read little-endian: padded[i] lands in the lowest byte.
        for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(padded[i + j]);
        v[3] ^= m;
        for (int r = 0; r < c; ++r) sipround();
        v[0] ^= m;
    }
    v[2] ^= wide ? 0xee : 0xff;
    for (int r = 0; r < d; ++r) sipround();
    const std::uint64_t first = v[0] ^ v[1] ^ v[2] ^ v[3];
    if (!wide) return {first, 0};
    v[1] ^= 0xdd;
    for (int r = 0; r < d; ++r) sipround();
    return {first, v[0] ^ v[1] ^ v[2] ^ v[3]};
}

// Yields bytes 0, 1, ..., n-1; every caller keeps n at 40 or below.
std::string bytes_up_to(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

// Key 00 01 .. 0f as the two little-endian words.
constexpr std::uint64_t kVectorK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kVectorK1 = 0x0f0e0d0c0b0a0908ULL;

// Pins the reference to known SipHash-2-4 outputs: 64-bit for fifteen bytes and for the empty
// message, and 128-bit for the empty message. This gives weight to its agreement with the
// production hash below.
TEST(BundleHash, ReferenceReproducesPublishedSipHash24Vectors) {
    // The paper's worked example, and the first entries of the reference vector tables.
    EXPECT_EQ(reference_siphash(2, 4, false, kVectorK0, kVectorK1, bytes_up_to(15)).first,
              0xa129ca6149be45e5ULL);
    EXPECT_EQ(reference_siphash(2, 4, false, kVectorK0, kVectorK1, "").first,
              0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(
        reference_siphash(2, 4, true, kVectorK0, kVectorK1, ""),
        (std::pair<std::uint64_t, std::uint64_t>{0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL}));
}

// Lengths 0 to 40 reach every remainder mod 8 and up to five full words, under three key pairs
// that include all-ones bits and the bundle's own key.
TEST(BundleHash, SipHash13With128BitOutputMatchesReference) {
    const std::pair<std::uint64_t, std::uint64_t> keys[] = {
        {0, shell::kBundleHashKey}, {kVectorK0, kVectorK1}, {~0ULL, 1}};
    for (const auto& [k0, k1] : keys) {
        for (int len = 0; len <= 40; ++len) {
            const std::string msg = bytes_up_to(len);
            EXPECT_EQ(shell::siphash13_128(k0, k1, msg), reference_siphash(1, 3, true, k0, k1, msg))
                << "length " << len;
        }
    }
    const std::string key = "/_next/static/chunks/main-app.js";
    // A typical asset path, with 0 and kBundleHashKey as the key pair.
    EXPECT_EQ(shell::siphash13_128(0, shell::kBundleHashKey, key),
              reference_siphash(1, 3, true, 0, shell::kBundleHashKey, key));
}

// ---------------------------------------------------------------------------------------------
// Perfect-hash layout and lookup

struct ChdCase {
    std::size_t keys;
    bool fixed_key;  // whether the fixed key must place this many keys
};

void PrintTo(const ChdCase& c, std::ostream* os) {
    *os << c.keys << " keys";
}

class BundleChd : public ::testing::TestWithParam<ChdCase> {};

TEST_P(BundleChd, FindsEveryKeyAndRejectsAbsentOnes) {
    // Cases marked fixed_key fail at once if kBundleHashKey has no layout; the others may go on to
    // later keys.
    const auto [count, fixed_key] = GetParam();
    std::vector<HandBundle::Entry> entries;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back(entry("/images/talks/" + std::to_string(i) + ".jpg", std::to_string(i)));
        keys.push_back(entries.back().key);
    }
    // Tiny tables may have no layout under one key; like the build tool, draw another then.
    std::uint64_t hash_key = shell::kBundleHashKey;
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    while (!shell::build_chd(hash_key, views)) {
        ASSERT_FALSE(fixed_key) << "the fixed key places no " << count << " keys";
        // At most 100 keys are tried in all, starting at kBundleHashKey. HandBundle then builds
        // the layout again with the key found.
        ASSERT_LT(++hash_key, shell::kBundleHashKey + 100);
    }
    HandBundle hb(entries, hash_key);
    // One displacement pair per five keys, rounded up: 1 key gives 1 pair, 207 give 42, and 1031
    // give 207.
    EXPECT_EQ(hb.disps.size(), (count + 4) / 5);  // about five keys share a displacement pair
    // Each key must decode to its own index, which shows no two slots got swapped.
    for (std::size_t i = 0; i < count; ++i) {
        auto got = shell::bundle_get(hb.bundle, entries[i].key);
        ASSERT_TRUE(got) << entries[i].key;
        EXPECT_EQ(as_text(*got), std::to_string(i));
    }
    // Near misses: the next unused index, the key without its leading '/', another case, a
    // trailing space, and the empty key.
    for (const std::string& absent :
         {"/images/talks/" + std::to_string(count) + ".jpg", std::string("images/talks/0.jpg"),
          std::string("/IMAGES/talks/0.jpg"), std::string("/images/talks/0.jpg "), std::string()})
        EXPECT_FALSE(shell::bundle_get(hb.bundle, absent)) << absent;
}

// Tables of one to three keys may lack a layout under one key; the sizes marked true must be
// placed by the fixed key.
INSTANTIATE_TEST_SUITE_P(Sizes, BundleChd,
                         ::testing::Values(ChdCase{1, true}, ChdCase{2, false}, ChdCase{3, false},
                                           ChdCase{6, true}, ChdCase{20, false}, ChdCase{207, true},
                                           ChdCase{1031, true}));

TEST(BundleChd, EmptyMapAnswersAbsent) {
    // A value-initialised bundle has no assets and no displacements; every query on it must answer
    // absent or empty.
    const EmbeddedBundle empty{};
    EXPECT_FALSE(shell::bundle_get(empty, "/index.html"));
    EXPECT_FALSE(shell::bundle_get(empty, ""));
    EXPECT_TRUE(shell::page_hashes(empty, "/index.html").empty());
    EXPECT_FALSE(shell::resolve_ui_asset(empty, "/", kPolicy, true));
    // An empty key list still has a layout, just one with no displacement pairs.
    auto layout = shell::build_chd(shell::kBundleHashKey, {});
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->disps.empty());
}

// ---------------------------------------------------------------------------------------------
// The fixture bundle as the build embedded it

TEST(FixtureBundle, HoldsEveryFileAsWritten) {
    const auto files = fixture_files();
    const EmbeddedBundle& b = shell::fixture_bundle();
    // Equal counts plus every file found means the bundle holds exactly these files and nothing
    // else.
    EXPECT_EQ(b.assets.size(), files.size());
    for (const auto& [key, content] : files) {
        auto got = shell::bundle_get(b, key);
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(as_text(*got), content) << key;
    }
}

TEST(FixtureBundle, RejectsKeysItDoesNotHold) {
    const EmbeddedBundle& b = shell::fixture_bundle();
    // bundle_get takes keys literally. A missing slash, another case, a shorter or longer name, a
    // folder, the empty key and "/" all miss. So does the escaped "%20", since decoding belongs to
    // the resolver, which maps it to "/my notes.txt".
    for (std::string_view key : {"index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "/docs",
                                 "/docs/", "/my%20notes.txt", "/nope.js", "", "/",
                                 // a mounted file only under its prefix
                                 "/config.json", "/mounted/config.json", "/deep/config.json"})
        EXPECT_FALSE(shell::bundle_get(b, key)) << key;
}

TEST(FixtureBundle, GlobalHashesCoverEveryScriptFile) {
    // Every .js and .mjs file of both folders must have its hash listed, and no other file may.
    std::set<std::string> expected;
    for (const auto& [key, content] : fixture_files())
        if (key.ends_with(".js") || key.ends_with(".mjs"))
            expected.insert(source_expression(content));
    const EmbeddedBundle& b = shell::fixture_bundle();
    const std::set<std::string> got(b.global_hashes.begin(), b.global_hashes.end());
    EXPECT_EQ(got, expected);
    // The set hides duplicates, so comparing sizes ensures no hash is listed twice.
    EXPECT_EQ(b.global_hashes.size(), expected.size());
    for (std::string_view h : b.global_hashes) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(FixtureBundle, PageHashesFollowGlobalOnesInDocumentOrder) {
    const EmbeddedBundle& b = shell::fixture_bundle();
    const std::vector<std::string> globals(b.global_hashes.begin(), b.global_hashes.end());
    // The expected list is the global hashes first, then the hashes of the page's own inline
    // scripts in the order given.
    auto with_globals = [&](std::vector<std::string> own) {
        std::vector<std::string> all = globals;
        for (auto& h : own) all.push_back(source_expression(h));
        return all;
    };
    // index.html: a script inside <title>, one inside a comment, one with src and an empty one
    // are not inline scripts; an upper-case tag and a '>' in an attribute value are.
    const std::vector<std::string> index_scripts{"window.first = 1;", "import \"/lib/util.mjs\";",
                                                 "\n  window.second = \"</scripts>\";\n"};
    // A page without inline scripts, a non-HTML key and a key the bundle lacks each get just the
    // global hashes.
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"/index.html", with_globals(index_scripts)},
        {"/privacy.html", with_globals({"window.page = \"privacy\";"})},
        {"/docs/index.html", globals},
        {"/app.js", globals},
        {"/nowhere.html", globals},
    };
    for (const auto& [key, expected] : cases) {
        const auto got = shell::page_hashes(b, key);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << key;
    }
}

TEST(UiBundle, EveryEntryDecodesToItsRecordedSize) {
    // out/ may still be sparse; whatever it holds must come back whole from read-only data.
    const EmbeddedBundle& b = shell::embedded_bundle();
    for (const EmbeddedAsset& a : b.assets) {
        auto got = shell::bundle_get(b, a.key);
        ASSERT_TRUE(got) << a.key;
        EXPECT_EQ(got->size(), a.size) << a.key;
    }
}

// Every page of out/ is answered for its route, the two onboarding visuals too, though no page
// links to them: as the file, with a policy that lets its own inline scripts and styles run.
TEST(UiBundle, EveryPageIsServedWithAPolicyForItsOwnScripts) {
    // Routes cover the extensionless form and the explicit ".html" form.
    const std::pair<std::string_view, std::string_view> pages[] = {
        {"/", "index.html"},
        {"/desktop-auth", "desktop-auth.html"},
        {"/privacy", "privacy.html"},
        {"/404", "404.html"},
        {"/onboarding-visual-5", "onboarding-visual-5.html"},
        {"/onboarding-visual-6.html", "onboarding-visual-6.html"},
    };
    // Matches scripts with no src attribute and captures their text lazily up to the first
    // "</script>".
    const std::regex inline_script("<script(?![^>]*\\ssrc=)[^>]*>([\\s\\S]*?)</script>");
    const std::regex nonce("nonce=\"[0-9]+\"");
    for (const auto& [route, file] : pages) {
        std::ifstream in(fs::path(TOVRANA_SOURCE_DIR) / "out" / file, std::ios::binary);
        const std::string page{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        ASSERT_FALSE(page.empty()) << file;
        auto answer = shell::resolve_ui_asset(shell::embedded_bundle(), route, kPolicy, true);
        ASSERT_TRUE(answer && answer->csp) << route;
        EXPECT_EQ(answer->mime_type, "text/html; charset=utf-8") << route;
        const std::string body = as_text(answer->bytes);
        // The body must equal the file once every placeholder in the file and every numeric nonce
        // attribute in the body are replaced by N.
        const std::string want = std::regex_replace(
            std::regex_replace(page, std::regex(std::string(shell::kScriptNoncePlaceholder)), "N"),
            std::regex(std::string(shell::kStyleNoncePlaceholder)), "N");
        EXPECT_EQ(std::regex_replace(body, nonce, "nonce=\"N\""), want) << route;

        const auto policy = parse_header(*answer->csp);
        // True only if the directive exists and lists the source exactly.
        const auto allows = [&](const std::string& directive, const std::string& source) {
            const auto it = policy.find(directive);
            return it != policy.end() &&
                   std::find(it->second.begin(), it->second.end(), source) != it->second.end();
        };
        std::size_t scripts = 0;
        // Each inline script of the file on disk must hash to a source the header's script-src
        // allows.
        for (std::sregex_iterator it(page.begin(), page.end(), inline_script), end; it != end;
             ++it, ++scripts)
            EXPECT_TRUE(allows("script-src", source_expression((*it)[1].str())))
                << route << ": the hash of inline script " << scripts;
        // This keeps the hash check above from passing with nothing to check.
        EXPECT_GT(scripts, 0u) << route;
        // Each nonce attribute in the body must be allowed by the directive of its own element.
        for (const std::string& n : nonces_in_body(body, "script"))
            EXPECT_TRUE(allows("script-src", "'nonce-" + n + "'")) << route;
        for (const std::string& n : nonces_in_body(body, "style"))
            EXPECT_TRUE(allows("style-src", "'nonce-" + n + "'")) << route;
    }
}

// ---------------------------------------------------------------------------------------------
// Resolver: which asset a path finds

struct PathCase {
    // The path the server asks for, and the key of the fixture file whose contents the answer must
    // match.
    std::string_view path;
    std::string_view key;
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << '"' << c.path << "\" -> " << c.key;
}

class ResolverPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ResolverPath, FindsTheExpectedAsset) {
    const auto [path, key] = GetParam();
    const auto files = fixture_files();
    auto answer = shell::resolve_ui_asset(shell::fixture_bundle(), path, kPolicy, true);
    ASSERT_TRUE(answer) << path;
    const std::string body = as_text(answer->bytes);
    // at() throws when key names no fixture file, so a mistyped case fails loudly.
    const std::string& file = files.at(std::string(key));
    // HTML answers are rewritten and carry a policy; any other asset comes back byte for byte with
    // none.
    if (key.ends_with(".html")) {
        // Pages differ from their file only where a placeholder became a nonce.
        const std::string want = std::regex_replace(
            std::regex_replace(file, std::regex(std::string(shell::kScriptNoncePlaceholder)), "N"),
            std::regex(std::string(shell::kStyleNoncePlaceholder)), "N");
        EXPECT_EQ(std::regex_replace(body, std::regex("nonce=\"[0-9]+\""), "nonce=\"N\""), want)
            << path;
        EXPECT_EQ(answer->mime_type, "text/html; charset=utf-8");
        EXPECT_TRUE(answer->csp) << path;
    } else {
        EXPECT_EQ(body, file) << path;
        EXPECT_FALSE(answer->csp) << path;
    }
}

// The cases show the rules. The empty path and "/" give /index.html, and a name without an
// extension also tries ".html". A folder tries its index.html, and percent escapes are decoded
// before lookup. Whatever is still not found falls back to /index.html.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolverPath,
    ::testing::Values(
        PathCase{"", "/index.html"}, PathCase{"/", "/index.html"},
        PathCase{"/index.html", "/index.html"}, PathCase{"/index", "/index.html"},
        PathCase{"/privacy", "/privacy.html"}, PathCase{"/privacy/", "/privacy.html"},
        PathCase{"/privacy.html", "/privacy.html"},
        // Only one trailing '/' is removed.
        PathCase{"/privacy//", "/index.html"}, PathCase{"/docs", "/docs/index.html"},
        PathCase{"/docs/", "/docs/index.html"}, PathCase{"/app.js", "/app.js"},
        PathCase{"/lib/util.mjs", "/lib/util.mjs"}, PathCase{"/logo.png", "/logo.png"},
        PathCase{"/my%20notes.txt", "/my notes.txt"}, PathCase{"/my notes.txt", "/my notes.txt"},
        PathCase{"/%70rivacy", "/privacy.html"},
        // Bytes that are not UTF-8 become U+FFFD: a lone 0xFF and a cut three-byte sequence.
        PathCase{"/bad-%FF.txt", "/bad-\xEF\xBF\xBD.txt"},
        PathCase{"/bad-%E2%82.txt", "/bad-\xEF\xBF\xBD.txt"},
        PathCase{"/bad-%EF%BF%BD.txt", "/bad-\xEF\xBF\xBD.txt"},
        // A '%' without two hex digits stays as it is.
        PathCase{"/my%2notes.txt", "/index.html"},
        // Keys are case-sensitive; a name that differs only in case falls back to the app.
        PathCase{"/Privacy", "/index.html"}, PathCase{"/STYLE.CSS", "/index.html"},
        // The server strips the query before it asks; one left in would be part of the name.
        PathCase{"/privacy?lang=en", "/index.html"}, PathCase{"/lessons/42", "/index.html"},
        PathCase{"%20", "/index.html"}, PathCase{"/.html", "/index.html"}));

TEST(Resolver, DamagedEntryCountsAsAbsent) {
    const std::string page = "<!DOCTYPE html><p>app</p>";
    const std::string privacy = "<!DOCTYPE html><p>privacy</p>";
    const std::string good = brotli(privacy);
    // Each damaged version replaces /privacy.html: data that is no Brotli stream, a cut stream,
    // extra bytes after it, a recorded size off by one either way, and no data at all.
    const std::pair<std::string_view, HandBundle::Entry> damages[] = {
        {"garbage", {"/privacy.html", "not a brotli stream at all", privacy.size()}},
        {"truncated", {"/privacy.html", good.substr(0, good.size() / 2), privacy.size()}},
        {"trailing bytes", {"/privacy.html", good + "xx", privacy.size()}},
        {"longer than recorded", {"/privacy.html", good, privacy.size() - 1}},
        {"shorter than recorded", {"/privacy.html", good, privacy.size() + 1}},
        {"empty", {"/privacy.html", "", privacy.size()}},
    };
    for (const auto& [what, damaged] : damages) {
        // The damaged entry must read as absent, so the route falls back to the app page.
        HandBundle hb({entry("/index.html", page), damaged, entry("/app.js", "1;")});
        EXPECT_FALSE(shell::bundle_get(hb.bundle, "/privacy.html")) << what;
        auto answer = shell::resolve_ui_asset(hb.bundle, "/privacy", kPolicy, true);
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(as_text(answer->bytes), page) << what;
    }
    // Without an intact last fallback the answer is not found.
    HandBundle broken({{"/index.html", "\x01\x02\x03", 3}});
    EXPECT_FALSE(shell::resolve_ui_asset(broken.bundle, "/", kPolicy, true));
}

TEST(Resolver, EmptyFileIsFoundAndEmpty) {
    // Compressing empty content still stores a stream, which decodes to a present, empty value. In
    // the "empty" damage above, no data at all is stored and the recorded size is not zero.
    HandBundle hb({entry("/index.html", "<p>x</p>"), entry("/empty.txt", "")});
    auto got = shell::bundle_get(hb.bundle, "/empty.txt");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

// ---------------------------------------------------------------------------------------------
// Resolver: the policy header of HTML answers

TEST(ResolverPolicy, IndexPageCarriesANoncePerPlaceholderAndEveryHash) {
    const EmbeddedBundle& b = shell::fixture_bundle();
    auto answer = shell::resolve_ui_asset(b, "/", kPolicy, true);
    ASSERT_TRUE(answer && answer->csp);
    const std::string body = as_text(answer->bytes);
    // No placeholder text may be left in the body.
    EXPECT_EQ(body.find("__TOVRANA_"), std::string::npos);

    const auto script_nonces = nonces_in_body(body, "script");
    const auto style_nonces = nonces_in_body(body, "style");
    // The fixture index page holds two script placeholders and one style placeholder, and each
    // gets a nonce of its own.
    ASSERT_EQ(script_nonces.size(), 2u);
    ASSERT_EQ(style_nonces.size(), 1u);
    const std::set<std::string> distinct{script_nonces[0], script_nonces[1], style_nonces[0]};
    EXPECT_EQ(distinct.size(), 3u);
    for (const auto& n : distinct) EXPECT_THAT(n, ::testing::MatchesRegex("[0-9]+"));

    const auto directives = parse_header(*answer->csp);
    // Expected script-src order: the policy's own sources, then the nonces in body order, then the
    // page's hashes. style-src gets its nonce but no hashes.
    std::vector<std::string> script_src{"'self'", "'unsafe-inline'", "https://video.example"};
    for (const auto& n : script_nonces) script_src.push_back("'nonce-" + n + "'");
    for (auto h : shell::page_hashes(b, "/index.html")) script_src.emplace_back(h);
    const std::map<std::string, std::vector<std::string>> expected{
        {"default-src", {"'self'", "tovrana:", "data:"}},
        {"script-src", script_src},
        {"img-src", {"'self'", "data:"}},
        {"style-src", {"'self'", "'unsafe-inline'", "'nonce-" + style_nonces[0] + "'"}},
        {"font-src", {"'self'", "data:"}},
    };
    EXPECT_EQ(directives, expected);
}

TEST(ResolverPolicy, EveryAnswerDrawsNewNonces) {
    std::set<std::string> seen;
    // Twenty answers of three nonces each must yield 60 distinct values, so nonces repeat neither
    // within an answer nor across answers.
    for (int i = 0; i < 20; ++i) {
        auto answer =
            shell::resolve_ui_asset(shell::fixture_bundle(), "/index.html", kPolicy, true);
        ASSERT_TRUE(answer);
        for (const auto& el : {"script", "style"})
            for (const auto& n : nonces_in_body(as_text(answer->bytes), el))
                EXPECT_TRUE(seen.insert(n).second) << "nonce " << n << " came twice";
    }
    EXPECT_EQ(seen.size(), 60u);
}

// The UI server answers the kept bundle's pages from one prepared copy: every answer points
// into the same bytes, differs only in its nonces, and reads as the resolver's answer does.
TEST(ResolverPolicy, KeptPagesAreAnsweredFromOneSharedCopy) {
    const auto& bundle = shell::fixture_bundle();
    // This call comes first so that both prepare_ui_asset calls find the same prepared page, which
    // comparing the pointers then checks.
    shell::keep_decoded_files_of(bundle);
    auto first = shell::prepare_ui_asset(bundle, "/index.html", kPolicy, true);
    auto again = shell::prepare_ui_asset(bundle, "/index.html", kPolicy, true);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first.get(), again.get());
    std::string nonces_a, nonces_b;
    std::vector<std::span<const std::uint8_t>> parts_a, parts_b;
    std::optional<std::string> csp_a, csp_b;
    // Each fill writes the nonces into the string, the body as a list of byte pieces, and the
    // header.
    ASSERT_TRUE(shell::fill_ui_asset(*first, nonces_a, parts_a, csp_a));
    ASSERT_TRUE(shell::fill_ui_asset(*again, nonces_b, parts_b, csp_b));
    ASSERT_EQ(parts_a.size(), parts_b.size());
    ASSERT_GT(parts_a.size(), 1u);
    // Only the even-numbered pieces are compared, and by address: both answers must point into the
    // same page text rather than into copies.
    for (std::size_t i = 0; i < parts_a.size(); i += 2)
        EXPECT_EQ(parts_a[i].data(), parts_b[i].data()) << "piece " << i << " was copied";
    EXPECT_NE(nonces_a, nonces_b);
    std::string body;
    for (const auto& p : parts_a) body.append(reinterpret_cast<const char*>(p.data()), p.size());
    auto resolved = shell::resolve_ui_asset(bundle, "/index.html", kPolicy, true);
    ASSERT_TRUE(resolved && csp_a);
    // Runs of five or more digits stand for nonces. Apart from them, the joined pieces and the
    // header must match what resolve_ui_asset returns.
    const std::regex nonce("[0-9]{5,}");
    EXPECT_EQ(std::regex_replace(body, nonce, "N"),
              std::regex_replace(as_text(resolved->bytes), nonce, "N"));
    EXPECT_EQ(std::regex_replace(*csp_a, nonce, "N"),
              std::regex_replace(*resolved->csp, nonce, "N"));
    // The nonces the body carries are the ones the header lists.
    for (const auto& n : nonces_in_body(body, "script"))
        EXPECT_NE(csp_a->find("'nonce-" + n + "'"), std::string::npos) << n;
}

// A page is cut once at its placeholders and each answer joins the pieces with new nonces, so
// the cut must hold wherever they stand: at either end, side by side, after text that starts
// like one, or nowhere.
TEST(ResolverPolicy, EveryPlaceholderBecomesTheNonceItsDirectiveNames) {
    enum Kind { script, style };
    struct Case {
        std::string_view what;
        std::vector<std::string> text;  // the page between its placeholders
        std::vector<Kind> holes;        // one fewer than pieces of text
    };
    // The near-miss case puts text that begins like a placeholder right before real ones. A cut
    // that matched such a prefix would shift or lose a nonce.
    const Case cases[] = {
        {"none", {"<p>no nonces</p>"}, {}},
        {"only one", {"", ""}, {script}},
        {"at both ends", {"", "<p>", ""}, {style, script}},
        {"side by side", {"<a n=\"", "", "", "\">"}, {script, style, script}},
        {"after a near miss",
         {"__TOVRANA_", "__TOVRANA_SCRIPT_", "__TOVRANA___", "_ __TOVRANA_STYLE_NONCE_"},
         {style, script, script}},
        {"many",
         {"a", "b", "c", "d", "e", "f", "g"},
         {script, script, style, script, style, style}},
    };
    for (const Case& c : cases) {
        // The page is text[0], hole 0, text[1], hole 1, and so on; with no holes it is just
        // text[0].
        std::string page = c.text[0];
        for (std::size_t i = 0; i < c.holes.size(); ++i)
            page += std::string(c.holes[i] == script ? shell::kScriptNoncePlaceholder
                                                     : shell::kStyleNoncePlaceholder) +
                    c.text[i + 1];
        HandBundle hb({entry("/index.html", page)});
        auto answer = shell::resolve_ui_asset(hb.bundle, "/", kPolicy, true);
        ASSERT_TRUE(answer && answer->csp) << c.what;
        auto directives = parse_header(*answer->csp);
        std::map<Kind, std::vector<std::string>> nonces;
        // Nonces are gathered per kind in the order their directive lists them. substr(7, size -
        // 8) drops "'nonce-" (7 characters) and the closing quote, so "'nonce-123'" gives "123".
        for (const auto& [kind, name] : {std::pair{script, "script-src"}, {style, "style-src"}})
            for (const std::string& source : directives[name])
                if (source.starts_with("'nonce-") && source.ends_with('\''))
                    nonces[kind].push_back(source.substr(7, source.size() - 8));
        // Fills each hole with the next unused nonce of its kind, so the header must list each
        // kind's nonces in the order their placeholders stand in the page.
        std::string want = c.text[0];
        std::map<Kind, std::size_t> used;
        std::set<std::string> distinct;
        for (std::size_t i = 0; i < c.holes.size(); ++i) {
            const auto& of_kind = nonces[c.holes[i]];
            ASSERT_LT(used[c.holes[i]], of_kind.size()) << c.what << ": too few nonces";
            const std::string& nonce = of_kind[used[c.holes[i]]++];
            EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9]+")) << c.what;
            distinct.insert(nonce);
            want += nonce + c.text[i + 1];
        }
        // Every listed nonce must be used, and with as many distinct nonces as holes, no two
        // placeholders share one.
        EXPECT_EQ(used[script], nonces[script].size()) << c.what << ": a nonce with no place";
        EXPECT_EQ(used[style], nonces[style].size()) << c.what << ": a nonce with no place";
        EXPECT_EQ(distinct.size(), c.holes.size()) << c.what;
        EXPECT_EQ(as_text(answer->bytes), want) << c.what;
    }
}

TEST(ResolverPolicy, MissingDirectivesAndSelfAreAdded) {
    const EmbeddedBundle& b = shell::fixture_bundle();
    const auto hashes = shell::page_hashes(b, "/index.html");
    struct Case {
        std::string_view policy;
        std::vector<std::string> script_head;  // sources before the nonces
        std::vector<std::string> style_head;
        std::map<std::string, std::vector<std::string>> others;
    };
    // A policy without script-src or style-src gains both, holding 'self'. Empty and padded
    // directives are dropped, and 'self' is appended after the sources already listed. A directive
    // that already lists 'self', even after 'none', is left as written. No default-src is made up.
    const Case cases[] = {
        {"default-src 'self'", {"'self'"}, {"'self'"}, {{"default-src", {"'self'"}}}},
        {"  ;; default-src   'self' ;script-src https://a.example;",
         {"https://a.example", "'self'"},
         {"'self'"},
         {{"default-src", {"'self'"}}}},
        {"script-src 'none' 'self'; style-src data:",
         {"'none'", "'self'"},
         {"data:", "'self'"},
         {}},
        // The first of two directives with one name is the one a browser obeys.
        {"img-src a:; img-src b:; script-src 'self'",
         {"'self'"},
         {"'self'"},
         {{"img-src", {"a:"}}}},
    };
    for (const Case& c : cases) {
        // After each head come the nonces found in the body, and for script-src the page's hashes.
        auto answer = shell::resolve_ui_asset(b, "/", c.policy, true);
        ASSERT_TRUE(answer && answer->csp) << c.policy;
        const std::string body = as_text(answer->bytes);
        auto directives = parse_header(*answer->csp);
        std::vector<std::string> script = c.script_head;
        for (const auto& n : nonces_in_body(body, "script")) script.push_back("'nonce-" + n + "'");
        for (auto h : hashes) script.emplace_back(h);
        std::vector<std::string> style = c.style_head;
        for (const auto& n : nonces_in_body(body, "style")) style.push_back("'nonce-" + n + "'");
        EXPECT_EQ(directives["script-src"], script) << c.policy;
        EXPECT_EQ(directives["style-src"], style) << c.policy;
        // With the two rewritten directives removed, what remains must be exactly the policy's
        // other directives.
        directives.erase("script-src");
        directives.erase("style-src");
        EXPECT_EQ(directives, c.others) << c.policy;
    }
}

TEST(ResolverPolicy, PageWithoutPlaceholdersGetsHashesOnly) {
    const EmbeddedBundle& b = shell::fixture_bundle();
    // /privacy has no placeholders: script-src gains only hashes, and style-src keeps the policy's
    // sources unchanged.
    auto answer = shell::resolve_ui_asset(b, "/privacy", kPolicy, true);
    ASSERT_TRUE(answer && answer->csp);
    auto directives = parse_header(*answer->csp);
    std::vector<std::string> script{"'self'", "'unsafe-inline'", "https://video.example"};
    for (auto h : shell::page_hashes(b, "/privacy.html")) script.emplace_back(h);
    EXPECT_EQ(directives["script-src"], script);
    EXPECT_EQ(directives["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST(ResolverPolicy, PageWithNothingToAddKeepsThePolicyAsWritten) {
    HandBundle hb({entry("/index.html", "<p>plain</p>")});
    // With no nonces and no script hashes to add, the header is only respaced and its empty last
    // directive dropped. No script-src or style-src is added, whereas
    // MissingDirectivesAndSelfAreAdded, with nonces and hashes to add, gains both.
    auto answer =
        shell::resolve_ui_asset(hb.bundle, "/", "default-src 'self' ;  img-src data:;", true);
    ASSERT_TRUE(answer && answer->csp);
    EXPECT_EQ(*answer->csp, "default-src 'self'; img-src data:");
}

TEST(ResolverPolicy, OnlyPagesCarryAPolicy) {
    for (std::string_view path : {"/app.js", "/logo.png", "/style.css", "/data.json"}) {
        auto answer = shell::resolve_ui_asset(shell::fixture_bundle(), path, kPolicy, true);
        ASSERT_TRUE(answer) << path;
        EXPECT_FALSE(answer->csp) << path;
    }
}

TEST(ResolverPolicy, PolicyIsLeftAloneWhenModificationIsOff) {
    const auto files = fixture_files();
    // With the last argument false, the header is the policy verbatim, trailing ';' included, and
    // the page is served byte for byte with its placeholders.
    auto answer = shell::resolve_ui_asset(shell::fixture_bundle(), "/", kPolicy, false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->csp, std::optional<std::string>(kPolicy));
    EXPECT_EQ(as_text(answer->bytes), files.at("/index.html"));

    // An empty policy means no header at all, even when changes are allowed.
    auto no_policy = shell::resolve_ui_asset(shell::fixture_bundle(), "/", "", true);
    ASSERT_TRUE(no_policy);
    EXPECT_FALSE(no_policy->csp);
}

TEST(ResolverPolicy, InvalidUtf8InAPageBecomesReplacementCharacters) {
    // A lone 0xE9 is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD.
    HandBundle hb({entry("/index.html", "<p>caf\xE9</p>")});
    auto answer = shell::resolve_ui_asset(hb.bundle, "/", kPolicy, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(as_text(answer->bytes), "<p>caf\xEF\xBF\xBD</p>");
}

// ---------------------------------------------------------------------------------------------
// Content types

struct MimeCase {
    std::string_view key;
    std::string_view bytes;
    std::string_view type;
};

void PrintTo(const MimeCase& c, std::ostream* os) {
    *os << c.key << " -> " << c.type;
}

class MimeType : public ::testing::TestWithParam<MimeCase> {};

TEST_P(MimeType, FromLeadingBytesElseFromExtension) {
    const auto [key, bytes, type] = GetParam();
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Each case's bytes are passed as a raw byte span, embedded NULs included.
    EXPECT_EQ(shell::mime_type_for(key, {p, bytes.size()}), type) << key;
}

using namespace std::string_view_literals;

// Leading bytes overrule the extension, as with photo.png holding JPEG bytes, and extensions match
// case-insensitively. With no match at all the type is application/octet-stream. Text extensions
// such as .txt and .js stay text whatever their first bytes spell.
INSTANTIATE_TEST_SUITE_P(
    Types, MimeType,
    ::testing::Values(
        MimeCase{"/index.html", "<!DOCTYPE html>", "text/html; charset=utf-8"},
        MimeCase{"/a.js", "let a;", "text/javascript; charset=utf-8"},
        MimeCase{"/a.mjs", "export {};", "text/javascript; charset=utf-8"},
        MimeCase{"/a.css", "p{}", "text/css; charset=utf-8"},
        MimeCase{"/a.json", "{}", "application/json"},
        MimeCase{"/index.txt", "1:", "text/plain; charset=utf-8"},
        MimeCase{"/a.svg", "<svg/>", "image/svg+xml"},
        MimeCase{"/a.png", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
        MimeCase{"/a.jpg", "\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
        MimeCase{"/a.jpeg", "", "image/jpeg"},
        MimeCase{"/a.webp", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
        MimeCase{"/a.avif",
                 "\0\0\0\x1c"
                 "ftypavif"sv,
                 "image/avif"},
        MimeCase{"/favicon.ico", "\0\0\1\0\1\0"sv, "image/x-icon"},
        MimeCase{"/f.woff", "wOFF\0\1"sv, "font/woff"},
        MimeCase{"/f.woff2", "wOF2\0\1"sv, "font/woff2"},
        MimeCase{"/f.ttf", "\0\1\0\0\0\x10"sv, "font/ttf"},
        MimeCase{"/Intro-Music.mp3", "ID3\x04"sv, "audio/mpeg"},
        MimeCase{"/untagged.mp3", "\xFF\xFB\x90\x64"sv, "audio/mpeg"},
        MimeCase{"/doc.pdf", "%PDF-1.7"sv, "application/pdf"},
        MimeCase{"/m.wasm", "\0asm\1\0\0\0"sv, "application/wasm"},
        // Upper-case extensions, signatures that overrule a misleading name, and the fallbacks.
        MimeCase{"/LOGO.PNG", "", "image/png"},
        MimeCase{"/photo.png", "\xFF\xD8\xFF\xDB"sv, "image/jpeg"},
        MimeCase{"/blob", "\x89PNG\r\n\x1a\n"sv, "image/png"},
        MimeCase{"/blob", "plain", "application/octet-stream"},
        // A text file whose first bytes spell a signature stays text.
        MimeCase{"/notes.txt", "ID3 tags explained", "text/plain; charset=utf-8"},
        MimeCase{"/a.js", "OTTO = 1;", "text/javascript; charset=utf-8"}));

}  // namespace

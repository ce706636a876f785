// Run-time side of the embedded UI bundle: perfect-hash lookup, on-demand Brotli decoding and
// the asset resolver of the local UI server. Nothing is decoded ahead of a request; what a
// request decoded is kept, up to a budget, because the page asks for the same few files on
// every load and decoding them again made each answer slower than a plain file server's.
#include "shell/bundle.h"

#include "support/text.h"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <string.h>  // memmem
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace shell {

namespace {

// Rotates left by b bits. The callers pass only counts between 13 and 32, because a count of 0 or
// 64 would shift by the full width, which C++ leaves undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// Reads 8 bytes as a little-endian word whatever the host order, so hashes, and with them the
// slots the build tool chose, come out the same on every machine. memcpy makes the read valid at
// any alignment.
inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The four-word state of SipHash. siphash13_128 seeds it from the two key words and the standard
// constants, then feeds it message words.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // One SipRound: the add, rotate and xor steps of the standard, in its order. Every slot in the
    // tables depends on these exact rotation counts.
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // Mixes one 64-bit message word in with a single round, the "1" of SipHash-1-3.
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // Three finishing rounds, the "3" of SipHash-1-3, folded into one 64-bit half of the output.
    // siphash13_128 calls it twice, with a different tweak before each half.
    std::uint64_t finish_half() {
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// The three 32-bit values that place a key: g picks the bucket, while f1 and f2 feed the
// displacement formula.
struct KeyHashes {
    std::uint32_t g, f1, f2;
};

// Hashes with the first key word fixed at zero and the table's key as the second, then splits the
// 128 bits. g is the upper half of the first word, f1 its lower half, and f2 the lower half of the
// second word. The upper half of the second word goes unused.
KeyHashes key_hashes(std::uint64_t hash_key, std::string_view key) {
    const auto [lo, hi] = siphash13_128(0, hash_key, key);
    return {static_cast<std::uint32_t>(lo >> 32), static_cast<std::uint32_t>(lo),
            static_cast<std::uint32_t>(hi)};
}

// Wrapping 32-bit arithmetic is part of the table format: the build tool placed keys this way.
inline std::uint32_t displaced(const KeyHashes& h, Displacement d, std::uint32_t slots) {
    // Example: f1 = 5, f2 = 7 and displacement (3, 2) in a table of 10 slots give 2 + 5·3 + 7 =
    // 24, and 24 % 10 = 4. Sums past 2^32 wrap before the modulus.
    const std::uint32_t index = d.second + h.f1 * d.first + h.f2;
    return index % slots;
}

// Looks a key up in one perfect-hash table. Every key, known or not, maps to some slot, so the
// stored key is compared in full, and an unknown key gets null rather than another file's entry.
template <class Entry>
const Entry* find_entry(std::uint64_t hash_key, std::span<const Displacement> disps,
                        std::span<const Entry> entries, std::string_view key) {
    const auto slot = chd_slot(hash_key, disps, entries.size(), key);
    if (!slot || *slot >= entries.size()) return nullptr;
    const Entry& e = entries[*slot];
    return e.key == key ? &e : nullptr;
}

// Decodes one Brotli stream in a single call into a buffer of exactly the recorded size. Nothing
// is returned unless the stream fills that buffer to the byte and uses all of its input.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data,
                                                    std::size_t size) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    // size is the decoded length stored with the asset, so the buffer is allocated once and never
    // grown.
    std::vector<std::uint8_t> out(size);
    std::uint8_t spare = 0;  // the decoder wants a writable pointer even for an empty file
    std::size_t avail_in = data.size();
    const std::uint8_t* next_in = data.data();
    std::size_t avail_out = size;
    std::uint8_t* next_out = size ? out.data() : &spare;
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                      &next_out, nullptr);
    // A stream that wants more room, stops short or is followed by stray bytes is damaged.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 0)
        return std::nullopt;
    return out;
}

// Byte length of a UTF-8 character from its lead byte: 1 for ASCII, 2 for 110xxxxx, 3 for
// 1110xxxx. Everything else, continuation bytes included, counts as 4, so the answer means
// something only for a valid lead.
std::size_t utf8_char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

// One directive of a Content-Security-Policy: its name and the source words after it, in order.
struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Strips ASCII white space at both ends. A text of white space only gives an empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Splits a policy at semicolons into directives, and each directive at single spaces into words,
// the first word being the name. Example: "default-src 'self';;  img-src data:" gives default-src
// with 'self' and img-src with data:. The empty piece and the empty word from the double space are
// dropped. Only the space character separates words inside a piece.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    while (!policy.empty()) {
        const auto semi = policy.find(';');
        const std::string_view piece = trim(policy.substr(0, semi));
        // After the last semicolon the remainder becomes empty, which ends the loop.
        policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
        if (piece.empty()) continue;
        Directive d;
        for (std::string_view rest = piece; !rest.empty();) {
            const auto sp = rest.find(' ');
            const std::string_view word = rest.substr(0, sp);
            rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
            if (word.empty()) continue;
            if (d.name.empty())
                d.name = word;
            else
                d.sources.emplace_back(word);
        }
        // A browser obeys the first of two directives with one name, so a repeat adds nothing.
        const bool repeated = std::any_of(out.begin(), out.end(),
                                          [&](const Directive& o) { return o.name == d.name; });
        if (!repeated) out.push_back(std::move(d));
    }
    return out;
}

// Writes directives back as "name source source; name source". A parse followed by a write
// therefore normalizes spacing and drops repeated directives, but keeps their order.
std::string write_policy(const std::vector<Directive>& directives) {
    std::string out;
    for (const Directive& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const std::string& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

// Text as the browser will read it: bytes that are not UTF-8 become U+FFFD. Pages are almost
// all ASCII, so that prefix is skipped a word at a time before the careful check.
std::string_view as_utf8(std::string_view bytes, std::string& repaired) {
    // i stops at the first 8-byte word with a high bit set, or after the last full word. The tail
    // from there gets the full check. Example: a 20-byte ASCII text checks the words at 0 and 8,
    // leaving bytes 16 to 19 for the validator.
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    // Valid text comes back as a view of the input and leaves repaired untouched, so callers tell
    // the two cases apart by whether repaired is empty.
    if (tovrana::is_valid_utf8(bytes.substr(i))) return bytes;
    // The repair covers the whole text, not just the tail. The result is then a view into
    // repaired, which must outlive it.
    repaired = tovrana::lossy_utf8(bytes);
    return repaired;
}

// A nonce placeholder found in a page: its byte offset and which of the two placeholders it is.
struct Placeholder {
    std::size_t at;
    bool script;  // else style
};

// Every occurrence of either nonce placeholder, in page order.
std::vector<Placeholder> find_placeholders(std::string_view text) {
    // Both placeholders share this prefix, so one memmem search finds candidates for either. The
    // static_assert stops the build if a placeholder no longer starts with it.
    constexpr std::string_view prefix = "__TOVRANA_";
    static_assert(kScriptNoncePlaceholder.starts_with(prefix) &&
                  kStyleNoncePlaceholder.starts_with(prefix));
    std::vector<Placeholder> found;
    for (std::size_t from = 0; from < text.size();) {
        const void* hit =
            memmem(text.data() + from, text.size() - from, prefix.data(), prefix.size());
        if (!hit) break;
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        const std::string_view rest = text.substr(at);
        // After a match the search resumes past the whole placeholder, so found placeholders never
        // overlap. A prefix that begins neither placeholder resumes one byte on.
        if (rest.starts_with(kScriptNoncePlaceholder)) {
            found.push_back({at, true});
            from = at + kScriptNoncePlaceholder.size();
        } else if (rest.starts_with(kStyleNoncePlaceholder)) {
            found.push_back({at, false});
            from = at + kStyleNoncePlaceholder.size();
        } else {
            from = at + 1;
        }
    }
    return found;
}

// Nonces differ on every answer; they go where the marker stands, so that the rest of the
// policy (the page's hashes above all) is written once per page.
constexpr std::string_view kScriptNonceMark = "\x01";
// prepare_anew splits the written policy at either of these bytes, so each mark must stay one byte
// long and differ from the other.
constexpr std::string_view kStyleNonceMark = "\x02";

// Adds 'self' if absent, then the nonce mark, then the hashes to the named directive, creating the
// directive at the end when the policy lacks it. Nothing changes when there is neither a nonce nor
// a hash to add.
void add_sources(std::vector<Directive>& directives, std::string_view name, bool nonces,
                 std::string_view nonce_mark, const std::vector<std::string_view>& hashes) {
    if (!nonces && hashes.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
        directives.push_back({std::string(name), {}});
        it = std::prev(directives.end());
    }
    auto& sources = it->sources;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
        sources.emplace_back("'self'");
    // Reserves room for the mark and every hash; 'self' may already have been appended above.
    sources.reserve(sources.size() + 1 + hashes.size());
    if (nonces) sources.emplace_back(nonce_mark);
    for (std::string_view h : hashes) sources.emplace_back(h);
}

// The page's policy with a mark where each kind of nonce will go. script-src gets the bundle's
// global hashes and those of this page; style-src gets only its nonce mark. Example: "default-src
// 'self'" with script nonces and no hashes gives "default-src 'self'; script-src 'self' " followed
// by the script mark byte.
std::string policy_template(const EmbeddedBundle& bundle, std::string_view key,
                            std::string_view policy, bool script_nonces, bool style_nonces) {
    std::vector<Directive> directives = parse_policy(policy);
    add_sources(directives, "script-src", script_nonces, kScriptNonceMark,
                page_hashes(bundle, key));
    add_sources(directives, "style-src", style_nonces, kStyleNonceMark, {});
    return write_policy(directives);
}

// Case-insensitive suffix test that lowers only the ASCII letters of s. The suffix must already be
// lower-case, as every entry of kExtensionTypes is. Example: "/IMG/LOGO.PNG" ends with ".png".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(
        suffix.begin(), suffix.end(), s.end() - suffix.size(),
        [](char lower, char c) { return (c >= 'A' && c <= 'Z' ? c + 32 : c) == lower; });
}

// Tests whether b holds magic at offset at. A buffer too short for it never matches.
bool starts_with(std::span<const std::uint8_t> b, std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() &&
           std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Finds a media type from a file's leading bytes, returning nothing when no signature matches. The
// checks run in order and the first match wins.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
    // Both RIFF kinds carry their form name at byte 8, after the four-byte tag and a four-byte
    // length.
    if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return "image/webp";
    if (starts_with(b, "RIFF"sv) && starts_with(b, "WAVE"sv, 8)) return "audio/wav";
    // The ISO media family keeps "ftyp" at byte 4 and its brand at byte 8. Brands other than those
    // checked here are taken as MP4 video.
    if (starts_with(b, "ftyp"sv, 4)) {
        if (starts_with(b, "avif"sv, 8) || starts_with(b, "avis"sv, 8)) return "image/avif";
        if (starts_with(b, "M4A "sv, 8)) return "audio/mp4";
        return "video/mp4";
    }
    // The sv literal counts the embedded zero bytes in its length, so the whole four-byte
    // signature is compared.
    if (starts_with(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    if (starts_with(b, "%PDF-"sv)) return "application/pdf";
    // The explicit length keeps the leading NUL. A view built from the literal alone would stop at
    // that byte and be empty, and an empty magic matches every buffer.
    if (starts_with(b, std::string_view("\0asm", 4))) return "application/wasm";
    if (starts_with(b, "wOFF"sv)) return "font/woff";
    if (starts_with(b, "wOF2"sv)) return "font/woff2";
    if (starts_with(b, "\x00\x01\x00\x00"sv)) return "font/ttf";
    if (starts_with(b, "OTTO"sv)) return "font/otf";
    if (starts_with(b, "ID3"sv)) return "audio/mpeg";
    // An MPEG audio frame header without a tag: sync bits, and a layer that is not reserved.
    if (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && (b[1] & 0x06) != 0)
        return "audio/mpeg";
    if (starts_with(b, "OggS"sv)) return "audio/ogg";
    if (starts_with(b, "fLaC"sv)) return "audio/flac";
    if (starts_with(b, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
    if (starts_with(b, "\x1F\x8B"sv)) return "application/gzip";
    if (starts_with(b, "PK\x03\x04"sv)) return "application/zip";
    return std::nullopt;
}

// One row of the extension table. text marks types whose bytes are never sniffed, so a text file
// keeps its type whatever its first bytes are.
struct ExtensionType {
    std::string_view extension;
    std::string_view type;
    bool text;
};

// Searched in order for the first suffix that matches the key, ignoring case.
constexpr std::array kExtensionTypes{
    ExtensionType{".html", "text/html; charset=utf-8", true},
    ExtensionType{".htm", "text/html; charset=utf-8", true},
    ExtensionType{".js", "text/javascript; charset=utf-8", true},
    ExtensionType{".mjs", "text/javascript; charset=utf-8", true},
    ExtensionType{".cjs", "text/javascript; charset=utf-8", true},
    ExtensionType{".css", "text/css; charset=utf-8", true},
    ExtensionType{".json", "application/json", true},
    ExtensionType{".map", "application/json", true},
    ExtensionType{".webmanifest", "application/manifest+json", true},
    ExtensionType{".txt", "text/plain; charset=utf-8", true},
    ExtensionType{".md", "text/markdown; charset=utf-8", true},
    ExtensionType{".csv", "text/csv; charset=utf-8", true},
    ExtensionType{".xml", "application/xml", true},
    ExtensionType{".svg", "image/svg+xml", true},
    ExtensionType{".png", "image/png", false},
    ExtensionType{".jpg", "image/jpeg", false},
    ExtensionType{".jpeg", "image/jpeg", false},
    ExtensionType{".gif", "image/gif", false},
    ExtensionType{".webp", "image/webp", false},
    ExtensionType{".avif", "image/avif", false},
    ExtensionType{".ico", "image/x-icon", false},
    ExtensionType{".bmp", "image/bmp", false},
    ExtensionType{".woff", "font/woff", false},
    ExtensionType{".woff2", "font/woff2", false},
    ExtensionType{".ttf", "font/ttf", false},
    ExtensionType{".otf", "font/otf", false},
    ExtensionType{".eot", "application/vnd.ms-fontobject", false},
    ExtensionType{".mp3", "audio/mpeg", false},
    ExtensionType{".wav", "audio/wav", false},
    ExtensionType{".ogg", "audio/ogg", false},
    ExtensionType{".oga", "audio/ogg", false},
    ExtensionType{".m4a", "audio/mp4", false},
    ExtensionType{".flac", "audio/flac", false},
    ExtensionType{".mp4", "video/mp4", false},
    ExtensionType{".webm", "video/webm", false},
    ExtensionType{".pdf", "application/pdf", false},
    ExtensionType{".wasm", "application/wasm", false},
    ExtensionType{".onnx", "application/octet-stream", false},
    ExtensionType{".bin", "application/octet-stream", false},
    ExtensionType{".gz", "application/gzip", false},
    ExtensionType{".zip", "application/zip", false},
};

}  // namespace

std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                      std::string_view bytes) {
    // Standard SipHash initialization from the two key words. v1 is also xored with 0xee, which
    // selects the 128-bit output form.
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee,
               k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // whole is n rounded down to a multiple of 8. Those bytes go in as full words, and the rest go
    // into the last word.
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(p + i));
    // The final word holds the length modulo 256 in its top byte and the leftover bytes from the
    // bottom up. Example: 11 bytes give whole = 8 and last = 11 << 56, with bytes 8, 9 and 10 in
    // its low three bytes. An input whose length is a multiple of 8 still compresses a last word
    // holding only the length.
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = whole; i < n; ++i)
        last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
    s.compress(last);
    // The xor with 0xee here and the xor with 0xdd before the second half follow the 128-bit form.
    // The second half continues from the state the first half left.
    s.v2 ^= 0xee;
    const std::uint64_t first = s.finish_half();
    s.v1 ^= 0xdd;
    const std::uint64_t second = s.finish_half();
    return {first, second};
}

// Slot of a key in a table built by build_chd: the bucket is g modulo the number of displacements,
// then the displacement formula places the key. An empty table has no slot.
std::optional<std::uint32_t> chd_slot(std::uint64_t hash_key, std::span<const Displacement> disps,
                                      std::size_t slots, std::string_view key) {
    if (disps.empty() || slots == 0) return std::nullopt;
    const KeyHashes h = key_hashes(hash_key, key);
    const Displacement d = disps[h.g % static_cast<std::uint32_t>(disps.size())];
    return displaced(h, d, static_cast<std::uint32_t>(slots));
}

// Builds a minimal perfect hash over the keys, with as many slots as keys. Keys are grouped by g
// into buckets of about keys_per_bucket, which must not be zero. Each bucket gets the first
// displacement pair that sends all its keys to free, distinct slots. Nothing is returned when some
// bucket finds no pair. That always happens when a key is repeated, since both copies land on one
// slot under every pair.
std::optional<ChdLayout> build_chd(std::uint64_t hash_key, std::span<const std::string_view> keys,
                                   std::size_t keys_per_bucket) {
    ChdLayout layout;
    const auto n = static_cast<std::uint32_t>(keys.size());
    if (n == 0) return layout;
    // Rounds up: 10 keys at 4 per bucket make 3 buckets.
    const std::uint32_t bucket_count =
        static_cast<std::uint32_t>((keys.size() + keys_per_bucket - 1) / keys_per_bucket);

    std::vector<KeyHashes> hashes;
    hashes.reserve(n);
    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) {
        hashes.push_back(key_hashes(hash_key, keys[i]));
        buckets[hashes.back().g % bucket_count].push_back(i);
    }
    std::vector<std::uint32_t> order(bucket_count);
    for (std::uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
    // Crowded buckets first, while most slots are still free.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return buckets[a].size() > buckets[b].size();
    });

    constexpr std::uint32_t kFree = UINT32_MAX;
    layout.disps.assign(bucket_count, {0, 0});
    layout.slot_to_key.assign(n, kFree);
    // A slot counts as taken by the current attempt when its stamp equals the current generation.
    // Bumping the generation starts a fresh attempt without clearing n entries.
    std::vector<std::uint64_t> tried(n, 0);  // generation stamps: no clearing between attempts
    std::uint64_t generation = 0;
    std::vector<std::uint32_t> placed;
    // Small tables have few residues to choose from, and their last buckets must land exactly
    // on the few slots left. First displacements beyond the table size make the product wrap
    // around 2^32 and so give fresh residues; the search gets about 4 million tries per bucket.
    const std::uint32_t d1_limit = std::max<std::uint32_t>(n, (1u << 22) / n);
    for (std::uint32_t b : order) {
        const auto& members = buckets[b];
        if (members.empty()) continue;
        bool found = false;
        for (std::uint32_t d1 = 0; d1 < d1_limit && !found; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !found; ++d2) {
                ++generation;
                placed.clear();
                bool fits = true;
                for (std::uint32_t k : members) {
                    const std::uint32_t slot = displaced(hashes[k], {d1, d2}, n);
                    // Rejects a slot held by an earlier bucket, or by another member of this
                    // bucket under the same pair.
                    if (layout.slot_to_key[slot] != kFree || tried[slot] == generation) {
                        fits = false;
                        break;
                    }
                    tried[slot] = generation;
                    placed.push_back(slot);
                }
                if (!fits) continue;
                // Slots are written only once the whole bucket fits, so a failed attempt leaves
                // nothing behind.
                layout.disps[b] = {d1, d2};
                for (std::size_t i = 0; i < members.size(); ++i)
                    layout.slot_to_key[placed[i]] = members[i];
                found = true;
            }
        }
        if (!found) return std::nullopt;
    }
    return layout;
}

namespace {

// Decoded files by their compressed data, kept while they fit the budget: the pages, scripts
// and styles the page loads each time fit many times over; pictures beyond it are decoded anew.
class DecodedCache {
  public:
    // Total bytes held for good in files_, across all files. Entries there are never removed, so
    // once the budget is spent, later files go to passing_ only.
    static constexpr std::size_t kBudget = std::size_t{32} * 1024 * 1024;
    // A single file larger than this never enters files_, however much budget is left.
    static constexpr std::size_t kLargestKept = std::size_t{4} * 1024 * 1024;

    using Shared = std::shared_ptr<const std::vector<std::uint8_t>>;

    // A file beyond the budget is found too while some answer still holds it, so that many
    // answers at once share one copy.
    Shared find(const std::uint8_t* data) {
        // Files kept for good are checked first. A passing entry whose last holder is gone is
        // erased here and reads as absent.
        std::lock_guard lock(mutex_);
        if (auto it = files_.find(data); it != files_.end()) return it->second;
        if (auto it = passing_.find(data); it != passing_.end()) {
            if (auto held = it->second.lock()) return held;
            passing_.erase(it);
        }
        return nullptr;
    }

    Shared keep(const std::uint8_t* data, std::vector<std::uint8_t> bytes) {
        auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        std::lock_guard lock(mutex_);
        // Two requests that decoded the same file at once both reach this point. The second finds
        // the data already kept and goes to passing_, so each caller still gets the copy it made.
        if (shared->size() <= kLargestKept && used_ + shared->size() <= kBudget &&
            !files_.count(data)) {
            used_ += shared->size();
            files_.emplace(data, shared);
            return shared;
        }
        // Entries of files nobody holds any more go as others are added.
        std::erase_if(passing_, [](const auto& entry) { return entry.second.expired(); });
        // Replaces any earlier weak entry for the same data, so later finds share the newest copy.
        passing_[data] = shared;
        return shared;
    }

  private:
    std::mutex mutex_;
    // Keyed by the address of the compressed data inside the bundle, which tells assets apart
    // without hashing their names.
    std::map<const std::uint8_t*, Shared> files_;
    // Weak references only: these entries keep nothing alive.
    std::map<const std::uint8_t*, std::weak_ptr<const std::vector<std::uint8_t>>> passing_;
    std::size_t used_ = 0;
};

DecodedCache& decoded_cache() {
    static auto* cache = new DecodedCache();  // read by the server thread until the process ends
    return *cache;
}

// The one bundle whose decoded files, policies and prepared answers are cached. Calls for any
// other bundle decode and prepare anew each time. Only the address is compared, through relaxed
// loads.
std::atomic<const EmbeddedBundle*> g_kept_bundle{nullptr};

}  // namespace

// Caching follows whichever bundle was named last; until one is named, nothing is cached.
void keep_decoded_files_of(const EmbeddedBundle& bundle) {
    g_kept_bundle = &bundle;
}

namespace {

// The policy of a page of the kept bundle is written once; only its nonces change.
std::string policy_of_page(const EmbeddedBundle& bundle, std::string_view key,
                           std::string_view policy, bool script_nonces, bool style_nonces) {
    // Pages of any other bundle get their policy written on every call.
    if (&bundle != g_kept_bundle.load(std::memory_order_relaxed))
        return policy_template(bundle, key, policy, script_nonces, style_nonces);
    static std::mutex mutex;
    static auto* written = new std::map<std::string, std::string, std::less<>>();
    // Example id for "/index.html" with script nonces only: "/index.html\n10\n" followed by the
    // policy text. The flags sit between newlines, keeping the page name and the policy apart.
    std::string id = std::string(key) + (script_nonces ? "\n1" : "\n0") +
                     (style_nonces ? "1\n" : "0\n") + std::string(policy);
    std::lock_guard lock(mutex);
    auto it = written->find(id);
    if (it == written->end())
        it = written
                 ->emplace(std::move(id),
                           policy_template(bundle, key, policy, script_nonces, style_nonces))
                 .first;
    // Returns a copy of the stored text. Entries are never removed: there is one for each page,
    // flag pair and policy seen.
    return it->second;
}

}  // namespace

// Decoded bytes of one asset, found by its exact key. For the kept bundle they come from, or go
// into, the decoded cache, and the caller always gets its own copy.
std::optional<std::vector<std::uint8_t>> bundle_get(const EmbeddedBundle& bundle,
                                                    std::string_view key) {
    const EmbeddedAsset* asset =
        find_entry(bundle.hash_key, bundle.asset_disps, bundle.assets, key);
    if (!asset) return std::nullopt;
    if (&bundle != g_kept_bundle.load(std::memory_order_relaxed))
        return decompress(asset->data, asset->size);
    if (auto kept = decoded_cache().find(asset->data.data())) return *kept;
    auto bytes = decompress(asset->data, asset->size);
    // keep takes its own copy of the bytes, so the vector returned here stays the caller's.
    if (bytes) decoded_cache().keep(asset->data.data(), *bytes);
    return bytes;
}

namespace {

// Like bundle_get, but hands out the shared decoded bytes without copying them, so a cached file
// serves many answers from one buffer.
std::shared_ptr<const std::vector<std::uint8_t>> bundle_get_shared(const EmbeddedBundle& bundle,
                                                                   std::string_view key) {
    const EmbeddedAsset* asset =
        find_entry(bundle.hash_key, bundle.asset_disps, bundle.assets, key);
    if (!asset) return nullptr;
    const bool kept = &bundle == g_kept_bundle.load(std::memory_order_relaxed);
    if (kept)
        if (auto found = decoded_cache().find(asset->data.data())) return found;
    auto bytes = decompress(asset->data, asset->size);
    if (!bytes) return nullptr;
    if (kept) return decoded_cache().keep(asset->data.data(), std::move(*bytes));
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace

// Hashes for a page's script-src: the bundle's global ones first, then the page's own when it has
// an entry. The views point into the bundle.
std::vector<std::string_view> page_hashes(const EmbeddedBundle& bundle, std::string_view key) {
    std::vector<std::string_view> out(bundle.global_hashes.begin(), bundle.global_hashes.end());
    if (const PageHashes* page = find_entry(bundle.hash_key, bundle.page_disps, bundle.pages, key))
        out.insert(out.end(), page->hashes.begin(), page->hashes.end());
    return out;
}

namespace {

// Works out the answer to one request without the prepared cache. It maps the path to a bundle
// key, loads the file and picks its type. For pages it also records where nonces go and which
// policy to send.
std::shared_ptr<const PreparedUiAsset> prepare_anew(const EmbeddedBundle& bundle,
                                                    std::string_view path,
                                                    std::string_view content_security_policy,
                                                    bool csp_modification_allowed) {
    // Only one trailing slash is dropped, so "/docs/" and "/docs" lead to the same candidates.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Percent-decoding comes first and the repair after, so an encoded byte sequence that is not
    // UTF-8 becomes U+FFFD before it reaches a key.
    const std::string decoded = tovrana::lossy_utf8(tovrana::percent_decode(path));
    const std::string name =
        decoded.empty() ? std::string("index.html")
                        : decoded.substr(utf8_char_length(static_cast<unsigned char>(decoded[0])));

    // Example: "/docs" tries "/docs", "/docs.html", "/docs/index.html" and last "/index.html". Any
    // path the bundle lacks therefore gets the index page, if the bundle has one.
    const std::array<std::string, 4> candidates{"/" + name, "/" + name + ".html",
                                                "/" + name + "/index.html", "/index.html"};
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // A view into candidates, valid only inside this function; policy_of_page copies it into its
    // id.
    std::string_view key;
    for (const std::string& candidate : candidates) {
        bytes = bundle_get_shared(bundle, candidate);
        if (bytes) {
            key = candidate;
            break;
        }
    }
    if (!bytes) return nullptr;

    auto answer = std::make_shared<PreparedUiAsset>();
    // The type comes from the key that matched and from the bytes before any repair.
    answer->mime_type = mime_type_for(key, *bytes);
    if (key.ends_with(".html")) {
        std::string repaired;
        const std::string_view text =
            as_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                    repaired);
        // The placeholder offsets below are taken in text. The repaired bytes therefore replace
        // the file's, so those offsets point at the bytes that are sent.
        if (!repaired.empty())
            bytes =
                std::make_shared<const std::vector<std::uint8_t>>(repaired.begin(), repaired.end());
        // Holes and marks are made only when a policy is set and may be changed. Otherwise the
        // placeholders stay in the page as written.
        if (!content_security_policy.empty() && csp_modification_allowed) {
            bool script_nonces = false, style_nonces = false;
            for (const Placeholder& p : find_placeholders(text)) {
                const auto length =
                    (p.script ? kScriptNoncePlaceholder : kStyleNoncePlaceholder).size();
                answer->holes.push_back({p.at, length, p.script});
                (p.script ? script_nonces : style_nonces) = true;
            }
            // Nonce marks appear only for the kinds that have placeholders. A page with none gets
            // its policy with the hashes and no marks.
            answer->csp =
                policy_of_page(bundle, key, content_security_policy, script_nonces, style_nonces);
            // Cuts the written policy into pieces at each mark: a piece's text runs up to a mark
            // and notes which nonces follow it. Example: "a ", script mark, " b ", style mark
            // gives "a " with script nonces, " b " with style nonces, then an empty last piece.
            // The last piece never carries a mark.
            for (std::string_view rest = *answer->csp;;) {
                const auto mark = rest.find_first_of("\x01\x02");
                PreparedUiAsset::PolicyPiece piece{std::string(rest.substr(0, mark))};
                if (mark == std::string_view::npos) {
                    answer->csp_pieces.push_back(std::move(piece));
                    break;
                }
                piece.nonces = rest[mark] == kScriptNonceMark[0]
                                   ? PreparedUiAsset::PolicyPiece::script
                                   : PreparedUiAsset::PolicyPiece::style;
                answer->csp_pieces.push_back(std::move(piece));
                rest.remove_prefix(mark + 1);
            }
        } else if (!content_security_policy.empty()) {
            // Without leave to change it, the policy is sent as given and the page gets no nonces.
            answer->csp = std::string(content_security_policy);
        }
    }
    answer->bytes = std::move(bytes);
    return answer;
}

// Prepared answers of the kept bundle by request path, under the policy and setting they were
// prepared for: the program has one of each, so a request finds its answer by path alone. Paths
// are the client's to choose, so beyond a bound new ones are worked out for each request and not
// remembered.
class PreparedCache {
  public:
    // Bound on remembered paths, counted across all policies together.
    static constexpr std::size_t kMostPaths = 4096;
    // Bound on distinct policy and setting pairs. Answers under any further pair are prepared each
    // time.
    static constexpr std::size_t kMostPolicies = 4;

    std::shared_ptr<const PreparedUiAsset> find(std::string_view path, std::string_view policy,
                                                bool allowed) {
        std::lock_guard lock(mutex_);
        // An unknown policy or setting is a miss, not an error.
        const Answers* answers = answers_under(policy, allowed);
        if (!answers) return nullptr;
        auto it = answers->find(path);
        return it == answers->end() ? nullptr : it->second;
    }
    void keep(std::string_view path, std::string_view policy, bool allowed,
              std::shared_ptr<const PreparedUiAsset> answer) {
        std::lock_guard lock(mutex_);
        // Once full, the cache stays as it is; nothing is evicted.
        if (paths_ >= kMostPaths) return;
        Answers* answers = answers_under(policy, allowed);
        if (!answers) {
            if (policies_.size() >= kMostPolicies) return;
            answers = &policies_.emplace_back(Policy{std::string(policy), allowed, {}}).answers;
        }
        // A path already kept keeps its first answer and is not counted twice.
        if (answers->emplace(std::string(path), std::move(answer)).second) ++paths_;
    }

  private:
    using Answers = std::map<std::string, std::shared_ptr<const PreparedUiAsset>, std::less<>>;
    struct Policy {
        std::string text;
        bool allowed;
        Answers answers;
    };

    // A linear search over at most kMostPolicies entries; the policy text and the setting must
    // both match.
    Answers* answers_under(std::string_view policy, bool allowed) {
        for (Policy& p : policies_)
            if (p.allowed == allowed && p.text == policy) return &p.answers;
        return nullptr;
    }

    std::mutex mutex_;
    std::list<Policy> policies_;  // entries stay put while others are added
    std::size_t paths_ = 0;
};

}  // namespace

// For the kept bundle, answers are looked up by path and prepared once; for other bundles they are
// prepared on every call. The answer holds no nonces: fill_ui_asset adds fresh ones for each
// response.
std::shared_ptr<const PreparedUiAsset> prepare_ui_asset(const EmbeddedBundle& bundle,
                                                        std::string_view path,
                                                        std::string_view content_security_policy,
                                                        bool csp_modification_allowed) {
    if (&bundle != g_kept_bundle.load(std::memory_order_relaxed))
        return prepare_anew(bundle, path, content_security_policy, csp_modification_allowed);
    static auto* cache = new PreparedCache();  // read by the server thread until the process ends
    if (auto found = cache->find(path, content_security_policy, csp_modification_allowed))
        return found;
    auto answer = prepare_anew(bundle, path, content_security_policy, csp_modification_allowed);
    // Files too large for the decoded cache would be held here for good.
    if (answer && answer->bytes->size() <= DecodedCache::kLargestKept)
        cache->keep(path, content_security_policy, csp_modification_allowed, answer);
    return answer;
}

namespace {

// Nonces from the secure random source, drawn a page of bytes at a time: one call of the
// source per answer was most of an answer's cost.
bool secure_random_word(std::uint64_t& word) {
    // 512 words are 4096 bytes, drawn in one call when the pool is empty. Each thread has its own
    // pool, so no lock is needed.
    struct Pool {
        std::array<std::uint64_t, 512> words;
        std::size_t used = 512;
    };
    thread_local Pool pool;
    if (pool.used == pool.words.size()) {
        // On failure used stays at the end, so the next call asks the source again rather than
        // reusing old words.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.words.data()),
                       static_cast<int>(sizeof pool.words)) != 1)
            return false;
        pool.used = 0;
    }
    word = pool.words[pool.used];
    pool.words[pool.used++] = 0;  // handed out once only
    return true;
}

// 20 decimal characters: the length of the largest 64-bit value, 18446744073709551615.
constexpr std::size_t kNonceDigits = std::numeric_limits<std::uint64_t>::digits10 + 1;
// Each nonce goes into the policy as 'nonce-' followed by its digits and a quote, while the page
// gets the digits alone.
constexpr std::string_view kNonceSource = "'nonce-";

}  // namespace

// Builds one response from a prepared answer. parts gets spans over the page bytes, alternating
// with fresh decimal nonces written into nonce_text, and csp gets the policy naming those nonces.
// The spans point into the prepared bytes and into nonce_text, so both must stay alive and
// unchanged while parts is read. A false result means the random source failed, and parts is then
// empty.
bool fill_ui_asset(const PreparedUiAsset& prepared, std::string& nonce_text,
                   std::vector<std::span<const std::uint8_t>>& parts,
                   std::optional<std::string>& csp) {
    const std::span<const std::uint8_t> bytes(*prepared.bytes);
    const auto& holes = prepared.holes;
    parts.clear();
    nonce_text.clear();
    // A file without holes is sent whole, with its policy as prepared, possibly none.
    if (holes.empty()) {
        parts.push_back(bytes);
        csp = prepared.csp;
        return true;
    }
    // Sized for the longest nonces up front and never grown after: the parts point into it.
    nonce_text.resize(holes.size() * kNonceDigits);
    char* const text = nonce_text.data();
    char* end = text;
    // One span before each hole, one per nonce, and the tail after the last hole: 3 holes make 7
    // parts.
    parts.reserve(2 * holes.size() + 1);
    std::size_t from = 0;
    for (const auto& hole : holes) {
        std::uint64_t nonce = 0;
        if (!secure_random_word(nonce)) {
            parts.clear();
            return false;
        }
        char* const start = end;
        end = std::to_chars(start, text + nonce_text.size(), nonce).ptr;
        // Holes are in page order and never overlap, so hole.at is never before from.
        parts.push_back(bytes.subspan(from, hole.at - from));
        parts.emplace_back(reinterpret_cast<const std::uint8_t*>(start),
                           static_cast<std::size_t>(end - start));
        from = hole.at + hole.length;
    }
    nonce_text.resize(static_cast<std::size_t>(end - text));  // shrinking keeps it in place
    // The tail runs from the end of the last placeholder to the end of the file; it is empty when
    // the page ends with a placeholder.
    parts.push_back(bytes.subspan(from));

    // The nonce of hole i is part 2i+1; each list of nonces keeps page order.
    std::string policy;
    // prepared.csp is set whenever there are holes, since holes are recorded only together with a
    // policy. Each nonce adds at most its prefix, 20 digits, the closing quote and a separating
    // space.
    policy.reserve(prepared.csp->size() + holes.size() * (kNonceSource.size() + kNonceDigits + 2));
    for (const auto& piece : prepared.csp_pieces) {
        policy += piece.text;
        if (piece.nonces == PreparedUiAsset::PolicyPiece::none) continue;
        const bool script = piece.nonces == PreparedUiAsset::PolicyPiece::script;
        bool first = true;
        // Nonces of the piece's kind are joined by single spaces, each wrapped in quotes after the
        // nonce- prefix. Example: script holes holding 42 and 7 put "'nonce-42' 'nonce-7'" where
        // the mark stood.
        for (std::size_t i = 0; i < holes.size(); ++i) {
            if (holes[i].script != script) continue;
            if (!first) policy.push_back(' ');
            first = false;
            const auto nonce = parts[2 * i + 1];
            policy += kNonceSource;
            policy.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
            policy.push_back('\'');
        }
    }
    csp = std::move(policy);
    return true;
}

// Same result as fill_ui_asset, but all parts are copied into one owned buffer, so the answer no
// longer depends on nonce_text or on the prepared answer.
std::optional<UiAsset> resolve_ui_asset(const EmbeddedBundle& bundle, std::string_view path,
                                        std::string_view content_security_policy,
                                        bool csp_modification_allowed) {
    auto prepared =
        prepare_ui_asset(bundle, path, content_security_policy, csp_modification_allowed);
    if (!prepared) return std::nullopt;
    UiAsset answer;
    std::string nonce_text;
    std::vector<std::span<const std::uint8_t>> parts;
    if (!fill_ui_asset(*prepared, nonce_text, parts, answer.csp)) return std::nullopt;
    // The total size is found first so that the copy below allocates once.
    std::size_t size = 0;
    for (const auto& p : parts) size += p.size();
    answer.bytes.reserve(size);
    for (const auto& p : parts) answer.bytes.insert(answer.bytes.end(), p.begin(), p.end());
    answer.mime_type = prepared->mime_type;
    return answer;
}

// Type from the key's extension, checked against the file's leading bytes when the extension is
// missing or binary; a sniffed type wins over a binary extension. Examples: "/logo.png" holding
// JPEG bytes is image/jpeg, and "/app.js" starting with "wOFF" stays text/javascript. An unknown
// extension with no signature is application/octet-stream.
std::string mime_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
    const ExtensionType* by_name = nullptr;
    for (const ExtensionType& e : kExtensionTypes) {
        if (ends_with_ci(key, e.extension)) {
            by_name = &e;
            break;
        }
    }
    // A page or script is never taken for a font because its first words spell a signature.
    if (!by_name || !by_name->text) {
        if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
    }
    return by_name ? std::string(by_name->type) : std::string("application/octet-stream");
}

}  // namespace shell

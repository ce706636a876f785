// The phoneme vocabulary, the embedded pronouncing dictionary and `text_to_phonemes`.
#include "src/pronunciation_local/phonemes.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

// Placed by the generated embedding file (cmake/modules/dictionary.cmake): the dictionary
// text, carried into the executable with `.incbin`.
extern "C" {
__attribute__((visibility("hidden"))) extern const char tovrana_pronouncing_dictionary_begin[];
__attribute__((visibility("hidden"))) extern const char tovrana_pronouncing_dictionary_end[];
}

namespace tovrana::pronunciation_local {
namespace {

constexpr std::string_view kUnknownLabel = "[?]";

// --- Unicode helpers ----------------------------------------------------------------------

// Decodes the UTF-8 sequence at s[i]. Returns the code point and sets `length` to its byte
// count; an ill-formed byte gives -1 with length 1 (it is neither a letter nor whitespace).
std::int32_t decode_utf8(const unsigned char* s, std::size_t n, std::size_t i,
                         std::size_t& length) {
    const unsigned b0 = s[i];
    length = 1;
    if (b0 < 0x80) return static_cast<std::int32_t>(b0);
    auto continuation = [&](std::size_t k, unsigned lo, unsigned hi) {
        return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!continuation(1, 0x80, 0xBF)) return -1;
        length = 2;
        return static_cast<std::int32_t>(((b0 & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu));
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!continuation(1, lo, hi) || !continuation(2, 0x80, 0xBF)) return -1;
        length = 3;
        return static_cast<std::int32_t>(((b0 & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) |
                                         (s[i + 2] & 0x3Fu));
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (!continuation(1, lo, hi) || !continuation(2, 0x80, 0xBF) ||
            !continuation(3, 0x80, 0xBF))
            return -1;
        length = 4;
        return static_cast<std::int32_t>(((b0 & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                                         ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu));
    }
    return -1;
}

// The ASCII members of White_Space: TAB, LF, VT, FF, CR and space.
constexpr bool is_ascii_white_space(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

constexpr bool is_ascii_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Calls f(piece) for every non-empty piece of `s` between runs of Unicode White_Space.
template <class F>
void for_each_piece(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        std::size_t length = 1;
        bool space;
        if (p[i] < 0x80) {
            space = is_ascii_white_space(p[i]);
        } else {
            const std::int32_t c = decode_utf8(p, n, i, length);
            space = c >= 0 && u_isUWhiteSpace(c);
        }
        if (space) {
            if (i > start) f(s.substr(start, i - start));
            start = i + length;
        }
        i += length;
    }
    if (n > start) f(s.substr(start));
}

// The Unicode default lower-case mapping of the whole text (so that context-dependent
// mappings such as the final sigma apply), into `out`.
void lower_case(std::string_view text, std::string& out) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        out.assign(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return;
    }
    out.clear();
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no language-specific tailoring.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) out.assign(text);
}

bool is_alphabetic_at(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& length) {
    if (p[i] < 0x80) {
        length = 1;
        return is_ascii_letter(p[i]);
    }
    const std::int32_t c = decode_utf8(p, n, i, length);
    return c >= 0 && u_isUAlphabetic(c);
}

// `s` without the characters at both ends that are not Alphabetic.
std::string_view trim_non_alphabetic(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t first = n;
    std::size_t last_end = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t length = 1;
        if (is_alphabetic_at(p, n, i, length)) {
            if (first == n) first = i;
            last_end = i + length;
        }
        i += length;
    }
    if (first == n) return s.substr(0, 0);
    return s.substr(first, last_end - first);
}

// Step 5 of the parse: splits a pronunciation field at White_Space and writes the ids of the
// pieces that are vocabulary symbols to `out`; returns their count. Each piece is packed as
// it is scanned, and the end of the field acts as one more separator.
std::size_t scan_symbols(const unsigned char* p, std::size_t n, const PhonemeVocabulary& vocab,
                         std::uint8_t* out) {
    std::uint8_t* const first = out;
    std::uint64_t key = 0;
    std::size_t key_length = 0;
    for (std::size_t i = 0; i <= n;) {
        std::size_t length = 1;
        bool space;
        if (i == n) {
            space = true;
        } else if (p[i] < 0x80) {
            space = is_ascii_white_space(p[i]);
        } else {
            const std::int32_t c = decode_utf8(p, n, i, length);
            space = c >= 0 && u_isUWhiteSpace(c);
        }
        if (!space) {
            for (std::size_t k = 0; k < length; ++k, ++key_length)
                if (key_length < PhonemeVocabulary::kMaxPacked)
                    key |= static_cast<std::uint64_t>(p[i + k]) << (8 * key_length);
        } else if (key_length > 0) {
            if (key_length <= PhonemeVocabulary::kMaxPacked) {
                const auto id =
                    vocab.find_packed(key | (static_cast<std::uint64_t>(key_length) << 56));
                if (id) *out++ = static_cast<std::uint8_t>(*id);
            }
            key = 0;
            key_length = 0;
        }
        i += length;
    }
    return static_cast<std::size_t>(out - first);
}

constexpr std::size_t kNotAscii = static_cast<std::size_t>(-1);

// The same for the common field: under 64 bytes of ASCII whose only whitespace is the space,
// with 72 bytes readable from `p` (four 16-byte loads, and an 8-byte load at a piece). The
// separators become one bit mask, so that the pieces are found without a branch per byte (the mix
// of one- and two-letter symbols defeats branch prediction in the byte loop). Returns kNotAscii for
// any other field.
std::size_t scan_symbols_ascii(const unsigned char* p, std::size_t n, std::size_t readable,
                               const PhonemeVocabulary& vocab, std::uint8_t* out) {
#if defined(__SSE2__)
    if (n >= 64 || readable < 72) return kNotAscii;
    std::uint64_t spaces = 0;
    std::uint64_t others = 0;
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i below_tab = _mm_set1_epi8(0x08);
    const __m128i above_cr = _mm_set1_epi8(0x0E);
    for (std::size_t c = 0; c < n; c += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c));
        const auto sp = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space)));
        // Bytes of 0x80 and above, and TAB to CR (signed compares: 0x80 and above are negative).
        const __m128i control =
            _mm_and_si128(_mm_cmpgt_epi8(v, below_tab), _mm_cmplt_epi8(v, above_cr));
        const auto ot = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(v, control)));
        spaces |= static_cast<std::uint64_t>(sp) << c;
        others |= static_cast<std::uint64_t>(ot) << c;
    }
    const std::uint64_t field = (std::uint64_t{1} << n) - 1;
    if ((others & field) != 0) return kNotAscii;
    std::uint64_t ends = (spaces & field) | (std::uint64_t{1} << n);
    std::uint8_t* const first = out;
    std::size_t start = 0;
    while (ends != 0) {
        const auto end = static_cast<std::size_t>(__builtin_ctzll(ends));
        ends &= ends - 1;
        const std::size_t length = end - start;
        if (length >= 1 && length <= PhonemeVocabulary::kMaxPacked) {
            std::uint64_t word;
            std::memcpy(&word, p + start, 8);
            const std::uint64_t key = (word & ((std::uint64_t{1} << (8 * length)) - 1)) |
                                      (static_cast<std::uint64_t>(length) << 56);
            if (const auto id = vocab.find_packed(key)) *out++ = static_cast<std::uint8_t>(*id);
        }
        start = end + 1;
    }
    return static_cast<std::size_t>(out - first);
#else
    (void)p, (void)n, (void)readable, (void)vocab, (void)out;
    return kNotAscii;
#endif
}

std::atomic<std::size_t> g_dictionary_initialisations{0};

}  // namespace

std::string_view phoneme_label(PhonemeId id) {
    return id < kPhonemeCount ? PhonemeLabels[id] : kUnknownLabel;
}

bool is_special_phoneme_id(PhonemeId id) {
    return id >= 40 && id <= 43;
}

void PhonemeVocabulary::insert(std::string_view label, PhonemeId id) {
    const std::uint64_t key = pack(label);
    if (key == 0 || size_ + 1 >= kSlots) return;
    for (std::size_t i = slot_of(key);; i = (i + 1) & (kSlots - 1)) {
        Slot& slot = slots_[i];
        if (slot.key == key) {
            slot.id = id;
            return;
        }
        if (slot.key == 0) {
            slot = {key, id};
            ++size_;
            return;
        }
    }
}

PhonemeVocabulary build_phoneme_vocab() {
    PhonemeVocabulary vocab;
    for (PhonemeId id = 0; id < kPhonemeCount; ++id) vocab.insert(PhonemeLabels[id], id);
    return vocab;
}

const PhonemeVocabulary& ensure_phoneme_vocab() {
    // Never freed: other threads may still read it while the process ends.
    static const PhonemeVocabulary* const vocab = new PhonemeVocabulary(build_phoneme_vocab());
    return *vocab;
}

std::optional<PhonemeId> phoneme_vocab_get(std::string_view symbol) {
    return ensure_phoneme_vocab().find(symbol);
}

// --- Dictionary -----------------------------------------------------------------------------

std::uint64_t PronouncingDictionary::hash(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xC2B2AE3D27D4EB4Full);
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    std::uint64_t w = 0;  // built in a register, as in PhonemeVocabulary::pack
    for (std::size_t i = 0; i < n; ++i)
        w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    h ^= w;
    // The finaliser of MurmurHash3: both the low bits (slot) and the high bits (tag) mix.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

PronouncingDictionary::PronouncingDictionary(std::size_t entries, std::size_t text_bytes) {
    std::size_t slots = 16;
    while (slots < entries * 2) slots *= 2;  // at most half full
    slots_.assign(slots, 0);
    entries_.reserve(entries);
    words_.reserve(text_bytes);
    // Every id takes at least one symbol byte and one separator.
    ids_.reserve(text_bytes / 2 + 1);
}

std::size_t PronouncingDictionary::probe(std::string_view word, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = h >> 32;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return i;
        if ((slot >> 32) == tag && key_of(entries_[static_cast<std::uint32_t>(slot) - 1]) == word)
            return i;
    }
}

void PronouncingDictionary::grow() {
    std::vector<std::uint64_t> old(std::max<std::size_t>(16, slots_.size() * 2), 0);
    slots_.swap(old);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const std::uint64_t h = hash(key_of(entries_[index]));
        std::size_t i = static_cast<std::size_t>(h) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = ((h >> 32) << 32) | (index + 1);
    }
}

void PronouncingDictionary::insert_hashed(std::string_view word, std::uint64_t h,
                                          std::span<const std::uint8_t> ids) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t i = probe(word, h);
    const auto ids_offset = static_cast<std::uint32_t>(ids_.size());
    const auto ids_length = static_cast<std::uint32_t>(ids.size());
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    if (slots_[i] != 0) {
        // A later line wins; the stored key stays.
        Entry& e = entries_[static_cast<std::uint32_t>(slots_[i]) - 1];
        e.ids_offset = ids_offset;
        e.ids_length = ids_length;
        return;
    }
    entries_.push_back({static_cast<std::uint32_t>(words_.size()),
                        static_cast<std::uint32_t>(word.size()), ids_offset, ids_length});
    words_.insert(words_.end(), word.begin(), word.end());
    slots_[i] = ((h >> 32) << 32) | entries_.size();
}

std::optional<Pronunciation> PronouncingDictionary::find(std::string_view word) const {
    if (entries_.empty()) return std::nullopt;
    const std::uint64_t slot = slots_[probe(word, hash(word))];
    if (slot == 0) return std::nullopt;
    const Entry& e = entries_[static_cast<std::uint32_t>(slot) - 1];
    return Pronunciation(ids_.data() + e.ids_offset, e.ids_length);
}

PronouncingDictionary build_pronouncing_dictionary(std::string_view text) {
    const PhonemeVocabulary& vocab = ensure_phoneme_vocab();
    // An entry takes at least a TAB, a symbol and a line end, which bounds the entries of a
    // short text: a table sized for the whole dictionary costs a short text far more than
    // parsing it does.
    const std::size_t most_entries = std::min(kDictionaryReserve, text.size() / 3 + 1);
    PronouncingDictionary dictionary(most_entries, text.size());
    std::vector<std::uint8_t> ids(64);

    std::size_t pos = 0;
    while (pos < text.size()) {
        // Steps 3 and 4: the line, without one trailing CR, split at its first TAB.
        const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const std::size_t end =
            nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view word = line.substr(0, tab);
        const std::string_view field = line.substr(tab + 1);

        // The word's slot is fetched while the symbols are read, which hides most of the cache
        // miss of the insert.
        const std::uint64_t h = PronouncingDictionary::hash(word);
        dictionary.prefetch(h);

        // Steps 5 to 7. k pieces take at least 2k - 1 bytes, which bounds the ids.
        const auto* p = reinterpret_cast<const unsigned char*>(field.data());
        const std::size_t n = field.size();
        if (ids.size() < n / 2 + 1) ids.resize(n / 2 + 1);
        const std::size_t readable =
            text.size() - static_cast<std::size_t>(field.data() - text.data());
        std::size_t count = scan_symbols_ascii(p, n, readable, vocab, ids.data());
        if (count == kNotAscii) count = scan_symbols(p, n, vocab, ids.data());
        if (count == 0) continue;
        dictionary.insert_hashed(word, h, std::span<const std::uint8_t>(ids.data(), count));
    }
    return dictionary;
}

std::string_view embedded_dictionary_text() {
    const auto begin = reinterpret_cast<std::uintptr_t>(tovrana_pronouncing_dictionary_begin);
    const auto end = reinterpret_cast<std::uintptr_t>(tovrana_pronouncing_dictionary_end);
    return {tovrana_pronouncing_dictionary_begin, static_cast<std::size_t>(end - begin)};
}

const PronouncingDictionary& ensure_pronouncing_dictionary() {
    // Never freed: other threads may still read it while the process ends.
    static const PronouncingDictionary* const dictionary = [] {
        g_dictionary_initialisations.fetch_add(1, std::memory_order_relaxed);
        ensure_phoneme_vocab();
        return new PronouncingDictionary(build_pronouncing_dictionary(embedded_dictionary_text()));
    }();
    return *dictionary;
}

std::optional<Pronunciation> dictionary_lookup(std::string_view word) {
    return ensure_pronouncing_dictionary().find(word);
}

std::size_t dictionary_initialisations() {
    return g_dictionary_initialisations.load(std::memory_order_relaxed);
}

std::vector<WordPhonemes> text_to_phonemes(std::string_view text,
                                           const PronouncingDictionary& dictionary) {
    std::vector<WordPhonemes> words;
    std::string lowered;
    for_each_piece(text, [&](std::string_view piece) {
        lower_case(piece, lowered);
        const std::string_view key = trim_non_alphabetic(lowered);
        if (dictionary.empty()) return;
        const auto found = dictionary.find(key);
        if (!found) return;
        words.push_back(
            WordPhonemes{std::string(piece), std::vector<PhonemeId>(found->begin(), found->end())});
    });
    return words;
}

std::vector<WordPhonemes> text_to_phonemes(std::string_view text) {
    return text_to_phonemes(text, ensure_pronouncing_dictionary());
}

}  // namespace tovrana::pronunciation_local

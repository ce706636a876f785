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

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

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

// The bytes of a word from `p`, as PronouncingDictionary::hash reads them. `Padded`: 8 bytes
// may be read past the end of every chunk, so the last one is a load and a mask rather than a
// byte loop whose length the branch predictor cannot learn.
template <bool Padded>
std::uint64_t hash_bytes(const char* p, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    std::uint64_t w = 0;
    if constexpr (Padded) {
        std::memcpy(&w, p, 8);
        w &= (std::uint64_t{1} << (8 * n)) - 1;  // n < 8
    } else {
        for (std::size_t i = 0; i < n; ++i)  // built in a register, as in PhonemeVocabulary::pack
            w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    h ^= w;
    // The finaliser of MurmurHash3: both the low bits (slot) and the high bits (tag) mix.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

// One line of under 64 bytes read as bit masks of its first 64 bytes, which must be readable
// (with 8 more): the line's end, its first TAB, and in the field after it the ASCII
// whitespace and any byte that needs the byte loop (0x80 and above, or NUL).
struct LineMasks {
    std::uint64_t line_feeds;
    std::uint64_t tabs;
    std::uint64_t white_space;  // TAB to CR, and space
    std::uint64_t unusual;
};

// A line that holds no more than this fits one LineMasks, and the parse then takes a fixed
// path: the pieces are found without a branch per byte (the mix of one- and two-letter
// symbols defeats branch prediction in the byte loop) and the word is copied and hashed by
// whole words. Other lines, and the last bytes of the text, take the byte loop.
constexpr std::size_t kMaskedLine = 64;
// The masks are made once for each 64 bytes of the text, and a line's are taken from the two
// blocks it starts in and runs into.
constexpr std::size_t kMaskedReadable = 2 * kMaskedLine + 8;

#if defined(__SSE2__)
LineMasks line_masks(const unsigned char* p) {
    LineMasks m{0, 0, 0, 0};
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i below_tab = _mm_set1_epi8(0x08);
    const __m128i above_cr = _mm_set1_epi8(0x0E);
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t c = 0; c < kMaskedLine; c += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c));
        const auto lf = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, line_feed)));
        const auto tb = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)));
        // TAB to CR by signed compares (0x80 and above are negative, so not among them).
        const __m128i control =
            _mm_and_si128(_mm_cmpgt_epi8(v, below_tab), _mm_cmplt_epi8(v, above_cr));
        const auto ws = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(v, space))));
        const auto un =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))));
        m.line_feeds |= static_cast<std::uint64_t>(lf) << c;
        m.tabs |= static_cast<std::uint64_t>(tb) << c;
        m.white_space |= static_cast<std::uint64_t>(ws) << c;
        m.unusual |= static_cast<std::uint64_t>(un) << c;
    }
    return m;
}
constexpr bool kHaveLineMasks = true;
#else
LineMasks line_masks(const unsigned char*) {
    return {0, 0, 0, 0};
}
constexpr bool kHaveLineMasks = false;
#endif

// The masks of the 64 bytes `offset` (below 64) into the block `low`, which `high` follows.
LineMasks masks_from(const LineMasks& low, const LineMasks& high, std::size_t offset) {
    // The high block's bits move up by 64 - offset, in two steps: by 64 they would all go.
    const auto join = [offset](std::uint64_t lo, std::uint64_t hi) {
        return (lo >> offset) | ((hi << 1) << (63 - offset));
    };
    return {join(low.line_feeds, high.line_feeds), join(low.tabs, high.tabs),
            join(low.white_space, high.white_space), join(low.unusual, high.unusual)};
}

// The ids of the pieces between the set bits of `ends` (each the end of a piece that starts
// after the previous one, the first at `start`), written to `out`; returns their count.
std::size_t masked_symbols(const unsigned char* p, std::size_t start, std::uint64_t ends,
                           const PhonemeVocabulary& vocab, std::uint8_t* out) {
    std::uint8_t* const begin = out;
    while (ends != 0) {
        const auto end = static_cast<std::size_t>(__builtin_ctzll(ends));
        ends &= ends - 1;
        const std::size_t length = end - start;
        const std::uint8_t short_id = vocab.find_short(p[start], length == 2 ? p[start + 1] : 0);
        if ((length == 1 || length == 2) && short_id != PhonemeVocabulary::kAskTable) {
            *out++ = short_id;
        } else if (length >= 1 && length <= PhonemeVocabulary::kMaxPacked) {
            std::uint64_t word;
            std::memcpy(&word, p + start, 8);
            const std::uint64_t key = (word & ((std::uint64_t{1} << (8 * length)) - 1)) |
                                      (static_cast<std::uint64_t>(length) << 56);
            if (const auto id = vocab.find_packed(key)) *out++ = static_cast<std::uint8_t>(*id);
        }
        start = end + 1;
    }
    return static_cast<std::size_t>(out - begin);
}

// How many entries are hashed ahead of their insert: the slot of each is fetched while the
// lines after it are read, which hides the cache miss of the insert.
constexpr std::size_t kInsertsAhead = 16;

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
            break;
        }
        if (slot.key == 0) {
            slot = {key, id};
            ++size_;
            break;
        }
    }
    const auto byte = [&](std::size_t i) {
        return i < label.size() ? static_cast<unsigned char>(label[i]) : 0u;
    };
    if (label.size() <= 2 && byte(0) >= 1 && byte(0) <= 127 && byte(1) <= 127 &&
        (label.size() == 1 || byte(1) >= 1))
        short_ids_[byte(0) | (byte(1) << 7)] =
            id < kAskTable ? static_cast<std::uint8_t>(id) : kAskTable;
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
    return hash_bytes<false>(s.data(), s.size());
}

namespace {

// Makes the whole pages of [p, p + n) present and writable in one call, where the system
// can (fresh anonymous memory faults once per page otherwise, and a fault costs several
// microseconds in a virtual machine). Only a hint: nothing changes where it cannot.
void make_pages_present(void* p, std::size_t n) {
#if defined(MADV_POPULATE_WRITE)
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t head = (page - reinterpret_cast<std::uintptr_t>(p) % page) % page;
    if (n <= head) return;
    const std::size_t whole = (n - head) / page * page;
    if (whole > 0) ::madvise(static_cast<char*>(p) + head, whole, MADV_POPULATE_WRITE);
#else
    (void)p, (void)n;
#endif
}

constexpr std::size_t kPresentStretch = std::size_t{256} * 1024;

}  // namespace

void PronouncingDictionary::Bytes::grow(std::size_t more) {
    const std::size_t room = std::max(room_ * 2, size_ + more);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[room]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    room_ = room;
    present_ = size_;
}

void PronouncingDictionary::Bytes::make_present(std::size_t end) {
    const std::size_t to = std::min(room_, std::max(end, present_ + kPresentStretch));
    make_pages_present(data_.get() + present_, to - present_);
    present_ = to;
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Zeroed memory of its own mapping: for `bytes` of a huge page or more, starting on a huge page
// boundary and asked to be backed by huge pages. A probe lands anywhere in the table, and with
// small pages nearly every one of them missed the address cache first.
std::uint64_t* map_zeroed(std::size_t bytes) {
    const std::size_t over = bytes >= kHugePage ? kHugePage : 0;
    void* mapped =
        ::mmap(nullptr, bytes + over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<char*>(mapped);
    if (over > 0) {
        const std::size_t head =
            (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
        if (head > 0) ::munmap(start, head);
        ::munmap(start + head + bytes, over - head);  // head < over: a tail is always left
        start += head;
        ::madvise(start, bytes, MADV_HUGEPAGE);
    }
    return reinterpret_cast<std::uint64_t*>(start);
}

std::size_t page_rounded(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

PronouncingDictionary::Slots::Slots(std::size_t count)
    : Slots(count, page_rounded(count * sizeof(std::uint64_t))) {}

PronouncingDictionary::Slots::Slots(std::size_t count, std::size_t bytes)
    : data_(map_zeroed(bytes), Free{bytes}), size_(count) {
    // The inserts write all over the table, so all of its pages will be needed.
    make_pages_present(data_.get(), count * sizeof(std::uint64_t));
}

void PronouncingDictionary::Slots::Free::operator()(std::uint64_t* p) const {
    ::munmap(p, bytes);
}

namespace {

std::size_t slots_for(std::size_t entries) {
    std::size_t slots = 16;
    while (slots < entries * 2) slots *= 2;  // at most half full
    return slots;
}

}  // namespace

// A record is no longer than its line with the line's end (ids take a symbol byte and a
// separator each, but the last), so the text bounds the array and the parse never grows it.
PronouncingDictionary::PronouncingDictionary(std::size_t entries, std::size_t text_bytes)
    : slots_(slots_for(entries)), records_(text_bytes + 2 * kMaskedLine) {}

PronouncingDictionary::Record PronouncingDictionary::record_at(std::uint32_t offset) const {
    const std::uint8_t* r = records_.data() + offset;
    std::uint32_t key_length = r[0];
    std::uint32_t ids_length = r[1];
    const std::uint8_t* key = r + kShortHeader;
    if (key_length == kLongRecord) {
        std::memcpy(&key_length, r + 1, 4);
        std::memcpy(&ids_length, r + 5, 4);
        key = r + kLongHeader;
    }
    return {{reinterpret_cast<const char*>(key), key_length}, {key + key_length, ids_length}};
}

std::uint32_t PronouncingDictionary::write_record(std::string_view word,
                                                  std::span<const std::uint8_t> ids) {
    const auto offset = static_cast<std::uint32_t>(records_.size());
    const bool short_record = word.size() < kLongRecord && ids.size() < kLongRecord;
    const std::size_t header = short_record ? kShortHeader : kLongHeader;
    std::uint8_t* r = records_.make_room(header + word.size() + ids.size());
    if (short_record) {
        r[0] = static_cast<std::uint8_t>(word.size());
        r[1] = static_cast<std::uint8_t>(ids.size());
    } else {
        const auto key_length = static_cast<std::uint32_t>(word.size());
        const auto ids_length = static_cast<std::uint32_t>(ids.size());
        r[0] = kLongRecord;
        std::memcpy(r + 1, &key_length, 4);
        std::memcpy(r + 5, &ids_length, 4);
    }
    if (!word.empty()) std::memcpy(r + header, word.data(), word.size());
    if (!ids.empty()) std::memcpy(r + header + word.size(), ids.data(), ids.size());
    records_.commit(header + word.size() + ids.size());
    return offset;
}

std::size_t PronouncingDictionary::probe(std::string_view word, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = h >> 32;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return i;
        if ((slot >> 32) == tag && record_at(static_cast<std::uint32_t>(slot) - 1).key == word)
            return i;
    }
}

void PronouncingDictionary::grow() {
    Slots old(slots_.size() * 2);
    std::swap(slots_, old);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < old.size(); ++k) {
        const std::uint64_t slot = old[k];
        if (slot == 0) continue;
        const std::uint64_t h = hash(record_at(static_cast<std::uint32_t>(slot) - 1).key);
        std::size_t i = static_cast<std::size_t>(h) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = slot;  // the tag is the hash's, unchanged
    }
}

void PronouncingDictionary::insert(std::string_view word, std::span<const std::uint8_t> ids) {
    insert_record(write_record(word, ids), hash(word));
}

void PronouncingDictionary::insert_record(std::uint32_t offset, std::uint64_t h) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t i = probe(record_at(offset).key, h);
    // A later line wins: its record has the same key bytes.
    if (slots_[i] == 0) ++size_;
    slots_[i] = ((h >> 32) << 32) | (std::uint64_t{offset} + 1);
}

std::optional<Pronunciation> PronouncingDictionary::find(std::string_view word) const {
    if (size_ == 0) return std::nullopt;
    const std::uint64_t slot = slots_[probe(word, hash(word))];
    if (slot == 0) return std::nullopt;
    return record_at(static_cast<std::uint32_t>(slot) - 1).ids;
}

PronouncingDictionary build_pronouncing_dictionary(std::string_view text) {
    using Dictionary = PronouncingDictionary;
    const PhonemeVocabulary& vocab = ensure_phoneme_vocab();
    // An entry takes at least a TAB, a symbol and a line end, which bounds the entries of a
    // short text: a table sized for the whole dictionary costs a short text far more than
    // parsing it does.
    const std::size_t most_entries = std::min(kDictionaryReserve, text.size() / 3 + 1);
    Dictionary dictionary(most_entries, text.size());

    // Parsed lines wait here, their records written, until their slot has been fetched.
    struct Pending {
        std::uint32_t offset;
        std::uint64_t hash;
    };
    std::array<Pending, kInsertsAhead> pending;
    std::size_t parsed = 0;
    std::size_t inserted = 0;
    auto add = [&](std::uint32_t offset, std::uint64_t h) {
        dictionary.prefetch(h);
        if (parsed - inserted == kInsertsAhead) {
            const Pending& p = pending[inserted++ % kInsertsAhead];
            dictionary.insert_record(p.offset, p.hash);
        }
        pending[parsed++ % kInsertsAhead] = {offset, h};
    };
    std::vector<std::uint8_t> ids;  // of lines that take the byte loop

    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // The masks of the blocks at `block` and `block` + 64, once there are any.
    std::size_t block = 0;
    bool have_blocks = false;
    LineMasks low{0, 0, 0, 0};
    LineMasks high{0, 0, 0, 0};
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (kHaveLineMasks && text.size() - pos >= kMaskedReadable) {
            if (!have_blocks || pos - block >= 2 * kMaskedLine) {
                block = pos;
                low = line_masks(bytes + block);
                high = line_masks(bytes + block + kMaskedLine);
                have_blocks = true;
            } else if (pos - block >= kMaskedLine) {
                block += kMaskedLine;
                low = high;
                high = line_masks(bytes + block + kMaskedLine);
            }
            const unsigned char* p = bytes + pos;
            const LineMasks m = masks_from(low, high, pos - block);
            if (m.line_feeds != 0) {
                // Steps 3 and 4. A CR at the line's end lies in the field (or in a line without
                // a TAB) and is whitespace there: it needs no removal.
                const auto end = static_cast<std::size_t>(__builtin_ctzll(m.line_feeds));
                const std::uint64_t before_end = (std::uint64_t{1} << end) - 1;
                pos += end + 1;
                const std::uint64_t tabs = m.tabs & before_end;
                if (tabs == 0) continue;
                const auto tab = static_cast<std::size_t>(__builtin_ctzll(tabs));
                const std::uint64_t field = before_end & ~((std::uint64_t{2} << tab) - 1);
                // The record is written in place: the word (under 64 bytes, copied whole in
                // four blocks), then the ids straight from the scan. k pieces take at least
                // 2k - 1 bytes, which bounds the ids.
                std::uint8_t* r =
                    dictionary.records_.make_room(Dictionary::kShortHeader + 2 * kMaskedLine);
                std::memcpy(r + Dictionary::kShortHeader, p, kMaskedLine);
                std::uint8_t* out = r + Dictionary::kShortHeader + tab;
                // Steps 5 to 7.
                const std::size_t count =
                    (m.unusual & field) == 0
                        ? masked_symbols(p, tab + 1,
                                         (m.white_space & field) | (std::uint64_t{1} << end), vocab,
                                         out)
                        : scan_symbols(p + tab + 1, end - tab - 1, vocab, out);
                if (count == 0) continue;
                r[0] = static_cast<std::uint8_t>(tab);
                r[1] = static_cast<std::uint8_t>(count);
                const auto offset = static_cast<std::uint32_t>(dictionary.records_.size());
                dictionary.records_.commit(Dictionary::kShortHeader + tab + count);
                add(offset, hash_bytes<true>(reinterpret_cast<const char*>(p), tab));
                continue;
            }
        }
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
        ids.resize(field.size() / 2 + 1);
        const std::size_t count = scan_symbols(reinterpret_cast<const unsigned char*>(field.data()),
                                               field.size(), vocab, ids.data());
        if (count == 0) continue;
        add(dictionary.write_record(word, std::span<const std::uint8_t>(ids.data(), count)),
            Dictionary::hash(word));
    }
    while (inserted < parsed) {
        const Pending& p = pending[inserted++ % kInsertsAhead];
        dictionary.insert_record(p.offset, p.hash);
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

// The phoneme-recognition model's 44-symbol vocabulary, the pronouncing dictionary compiled
// into the executable, and `text_to_phonemes`, which turns an expected text into the words
// the dictionary knows. Pure in-process data: nothing here reads files or logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrana::pronunciation_local {

using PhonemeId = std::size_t;

inline constexpr std::size_t kPhonemeCount = 44;
inline constexpr PhonemeId kSilenceId = 0;
inline constexpr PhonemeId kPadId = 41;

// Indexed by phoneme id; the order is the model's output layer and must not change.
inline constexpr std::array<std::string_view, kPhonemeCount> PhonemeLabels = {
    "[SIL]", "NG", "F",  "M",  "AE", "R", "UW", "N",     "IY",    "AW",  "V",
    "UH",    "OW", "AA", "ER", "HH", "Z", "K",  "CH",    "W",     "EY",  "ZH",
    "T",     "EH", "Y",  "AH", "B",  "P", "TH", "DH",    "AO",    "G",   "L",
    "JH",    "OY", "SH", "D",  "AY", "S", "IH", "[UNK]", "[PAD]", "<s>", "</s>",
};

// The label of an id below 44, else "[?]".
std::string_view phoneme_label(PhonemeId id);

// True exactly for "[UNK]", "[PAD]", "<s>" and "</s>" (40 to 43).
bool is_special_phoneme_id(PhonemeId id);

// Label text to id, byte for byte (case-sensitive). Every label is at most 5 bytes, so a
// label is packed with its length into one machine word and probed in a small
// open-addressing table: the dictionary parser looks up some 600,000 symbols, and a general
// string map made that lookup the largest cost of building the dictionary.
class PhonemeVocabulary {
  public:
    // Inserts or replaces. A label that is empty or longer than 7 bytes cannot be held and
    // is ignored (no label of the model is).
    void insert(std::string_view label, PhonemeId id);
    std::optional<PhonemeId> find(std::string_view label) const { return find_packed(pack(label)); }
    std::size_t size() const { return size_; }

    // The label's bytes in the low seven bytes of a word (first byte lowest) and its length
    // in the top byte; 0 for a label that cannot be held.
    static constexpr std::size_t kMaxPacked = 7;
    static std::uint64_t pack(std::string_view label) {
        const std::size_t n = label.size();
        if (n == 0 || n > kMaxPacked) return 0;
        // Built in a register: a memcpy into the word and a wide load stall on store forwarding.
        std::uint64_t key = static_cast<std::uint64_t>(n) << 56;
        for (std::size_t i = 0; i < n; ++i)
            key |= static_cast<std::uint64_t>(static_cast<unsigned char>(label[i])) << (8 * i);
        return key;
    }
    std::optional<PhonemeId> find_packed(std::uint64_t key) const {
        if (key == 0) return std::nullopt;
        for (std::size_t i = slot_of(key);; i = (i + 1) & (kSlots - 1)) {
            if (slots_[i].key == key) return slots_[i].id;
            if (slots_[i].key == 0) return std::nullopt;
        }
    }

  private:
    static constexpr std::size_t kSlots = 128;
    static std::size_t slot_of(std::uint64_t key) {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 57);
    }
    struct Slot {
        std::uint64_t key = 0;  // packed label; 0 marks a free slot
        PhonemeId id = 0;
    };
    std::array<Slot, kSlots> slots_{};
    std::size_t size_ = 0;
};

// Inserts the 44 labels of `PhonemeLabels` with their indices, in index order.
PhonemeVocabulary build_phoneme_vocab();

// The process-wide vocabulary, built once under a one-time guard; read without a lock after.
const PhonemeVocabulary& ensure_phoneme_vocab();

std::optional<PhonemeId> phoneme_vocab_get(std::string_view symbol);

// A stored pronunciation: phoneme ids in order, each below 44, never empty.
using Pronunciation = std::span<const std::uint8_t>;

// Word (owned text) to pronunciation: an open-addressing hash table of entry indices over
// three arrays that only grow at their ends (key bytes, entries, ids). Filling it costs one
// probe and no allocation per line, and its 8-byte slots keep the probed memory small: with
// a general node- or string-keyed map the random probes of 126,000 inserts were the cost.
class PronouncingDictionary {
  public:
    // Room for `entries` words whose key bytes and ids come from a text of `text_bytes` bytes.
    PronouncingDictionary(std::size_t entries, std::size_t text_bytes);

    // Inserts word -> ids; a word already present keeps its key and takes the new ids.
    void insert(std::string_view word, std::span<const std::uint8_t> ids) {
        insert_hashed(word, hash(word), ids);
    }
    // The same with the word's `hash`, after `prefetch` of it: the parser starts the fetch of
    // the slot before it reads the symbols, which hides most of the cache miss.
    void insert_hashed(std::string_view word, std::uint64_t h, std::span<const std::uint8_t> ids);
    void prefetch(std::uint64_t h) const {
        __builtin_prefetch(slots_.data() + (static_cast<std::size_t>(h) & (slots_.size() - 1)), 1);
    }
    static std::uint64_t hash(std::string_view word);
    std::optional<Pronunciation> find(std::string_view word) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    struct Entry {
        std::uint32_t key_offset;
        std::uint32_t key_length;
        std::uint32_t ids_offset;
        std::uint32_t ids_length;
    };
    // The slot holding `word`, or the free slot where it belongs.
    std::size_t probe(std::string_view word, std::uint64_t h) const;
    std::string_view key_of(const Entry& e) const {
        return {words_.data() + e.key_offset, e.key_length};
    }
    void grow();

    std::vector<std::uint64_t> slots_;  // (hash tag << 32) | (entry index + 1); 0 is free
    std::vector<Entry> entries_;
    std::vector<char> words_;
    std::vector<std::uint8_t> ids_;
};

inline constexpr std::size_t kDictionaryReserve = 130000;

// Parses a dictionary text by the seven steps: lines at LF with one trailing CR removed, the
// word before the first TAB, symbols split at Unicode White_Space, unknown symbols dropped,
// lines without a TAB or without a known symbol skipped, a later line replacing an earlier one.
PronouncingDictionary build_pronouncing_dictionary(std::string_view text);

// The dictionary text compiled into the executable.
std::string_view embedded_dictionary_text();

// The process-wide dictionary parsed from the embedded text on first use, under a one-time
// guard (which forces the vocabulary first); read without a lock after.
const PronouncingDictionary& ensure_pronouncing_dictionary();

// Exact, case-sensitive lookup in the process-wide dictionary.
std::optional<Pronunciation> dictionary_lookup(std::string_view word);

// One recognised word of an expected text: the piece as written and a copy of its ids.
struct WordPhonemes {
    std::string word;
    std::vector<PhonemeId> phonemes;

    bool operator==(const WordPhonemes&) const = default;
};

// The words of `text` that the process-wide dictionary knows, in text order. Never fails.
std::vector<WordPhonemes> text_to_phonemes(std::string_view text);

// The same against a given dictionary (tests use small texts of their own).
std::vector<WordPhonemes> text_to_phonemes(std::string_view text,
                                           const PronouncingDictionary& dictionary);

// How many times the process-wide dictionary's guarded initialiser has run (at most once).
std::size_t dictionary_initialisations();

}  // namespace tovrana::pronunciation_local

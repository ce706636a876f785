// The phoneme-recognition model's 44-symbol vocabulary, the pronouncing dictionary compiled
// into the executable, and `text_to_phonemes`, which turns an expected text into the words
// the dictionary knows. Pure in-process data: nothing here reads files or logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

    // The id of a label of one or two bytes, each of 1 to 127 (`second` is 0 for one byte),
    // by a single load: every label of the dictionary text is such. kAskTable when the
    // pair names no label held here, or one whose id does not fit; find_packed then answers.
    static constexpr std::uint8_t kAskTable = 0xFF;
    std::uint8_t find_short(unsigned first, unsigned second) const {
        return short_ids_[(first & 0x7F) | ((second & 0x7F) << 7)];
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
    static constexpr std::size_t kShortIds = std::size_t{128} * 128;
    std::array<std::uint8_t, kShortIds> short_ids_ = filled_short_ids();
    static constexpr std::array<std::uint8_t, kShortIds> filled_short_ids() {
        std::array<std::uint8_t, kShortIds> a{};
        a.fill(kAskTable);
        return a;
    }
};

// Inserts the 44 labels of `PhonemeLabels` with their indices, in index order.
PhonemeVocabulary build_phoneme_vocab();

// The process-wide vocabulary, built once under a one-time guard; read without a lock after.
const PhonemeVocabulary& ensure_phoneme_vocab();

std::optional<PhonemeId> phoneme_vocab_get(std::string_view symbol);

// A stored pronunciation: phoneme ids in order, each below 44, never empty.
using Pronunciation = std::span<const std::uint8_t>;

// Word (owned text) to pronunciation: an open-addressing hash table over one array of
// records that only grows at its end, each record a word's key bytes followed by its ids.
// Filling it costs one probe and no allocation per line, and its 8-byte slots keep the probed
// memory small: with a general node- or string-keyed map the random probes of 126,000 inserts
// were the cost. A later pronunciation of a word is a new record with the same key bytes, to
// which the word's slot moves.
class PronouncingDictionary {
  public:
    // Room for `entries` words whose records come from a text of `text_bytes` bytes.
    PronouncingDictionary(std::size_t entries, std::size_t text_bytes);

    // Inserts word -> ids; a word already present keeps its key and takes the new ids.
    void insert(std::string_view word, std::span<const std::uint8_t> ids);
    static std::uint64_t hash(std::string_view word);
    std::optional<Pronunciation> find(std::string_view word) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    friend PronouncingDictionary build_pronouncing_dictionary(std::string_view text);

    // A record: key length and id count in one byte each, or kLongRecord and both as 32-bit
    // numbers, then the key bytes, then the ids.
    static constexpr std::uint8_t kLongRecord = 0xFF;
    static constexpr std::size_t kShortHeader = 2;
    static constexpr std::size_t kLongHeader = 9;
    struct Record {
        std::string_view key;
        Pronunciation ids;
    };
    Record record_at(std::uint32_t offset) const;
    // Writes a record at the end of the array (not yet inserted); returns its offset.
    std::uint32_t write_record(std::string_view word, std::span<const std::uint8_t> ids);

    // Bytes written in place at the end (the parser writes a record straight in) and not
    // cleared when room is made: room that is never written costs no memory. The pages just
    // ahead of the end are made present a stretch at a time, which costs far less than a
    // fault on each.
    class Bytes {
      public:
        explicit Bytes(std::size_t room) : data_(new std::uint8_t[room]), room_(room) {}
        std::uint8_t* data() { return data_.get(); }
        const std::uint8_t* data() const { return data_.get(); }
        std::size_t size() const { return size_; }
        // Room for `more` after the end; returns the end.
        std::uint8_t* make_room(std::size_t more) {
            if (room_ - size_ < more) grow(more);
            if (size_ + more > present_) make_present(size_ + more);
            return data_.get() + size_;
        }
        void commit(std::size_t written) { size_ += written; }

      private:
        void grow(std::size_t more);
        void make_present(std::size_t end);
        std::unique_ptr<std::uint8_t[]> data_;
        std::size_t room_;
        std::size_t size_ = 0;
        std::size_t present_ = 0;  // bytes below this were made present
    };

    // Zeroed slots of a mapping of their own (on huge pages where the table is large enough):
    // no pass to clear them.
    class Slots {
      public:
        explicit Slots(std::size_t count);
        std::uint64_t& operator[](std::size_t i) { return data_.get()[i]; }
        std::uint64_t operator[](std::size_t i) const { return data_.get()[i]; }
        const std::uint64_t* data() const { return data_.get(); }
        std::size_t size() const { return size_; }

      private:
        Slots(std::size_t count, std::size_t bytes);
        struct Free {
            std::size_t bytes;
            void operator()(std::uint64_t* p) const;
        };
        std::unique_ptr<std::uint64_t[], Free> data_;
        std::size_t size_;
    };

    // Inserts the record at `offset`, whose key hashes to `h`.
    void insert_record(std::uint32_t offset, std::uint64_t h);
    void prefetch(std::uint64_t h) const {
        __builtin_prefetch(slots_.data() + (static_cast<std::size_t>(h) & (slots_.size() - 1)), 1);
    }
    // The slot holding `word`, or the free slot where it belongs.
    std::size_t probe(std::string_view word, std::uint64_t h) const;
    void grow();

    Slots slots_;  // (hash tag << 32) | (record offset + 1); 0 is free
    std::size_t size_ = 0;
    Bytes records_;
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

// The web UI carried inside the executable: read-only tables of Brotli-compressed files with
// their script hashes, the perfect-hash lookup over them, and the resolver that turns a request
// path of the local UI server into bytes, a content type and a policy header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// Both maps of a bundle are hashed with this key unless no displacement table places the keys
// under it (small tables); the build tool then takes another and the record says which.
inline constexpr std::uint64_t kBundleHashKey = 0xe01012c8ac9aae95ULL;

// Average number of keys that share one displacement pair.
inline constexpr std::size_t kKeysPerDisplacement = 5;

inline constexpr std::string_view kScriptNoncePlaceholder = "__TOVRANA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOVRANA_STYLE_NONCE__";

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

struct EmbeddedAsset {
    std::string_view key;                // "/" + path relative to the front-end directory
    std::span<const std::uint8_t> data;  // Brotli stream
    std::size_t size = 0;                // length of the decompressed file
};

struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;  // "'sha256-...'" of each inline script, in order
};

// A plain record of read-only tables; `assets` and `pages` are slot-ordered CHD maps.
struct EmbeddedBundle {
    std::uint64_t hash_key = kBundleHashKey;
    std::span<const Displacement> asset_disps;
    std::span<const EmbeddedAsset> assets;
    std::span<const std::string_view> global_hashes;  // one per .js/.mjs file
    std::span<const Displacement> page_disps;
    std::span<const PageHashes> pages;
};

// The bundle built from the front-end directory `out/`.
const EmbeddedBundle& embedded_bundle();

// SipHash-1-3 with 128-bit output; {first half, second half}.
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                      std::string_view bytes);

// The slot of `key` in a CHD map of `slots` entries; nullopt when the map is empty.
std::optional<std::uint32_t> chd_slot(std::uint64_t hash_key, std::span<const Displacement> disps,
                                      std::size_t slots, std::string_view key);

// A CHD layout for distinct keys: `disps`, and for each slot the index of its key in the input.
struct ChdLayout {
    std::vector<Displacement> disps;
    std::vector<std::uint32_t> slot_to_key;
};
// nullopt when no displacement pair places some bucket (two keys hash alike under this key).
std::optional<ChdLayout> build_chd(std::uint64_t hash_key, std::span<const std::string_view> keys,
                                   std::size_t keys_per_bucket = kKeysPerDisplacement);

// Keeps what `bundle_get` decodes from this bundle, whose data lives as long as the process (the
// embedded one), within a fixed budget; other bundles are decoded anew each time.
void keep_decoded_files_of(const EmbeddedBundle& bundle);

// The decompressed file, or nullopt when the key is absent or its data does not decompress.
std::optional<std::vector<std::uint8_t>> bundle_get(const EmbeddedBundle& bundle,
                                                    std::string_view key);

// The global script hashes, then the page's own when `key` is an HTML page of the bundle.
std::vector<std::string_view> page_hashes(const EmbeddedBundle& bundle, std::string_view key);

struct UiAsset {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
    std::optional<std::string> csp;  // Content-Security-Policy value; HTML pages only
};

// Answers a request path (query and fragment already removed); nullopt means not found.
std::optional<UiAsset> resolve_ui_asset(const EmbeddedBundle& bundle, std::string_view path,
                                        std::string_view content_security_policy,
                                        bool csp_modification_allowed);

// What every answer for one request path shares, worked out once: the bytes as served, with
// the nonce placeholders of a page still in them, and the policy with a mark for its nonces.
// For the kept bundle it is remembered per path, so an answer is fresh nonces and a
// concatenation; the bytes are shared by every answer, never copied.
struct PreparedUiAsset {
    struct Hole {
        std::size_t at;
        std::size_t length;
        bool script;  // else style
    };
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::string mime_type;
    // The policy between the places its nonces go: each piece is followed by the script
    // nonces, the style nonces, or (the last) nothing.
    struct PolicyPiece {
        std::string text;
        enum { none, script, style } nonces = none;
    };
    std::vector<Hole> holes;         // where nonces go, in page order; empty without nonces
    std::optional<std::string> csp;  // as sent when `holes` is empty
    std::vector<PolicyPiece> csp_pieces;
};

// nullopt means not found; the same resolution as `resolve_ui_asset`.
std::shared_ptr<const PreparedUiAsset> prepare_ui_asset(const EmbeddedBundle& bundle,
                                                        std::string_view path,
                                                        std::string_view content_security_policy,
                                                        bool csp_modification_allowed);

// One answer of a prepared asset: `parts` in order make the body; they point into the prepared
// bytes and into `nonce_text`, which both must outlive them. False when the secure random
// source fails: a page must not go out with guessable nonces.
bool fill_ui_asset(const PreparedUiAsset& prepared, std::string& nonce_text,
                   std::vector<std::span<const std::uint8_t>>& parts,
                   std::optional<std::string>& csp);

// Content type from the leading bytes when they are recognised, else from the name's extension.
std::string mime_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace shell

// minisign public keys and signature files, and the verification of a package against them
// (Ed25519, over the file itself or over its BLAKE2b-512 hash).
#pragma once

#include "support/result.h"

#include <string>
#include <string_view>

namespace tovrana::lib {

struct MinisignKey {
    std::string key_id;  // 8 bytes
    std::string key;     // 32 bytes, Ed25519
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
    std::string key_id;      // 8 bytes
    std::string signature;   // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes, over signature + trusted comment
};

// Both read the whole file's text Base64-encoded, the form of the manifest and the settings.
Result<MinisignKey> parse_minisign_key(std::string_view base64_text);
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text);

// Verifies `data` against a minisign signature file with a minisign public-key file.
Result<void> verify_signature(std::string_view data, std::string_view signature_base64,
                              std::string_view pubkey_base64);

}  // namespace tovrana::lib

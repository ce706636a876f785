// Byte encodings shared by the modules that carry binary data as text or name things by their
// digest: standard Base64 (RFC 4648 alphabet, '=' padding), SHA-256 in hexadecimal and the
// BLAKE2b-512 that signed packages are hashed with.
#pragma once

#include "support/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrana {

std::string base64_encode(std::string_view bytes);

// Strict decoding: the standard alphabet only, canonical padding required, no white space, and
// no bits set in the last symbol beyond the encoded bytes. The error is one of
// "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {index}." or "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The 64-byte digest.
std::string blake2b512(std::string_view bytes);

std::string hex_lower(const std::uint8_t* bytes, std::size_t size);

}  // namespace tovrana

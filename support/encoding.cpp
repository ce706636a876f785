// Base64 and SHA-256 for the whole program. The decoder is strict on purpose: a text that
// decodes here is exactly one byte sequence, and every refusal names the first fault found.
#include "support/encoding.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <new>

namespace tovrana {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// The 6-bit value of a symbol, or -1 for anything outside the alphabet ('=' included).
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error invalid_symbol(std::size_t offset, unsigned char c) {
    return make_error(fmt::format("Invalid symbol {}, offset {}.", c, offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        const std::uint32_t n = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += left == 2 ? kAlphabet[n >> 6 & 63] : kPad;
        out += kPad;
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };

    // A lone stray character at the end (a line break, say) is named before the length fault
    // it also causes.
    if (rem == 1 && byte_at(n - 1) != kPad && symbol_value(byte_at(n - 1)) < 0)
        return invalid_symbol(n - 1, byte_at(n - 1));

    // The last group (one to four characters) may hold padding; every group before it is
    // four plain symbols.
    std::size_t body_end = n - rem;
    if (rem == 0) body_end = body_end >= 4 ? body_end - 4 : 0;

    std::string out;
    out.reserve(n / 4 * 3 + 3);
    for (std::size_t i = 0; i < body_end; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = i; k < i + 4; ++k) {
            const int s = symbol_value(byte_at(k));
            if (s < 0) return invalid_symbol(k, byte_at(k));
            v = v << 6 | static_cast<std::uint32_t>(s);
        }
        out += static_cast<char>(v >> 16 & 0xFF);
        out += static_cast<char>(v >> 8 & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }

    std::uint32_t morsels[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = body_end; k < n; ++k) {
        const unsigned char c = byte_at(k);
        if (c == kPad) {
            // Padding may only follow two or three symbols of the group.
            if (k - body_end < 2) return invalid_symbol(k, c);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) return invalid_symbol(first_pad, kPad);
        last_symbol = c;
        const int s = symbol_value(c);
        if (s < 0) return invalid_symbol(k, c);
        morsels[count++] = static_cast<std::uint32_t>(s);
    }
    if (n > 0 && count < 2)
        return make_error(fmt::format("Invalid input length: {}", body_end + count));
    if ((pads + count) % 4 != 0) return make_error("Invalid padding");

    const std::size_t tail_bytes = count * 6 / 8;
    const std::uint32_t v =
        morsels[0] << 26 | morsels[1] << 20 | morsels[2] << 14 | morsels[3] << 8;
    // Bits of the last symbol that no output byte carries must be zero (one encoding per input).
    const std::uint32_t unused = tail_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (tail_bytes * 8);
    if ((v & unused) != 0)
        return make_error(
            fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body_end + count - 1));
    for (std::size_t b = 0; b < tail_bytes; ++b) out += static_cast<char>(v >> (24 - 8 * b) & 0xFF);
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // EVP_Digest with a built-in algorithm fails only when memory runs out.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    const Sha256Digest d = sha256(bytes);
    return hex_lower(d.data(), d.size());
}

std::string blake2b512(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
        throw std::bad_alloc();
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace tovrana

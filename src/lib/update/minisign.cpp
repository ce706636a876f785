/*
 * Checks that a package was signed by the configured minisign key. The key file and the signature
 * file each arrive as Base64 of their whole text. Each is decoded and split into lines, and its
 * binary line is decoded again and cut at fixed offsets into an algorithm tag, a key id and a key
 * or signature. verify_signature parses both files and requires their key ids to match. It then
 * verifies the Ed25519 signature over the data or its BLAKE2b-512 hash, and finally the global
 * signature over the signature plus the trusted comment, all through OpenSSL's EVP interface.
 */
#include "src/lib/update/minisign.h"

#include "src/lib/update/update_version.h"
#include "support/encoding.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tovrana::lib {

namespace {

// Deleters for unique_ptr, so every early return in ed25519_verify frees the OpenSSL objects.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Any failure, including a key OpenSSL refuses, yields false rather than an error. Ed25519 is set
// up with no digest and checked in one EVP_DigestVerify call, because it signs the message itself
// rather than a streamed digest.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// A '\r' before each '\n' is removed so CRLF files parse too. Trailing empty lines are dropped so
// that a file ending in a newline still counts as exactly four lines in parse_minisign_signature.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (auto line : split_at(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string key_id_text(std::string_view id) {
    // minisign prints key ids as the little-endian number in upper-case hex.
    std::string out;
    // The bytes 01 02 … 08 in file order print as 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        out += fmt::format("{:02X}", static_cast<unsigned char>(*it));
    return out;
}

}  // namespace

// The first non-empty line that is not the untrusted comment is taken as the key. Decoded, it must
// be 42 bytes: the tag "Ed" (2), the key id (8) and the Ed25519 key (32), which offsets 2 and 10
// cut apart.
Result<MinisignKey> parse_minisign_key(std::string_view base64_text) {
    const auto text = base64_decode(base64_text);
    if (!text) return make_error("the update public key is not valid Base64");
    std::string_view key_line;
    for (auto line : text_lines(*text))
        if (!line.empty() && !line.starts_with("untrusted comment:")) {
            key_line = line;
            break;
        }
    const auto raw = base64_decode(key_line);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return make_error("the update public key is not a minisign Ed25519 public key");
    return MinisignKey{raw->substr(2, 8), raw->substr(10, 32)};
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text) {
    const auto text = base64_decode(base64_text);
    if (!text) return make_error("the update signature is not valid Base64");
    const auto lines = text_lines(*text);
    // The lines are, in order, the untrusted comment, the signature, the trusted comment and the
    // global signature. The signature line decodes to 74 bytes: tag (2), key id (8) and signature
    // (64).
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return make_error("the update signature is not a minisign signature file");
    const auto sig = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return make_error("the update signature is not a minisign signature file");
    MinisignSignature out;
    const std::string_view alg(sig->data(), 2);
    if (alg == "ED")
        out.prehashed = true;
    else if (alg != "Ed")
        return make_error("the update signature uses an unsupported algorithm");
    out.key_id = sig->substr(2, 8);
    out.signature = sig->substr(10, 64);
    out.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
    out.global_signature = *global;
    return out;
}

Result<void> verify_signature(std::string_view data, std::string_view signature_base64,
                              std::string_view pubkey_base64) {
    const MinisignKey key = TRY(parse_minisign_key(pubkey_base64));
    const MinisignSignature sig = TRY(parse_minisign_signature(signature_base64));
    // Comparing key ids first gives an error naming both ids, instead of a bare verification
    // failure, when another key signed the package.
    if (sig.key_id != key.key_id)
        return make_error(fmt::format(
            "The signature was created with a different key than the one provided (signature "
            "key {}, configured key {})",
            key_id_text(sig.key_id), key_id_text(key.key_id)));
    std::string hashed;
    if (sig.prehashed) hashed = blake2b512(data);
    if (!ed25519_verify(key.key, sig.prehashed ? std::string_view(hashed) : data, sig.signature))
        return make_error("The signature verification failed");
    // The trusted comment is covered too, so it cannot be swapped under a valid signature.
    if (!ed25519_verify(key.key, sig.signature + sig.trusted_comment, sig.global_signature))
        return make_error("The signature verification failed: the trusted comment was altered");
    return {};
}

}  // namespace tovrana::lib

// Base64 both ways (the RFC 4648 vectors, every byte value, and each way a text is refused) and
// SHA-256 in hexadecimal.
#include "support/encoding.h"

#include <gtest/gtest.h>

#include <string>

using tovrana::base64_decode;
using tovrana::base64_encode;

// Each vector is checked both ways. ASSERT stops the test before the decoded value is read if
// decoding fails.
TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        const auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    // Holds each of the 256 byte values once, in order.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 254, 255 and 256 leave remainders 2, 0 and 1 after division by 3. The text therefore
    // ends in one "=", none and "==", covering each padding case.
    for (std::size_t len : {std::size_t{254}, std::size_t{255}, std::size_t{256}}) {
        const std::string bytes = all.substr(0, len);
        const std::string text = base64_encode(bytes);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789+/="),
                  std::string::npos);
        const auto back = base64_decode(text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, bytes);
    }
    // Three bytes whose encoding is made only of "+" and "/", the two symbols outside letters and
    // digits.
    EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
}

// Errors give the rejected byte as unsigned decimal, so 0xC3 reports as 195, and its zero-based
// offset. A bad symbol is reported before a bad length: "Zm9vYmFy\n" has nine characters yet names
// the newline. Otherwise, a length with remainder 1 after division by 4 gives a length error and
// remainder 3 a padding error. "=" is only allowed as the last one or two characters, so "Z==="
// fails at offset 1. "Zh==" and "Zm9=" fail because their last symbol sets bits the padding drops.
TEST(Base64, RefusesWhatIsNotCanonical) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"data:image/png;base64,iVBORw0KGgo=", "Invalid symbol 58, offset 4."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        // A trailing stray character is named even though the length is also wrong.
        {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        {" Zm9v", "Invalid symbol 32, offset 0."},
        {"Zm9v-_", "Invalid symbol 45, offset 4."},
        {"Zm9vYmE", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm9", "Invalid padding"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        {"=Zm9", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
        {"Zm9vYmE==", "Invalid symbol 61, offset 7."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
        {"Zm\xC3\xA9", "Invalid symbol 195, offset 2."},
    };
    // The NUL row is built with an explicit length so the zero byte reaches the decoder.
    for (const auto& c : cases) {
        const auto r = base64_decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// Standard SHA-256 vectors: empty input, one block, a 56-byte message that pads to two blocks, and
// a million bytes spread over many blocks.
TEST(Sha256, KnownDigests) {
    EXPECT_EQ(tovrana::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tovrana::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(tovrana::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(tovrana::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// blake2b512 yields the 64 digest bytes, which hex_lower turns into 128 lower-case hex characters.
TEST(Blake2b512, KnownDigests) {
    auto hex = [](const std::string& d) {
        return tovrana::hex_lower(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    };
    EXPECT_EQ(hex(tovrana::blake2b512("abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    EXPECT_EQ(hex(tovrana::blake2b512("")),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

// An update's signature check with a public key and a signature file from outside: the data,
// then the two files, each given as text (Base64-encoded here, as the manifest carries them)
// or, after a set flag bit, as Base64 text straight from the input.
#include "src/lib/update/minisign.h"
#include "support/encoding.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
    const std::string signed_data = in.ConsumeRandomLengthString(256);
    std::string signature = in.ConsumeRandomLengthString(1024);
    std::string key = in.ConsumeRemainingBytesAsString();
    if (!(flags & 1)) signature = tovrana::base64_encode(signature);
    if (!(flags & 2)) key = tovrana::base64_encode(key);
    (void)tovrana::lib::verify_signature(signed_data, signature, key);
    return 0;
}

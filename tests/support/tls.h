// A self-signed certificate for 127.0.0.1 (an address name only), made once per test program
// with the openssl command and removed at its end.
#pragma once

#include <filesystem>

namespace tovrana::test {

struct TestCertificate {
    std::filesystem::path cert, key;  // PEM files; the certificate is its own CA
    bool ok = false;                  // false when openssl is missing or failed
};

const TestCertificate& loopback_certificate();

}  // namespace tovrana::test

/*
 * Builds, once per program, a self-signed certificate and key in a fresh temp folder by running
 * "openssl req", and caches the result in a function-local static. The folder is queued for
 * removal at exit. ok is true only when openssl ran and succeeded; if the folder cannot be made,
 * the result has empty paths and ok is false.
 */
#include "tests/support/tls.h"

#include "support/process.h"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace tovrana::test {

namespace fs = std::filesystem;

namespace {

// A function-local static so that the capture-less atexit lambda can still reach the folder's
// path.
fs::path& certificate_dir() {
    static fs::path dir;
    return dir;
}

}  // namespace

const TestCertificate& loopback_certificate() {
    // Static local initialisation runs once and is thread-safe, so every caller gets the same
    // object, even when making the certificate failed.
    static const TestCertificate made = [] {
        TestCertificate c;
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "tovrana-cert-XXXXXX").string();
        // Returns with empty paths and ok false.
        if (::mkdtemp(pattern.data()) == nullptr) return c;
        certificate_dir() = pattern;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(certificate_dir(), ignored);
        });
        c.cert = certificate_dir() / "cert.pem";
        c.key = certificate_dir() / "key.pem";
        ProcessSpec spec;
        spec.argv = {"openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-days",
                     "2",
                     "-subj",
                     "/CN=127.0.0.1",
                     "-addext",
                     "subjectAltName=IP:127.0.0.1",
                     "-keyout",
                     c.key.string(),
                     "-out",
                     c.cert.string()};
        auto run = run_process(spec);
        // A launch that fails and a non-zero exit both leave ok false.
        c.ok = run && run->status.success();
        return c;
    }();
    return made;
}

}  // namespace tovrana::test

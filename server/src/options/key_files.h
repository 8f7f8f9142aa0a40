// Reading the PEM files of private keys and certificates: the CA files of
// the installation and the TLS identity of each listener. Nothing is cached:
// every call reads the files anew, so a replaced file counts from the next
// call on. Safe to call from any thread.
#pragma once

#include "common_error.h"
#include "openssl_ptr.h"
#include "base/error.h"
#include "options/options.h"

#include <boost/system/result.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvero_server {

// The whole file, as bytes. Errors: "Open key file" / "Read key file" with
// the system's error as cause.
Result<std::string> read_key_file(const std::string& path);
// The same for a certificate file: "Open certificate file" / "Read certificate file".
Result<std::string> read_certificate_file(const std::string& path);

using PrivateKeyPtr = qrt_common::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertificatePtr = qrt_common::OpenSslPtr<X509, X509_free>;

// A listener's TLS identity: the key, the first certificate of the
// certificate file, and the file's further certificates in file order.
struct TlsIdentity {
    PrivateKeyPtr private_key;
    CertificatePtr certificate;
    std::vector<CertificatePtr> chain;

    // Shares the same OpenSSL objects (their reference counts are raised).
    TlsIdentity clone() const;
};

inline constexpr const char* expected_pkcs8_text = "expected PKCS#8 PEM";
inline constexpr const char* no_certificate_text =
    "at least one certificate must be provided to create an identity";

// The identity of a listener entry, or nothing when the entry lacks `key`
// or `cert` (the listener then runs without TLS). Traditional RSA keys are
// converted to PKCS#8; any other key must be unencrypted PKCS#8 PEM from
// its first byte. An encrypted key is refused, never prompted for.
// Whether key and certificate match is left to the acceptor built from it.
// Failures: IO for a file that cannot be read (the system's error alone,
// naming no path), Certificate for OpenSSL's error list, TLS for the two
// conditions above.
qrt_common::Result<std::optional<TlsIdentity>> load_private_key(const ServerConfig& entry);

}  // namespace kalvero_server

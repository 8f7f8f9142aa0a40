// Certificates issued by the installation's own certificate authority.
//
// Both operations are synchronous, keep nothing between calls and may run on
// any thread at once: OpenSSL's error queue is per thread, so the error stack
// carried by a failure belongs to the failing call. The CA material is passed
// in with every call; nothing here keeps it.
#pragma once

#include "common_error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qrt_common {

struct IssuedCertificate {
    std::string common_name;  // first commonName of the request's subject, as UTF-8
    std::vector<std::uint8_t> der;                // the new certificate
};

// Issues a certificate for a PKCS#10 request given in DER, signed with the CA
// key (PEM, unencrypted) by the first certificate of `ca_cert` (PEM).
//
// The certificate names the request's first commonName alone: its subject is
// that one name (a UTF8String) and its one extension a non-critical
// subjectAltName with the name as its DNS name. Every other attribute of the
// request's subject, and every extension the request asks for, is left out,
// so a request cannot slip a second name past a caller that checks the one
// returned. The certificate carries the request's public key, takes its
// issuer and notBefore from the CA certificate, lasts 36000 days from now,
// and its serial number is 0.
//
// Errors: `Common` "Common name not found" for a subject without commonName;
// `Certificate` for everything else, including an encrypted CA key (no pass
// phrase is ever asked for) and a request whose own signature does not check
// with its public key.
Result<IssuedCertificate> issue_certificate(const std::vector<std::uint8_t>& request,
                                            const std::vector<std::uint8_t>& ca_key,
                                            const std::vector<std::uint8_t>& ca_cert);

// The PEM text ("CERTIFICATE" block) of a DER certificate; `Certificate` when
// the input is not one.
Result<std::vector<std::uint8_t>> certificate_to_text(const std::vector<std::uint8_t>& der);

}  // namespace qrt_common

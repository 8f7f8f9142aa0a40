// Test helper: PKCS#10 certificate signing requests built with OpenSSL's
// API, for subjects and requested names that a peer may send but the openssl
// command line makes awkward (several common names, names of any attribute,
// subjectAltNames of the requester's choosing). Each request gets a new P-256
// key and is signed with it, so the issuer's signature check passes.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qrt_common::testing {

struct CsrSpec {
    // Subject attributes in order: short name ("CN", "O") and UTF-8 value.
    std::vector<std::pair<std::string, std::string>> subject;
    // subjectAltName entries as OpenSSL's configuration writes them
    // ("DNS:peer-2", "IP:192.0.2.1"); none: no extension is requested.
    std::vector<std::string> alt_names;
};

namespace detail {

inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("CSR builder: ") + what);
}

struct Request {
    explicit Request(const CsrSpec& spec) {
        key = EVP_EC_gen("P-256");
        require(key != nullptr, "key generation");
        req = X509_REQ_new();
        require(req != nullptr && X509_REQ_set_version(req, X509_REQ_VERSION_1), "new request");
        X509_NAME* name = X509_REQ_get_subject_name(req);
        for (const auto& [field, value] : spec.subject) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
            require(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, bytes,
                                               static_cast<int>(value.size()), -1, 0),
                    "subject attribute");
        }
        if (!spec.alt_names.empty()) {
            std::string list;
            for (const auto& n : spec.alt_names) list += (list.empty() ? "" : ",") + n;
            STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, list.c_str());
            const bool added = exts && ext && sk_X509_EXTENSION_push(exts, ext) && X509_REQ_add_extensions(req, exts);
            sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
            require(added, "subjectAltName");
        }
        require(X509_REQ_set_pubkey(req, key) && X509_REQ_sign(req, key, EVP_sha256()) > 0, "signing");
    }
    ~Request() {
        X509_REQ_free(req);
        EVP_PKEY_free(key);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    EVP_PKEY* key = nullptr;
    X509_REQ* req = nullptr;
};

}  // namespace detail

inline std::vector<std::uint8_t> make_csr_der(const CsrSpec& spec) {
    detail::Request r(spec);
    const int length = i2d_X509_REQ(r.req, nullptr);
    detail::require(length > 0, "DER length");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    detail::require(i2d_X509_REQ(r.req, &out) == length, "DER encoding");
    return der;
}

inline std::string make_csr_pem(const CsrSpec& spec) {
    detail::Request r(spec);
    BIO* bio = BIO_new(BIO_s_mem());
    detail::require(bio != nullptr, "memory BIO");
    std::string pem;
    if (PEM_write_bio_X509_REQ(bio, r.req) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
    detail::require(!pem.empty(), "PEM encoding");
    return pem;
}

}  // namespace qrt_common::testing

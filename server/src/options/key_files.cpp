#include "options/key_files.h"

#include "base/whole_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace kalvero_server {
namespace {

// The BEGIN line of an unencrypted PKCS#8 private key.
constexpr std::string_view pkcs8_begin = "-----BEGIN PRIVATE KEY-----";
static_assert(pkcs8_begin.size() == 27);
constexpr std::string_view traditional_rsa_marker = "BEGIN RSA PRIVATE KEY";

Result<std::string> read_with_contexts(const std::string& path, const char* open_context,
                                       const char* read_context) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        const FileFailure failure = bytes.error();
        return Error::os(failure.at_open ? open_context : read_context, failure.errnum);
    }
    return Result<std::string>(boost::system::in_place_value, std::move(*bytes));
}

// Keys are read without a pass phrase: an encrypted key must fail, and
// must never make OpenSSL ask on the terminal.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

using BioPtr = qrt_common::OpenSslPtr<BIO, BIO_free_all>;

BioPtr memory_bio(const std::string& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

using qrt_common::CommonError;

qrt_common::Result<std::string> read_plain(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        return CommonError::io(
            boost::system::error_code(bytes.error().errnum, boost::system::system_category()));
    }
    return std::move(*bytes);
}

CommonError tls_failure(const char* text) { return CommonError::wrap(CommonError::Kind::TLS, text); }

// Re-encodes the first private key of `pem` as unencrypted PKCS#8 PEM.
qrt_common::Result<std::string> to_pkcs8(const std::string& pem) {
    ERR_clear_error();
    auto in = memory_bio(pem);
    PrivateKeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, refuse_pass_phrase, nullptr));
    if (!key) return CommonError::certificate_from_openssl();
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1) {
        return CommonError::certificate_from_openssl();
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

qrt_common::Result<std::vector<CertificatePtr>> read_all_certificates(
    const std::string& pem) {
    ERR_clear_error();
    auto in = memory_bio(pem);
    std::vector<CertificatePtr> certificates;
    for (;;) {
        CertificatePtr certificate(PEM_read_bio_X509(in.get(), nullptr, refuse_pass_phrase, nullptr));
        if (certificate) {
            certificates.push_back(std::move(certificate));
            continue;
        }
        // "No start line" is how the reader says that no further block begins.
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return certificates;
        }
        return CommonError::certificate_from_openssl();
    }
}

}  // namespace

Result<std::string> read_key_file(const std::string& path) {
    return read_with_contexts(path, "Open key file", "Read key file");
}

Result<std::string> read_certificate_file(const std::string& path) {
    return read_with_contexts(path, "Open certificate file", "Read certificate file");
}

TlsIdentity TlsIdentity::clone() const {
    TlsIdentity copy;
    if (private_key) {
        EVP_PKEY_up_ref(private_key.get());
        copy.private_key.reset(private_key.get());
    }
    if (certificate) {
        X509_up_ref(certificate.get());
        copy.certificate.reset(certificate.get());
    }
    for (const auto& link : chain) {
        X509_up_ref(link.get());
        copy.chain.emplace_back(link.get());
    }
    return copy;
}

qrt_common::Result<std::optional<TlsIdentity>> load_private_key(const ServerConfig& entry) {
    if (!entry.key || !entry.cert) return std::optional<TlsIdentity>();

    auto key_bytes = read_plain(*entry.key);
    if (!key_bytes) return key_bytes.error();
    auto cert_bytes = read_plain(*entry.cert);
    if (!cert_bytes) return cert_bytes.error();

    std::string key_pem = std::move(*key_bytes);
    if (key_pem.find(traditional_rsa_marker) != std::string::npos) {
        auto converted = to_pkcs8(key_pem);
        if (!converted) return converted.error();
        key_pem = std::move(*converted);
    }
    if (!key_pem.starts_with(pkcs8_begin)) {
        return tls_failure(expected_pkcs8_text);
    }

    ERR_clear_error();
    auto key_in = memory_bio(key_pem);
    PrivateKeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, refuse_pass_phrase, nullptr));
    if (!key) return CommonError::certificate_from_openssl();

    auto certificates = read_all_certificates(*cert_bytes);
    if (!certificates) return certificates.error();
    if (certificates->empty()) return tls_failure(no_certificate_text);

    TlsIdentity identity;
    identity.private_key = std::move(key);
    identity.certificate = std::move(certificates->front());
    for (std::size_t i = 1; i < certificates->size(); ++i) {
        identity.chain.push_back(std::move((*certificates)[i]));
    }
    return std::optional<TlsIdentity>(std::move(identity));
}

}  // namespace kalvero_server

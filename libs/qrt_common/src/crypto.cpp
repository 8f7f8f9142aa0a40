#include "crypto.h"

#include "openssl_ptr.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <mutex>

namespace qrt_common {

namespace {

// 36000 days: issued certificates practically never expire, so peers never
// have to come back for a new one.
constexpr long certificate_lifetime_seconds = 36000L * 24 * 60 * 60;
static_assert(certificate_lifetime_seconds == 3'110'400'000L);

template <class T, void (*Free)(T*)>
using Owned = OpenSslPtr<T, Free>;

using BioPtr = Owned<BIO, BIO_free_all>;
using X509Ptr = Owned<X509, X509_free>;
using X509ReqPtr = Owned<X509_REQ, X509_REQ_free>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using ExtensionPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;
using NamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;

void init_openssl() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

// The CA key is read by a service, never interactively: an encrypted key must
// fail rather than make OpenSSL ask for a pass phrase on a terminal.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

CommonError openssl_error() { return CommonError::certificate_from_openssl(); }

// A failure that OpenSSL may or may not have put on its queue.
CommonError openssl_error_or(const char* text) {
    if (ERR_peek_error() == 0) return CommonError::certificate(text);
    return openssl_error();
}

// Null when the input does not fit a memory BIO (or on allocation failure).
BioPtr read_only_bio(const std::vector<std::uint8_t>& data) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // An empty input still needs a valid pointer; its length of 0 is passed as is.
    static const std::uint8_t none = 0;
    const void* p = data.empty() ? &none : data.data();
    return BioPtr(BIO_new_mem_buf(p, static_cast<int>(data.size())));
}

long der_length(std::size_t size) {
    return size > static_cast<std::size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(size);
}

Result<std::string> first_common_name(X509_NAME* subject) {
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return CommonError::common("Common name not found");
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return openssl_error();
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The subject of an issued certificate: the common name alone, as a
// UTF8String of exactly the text returned to the caller. The request's other
// attributes are not copied: a second commonName (or any other attribute)
// could name someone else, and a verifier that reads a name other than the
// first would then take the certificate for that peer's.
Result<NamePtr> subject_of(const std::string& common_name) {
    NamePtr name(X509_NAME_new());
    if (!name) return openssl_error();
    // A plain string type, not an MBSTRING one: the bytes go in as they are,
    // without the length bounds of the attribute's string table.
    const auto* bytes = reinterpret_cast<const unsigned char*>(common_name.data());
    if (common_name.size() > static_cast<std::size_t>(INT_MAX) ||
        !X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, bytes,
                                    static_cast<int>(common_name.size()), -1, 0)) {
        return openssl_error_or("common name does not fit a subject");
    }
    return name;
}

Result<ExtensionPtr> subject_alt_name(const std::string& dns_name, X509* issuer, X509* subject) {
    NamesPtr names(GENERAL_NAMES_new());
    if (!names) return openssl_error();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!name) return openssl_error();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!text || !ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size()))) {
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(name);
        return openssl_error();
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (!sk_GENERAL_NAME_push(names.get(), name)) {
        GENERAL_NAME_free(name);
        return openssl_error();
    }
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    ExtensionPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
    if (!ext) return openssl_error();
    return ext;
}

}  // namespace

Result<IssuedCertificate> issue_certificate(const std::vector<std::uint8_t>& request,
                                            const std::vector<std::uint8_t>& ca_key,
                                            const std::vector<std::uint8_t>& ca_cert) {
    init_openssl();
    ERR_clear_error();

    BioPtr cert_bio = read_only_bio(ca_cert);
    if (!cert_bio) return openssl_error_or("CA certificate too large");
    X509Ptr ca(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!ca) return openssl_error();

    BioPtr key_bio = read_only_bio(ca_key);
    if (!key_bio) return openssl_error_or("CA key too large");
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, refuse_pass_phrase, nullptr));
    if (!key) return openssl_error();

    const unsigned char* p = request.data();
    X509ReqPtr req(d2i_X509_REQ(nullptr, &p, der_length(request.size())));
    if (!req) return openssl_error();

    auto common_name = first_common_name(X509_REQ_get_subject_name(req.get()));
    if (!common_name) return common_name.error();
    auto subject = subject_of(*common_name);
    if (!subject) return subject.error();

    X509Ptr cert(X509_new());
    if (!cert) return openssl_error();
    // A certificate with extensions must say version 3; OpenSSL 3.0's signing
    // call does not raise the version by itself.
    if (!X509_set_version(cert.get(), X509_VERSION_3)) return openssl_error();

    KeyPtr public_key(X509_REQ_get_pubkey(req.get()));
    if (!public_key) return openssl_error();
    // The request must be signed by the key it asks a certificate for;
    // otherwise anyone could get a certificate for a key they do not hold.
    if (X509_REQ_verify(req.get(), public_key.get()) <= 0) {
        return openssl_error_or("certificate request signature does not verify");
    }

    auto ext = subject_alt_name(*common_name, ca.get(), cert.get());
    if (!ext) return ext.error();
    if (!X509_add_ext(cert.get(), ext->get(), -1)) return openssl_error();

    if (!X509_set_subject_name(cert.get(), subject->get())) return openssl_error();
    if (!X509_set1_notBefore(cert.get(), X509_get0_notBefore(ca.get()))) return openssl_error();
    TimePtr not_after(ASN1_TIME_new());
    if (!not_after || !X509_gmtime_adj(not_after.get(), certificate_lifetime_seconds)) return openssl_error();
    if (!X509_set1_notAfter(cert.get(), not_after.get())) return openssl_error();
    if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()))) return openssl_error();
    if (!X509_set_pubkey(cert.get(), public_key.get())) return openssl_error();

    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return openssl_error();

    int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0) return openssl_error();
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_X509(cert.get(), &out) != length) return openssl_error_or("certificate encoding failed");

    return IssuedCertificate{std::move(*common_name), std::move(der)};
}

Result<std::vector<std::uint8_t>> certificate_to_text(const std::vector<std::uint8_t>& der) {
    init_openssl();
    ERR_clear_error();

    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, der_length(der.size())));
    if (!cert) return openssl_error();

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return openssl_error();
    if (PEM_write_bio_X509(bio.get(), cert.get()) < 1) return openssl_error();

    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    if (size < 0) return openssl_error_or("reading the PEM text failed");
    return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace qrt_common

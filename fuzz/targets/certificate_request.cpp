// Certificate requests (PKCS#10 DER) that peers hand to the issuer, signed
// with a fixed test CA (fuzz/data).
//
// Checks: a request is refused with Common "Common name not found" or a
// Certificate error and nothing else; an issued certificate verifies with the
// CA's key, keeps the request's key, names the common name it reports and
// nothing else (in its subject and its subjectAltName), and has a PEM form.
#include "support/fuzz_support.h"

#include "crypto.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>

using kalvero_fuzz::check;
using namespace qrt_common;

namespace {

// A file that cannot be opened reads as empty, so one test covers both a missing and an empty
// file.
std::vector<std::uint8_t> read_data_file(const char* name) {
    std::ifstream in(std::string(KALVERO_SOURCE_DIR) + "/fuzz/data/" + name, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) kalvero_fuzz::fail(std::string("missing fuzz/data/") + name);
    return bytes;
}

// The function-local static reads the file on first use, and later inputs reuse the bytes.
const std::vector<std::uint8_t>& ca_key() {
    static const auto bytes = read_data_file("ca.key");
    return bytes;
}

const std::vector<std::uint8_t>& ca_cert() {
    static const auto bytes = read_data_file("ca.pem");
    return bytes;
}

// Extracted once and kept for the life of the process. The memory BIO reads the bytes in place
// without copying them, which works because ca_cert() returns a static vector.
EVP_PKEY* ca_public_key() {
    static EVP_PKEY* key = [] {
        BIO* bio = BIO_new_mem_buf(ca_cert().data(), static_cast<int>(ca_cert().size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        check(cert != nullptr, "test CA certificate does not read");
        EVP_PKEY* public_key = X509_get_pubkey(cert);  // holds its own reference
        X509_free(cert);
        return public_key;
    }();
    return key;
}

}  // namespace

// Loading the key and certificate here makes a missing data file stop the run before the first
// input, so it is not reported against one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    (void)ca_key();
    (void)ca_public_key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> request(data, data + size);
    auto issued = issue_certificate(request, ca_key(), ca_cert());
    if (!issued) {
        const auto& e = issued.error();
        check(e.kind() == CommonError::Kind::Certificate ||
                  (e.kind() == CommonError::Kind::Common && e.to_string() == "Common name not found"),
              "request refused with an unexpected error");
        return 0;
    }

    // d2i functions advance the pointer they are given, so a copy is passed and data keeps its
    // start.
    const unsigned char* p = data;
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(size));
    check(req != nullptr, "issued for a request that does not parse");
    const unsigned char* c = issued->der.data();
    X509* cert = d2i_X509(nullptr, &c, static_cast<long>(issued->der.size()));
    check(cert != nullptr, "issued certificate does not parse");
    // X509_verify can also return a negative value on error, so only 1 counts as success.
    check(X509_verify(cert, ca_public_key()) == 1, "issued certificate does not verify with the CA key");
    // The subject, its entry and the string inside it belong to cert, as does cert_key below: they
    // are not freed here and must not be used after X509_free.
    X509_NAME* subject = X509_get_subject_name(cert);
    check(X509_NAME_entry_count(subject) == 1, "subject holds more than the common name");
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    check(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == NID_commonName, "subject is not a common name");
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
    // Compared by length and not as a C string, so a zero byte inside the name cannot hide what
    // follows it.
    check(ASN1_STRING_type(cn) == V_ASN1_UTF8STRING &&
              std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                          static_cast<std::size_t>(ASN1_STRING_length(cn))) == issued->common_name,
          "subject names another common name");
    EVP_PKEY* cert_key = X509_get0_pubkey(cert);
    EVP_PKEY* req_key = X509_REQ_get0_pubkey(req);
    // EVP_PKEY_eq returns negative values for keys it cannot compare, which would pass a plain
    // truth test.
    check(cert_key && req_key && EVP_PKEY_eq(cert_key, req_key) == 1, "public key differs from the request's");

    // Without a position argument, this returns null both when the extension is absent and when it
    // occurs more than once, so the check below covers both cases. The decoded list is a separate
    // object and needs its own free.
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    check(names != nullptr && sk_GENERAL_NAME_num(names) == 1, "not exactly one subjectAltName");
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    check(name->type == GEN_DNS, "subjectAltName is not a DNS name");
    const std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                          static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    check(dns == issued->common_name, "DNS name is not the common name");
    GENERAL_NAMES_free(names);

    check(certificate_to_text(issued->der).has_value(), "issued certificate has no PEM form");
    // Reached only when every check held; a failed one aborts the process, so no path before this
    // has to clean up.
    X509_free(cert);
    X509_REQ_free(req);
    return 0;
}

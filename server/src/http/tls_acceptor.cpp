/*
 * Builds the TLS context in one pass: protocol limits and ciphers, the DHE group, then
 * certificate, chain and key. The first step that fails ends it with an error taken from OpenSSL,
 * and the shared pointer frees the half-built context.
 */
#include "http/tls_acceptor.h"

#include "openssl_ptr.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace kalvero_server {

namespace ssl = boost::asio::ssl;

namespace {

constexpr const char* intermediate_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:!DSS";

qrt_common::CommonError openssl_error() { return qrt_common::CommonError::certificate_from_openssl(); }

bool set_ffdhe2048(SSL_CTX* ctx) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (!pctx) return false;
    EVP_PKEY* dh = nullptr;
    // A writable array, since the parameter constructor takes a non-const pointer; size 0 makes it
    // measure the string itself. The parameter only points here, so the array must live until the
    // parameters have been set.
    char group[] = "ffdhe2048";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    const bool ok = EVP_PKEY_paramgen_init(pctx) > 0 && EVP_PKEY_CTX_set_params(pctx, params) > 0 &&
                    EVP_PKEY_paramgen(pctx, &dh) > 0;
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return false;
    // The context takes the key only when the call succeeds.
    qrt_common::OpenSslPtr<EVP_PKEY, EVP_PKEY_free> owned(dh);
    if (SSL_CTX_set0_tmp_dh_pkey(ctx, owned.get()) != 1) return false;
    // The context now owns the key; without the release it would be freed twice.
    owned.release();
    return true;
}

}  // namespace

qrt_common::Result<std::shared_ptr<ssl::context>> create_tls_acceptor(EVP_PKEY* key, X509* cert,
                                                                      const std::vector<X509*>& chain) {
    // OpenSSL's error queue belongs to the thread and keeps old entries, so it is emptied before
    // any step here can fail.
    ERR_clear_error();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* raw = ctx->native_handle();
    SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TLSv1_3 |
                                 SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(raw, intermediate_ciphers) != 1 || !set_ffdhe2048(raw) ||
        SSL_CTX_use_certificate(raw, cert) != 1) {
        return openssl_error();
    }
    for (X509* c : chain) {
        // The add1 form takes a reference of its own, so the caller still owns its chain
        // certificates.
        if (SSL_CTX_add1_chain_cert(raw, c) != 1) return openssl_error();
    }
    // The certificate has to be installed by now: the check compares the key with it and fails
    // when there is none.
    if (SSL_CTX_use_PrivateKey(raw, key) != 1 || SSL_CTX_check_private_key(raw) != 1) {
        return openssl_error();
    }
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

}  // namespace kalvero_server

#include "rendezvous/certificates.h"

#include "crypto.h"
#include "log_target.h"
#include "openssl_ptr.h"
#include "options/key_files.h"
#include "unicode_text.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <string_view>
#include <vector>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view pem_begin = "-----BEGIN";

bool is_pem(const std::string& bytes) { return std::string_view(bytes).substr(0, pem_begin.size()) == pem_begin; }

// The issuer reads DER; peers send their request as PEM. A request that is
// already DER passes as it is.
Result<Bytes> request_der(const std::string& csr) {
    if (!is_pem(csr)) return Bytes(csr.begin(), csr.end());
    if (csr.size() > static_cast<std::size_t>(INT_MAX)) return fail<Bytes>("CSR: request too large");
    using BioPtr = qrt_common::OpenSslPtr<BIO, BIO_free_all>;
    using RequestPtr = qrt_common::OpenSslPtr<X509_REQ, X509_REQ_free>;
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size())));
    if (!bio) return from_common(qrt_common::CommonError::certificate_from_openssl());
    RequestPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!request) return from_common(qrt_common::CommonError::certificate_from_openssl());
    const int length = i2d_X509_REQ(request.get(), nullptr);
    if (length <= 0) return from_common(qrt_common::CommonError::certificate_from_openssl());
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_X509_REQ(request.get(), &out) != length) return fail<Bytes>("CSR: request encoding failed");
    return der;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

HandlerResult handle_certificate_request(MessageContext& ctx, const qrt::CertificateRequest& message) {
    Server& server = *ctx.server;
    // Only the peer this connection registered as may have a certificate
    // issued or a master key stored in its name.
    if (server.registered_id(ctx.peer_addr) != message.id()) {
        co_return Error("CSR: id: " + message.id() + " is not the id this connection registered under");
    }

    auto state = co_await server.database().get_server(message.id());
    if (!state) co_return state.error();
    if (!*state) co_return Error("CSR: Server not found: " + message.id());

    // Read for every request, so that a replaced CA counts without a restart.
    auto ca_key = read_key_file(server.options().ca_key);
    if (!ca_key) co_return ca_key.error();
    auto ca_cert = read_certificate_file(server.options().ca_cert);
    if (!ca_cert) co_return ca_cert.error();

    auto request = request_der(message.csr());
    if (!request) co_return request.error();
    auto issued = qrt_common::issue_certificate(*request, bytes_of(*ca_key), bytes_of(*ca_cert));
    if (!issued) co_return from_common(issued.error());

    // The certificate names its common name and nothing else, so this one
    // comparison vouches for every name the peer could show it for.
    if ((*state)->uuid != message.uuid() || issued->common_name != message.id()) {
        co_return Error("CSR: id: " + message.id() + ", common_name: " + issued->common_name + " or uuid: " +
                        message.uuid() + " mismatch");
    }

    auto text = qrt_common::certificate_to_text(issued->der);
    if (!text) co_return from_common(text.error());
    std::string pem(text->begin(), text->end());
    if (!qrt_common::is_valid_utf8(pem)) co_return Error("CSR: certificate text is not UTF-8");
    if (!message.master_key().empty() || !pem.empty()) {
        auto stored = co_await server.database().set_master_key(message.id(), message.master_key(), pem);
        if (!stored) co_return stored.error();
    }

    // The certificate comes back in the form the request came in.
    qrt::RendezvousMessage answer;
    auto* response = answer.mutable_certificate_response();
    if (is_pem(message.csr())) {
        response->set_certificate(pem);
    } else {
        response->set_certificate(std::string(issued->der.begin(), issued->der.end()));
    }
    auto sent = co_await ctx.stream.send(answer);
    if (!sent) co_return from_common(sent.error());
    co_return ConnectionMode::rendezvous();
}

}  // namespace kalvero_server

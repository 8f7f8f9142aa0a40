#include "rendezvous/certificates.h"

namespace kalvero_server {

HandlerResult handle_certificate_request(MessageContext& ctx, const qrt::CertificateRequest& /*message*/) {
    co_return co_await no_handler_yet(ctx, "certificate_request");
}

}  // namespace kalvero_server

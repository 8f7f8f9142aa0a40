// Certificate requests: a certificate issued by the installation's CA from the peer's signing request.
#pragma once

#include "rendezvous/message_context.h"

#include "rendezvous.pb.h"

namespace kalvero_server {

HandlerResult handle_certificate_request(MessageContext& ctx, const qrt::CertificateRequest& message);

}  // namespace kalvero_server

// Answers written at once on the requesting peer's own stream, ahead of
// whatever waits in its outgoing queue, and the domain of a peer's host name.
//
// Each send completes when the message is written; a failed write is the
// error, which ends the connection.
#pragma once

#include "base/error.h"
#include "stream/tcp.h"

#include "rendezvous.pb.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kalvero_server {

// A RegisterPeerResponse with UUID_MISMATCH: the peer has to register under
// `required_id` (or is told only that its ID will not do, when absent).
boost::asio::awaitable<Result<void>> send_required_id(qrt_common::FramedStream& stream,
                                                      std::optional<std::string> required_id);

// A PunchHoleResponse that carries only `failure`.
boost::asio::awaitable<Result<void>> send_punch_failure(qrt_common::FramedStream& stream,
                                                        qrt::PunchHoleResponse::Failure failure);

// Logs "<label>: Connection error: <text>" at INFO and sends a
// PunchHoleResponse with `text` as other_failure (failure ID_NOT_EXIST).
boost::asio::awaitable<Result<void>> send_connection_error(qrt_common::FramedStream& stream,
                                                           std::string label, std::string text);

// Everything after the first ".": office.example of pc1.office.example, the
// empty text of "pc1."; nothing when there is no ".".
std::optional<std::string> domain_of_fqdn(std::string_view fqdn);

}  // namespace kalvero_server

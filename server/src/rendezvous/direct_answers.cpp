#include "rendezvous/direct_answers.h"

#include "log_target.h"

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<void>> send_answer(qrt_common::FramedStream& stream, const qrt::RendezvousMessage& message) {
    auto sent = co_await stream.send(message);
    if (!sent) co_return from_common(sent.error());
    co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> send_required_id(qrt_common::FramedStream& stream,
                                               std::optional<std::string> required_id) {
    qrt::RendezvousMessage message;
    auto* response = message.mutable_register_peer_response();
    response->set_result(qrt::RegisterPeerResponse::UUID_MISMATCH);
    if (required_id) response->set_required_id(std::move(*required_id));
    co_return co_await send_answer(stream, message);
}

asio::awaitable<Result<void>> send_punch_failure(qrt_common::FramedStream& stream,
                                                 qrt::PunchHoleResponse::Failure failure) {
    qrt::RendezvousMessage message;
    message.mutable_punch_hole_response()->set_failure(failure);
    co_return co_await send_answer(stream, message);
}

asio::awaitable<Result<void>> send_connection_error(qrt_common::FramedStream& stream, std::string label,
                                                    std::string text) {
    qrt_common::logger("kalvero_server::server")->info("{}: Connection error: {}", label, text);
    qrt::RendezvousMessage message;
    auto* response = message.mutable_punch_hole_response();
    response->set_failure(qrt::PunchHoleResponse::ID_NOT_EXIST);
    response->set_other_failure(std::move(text));
    co_return co_await send_answer(stream, message);
}

std::optional<std::string> domain_of_fqdn(std::string_view fqdn) {
    const auto dot = fqdn.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::string(fqdn.substr(dot + 1));
}

}  // namespace kalvero_server

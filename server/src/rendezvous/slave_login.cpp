#include "rendezvous/slave_login.h"

#include "log_target.h"

#include "facade.pb.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <optional>
#include <string_view>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

using Digest = std::array<unsigned char, 32>;

std::optional<Digest> sha256(std::string_view text) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

// Compares digests of both keys in constant time, so that neither the
// contents nor the length of the expected key shows in how long a refusal
// takes. An empty expected key accepts nobody.
bool key_matches(std::string_view received, std::string_view expected) {
    if (expected.empty() || received.empty()) return false;
    const auto a = sha256(received);
    const auto b = sha256(expected);
    return a && b && CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

asio::awaitable<Result<void>> send_auth_result(qrt_common::FramedStream& stream, bool success) {
    qrt::ServerMessage answer;
    auto* result = answer.mutable_auth_result();
    result->set_success(success);
    if (!success) result->set_error_message("Invalid API key");
    auto sent = co_await stream.send(answer);
    if (!sent) co_return from_common(sent.error());
    co_return Result<void>();
}

}  // namespace

HandlerResult handle_slave_server_login(MessageContext& ctx, const qrt::SlaveServerLogin& message) {
    auto log = qrt_common::logger("kalvero_server::server");
    if (key_matches(message.api_key(), ctx.server->options().api_key)) {
        log->debug("Connection from slave server accepted");
        if (auto sent = co_await send_auth_result(ctx.stream, true); !sent) co_return sent.error();
        co_return ConnectionMode::slave_server();
    }
    // The key itself never reaches the log.
    log->error("Invalid slave server api key: {}", message.api_key().empty() ? "EMPTY" : "MASKED");
    if (auto sent = co_await send_auth_result(ctx.stream, false); !sent) co_return sent.error();
    co_return Error("Slave auth error");
}

}  // namespace kalvero_server

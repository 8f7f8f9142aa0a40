// A message on one of the instances' Redis channels, as another instance (or
// anybody who can publish on that Redis) sends it: the first byte picks the
// channel, the rest is the payload, handled by the subscriber's own code on a
// server with no connections.
//
// Checks: whatever the payload, the handler returns (a bad one is logged and
// skipped) without a fault, and the server still holds no connection.
#include "support/fuzz_support.h"

#include "fake_database.h"

#include "rendezvous/pubsub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

using kalvero_fuzz::check;
using namespace kalvero_server;

namespace {

Server& server() {
    static Server instance(Options{}, "config-id", std::make_shared<kalvero_test::FakeDatabase>(), nullptr);
    return instance;
}

boost::asio::awaitable<void> handle(const RedisMessage& message, bool& done) {
    co_await handle_pubsub_message(server(), message);
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    RedisMessage message;
    message.channel = (data[0] & 1) ? std::string(relay_channel) : std::string(notify_channel);
    message.payload = std::string(kalvero_fuzz::as_text(data + 1, size - 1));
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(io, handle(message, done), boost::asio::detached);
    io.run();
    check(done, "the handler did not finish");
    check(!server().has_connection(SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 1)),
          "a connection appeared");
    return 0;
}

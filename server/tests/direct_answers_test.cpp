/*
 * Sends single rendezvous answers through a framed WebSocket stream and checks what a client
 * decodes and what the log holds. The fixture joins both ends through a local socket pair: the
 * server end lives on an io_context run by its own thread, while the client end is read with
 * blocking calls from the test thread. A test starts a send with run(), which waits for the
 * outcome, and takes the message off with read(). Answers come out in the order they were sent, so
 * one left unread would be what the next read() returns.
 */
#include "rendezvous/direct_answers.h"

#include "log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using local_socket = asio::local::stream_protocol::socket;

// Two cases are easy to confuse: a name without a dot has no domain at all (nullopt), while "pc1."
// has one that is empty. Only the first dot cuts, so "pc1.office.example" keeps "office.example"
// whole.
TEST(DomainOfFqdn, EverythingAfterTheFirstDot) {
    EXPECT_EQ(domain_of_fqdn("pc1.office.example"), "office.example");
    EXPECT_EQ(domain_of_fqdn("pc1"), std::nullopt);
    EXPECT_EQ(domain_of_fqdn("pc1."), "");
    EXPECT_EQ(domain_of_fqdn(".example"), "example");
    EXPECT_EQ(domain_of_fqdn(""), std::nullopt);
}

// The server's stream on one end of a socket pair, a blocking WebSocket
// client on the other.
class DirectAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        local_socket server_side(io_), client_side(io_);
        asio::local::connect_pair(server_side, client_side);
        client_.emplace(std::move(client_side));
        websocket::stream<local_socket> ws(std::move(server_side));
        // accept() waits for the client's request and handshake() waits for the server's answer,
        // so on one thread the two would block each other for good. The join also ends the use of
        // ws before it is moved below.
        std::thread accept([&] { ws.accept(); });
        client_->handshake("localhost", "/v1/");
        accept.join();
        stream_.emplace(qrt_common::FramedStream::websocket(std::move(ws)));
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The work guard has to go before the join: while it exists, io_.run() does not return and
        // join() would hang.
        stream_.reset();
        work_.reset();
        thread_.join();
    }

    // The coroutine runs on the io_context's thread while the caller blocks in get(), so the
    // reference to the stream stays valid for the whole send. An exception from the coroutine is
    // rethrown here.
    Result<void> run(std::function<asio::awaitable<Result<void>>(qrt_common::FramedStream&)> send) {
        return asio::co_spawn(io_, send(*stream_), asio::use_future).get();
    }

    qrt::RendezvousMessage read() {
        boost::beast::flat_buffer buffer;
        client_->read(buffer);
        qrt::RendezvousMessage m;
        EXPECT_TRUE(m.ParseFromString(boost::beast::buffers_to_string(buffer.data())));
        return m;
    }

    kalvero_test::LogCapture logs_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::optional<websocket::stream<local_socket>> client_;
    std::optional<qrt_common::FramedStream> stream_;
    std::thread thread_;
};

TEST_F(DirectAnswersTest, EachAnswerCarriesOnlyItsFields) {
    ASSERT_TRUE(run([](auto& s) { return send_required_id(s, std::string("new-id")); }));
    auto required = read().register_peer_response();
    EXPECT_EQ(required.result(), qrt::RegisterPeerResponse::UUID_MISMATCH);
    EXPECT_EQ(required.required_id(), "new-id");
    EXPECT_FALSE(required.request_csr());
    EXPECT_TRUE(required.permissions().empty());

    // Without an id the field must stay unset, not become an empty string, hence the check on
    // has_required_id().
    ASSERT_TRUE(run([](auto& s) { return send_required_id(s, std::nullopt); }));
    auto unnamed = read().register_peer_response();
    EXPECT_EQ(unnamed.result(), qrt::RegisterPeerResponse::UUID_MISMATCH);
    EXPECT_FALSE(unnamed.has_required_id());

    ASSERT_TRUE(run([](auto& s) { return send_punch_failure(s, qrt::PunchHoleResponse::OFFLINE); }));
    auto offline = read();
    ASSERT_TRUE(offline.has_punch_hole_response());
    EXPECT_EQ(offline.punch_hole_response().failure(), qrt::PunchHoleResponse::OFFLINE);
    EXPECT_EQ(offline.punch_hole_response().other_failure(), "");

    // Checked before the refusal is sent, so that the match further down can only come from
    // send_connection_error.
    EXPECT_EQ(logs_.text().find("Connection error"), std::string::npos);
    ASSERT_TRUE(run([](auto& s) { return send_connection_error(s, "peer-9", "Not allowed"); }));
    auto refused = read().punch_hole_response();
    EXPECT_EQ(refused.other_failure(), "Not allowed");
    EXPECT_EQ(refused.failure(), qrt::PunchHoleResponse::ID_NOT_EXIST);
    EXPECT_TRUE(refused.server_public_addr().empty());
    EXPECT_NE(logs_.text().find("info kalvero_server::server peer-9: Connection error: Not allowed"),
              std::string::npos);
}

TEST_F(DirectAnswersTest, APeerThatHasGoneMakesTheSendFail) {
    client_->next_layer().close();
    // The first write may still fit the socket buffer; one soon fails.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !run([](auto& s) { return send_punch_failure(s, qrt::PunchHoleResponse::OFFLINE); });
    }
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace kalvero_server

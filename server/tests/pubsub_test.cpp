// The subscriber against a real redis-server of the test's own: relayed
// messages reach connections of this instance, status notifications reach
// the subscribers connected here, bad payloads are logged and skipped, and a
// Redis restart is survived.
#include "rendezvous/delivery.h"
#include "rendezvous/message_limits.h"
#include "rendezvous/pubsub.h"
#include "store/redis_client.h"
#include "store/redis_subscriber.h"

#include "fake_database.h"
#include "log_capture.h"
#include "redis_test_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A URL that does not parse throws here, which fails the test with the parser's message instead of
// dereferencing an empty result.
RedisConfig config_of(const std::string& url) {
    auto config = parse_redis_url(url);
    if (!config) throw std::runtime_error(config.error().message());
    return *config;
}

SocketAddr addr(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

// Polls every 10 ms on the test's thread while the loop thread works. The condition is tried once
// more after the deadline, so a zero limit still checks it once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Polls the queue without blocking the loop it runs on, since the wait between tries is a timer.
// An empty result means either that nothing came in time or that the bytes did not parse, so
// callers print the log when they expected a message.
asio::awaitable<std::optional<qrt::RendezvousMessage>> receive_within(OutgoingReceiver& receiver,
                                                                      std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (auto chunk = receiver.try_receive()) {
            qrt::RendezvousMessage message;
            if (!message.ParseFromArray(chunk->data(), static_cast<int>(chunk->size()))) co_return std::nullopt;
            co_return message;
        }
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
}

// The client and the command are taken by value, so the coroutine's frame keeps them alive for as
// long as the call is suspended.
asio::awaitable<Result<RedisReply>> run_command(std::shared_ptr<RedisClient> client, RedisCommand command) {
    co_return co_await client->command(std::move(command));
}

// Owns the server and the message while suspended, because send_to_addr is handed references to
// them.
asio::awaitable<Result<void>> deliver(std::shared_ptr<Server> server, SocketAddr to, qrt::RendezvousMessage message) {
    co_return co_await send_to_addr(*server, to, message);
}

// Builds the payload of the "kalvero" channel: the address of the connection meant, as text, and
// the message for it. The address is not checked, which lets a test publish one that cannot be
// parsed.
std::string relayed_bytes(const std::string& remote_addr, const qrt::RendezvousMessage& message) {
    qrt::RelayedRendezvousMessage relayed;
    relayed.set_remote_addr(remote_addr);
    *relayed.mutable_relayed_message() = message;
    return relayed.SerializeAsString();
}

// The client id serves as a tag by which a test tells which of its publications arrived.
qrt::RendezvousMessage punch_hole(const std::string& id) {
    qrt::RendezvousMessage m;
    m.mutable_punch_hole()->set_client_id(id);
    return m;
}

// Runs the relay task on a loop thread against a Redis of its own. The shared client both
// publishes for the tests and serves the server, while the subscriber has its own connection.
// Tests register their connections first and then call start_pubsub().
class PubsubTest : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = std::make_shared<kalvero_test::FakeDatabase>();
        client_ = RedisClient::create(loop_.executor(), config_of(redis_.url()));
        server_ = std::make_shared<Server>(Options{}, "config-id", database_, client_);
        // Frequent PINGs, so a silent Redis is noticed within the test's patience.
        auto subscriber_config = config_of(redis_.url());
        subscriber_config.ping_interval = 200ms;
        subscriber_ = RedisSubscriber::create(loop_.executor(), subscriber_config);
    }
    // The subscriber never gives up by itself: the test ends it by cancelling
    // its task, as the runtime does when the process stops.
    void TearDown() override {
        // The signal is emitted on the loop because a cancellation signal must not be used from
        // two threads at once, and the task waiting on it runs there. The wait also keeps
        // `emitted` alive until the posted handler, which captures it by reference, is done with
        // it.
        std::promise<void> emitted;
        asio::post(loop_.executor(), [&] {
            stop_.emit(asio::cancellation_type::terminal);
            subscriber_->close();
            emitted.set_value();
        });
        emitted.get_future().wait();
        // Without start_pubsub() there is no task to fulfil the promise, and the wait would run
        // its full ten seconds and fail.
        if (started_) {
            EXPECT_EQ(ended_.get_future().wait_for(10s), std::future_status::ready);
        }
        client_->close();
    }

    void start_pubsub() {
        // The completion handler fulfils ended_ whether the task returned or threw, and TearDown
        // waits for exactly that. A promise can be fulfilled once, so a test may start the task
        // only once.
        asio::co_spawn(loop_.executor(), run_pubsub(subscriber_, server_, PubsubPauses{20ms, 200ms}),
                       asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
        started_ = true;
        // Redis keeps no publication for later subscribers, so anything published before both
        // subscriptions stand would be lost. Asking Redis for the counts, rather than watching the
        // log, proves that it has them.
        ASSERT_TRUE(eventually([&] { return subscribers_of("kalvero") == 1 && subscribers_of("notify_subs") == 1; }))
            << logs_.text();
    }

    // PUBSUB NUMSUB answers with the channel's name followed by its count, hence two elements and
    // the second one read. A failed call gives -1, which equals no expected count, so eventually()
    // simply tries again.
    std::int64_t subscribers_of(const std::string& channel) {
        auto reply = loop_.run(run_command(client_, {"PUBSUB", "NUMSUB", channel}));
        if (!reply || reply->elements().size() != 2) return -1;
        return reply->elements()[1].integer_value();
    }

    // The assertion ends only this helper, not the test that called it; the test is still marked
    // as failed.
    void publish(const std::string& channel, std::string payload) {
        auto reply = loop_.run(run_command(client_, {"PUBLISH", channel, std::move(payload)}));
        ASSERT_TRUE(reply) << reply.error().message();
    }

    // A connection of this instance, as the connection task registers one.
    OutgoingReceiver connect(const SocketAddr& at, const std::string& id) {
        // The server keeps the sending end and the test reads the other one, so no socket is
        // involved. The explicit move on return is needed because a structured binding is not
        // moved from implicitly.
        auto [sender, receiver] = make_outgoing_queue(loop_.executor());
        server_->add_connection(at, "host", sender);
        server_->set_connection_id(at, id);
        return std::move(receiver);
    }

    std::optional<qrt::RendezvousMessage> next_for(OutgoingReceiver& receiver, std::chrono::milliseconds limit = 5s) {
        return loop_.run(receive_within(receiver, limit));
    }

    // Declared first and so destroyed last, which keeps the capture in place while the other
    // members shut down.
    kalvero_test::LogCapture logs_;
    kalvero_test::OwnRedis redis_;
    // Outlive the loop: its thread may touch them until it is joined.
    asio::cancellation_signal stop_;
    std::promise<void> ended_;
    bool started_ = false;
    kalvero_test::Loop loop_;
    std::shared_ptr<kalvero_test::FakeDatabase> database_;
    std::shared_ptr<RedisClient> client_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<RedisSubscriber> subscriber_;
};

TEST_F(PubsubTest, RelayedMessagesReachConnectionsHereAndBadOnesAreSkipped) {
    const auto here = addr("fe80::1", 5000);  // a scope-less link-local address prints in brackets
    auto receiver = connect(here, "peer-here");
    start_pubsub();

    // What another instance publishes for a connection of this one arrives.
    publish("kalvero", relayed_bytes("[fe80::1]:5000", punch_hole("for-here")));
    auto got = next_for(receiver);
    ASSERT_TRUE(got) << logs_.text();
    EXPECT_EQ(got->punch_hole().client_id(), "for-here");

    // Each bad publication is logged once and the loop goes on.
    publish("kalvero", "\xff\xff\xff");
    publish("kalvero", relayed_bytes("not an address", punch_hole("x")));
    publish("notify_subs", "{\"notifier_id\": 1");
    qrt::RendezvousMessage answer;
    answer.mutable_relay_response()->set_master_key("top-secret-master-key");
    publish("kalvero", relayed_bytes("10.9.9.9:1", answer));  // held by no instance: dropped quietly
    // A message this instance cannot deliver itself goes out to Redis and
    // comes back to its own subscriber, which finds nobody and drops it.
    ASSERT_TRUE(loop_.run(deliver(server_, addr("10.8.8.8", 2), punch_hole("elsewhere"))));
    publish("kalvero", relayed_bytes("[fe80::1]:5000", punch_hole("marker")));

    // Publications reach the one subscriber in the order they were made. Once the marker is here,
    // the five messages before it have been dealt with, and the log can be read without further
    // waiting.
    got = next_for(receiver);
    ASSERT_TRUE(got) << logs_.text();
    EXPECT_EQ(got->punch_hole().client_id(), "marker") << "nothing else was for this connection";

    const std::string log = logs_.text();
    EXPECT_NE(log.find("debug kalvero_server::server Subscribe for channels: kalvero, notify_subs"), std::string::npos);
    // The search resumes one character after each hit, so it ends at the first miss and counts
    // every occurrence.
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // A line's level is looked for after a newline, which the very first line of the log lacks, so
    // that one is checked separately.
    auto lines_at = [&](const std::string& level) {
        std::size_t n = log.starts_with(level + " ") ? 1 : 0;
        return n + count("\n" + level + " ");
    };
    // Three publications were bad: bytes that are no message, an address that does not parse and
    // JSON cut short. They make three error lines in all, two of them with this wording.
    EXPECT_EQ(count("error kalvero_server::server Invalid pubsub message: "), 2u) << log;
    EXPECT_EQ(count(", kalvero_server::server:server/src/rendezvous/pubsub.cpp:"), 1u) << log;
    // Four equals the number of relayed messages with an address that parses: "for-here", the
    // relay answer, "elsewhere" on its way back, and "marker".
    EXPECT_EQ(count("debug kalvero_server::server Pubsub message: "), 4u) << log;
    EXPECT_NE(log.find("MASKED"), std::string::npos);
    EXPECT_EQ(log.find("top-secret-master-key"), std::string::npos) << "the master key reached the log";
    EXPECT_EQ(lines_at("error"), 3u) << log;
}

asio::awaitable<Result<void>> publish_message(std::shared_ptr<Server> server, qrt::RelayedRendezvousMessage message) {
    co_return co_await publish_relayed(*server, message);
}

// A relayed message for `remote_addr` whose encoding is `size` bytes.
qrt::RelayedRendezvousMessage relayed_of_size(const std::string& remote_addr, std::size_t size) {
    qrt::RelayedRendezvousMessage relayed;
    relayed.set_remote_addr(remote_addr);
    // The id is first made `size` long, so the encoding exceeds the target by its overhead, and
    // the id is then cut by that much. With a size of 1048576 and, say, 30 bytes of overhead it
    // ends at 1048546. This is exact as long as the length prefixes keep their width, and near
    // this size they take three bytes before and after; the check below confirms it.
    auto* id = relayed.mutable_relayed_message()->mutable_punch_hole()->mutable_client_id();
    id->assign(size, 'x');
    id->resize(size - (relayed.ByteSizeLong() - size));
    EXPECT_EQ(relayed.ByteSizeLong(), size);
    return relayed;
}

// Redis would drop a subscriber that a message too large for it was sent to,
// and with it every delivery to that instance: such a message never leaves.
TEST_F(PubsubTest, AMessageOverThePublishingLimitIsRefused) {
    auto receiver = connect(addr("10.0.0.1", 1), "peer");
    start_pubsub();
    // The message is addressed to a connection that exists here, so if it were published after
    // all, it would come back and be read first. The limit itself is still allowed: 1048576 bytes
    // pass and 1048577 do not.
    auto refused = loop_.run(publish_message(server_, relayed_of_size("10.0.0.1:1", max_published_message_bytes + 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "refused to publish a relayed message of 1048577 bytes (limit 1048576)");
    const auto at_limit = relayed_of_size("10.0.0.1:1", max_published_message_bytes);
    ASSERT_TRUE(loop_.run(publish_message(server_, at_limit)));
    auto got = next_for(receiver);
    ASSERT_TRUE(got) << logs_.text();
    EXPECT_EQ(got->punch_hole().client_id().size(), at_limit.relayed_message().punch_hole().client_id().size())
        << "the first message to arrive is the one at the limit";
}

TEST_F(PubsubTest, StatusChangesReachTheSubscribersConnectedHere) {
    auto first = connect(addr("10.0.0.1", 1), "first");
    auto third = connect(addr("10.0.0.3", 3), "third");
    // "far" has a stored record but no connection here, and "missing" has neither. Both stand
    // between or before reachable ids in the list below, so the test also shows that they do not
    // stop the ones that follow.
    for (auto [id, at] : {std::pair{"first", addr("10.0.0.1", 1)}, std::pair{"third", addr("10.0.0.3", 3)},
                          std::pair{"far", addr("10.0.0.9", 9)}}) {
        ServerState state;
        state.id = id;
        state.addr = at;
        database_->put_server(state);
    }
    start_pubsub();

    publish("notify_subs", R"({"notifier_id":"alice","is_online":true,"to_notify":["first","missing","far","third"]})");
    for (auto* receiver : {&first, &third}) {
        auto got = next_for(*receiver);
        ASSERT_TRUE(got) << logs_.text();
        ASSERT_TRUE(got->has_peer_status_changed());
        EXPECT_EQ(got->peer_status_changed().id(), "alice");
        EXPECT_TRUE(got->peer_status_changed().online());
    }
    publish("notify_subs", R"({"notifier_id":"alice","is_online":false,"to_notify":[]})");
    // Waiting for the log line of this notification proves that it was taken from Redis. Without
    // that, the silence checked next could just mean that it had not arrived yet.
    ASSERT_TRUE(eventually([&] { return logs_.text().find("to_notify: [] }") != std::string::npos; })) << logs_.text();
    EXPECT_FALSE(next_for(first, 100ms)) << "an empty list tells nobody";
    const std::string log = logs_.text();
    EXPECT_NE(log.find("trace kalvero_server::server Peer with id missing not found"), std::string::npos) << log;
    EXPECT_NE(log.find("trace kalvero_server::server Notifying: SubsToNotify { notifier_id: \"alice\", is_online: "
                       "true, to_notify: [\"first\", \"missing\", \"far\", \"third\"] }"),
              std::string::npos)
        << log;
}

// A crash resets the connection; a stopped Redis (as a partition that drops
// packets) answers nothing, which the subscriber's PINGs notice. After each
// the task subscribes again by itself, and the shared client, whose call
// during the silence failed instead of hanging, works again by itself too.
TEST_F(PubsubTest, SubscribesAgainAfterRedisComesBack) {
    // Pairs of member functions, so that both outages go through the same steps below.
    struct Outage {
        const char* name;
        void (kalvero_test::OwnRedis::*begin)();
        void (kalvero_test::OwnRedis::*end)();
    };
    const Outage outages[] = {
        {"restart", &kalvero_test::OwnRedis::stop, &kalvero_test::OwnRedis::start},
        {"silence", &kalvero_test::OwnRedis::pause, &kalvero_test::OwnRedis::resume},
    };
    auto receiver = connect(addr("10.0.0.1", 1), "peer");
    start_pubsub();
    const std::string lost = "error kalvero_server Redis error: Redis connection closed";
    auto losses = [&] {
        const std::string log = logs_.text();
        std::size_t count = 0;
        for (auto at = log.find(lost); at != std::string::npos; at = log.find(lost, at + 1)) ++count;
        return count;
    };
    for (const auto& outage : outages) {
        SCOPED_TRACE(outage.name);
        // Taken before the outage begins, since the loss may be logged at once. Comparing with
        // this count also keeps the loss logged in the first round from passing for one in the
        // second.
        const std::size_t before = losses();
        (redis_.*outage.begin)();
        // Spawned with a future instead of being run to its end, because the outage must be ended
        // by this same thread even if the call hangs.
        auto during = asio::co_spawn(loop_.executor(), run_command(client_, {"PING"}), asio::use_future);
        // Both outcomes are stored and asserted only after Redis is back. An assertion here would
        // leave the test with Redis still stopped or paused, and the teardown would have to cope
        // with that.
        const bool noticed = eventually([&] { return losses() > before; }, 30s);
        const bool call_ended = during.wait_for(60s) == std::future_status::ready;
        (redis_.*outage.end)();
        ASSERT_TRUE(noticed) << logs_.text();
        ASSERT_TRUE(call_ended) << "a call to a silent Redis hangs";
        // The call has to end with an error: a reply would mean that Redis was not really away.
        EXPECT_FALSE(during.get());
        // This goes through the shared client, so it waits for two recoveries at once: the client
        // must answer again and the subscriber must be back. Only then can the publication below
        // reach anyone.
        ASSERT_TRUE(eventually([&] { return subscribers_of("kalvero") == 1; }, 30s)) << logs_.text();
        publish("kalvero", relayed_bytes("10.0.0.1:1", punch_hole(std::string("after-") + outage.name)));
        auto got = next_for(receiver);
        ASSERT_TRUE(got) << logs_.text();
        EXPECT_EQ(got->punch_hole().client_id(), std::string("after-") + outage.name);
    }
}

TEST(PubsubWithoutRedis, EndsAtOnceAndSaysNothing) {
    kalvero_test::LogCapture logs;
    asio::io_context io;
    auto server = std::make_shared<Server>(Options{}, "config-id", std::make_shared<kalvero_test::FakeDatabase>(), nullptr);
    bool ended = false;
    asio::co_spawn(io, run_pubsub(nullptr, server), [&](std::exception_ptr) { ended = true; });
    // run() returns when no work is left, so a task that waited or retried without a subscriber
    // would keep the test here for good.
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(logs.text(), "");
}

}  // namespace
}  // namespace kalvero_server

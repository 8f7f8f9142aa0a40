#include "base/bounded_queue.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kalvero_test {
namespace {

namespace asio = boost::asio;
using kalvero_server::make_bounded_queue;

constexpr std::size_t capacity = 3;

// After whatever a case did, the queue takes exactly `capacity` values
// without waiting and gives them back in order.
void expect_full_capacity(kalvero_server::QueueSender<int>& sender, kalvero_server::QueueReceiver<int>& receiver) {
    for (int i = 0; i < static_cast<int>(capacity); ++i) {
        EXPECT_EQ(sender.try_send(100 + i), std::nullopt) << "value " << i;
    }
    EXPECT_EQ(sender.try_send(999), std::optional<std::string_view>("no available capacity"));
    for (int i = 0; i < static_cast<int>(capacity); ++i) EXPECT_EQ(receiver.try_receive(), 100 + i);
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

// The connection loop's wait: the queue's receive loses to something else
// and is cancelled. It takes nothing, and the queue keeps its room (Asio's
// own channel cancellation left a buffered channel refusing every send).
TEST(BoundedQueue, AWaitThatLosesAParallelGroupLeavesTheQueueAsItWas) {
    asio::io_context io;
    auto [sender, receiver] = make_bounded_queue<int>(io.get_executor(), capacity);
    std::optional<boost::system::error_code> queue_ec;
    asio::experimental::make_parallel_group(receiver.async_receive(asio::deferred), asio::post(io, asio::deferred))
        .async_wait(asio::experimental::wait_for_one(),
                    [&](std::array<std::size_t, 2> order, boost::system::error_code ec, int, auto...) {
                        EXPECT_EQ(order[0], 1u);
                        queue_ec = ec;
                    });
    io.run();
    ASSERT_TRUE(queue_ec);
    EXPECT_EQ(*queue_ec, asio::error::operation_aborted);
    expect_full_capacity(sender, receiver);
}

// A value handed to the wait just before the cancellation comes is returned,
// and the wake-up that the cancellation sent after it never shows as a value.
TEST(BoundedQueue, AValueThatMeetsTheCancellationIsKeptAndTheWakeUpIsDropped) {
    asio::io_context io;
    auto [sender, receiver] = make_bounded_queue<int>(io.get_executor(), capacity);
    asio::cancellation_signal stop;
    std::optional<std::pair<boost::system::error_code, int>> first;
    receiver.async_receive(asio::bind_cancellation_slot(
        stop.slot(), [&](boost::system::error_code ec, int value) { first.emplace(ec, value); }));
    ASSERT_EQ(sender.try_send(7), std::nullopt);
    stop.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->first);
    EXPECT_EQ(first->second, 7);

    // A later wait skips the left-over wake-up and waits for a real value.
    std::optional<int> second;
    receiver.async_receive([&](boost::system::error_code ec, int value) {
        EXPECT_FALSE(ec);
        second = value;
    });
    io.restart();
    io.poll();
    EXPECT_FALSE(second) << "the wake-up came out as a value";
    ASSERT_EQ(sender.try_send(8), std::nullopt);
    io.restart();
    io.run();
    EXPECT_EQ(second, 8);
    expect_full_capacity(sender, receiver);
}

// The coroutine form, as the master link waits on it under `||`.
TEST(BoundedQueue, ACancelledCoroutineReceiveGetsNothingAndTheQueueKeepsItsRoom) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [sender, receiver] = make_bounded_queue<int>(io.get_executor(), capacity);
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto other = []() -> asio::awaitable<void> { co_return; };
            auto ended = co_await (receiver.receive() || other());
            winner = ended.index();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(winner, 1u);
    expect_full_capacity(sender, receiver);
}

}  // namespace
}  // namespace kalvero_test

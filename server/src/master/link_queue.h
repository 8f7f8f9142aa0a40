// The queue between the slave-mode store, whose callers are connection tasks
// on any thread, and the one master link task that forwards its reports.
//
// Senders never wait: with `link_queue_capacity` reports waiting, the next
// one is refused at once and dropped, so that an absent master never holds
// up a peer's connection. The caller is told and logs it. The newest report
// is the one refused because each queued one was accepted: its caller was
// told it would go out.
//
// A report stays queued, and counts against the capacity, until the link has
// written it whole: the link looks at the oldest (front) and takes it only
// after the write (pop). Reports made while the master is away wait in order
// for the next connection, and one whose write fails goes first on the next.
//
// One mutex guards the reports, held only around a push, a look or a pop.
// The link waits on a timer of its own strand, which each push wakes by a
// post to that strand. The link looks at the queue before each wait, so a
// wake that finds no wait does no harm and none is lost.
//
// Asio's channels are not used: they cannot look without taking, and in
// Boost 1.81 a receive cancelled on an empty buffered channel leaves it
// refusing every send until the next receive starts, which is each outage of
// the link.
#pragma once

#include "facade.pb.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace kalvero_server {

inline constexpr std::size_t link_queue_capacity = 100;

struct LinkQueueState;
class LinkReceiver;

// The sending end; copies share it, and the queue closes when the last one
// is gone.
class LinkSender {
public:
    // Queues `message` unless the queue is full or its receiver is gone,
    // without waiting. On refusal the message is dropped and the result says
    // why: "no available capacity" or "channel closed".
    std::optional<std::string_view> try_send(qrt::ServerMessage message) const;

private:
    friend std::pair<LinkSender, LinkReceiver> make_link_queue();
    struct Token;
    explicit LinkSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    std::shared_ptr<Token> token_;
};

// The receiving end, the link's alone. Its end closes the queue: senders are
// refused with "channel closed" and queued reports are dropped.
class LinkReceiver {
public:
    LinkReceiver(LinkReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    LinkReceiver& operator=(LinkReceiver&&) = delete;
    ~LinkReceiver();

    // The oldest queued report, once there is one; it stays queued, and the
    // pointer valid, until pop(). Null once every sender is gone, or when the
    // wait is cancelled. Awaited on a strand (or a loop of one thread): the
    // wake-up is posted to the awaiting coroutine's executor.
    boost::asio::awaitable<const qrt::ServerMessage*> front();

    // Drops the report that front() gave.
    void pop();

private:
    friend std::pair<LinkSender, LinkReceiver> make_link_queue();
    explicit LinkReceiver(std::shared_ptr<LinkQueueState> state) : state_(std::move(state)) {}
    std::shared_ptr<LinkQueueState> state_;
};

std::pair<LinkSender, LinkReceiver> make_link_queue();

}  // namespace kalvero_server

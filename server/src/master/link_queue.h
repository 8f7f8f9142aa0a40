// The queue between the slave-mode store, whose callers are any connection
// tasks, and the one master link task that forwards its messages. Senders
// never wait: a full queue refuses at once.
#pragma once

#include "base/bounded_queue.h"
#include "facade.pb.h"

namespace kalvero_server {

inline constexpr std::size_t link_queue_capacity = 100;

using LinkSender = QueueSender<qrt::ServerMessage>;
using LinkReceiver = QueueReceiver<qrt::ServerMessage>;

inline std::pair<LinkSender, LinkReceiver> make_link_queue(const boost::asio::any_io_executor& executor) {
    return make_bounded_queue<qrt::ServerMessage>(executor, link_queue_capacity);
}

}  // namespace kalvero_server

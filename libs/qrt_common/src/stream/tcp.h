// Message streams over one connection, and socket helpers.
//
// A `FramedStream` carries whole messages: on TCP (optionally TLS) each one is
// a frame of `BytesCodec`; on WebSocket each one is one binary message. The
// WebSocket form accepts any Beast stream type (TCP, TLS, Unix socket), so one
// session code serves all of them.
//
// Thread safety: a stream may be used from any thread and by several tasks at
// once. Its work runs on a strand made from the transport's executor; sends
// are serialised (one write in flight), and one receive may be pending while
// sends run. When the transport enables Beast's own timers and several threads
// run the io_context, give the socket a strand executor so those timers are
// serialised with the stream's work too.
#pragma once

#include "stream/bytes_codec.h"
#include "common_error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qrt_common {

// What a Close frame from the peer means to a WebSocket stream. Outgoing
// connections report it as an unexpected message; the server's own peer
// connections take it as the peer's normal goodbye.
enum class CloseFrame : std::uint8_t { unsupported_message, end_of_stream };

struct StreamSettings {
    // Deadline of one send in milliseconds; 0 means none. A send that misses it
    // fails with Timeout and closes the connection, because the peer may be
    // left holding half a frame.
    std::uint64_t send_timeout_ms = 0;
    // WebSocket keep-alive: a Ping per interval; the fourth tick with three
    // Pings unanswered fails the receive. Absent: no Pings are sent.
    std::optional<std::chrono::milliseconds> ping_interval;
    CloseFrame close_frame = CloseFrame::unsupported_message;
    // Largest WebSocket message, and largest single frame of one, accepted on
    // receive; past either the receive fails.
    std::size_t max_message_bytes = 64 * 1024 * 1024;
    std::size_t max_frame_bytes = 16 * 1024 * 1024;
};

// What is known of the two ends of a WebSocket stream.
struct StreamPeer {
    std::optional<boost::asio::ip::tcp::endpoint> local_addr;
    std::optional<boost::asio::ip::tcp::endpoint> peer_addr;
    std::optional<std::string> dn;  // distinguished name set by a reverse proxy
};

namespace detail {
class Transport;
class StreamCore;
}  // namespace detail

class FramedStream {
public:
    // Framed TCP over `socket` (a tcp::socket or an ssl::stream over one).
    template <class Socket>
    static FramedStream framed(Socket socket, BytesCodec codec, StreamSettings settings = {});

    // WebSocket over an opened or upgraded Beast stream of any next layer.
    template <class WebSocket>
    static FramedStream websocket(WebSocket ws, StreamPeer peer = {}, StreamSettings settings = {});

    FramedStream(FramedStream&&) noexcept;
    FramedStream& operator=(FramedStream&&) noexcept;
    // Closes the connection at once; pending operations fail.
    ~FramedStream();

    // Logs the "-->" trace line, encodes `message` and sends it as one frame.
    boost::asio::awaitable<Result<void>> send(const google::protobuf::Message& message);
    // Sends prepared bytes as one frame or one binary WebSocket message.
    boost::asio::awaitable<Result<void>> send_raw(Bytes bytes);
    // The next frame, nullopt at the end of the stream, or an error.
    //
    // Safe to cancel: a cancelled call completes with an operation-aborted
    // error and the stream stays as it was; the frame that arrives later, or
    // one that was on its way when the cancellation came, is delivered by the
    // next call. A call that had already completed with a frame when the
    // cancellation came keeps its result: a caller that races next() against
    // another wait must look at both outcomes (a parallel group does), as `||`
    // keeps only the winner's.
    boost::asio::awaitable<Result<std::optional<Bytes>>> next();
    // Ends the connection politely (a Close frame on WebSocket, a TCP shutdown
    // otherwise) after any send in flight.
    boost::asio::awaitable<Result<void>> close();

    // The strand the stream's work runs on. A task started on it receives
    // without a hop to another coroutine, so an idle receive holds only its
    // own frames.
    boost::asio::any_io_executor executor() const;

    // The peer's address, or Common "Remote address not set".
    Result<boost::asio::ip::tcp::endpoint> peer_addr() const;
    const StreamPeer& peer() const;
    const StreamSettings& settings() const;

private:
    FramedStream(std::unique_ptr<detail::Transport> transport, StreamPeer peer, StreamSettings settings);

    std::shared_ptr<detail::StreamCore> core_;
};

// The deadline of a send started at `now`, saturating at the clock's end.
std::chrono::steady_clock::time_point send_deadline(std::chrono::steady_clock::time_point now,
                                                    std::uint64_t timeout_ms);

// Sets the socket-level option `option` of `fd` to 1. Failure: Common
// "Set sock option failed: " and the OS error.
Result<void> set_socket_flag(int fd, int option);
// SO_REUSEPORT, then SO_REUSEADDR; stops at the first failure.
Result<void> set_reuse_port_and_addr(int fd);

// A listening socket bound to `addr` with SO_REUSEPORT and SO_REUSEADDR and a
// backlog of 128. Failures are IO with the OS error; no socket stays open.
Result<boost::asio::ip::tcp::acceptor> new_listener(const boost::asio::any_io_executor& executor,
                                                    const boost::asio::ip::tcp::endpoint& addr);

}  // namespace qrt_common

#include "stream/stream_transport.h"

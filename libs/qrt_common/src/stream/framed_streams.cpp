// The instances of the framed stream that stream_transport.h declares.
#include "stream/tcp.h"

namespace qrt_common {

template FramedStream FramedStream::framed(boost::asio::ip::tcp::socket, BytesCodec, StreamSettings);
template FramedStream FramedStream::websocket(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>, StreamPeer,
                                              StreamSettings);
template FramedStream FramedStream::websocket(
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>, StreamPeer,
    StreamSettings);
template FramedStream FramedStream::websocket(
    boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket>, StreamPeer, StreamSettings);

}  // namespace qrt_common

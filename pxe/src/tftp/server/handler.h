// What the TFTP server needs of file storage: a handler that opens a
// requested name for reading or writing, and the readers and writers it
// hands out. A transfer owns its reader or writer for its whole life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

#include "tftp/packet.h"
#include "tftp/utils.h"

namespace kalvero_pxe::tftp {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to into.size() bytes; 0 only at the end of the data.
    virtual boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> into) = 0;
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // All of the bytes, in order.
    virtual boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> from) = 0;
};

struct OpenedForRead {
    std::unique_ptr<ByteReader> reader;
    std::optional<std::uint64_t> size;  // when the handler knows it
};

template <typename T>
using OpenResult = boost::system::result<T, TftpErrorCode>;

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual boost::asio::awaitable<OpenResult<OpenedForRead>> open_for_read(
        const boost::asio::ip::udp::endpoint& peer, const std::string& path) = 0;
    virtual boost::asio::awaitable<OpenResult<std::unique_ptr<ByteWriter>>> open_for_write(
        const boost::asio::ip::udp::endpoint& peer, const std::string& path,
        std::optional<std::uint64_t> size) = 0;
};

}  // namespace kalvero_pxe::tftp

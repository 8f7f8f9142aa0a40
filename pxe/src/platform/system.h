// What the network-boot program needs from the operating system beyond what
// Asio and the standard library give on both Linux and Windows: the meaning
// and text of a system error, whole-line console output, and the socket
// settings that make a UDP server behave the same on both systems.
//
// Every function here is safe to call from any thread.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace kalvero_pxe::platform {

// The classes of failure that a peer is told about differently. A failure
// that carries an operating-system error number outside the named classes is
// OtherSystem (its text is worth passing on); anything else is Other.
enum class IoErrorKind {
    NotFound,          // no such file, path, drive or network name
    PermissionDenied,  // access denied
    AlreadyExists,
    DiskFull,
    OtherSystem,
    Other,
};

IoErrorKind classify_io_error(const std::error_code& error);
IoErrorKind classify_io_error(const boost::system::error_code& error);

// The system's own description of the error, in UTF-8, without a line end.
std::string error_text(const std::error_code& error);
std::string error_text(const boost::system::error_code& error);

// Makes the console show UTF-8 text as such; call once at start-up.
void init_console();

// Writes one line (a line end is added) to standard output, or to standard
// error, as a whole and flushed, so that lines of several threads never mix.
void write_console_line(std::string_view line);
void write_error_line(std::string_view line);

// Settings every UDP server socket of ours gets after it is opened: on
// Windows a datagram we sent to a closed port would otherwise make the next
// receive fail with a connection reset, which must not stop a server loop.
boost::system::error_code prepare_udp_socket(boost::asio::ip::udp::socket& socket);

}  // namespace kalvero_pxe::platform

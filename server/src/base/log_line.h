// The text of a log event as the log writes it: one event, one line.
//
// Peer texts reach log messages in many places (ids, host names, the
// readable form of whole messages). A line feed among them would start a line
// that reads as an event of its own, an escape sequence would drive the
// terminal of whoever reads the log, and a text of megabytes would make a
// line nobody can read. So the log writes every message through
// log_line_text: bytes below 0x20 and 0x7f become escapes (\n, \r, \t, else
// \xHH), also in the server's own multi-line texts, and a message longer than
// max_log_message_bytes is cut at a character boundary, with a note of how
// many bytes were left out. Backslashes stay as they are: the escapes only
// need to keep a line one line, not to be read back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvero_server {

// Far above any event of the server's own (a deadlock's backtrace, a traced
// message): a cut line means a peer's text, or a bug.
inline constexpr std::size_t max_log_message_bytes = 64 * 1024;

// The bytes written as escapes: C0 controls and DEL.
constexpr bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// The escaped text, at most `max_bytes` long before the note of the cut.
std::string log_line_text(std::string_view message, std::size_t max_bytes = max_log_message_bytes);

}  // namespace kalvero_server

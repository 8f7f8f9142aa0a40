// Redis keys made of a fixed prefix and parts that come from outside input
// (peer ids, uuids, host and user names, tokens, socket addresses).
//
// The parts follow the prefix, each after a ':'. Inside a part '%' becomes
// "%25" and ':' becomes "%3A", so that a key names exactly one tuple of
// parts: unescaped, the parts ("A:B", "C") and ("A", "B:C") would share a key,
// and one caller would be answered what was cached for the other. A part
// holding neither character is written as it is, and so is the part of a key
// that has only one: every prefix has a fixed number of parts, so a key of one
// part cannot name another tuple, and "addr:" + a socket address stays the key
// that other instances and existing data know.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kalvero_server {

// cache_key("allow-connect", {uuid, addr, username, hostname}) is
// "allow-connect:" followed by the four escaped parts joined by ':'.
std::string cache_key(std::string_view prefix, std::initializer_list<std::string_view> parts);

}  // namespace kalvero_server

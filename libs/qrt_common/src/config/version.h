// Version texts as comparable numbers, and the host's machine identity.
#pragma once

#include "common_error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qrt_common {

// "1.2.3" -> 100020003: each dot-separated component weighs 10000 times the
// one to its right. Everything from the first '-' on is ignored, and a
// component that is not an optional '+' followed by decimal digits (or that
// does not fit in 64 bits) counts 0. A component of 10000 or more carries into
// the next one; a result beyond 64 bits wraps around. Never fails.
std::int64_t version_number(std::string_view text);

// The operating system's identity of this host: /var/lib/dbus/machine-id,
// else /etc/machine-id, without surrounding white space. A file that cannot
// be read whole as UTF-8 counts as missing; the error is that of the last
// file tried (its display text is the system's message).
Result<std::string> machine_id();

// machine_id() over other files; the second is read only when the first fails.
Result<std::string> read_machine_id(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace qrt_common

#pragma once

// Protocol messages as masked JSON for the trace and debug log.
//
// The text is the message in the proto3 JSON mapping, read back and written
// pretty-printed with every object's members sorted by name, credentials
// (masterKey, accessToken, apiKey, and the same
// names in snake case) replaced by "MASKED" at any depth, JSON
// documents held in strings expanded in place (the payloads of a few fixed
// members such as "stdout" or "module_entry" decoded from base64 first), and
// the common escapes undone so that multi-line texts read as lines.
//
// Nothing here fails: every failure falls back to a text. The functions keep
// no state and may be called from any thread.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace qrt_common::debug {

// The masked, pretty-printed, un-escaped form of a JSON text; the text itself
// when it is not one JSON document of at most 127 levels.
std::string masked_json(std::string json);

// The message in the proto3 JSON mapping, passed through masked_json; empty
// when it cannot be printed. The message is not changed, its cached sizes
// included.
std::string message_to_masked_json(const google::protobuf::Message& message);

// Log "<prefix> <masked JSON>" under the target "qrt_common::debug", at TRACE
// and DEBUG respectively. When that level is off for the target, no text is
// built.
void trace_message(std::string_view prefix, const google::protobuf::Message& message);
void log_message(std::string_view prefix, const google::protobuf::Message& message);

}  // namespace qrt_common::debug

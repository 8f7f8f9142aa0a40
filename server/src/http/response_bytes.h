// The bytes of an answer, written into a buffer that the connection reuses
// for every response: one plain write instead of Beast's serializer, whose
// buffer-sequence walk costs more than the answer itself on small responses.
#pragma once

#include "http/http_routes.h"

#include <string>

namespace kalvero_server {

// Whether `write_response_bytes` can write `response` (a chunked one is left
// to Beast's serializer).
bool has_plain_body(const HttpResponse& response);

// Replaces `out` with the status line, the fields and, unless `head_only`,
// the body of `response`, byte for byte as Beast's serializer writes them.
void write_response_bytes(const HttpResponse& response, bool head_only, std::string& out);

}  // namespace kalvero_server

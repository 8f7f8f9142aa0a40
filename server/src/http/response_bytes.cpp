/*
 * Flattens a response into one contiguous string, ready for a single write; has_plain_body has to
 * be asked first, because the body is copied as it stands, with no chunk framing.
 */
#include "http/response_bytes.h"

namespace kalvero_server {

bool has_plain_body(const HttpResponse& response) { return !response.chunked(); }

void write_response_bytes(const HttpResponse& response, bool head_only, std::string& out) {
    out.clear();
    // Beast keeps the version as 10 * major + minor and the status as a
    // number below 1000.
    const unsigned version = response.version();
    const unsigned status = response.result_int();
    // Writes only the last decimal digit, so callers just divide: 404 gives 4, then 40 writes 0,
    // then 404 writes 4; version 11 comes out as 1.1.
    auto digit = [&out](unsigned value) { out.push_back(static_cast<char>('0' + value % 10)); };
    out.append("HTTP/");
    digit(version / 10);
    out.push_back('.');
    digit(version);
    out.push_back(' ');
    digit(status / 100);
    digit(status / 10);
    digit(status);
    out.push_back(' ');
    const auto reason = response.reason();
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    for (const auto& field : response) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.append(name.data(), name.size());
        out.append(": ");
        out.append(value.data(), value.size());
        out.append("\r\n");
    }
    out.append("\r\n");
    if (!head_only) out.append(response.body());
}

}  // namespace kalvero_server

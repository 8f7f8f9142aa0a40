#include "http/response_bytes.h"

#include <fmt/format.h>

#include <iterator>

namespace kalvero_server {

bool has_plain_body(const HttpResponse& response) { return !response.chunked(); }

void write_response_bytes(const HttpResponse& response, bool head_only, std::string& out) {
    out.clear();
    const unsigned version = response.version();
    fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {:03} ", version / 10, version % 10,
                   response.result_int());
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

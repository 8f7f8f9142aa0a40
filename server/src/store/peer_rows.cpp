#include "store/peer_rows.h"

#include "base/socket_addr.h"

namespace kalvero_server {

// Assigns a read value to a field, returning from the caller on failure.
#define KALVERO_READ(target, expr)          \
    do {                                    \
        auto read_ = (expr);                \
        if (!read_) return read_.error();   \
        target = std::move(*read_);         \
    } while (false)

Result<ServerState> server_state_from_row(const PgRow& row) {
    ServerState s = ServerState::make_default();
    std::string addr;
    std::optional<std::string> uuid, certificate, platform, hostname, username, secret, version, uname;
    KALVERO_READ(s.id, row.required<std::string>("server_id"));
    KALVERO_READ(addr, row.required<std::string>("addr"));
    KALVERO_READ(s.status, row.required<std::string>("status"));
    KALVERO_READ(uuid, row.nullable<std::string>("uuid"));
    KALVERO_READ(certificate, row.nullable<std::string>("certificate"));
    std::string why;
    auto parsed = parse_socket_addr(addr, &why);
    if (!parsed) return Error(why.empty() ? "invalid socket address syntax" : why);
    s.addr = *parsed;
    KALVERO_READ(s.free_tier, row.required<bool>("free_tier"));
    KALVERO_READ(platform, row.nullable<std::string>("platform"));
    KALVERO_READ(hostname, row.nullable<std::string>("hostname"));
    KALVERO_READ(username, row.nullable<std::string>("username"));
    KALVERO_READ(secret, row.nullable<std::string>("secret"));
    KALVERO_READ(version, row.nullable<std::string>("version"));
    KALVERO_READ(s.relay, row.nullable<std::string>("relay_id"));
    KALVERO_READ(uname, row.nullable<std::string>("uname"));
    KALVERO_READ(s.domain, row.nullable<std::string>("domain"));
    KALVERO_READ(s.created, row.required<TimePoint>("created"));
    KALVERO_READ(s.updated, row.nullable<TimePoint>("updated"));
    KALVERO_READ(s.utc_offset, row.nullable<std::int32_t>("utc_offset"));

    s.uuid = uuid.value_or("");
    s.has_certifiate = certificate && !certificate->empty();
    s.platform = platform.value_or("");
    s.hostname = hostname.value_or("");
    s.username = username.value_or("");
    s.secret = secret.value_or("");
    s.version = version.value_or("");
    s.uname = uname.value_or("");
    return s;
}

#undef KALVERO_READ

}  // namespace kalvero_server

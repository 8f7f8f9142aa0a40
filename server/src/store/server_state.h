// The record of one registered peer, as the store keeps it in PostgreSQL and
// as every server instance reads it from Redis: its JSON text is a stored
// format shared by all instances and must not change.
#pragma once

#include "base/error.h"

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero_server {

// A point in time as seconds and nanoseconds since the Unix epoch; `secs` is
// negative before the epoch (such a time cannot be written as JSON).
struct TimePoint {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;

    static TimePoint now();
    friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

struct ServerState {
    std::string id;
    std::string uuid;
    std::string status;
    boost::asio::ip::tcp::endpoint addr;
    std::string platform;
    std::string username;
    std::string hostname;
    std::string version;
    std::optional<std::string> relay;
    std::string uname;
    std::optional<std::string> domain;
    bool free_tier = false;
    std::string secret;
    TimePoint created;
    std::optional<TimePoint> updated;
    bool has_certifiate = false;  // the stored format's spelling
    std::optional<std::int32_t> utc_offset;

    // A fresh record: empty texts, address 0.0.0.0:0, created now.
    static ServerState make_default();

    // Strict reader of the object form (members in any order, unknown ones
    // skipped, duplicates and missing required members refused) and of the
    // 17-element array form.
    static Result<ServerState> deserialize(std::string_view json);

    // "ServerState { id: \"…\", … }" with a non-empty secret shown as MASKED.
    std::string fmt_debug() const;

    friend bool operator==(const ServerState&, const ServerState&) = default;
};

// The compact JSON text; fails only for a time before the epoch.
Result<std::string> serialize_server_state(const ServerState& s);

struct Relay {
    std::string host;
    double lat = 0;
    double lon = 0;

    std::string serialize() const;
    static Result<Relay> deserialize(std::string_view json);

    friend bool operator==(const Relay&, const Relay&) = default;
};

// The cached relay list: a JSON array of relay objects in list order.
std::string serialize_relays(const std::vector<Relay>& relays);
Result<std::vector<Relay>> deserialize_relays(std::string_view json);

// The error text for a stored JSON value of the wrong type, as every reader
// of the store's JSON writes it: "invalid type: integer `5`, expected a string".
std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected);

}  // namespace kalvero_server

// What the binary messages of one peer connection are, as its connection
// task tracks it.
#pragma once

#include <string>

namespace kalvero_server {

struct ConnectionMode {
    // The order is the numbering of the modes. `Rendezvois` is the stored
    // spelling and appears in log lines.
    enum class Kind { Rendezvois, ServerRelay, ClientRelay, SlaveServer };

    Kind kind = Kind::Rendezvois;
    std::string relay_uuid;  // the two relay modes only

    static ConnectionMode rendezvous() { return {}; }
    static ConnectionMode server_relay(std::string uuid) { return {Kind::ServerRelay, std::move(uuid)}; }
    static ConnectionMode client_relay(std::string uuid) { return {Kind::ClientRelay, std::move(uuid)}; }
    static ConnectionMode slave_server() { return {Kind::SlaveServer, {}}; }

    // Rendezvois, ServerRelay("abc"), ClientRelay("abc"), SlaveServer.
    std::string fmt_debug() const;

    friend bool operator==(const ConnectionMode&, const ConnectionMode&) = default;
};

}  // namespace kalvero_server

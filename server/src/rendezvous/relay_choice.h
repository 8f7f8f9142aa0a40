// Which relay a peer is sent to when the two sides cannot meet directly.
//
// The relay list is read from the store on every choice. With no relays (or
// `use_public_ip`) this server itself is the relay, under the host name the
// peer used to reach it; with `use_geo_relay` and a known location the
// nearest relay wins; otherwise the next relay of one round-robin order that
// every choice of the process shares.
#pragma once

#include "base/error.h"
#include "rendezvous/server.h"
#include "store/server_state.h"

#include "geo_location.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvero_server {

struct RelayChoice {
    std::string host;
    // True when the host is this server itself as the peer reached it.
    bool is_public = false;

    friend bool operator==(const RelayChoice&, const RelayChoice&) = default;
};

// Distance from `at` to the relay in whole millimetres, truncated toward zero.
// A NaN distance (a NaN coordinate, a latitude outside -90..90) counts as 0
// and one beyond the range of the type as its largest value.
std::int64_t relay_distance_mm(const geolocate::GeoLocation& at, const Relay& relay);

// Positions in `relays` of the relays to pick from for a peer at `at`: the
// nearest one (the first in list order at the smallest distance) and every
// other relay at exactly its coordinates, in list order. Relays at the same
// distance elsewhere are not among them. Empty only for an empty list.
std::vector<std::size_t> nearest_relay_candidates(const std::vector<Relay>& relays,
                                                  const geolocate::GeoLocation& at);

// The relay for the peer whose connection is registered under `addr`.
// Nothing when this server is to be the relay but `addr` has no connection
// on this instance (the host the peer used is known only where it is
// connected). An unreadable relay list is the error.
boost::asio::awaitable<Result<std::optional<RelayChoice>>> choose_relay(Server& server, SocketAddr addr);

}  // namespace kalvero_server

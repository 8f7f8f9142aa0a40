// Geodesic distance on the WGS84 ellipsoid, for choosing the relay nearest
// to a peer.
#pragma once

namespace geolocate {

// Length in metres of the shortest path between two points given in
// degrees, each point longitude first. Longitudes are taken modulo 360.
// NaN when a latitude lies outside -90..90 or any input is not finite.
// Thread-safe; allocates nothing.
double distance(double lon1, double lat1, double lon2, double lat2);

}  // namespace geolocate

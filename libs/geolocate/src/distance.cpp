#include "distance.h"

#include <GeographicLib/Geodesic.hpp>

#include <cmath>
#include <limits>

namespace geolocate {

double distance(double lon1, double lat1, double lon2, double lat2) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double v : {lon1, lat1, lon2, lat2}) {
        if (!std::isfinite(v)) return nan;
    }
    if (std::fabs(lat1) > 90.0 || std::fabs(lat2) > 90.0) return nan;
    // WGS84() is built once, on first use, and immutable afterwards (a
    // function-local static), so concurrent calls need no lock.
    const GeographicLib::Geodesic& geodesic = GeographicLib::Geodesic::WGS84();
    double s12 = nan;
    // GeographicLib takes each point latitude first.
    geodesic.Inverse(lat1, lon1, lat2, lon2, s12);
    return s12;
}

}  // namespace geolocate

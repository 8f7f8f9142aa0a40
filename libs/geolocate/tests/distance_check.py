#!/usr/bin/python3
"""Checks geolocate::distance against Python's GeographicLib.

Usage: distance_check.py PATH_TO_geolocate_distance

Expectations are computed here, at test time, by Debian's python3-geographiclib
(an independent implementation of Karney's inverse method); our program must
agree to a millimetre. Points are given longitude first, as our function takes
them; GeographicLib's Inverse takes latitude first.
"""
import math
import subprocess
import sys

from geographiclib.geodesic import Geodesic

TOLERANCE_M = 1e-3
WGS84_A = 6378137.0

# (lon1, lat1, lon2, lat2)
CASES = [
    (0, 0, 0, 0),                      # same point
    (12.5, -33.25, 12.5, -33.25),
    (0, 0, 1, 0),                      # one degree along the equator
    (0, 0, 179, 0),                    # along the equator, short of antipodal
    (0, 0, 180, 0),                    # antipodal on the equator
    (0, 0, 179.5, 0.5),                # near-antipodal
    (0, 0, 179.9, 0.1),
    (-30, 10, 149.99, -10.01),
    (0.1, 0.0, -179.9, 0.0),
    (0, 0, 0, 1),                      # along a meridian
    (45, -10, 45, 60),
    (-120, 89.999, 60, 89.999),        # across the north pole
    (0, 90, 0, -90),                   # pole to pole
    (0, 90, 123, 90),                  # the pole is one point whatever its longitude
    (0, -90, 33, 0),
    (0, 0, 360, 0),                    # longitudes are modulo 360
    (-180, 0, 180, 0),
    (370, 10, 10, 10),
    (37.61556, 55.75222, -0.1278, 51.5074),
    (139.6917, 35.6895, -74.0060, 40.7128),
    (-58.3816, -34.6037, 151.2093, -33.8688),
    (18.4241, -33.9249, -157.8583, 21.3069),
    (1e-9, 0, 0, 0),                   # tiny separations
    (0, 0, 0, 1e-7),
]

NAN_CASES = [
    (0, 91, 0, 0),                     # latitude outside -90..90
    (0, 0, 0, -90.5),
    (float("nan"), 0, 0, 0),
    (0, 0, float("inf"), 0),
    (0, float("-inf"), 0, 0),
]

# Values stated for this function, checked against the reference itself so
# that a wrong table above cannot pass silently.
KNOWN = [
    ((0, 0, 1, 0), WGS84_A * math.pi / 180, 1e-4),
    ((0, 90, 0, -90), 20003931.46, 0.01),
    ((0, 0, 360, 0), 0.0, 0.0),
]


def reference(lon1, lat1, lon2, lat2):
    return Geodesic.WGS84.Inverse(lat1, lon1, lat2, lon2, Geodesic.DISTANCE)["s12"]


def main():
    program = sys.argv[1]
    cases = CASES + NAN_CASES
    stdin = "".join("%r %r %r %r\n" % c for c in cases)
    out = subprocess.run([program], input=stdin, capture_output=True, text=True, check=True).stdout.split()
    if len(out) != len(cases):
        print("expected %d answers, got %d" % (len(cases), len(out)))
        return 1

    failures = []
    for case, text in zip(CASES, out):
        got = float(text)
        want = reference(*case)
        if not abs(got - want) <= TOLERANCE_M:
            failures.append("%r: got %.9f, geographiclib %.9f" % (case, got, want))
    for case, text in zip(NAN_CASES, out[len(CASES):]):
        if not math.isnan(float(text)):
            failures.append("%r: got %s, want nan" % (case, text))
    for case, value, tol in KNOWN:
        got = float(out[CASES.index(case)])
        if not abs(got - value) <= tol:
            failures.append("%r: got %.9f, want %.9f" % (case, got, value))

    for f in failures:
        print(f)
    print("%d cases, %d failures" % (len(cases), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

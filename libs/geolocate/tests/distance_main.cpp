// Reads "lon1 lat1 lon2 lat2" per line (each point longitude first, as
// geolocate::distance takes it) and prints the distance in metres with full
// precision, "nan" for NaN.
#include "distance.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string f[4];
        if (!(in >> f[0] >> f[1] >> f[2] >> f[3])) {
            std::cerr << "bad line: " << line << "\n";
            return 2;
        }
        double v[4];
        for (int i = 0; i < 4; ++i) v[i] = std::stod(f[i]);  // also reads "nan" and "inf"
        double d = geolocate::distance(v[0], v[1], v[2], v[3]);
        if (std::isnan(d)) {
            std::printf("nan\n");
        } else {
            std::printf("%.17g\n", d);
        }
    }
    return 0;
}

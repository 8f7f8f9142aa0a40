// geolocate_make_db DESCRIPTION.json OUTPUT.dat
// Writes a city database file from a readable description (see
// tests/data/sample.json), so that a fresh machine has a database to start
// the server with.
#include "db_builder.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " DESCRIPTION.json OUTPUT.dat\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        auto description = geolocate::testkit::parse_description(nlohmann::json::parse(in));
        auto built = geolocate::testkit::build(description);
        geolocate::testkit::write_file(argv[2], geolocate::testkit::encode(built.raw));
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

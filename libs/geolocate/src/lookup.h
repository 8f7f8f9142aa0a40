// Placing an IPv4 address with the city database.
//
// A lookup only reads the loaded blocks, every position it reads checked
// against them, so a damaged or sparse file gives an error or no location,
// never a read outside the image.
#pragma once

#include "city_database.h"
#include "error.h"
#include "geo_location.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace geolocate {

// Looks ip_text up in the process-wide database under its read lock.
// No location (reserved first bytes, texts that are not a dotted quad, a
// range without location) is a normal answer; errors name what failed.
Result<std::optional<GeoLocation>> lookup_address(std::string_view ip_text);

// The same against a given database; nullopt stands for "not loaded".
Result<std::optional<GeoLocation>> lookup_address(const std::optional<CityDatabase>& database,
                                                  std::string_view ip_text);

// The two halves of lookup_address, for callers that want to know where an
// address is before (or without) reading its names. Use both with the
// database of one DatabaseReader: an identifier means nothing in another.
//
// The identifier of the record that places ip_text (the offset of a city or
// country record in the cities block), 0 for no location. Reads the indexes
// and one block of records, no name; the errors are those lookup_address
// gives before it reads a name.
Result<std::uint32_t> find_location_id(const std::optional<CityDatabase>& database, std::string_view ip_text);

// The location a record identifier names, the region override applied;
// nullopt for 0.
Result<std::optional<GeoLocation>> read_location(const CityDatabase& db, std::uint32_t id);

// First main-index block in [min, max + 1] whose entry is not below ip.
// Positions outside m_idx are never read.
std::uint32_t search_index(std::span<const std::uint32_t> m_idx, std::uint32_t ip, std::uint32_t min,
                           std::uint32_t max);

// The UTF-8 text at offset, up to the first NUL or the end of the block.
Result<std::string> read_string(std::span<const std::uint8_t> block, std::uint32_t offset);

// The country record at offset of the cities block, as a location with empty
// city and region.
Result<GeoLocation> read_country(std::span<const std::uint8_t> cities, std::uint32_t offset);

}  // namespace geolocate

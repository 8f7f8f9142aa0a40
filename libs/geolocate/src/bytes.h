// Fixed-width integer decoding. The file mixes byte orders: header and
// indexes are big-endian, the records inside the name blocks little-endian.
// Callers check that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace geolocate::detail {

inline std::uint32_t read_be(const std::uint8_t* p, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
    return value;
}

inline std::uint32_t read_le(const std::uint8_t* p, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i > 0; --i) value = (value << 8) | p[i - 1];
    return value;
}

inline std::int16_t read_le_i16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(read_le(p, 2)));
}

inline std::int32_t read_le_i32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(read_le(p, 4));
}

}  // namespace geolocate::detail

#include "store/pg_result.h"

#include "unicode_text.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace kalvero_server {

namespace {

// Type OIDs of the built-in types the store reads (pg_type.dat).
constexpr Oid bool_oid = 16;
constexpr Oid name_oid = 19;
constexpr Oid int8_oid = 20;
constexpr Oid int2_oid = 21;
constexpr Oid int4_oid = 23;
constexpr Oid text_oid = 25;
constexpr Oid float4_oid = 700;
constexpr Oid float8_oid = 701;
constexpr Oid cidr_oid = 650;
constexpr Oid inet_oid = 869;
constexpr Oid bpchar_oid = 1042;
constexpr Oid varchar_oid = 1043;
constexpr Oid timestamp_oid = 1114;
constexpr Oid timestamptz_oid = 1184;

// PostgreSQL's epoch, 2000-01-01 00:00:00 UTC, in Unix seconds.
constexpr std::int64_t pg_epoch_unix_secs = 946684800;

// Address families in the binary form of inet and cidr (PGSQL_AF_INET and
// PGSQL_AF_INET6 of the server's utils/inet.h): not the platform's AF_ values.
constexpr unsigned char pg_af_inet = 2;
constexpr unsigned char pg_af_inet6 = 3;

std::uint64_t big_endian(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The raw bytes of a field, after the checks every read shares.
struct Field {
    const char* data = nullptr;
    std::size_t size = 0;
    Oid type = 0;
};

Result<std::optional<Field>> field(const PGresult* r, int row, const char* column) {
    const int c = PQfnumber(r, column);
    if (c < 0) return PgRow::column_error(column, "column not found");
    if (PQfformat(r, c) != 1) return PgRow::column_error(column, "not in binary form");
    if (PQgetisnull(r, row, c)) return std::optional<Field>();
    return std::optional<Field>(Field{PQgetvalue(r, row, c), static_cast<std::size_t>(PQgetlength(r, row, c)),
                                      PQftype(r, c)});
}

Error wrong_type(const char* column, Oid type, const char* wanted) {
    return PgRow::column_error(column, fmt::format("cannot read a value of type OID {} as {}", type, wanted));
}

Error bad_size(const char* column) { return PgRow::column_error(column, "value has the wrong size"); }

// Reads an integer column of any width into T when it fits.
template <class T>
Result<std::optional<T>> integer(const PGresult* r, int row, const char* column, const char* wanted) {
    auto f = field(r, row, column);
    if (!f) return f.error();
    if (!*f) return std::optional<T>();
    const Field& v = **f;
    std::size_t width;
    switch (v.type) {
        case int2_oid: width = 2; break;
        case int4_oid: width = 4; break;
        case int8_oid: width = 8; break;
        default: return wrong_type(column, v.type, wanted);
    }
    if (width > sizeof(T)) return wrong_type(column, v.type, wanted);
    if (v.size != width) return bad_size(column);
    const std::uint64_t raw = big_endian(v.data, width);
    // Sign-extend from the column's width.
    const std::int64_t value = width == 8 ? static_cast<std::int64_t>(raw)
                               : width == 4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(raw))
                                            : static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
    return std::optional<T>(static_cast<T>(value));
}

}  // namespace

PgRow PgResult::row(int index) const { return PgRow(result_.get(), index); }

std::uint64_t PgResult::affected() const {
    const char* n = PQcmdTuples(result_.get());
    return n && *n ? std::stoull(n) : 0;
}

Error PgRow::column_error(const char* column, const std::string& reason) {
    return Error(reason).context(std::string("error retrieving column ") + column);
}

template <>
Result<std::optional<std::string>> PgRow::nullable<std::string>(const char* column) const {
    auto f = field(result_, index_, column);
    if (!f) return f.error();
    if (!*f) return std::optional<std::string>();
    const Field& v = **f;
    if (v.type != text_oid && v.type != varchar_oid && v.type != bpchar_oid && v.type != name_oid) {
        return wrong_type(column, v.type, "text");
    }
    std::string text(v.data, v.size);
    if (!qrt_common::is_valid_utf8(text)) return column_error(column, "text is not valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

template <>
Result<std::optional<bool>> PgRow::nullable<bool>(const char* column) const {
    auto f = field(result_, index_, column);
    if (!f) return f.error();
    if (!*f) return std::optional<bool>();
    if ((*f)->type != bool_oid) return wrong_type(column, (*f)->type, "boolean");
    if ((*f)->size != 1) return bad_size(column);
    return std::optional<bool>((*f)->data[0] != 0);
}

template <>
Result<std::optional<std::int32_t>> PgRow::nullable<std::int32_t>(const char* column) const {
    return integer<std::int32_t>(result_, index_, column, "a 32-bit integer");
}

template <>
Result<std::optional<std::int64_t>> PgRow::nullable<std::int64_t>(const char* column) const {
    return integer<std::int64_t>(result_, index_, column, "a 64-bit integer");
}

template <>
Result<std::optional<double>> PgRow::nullable<double>(const char* column) const {
    auto f = field(result_, index_, column);
    if (!f) return f.error();
    if (!*f) return std::optional<double>();
    const Field& v = **f;
    if (v.type == float8_oid && v.size == 8) {
        const std::uint64_t bits = big_endian(v.data, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return std::optional<double>(d);
    }
    if (v.type == float4_oid && v.size == 4) {
        const auto bits = static_cast<std::uint32_t>(big_endian(v.data, 4));
        float x;
        std::memcpy(&x, &bits, sizeof x);
        return std::optional<double>(x);
    }
    if (v.type == float8_oid || v.type == float4_oid) return bad_size(column);
    return wrong_type(column, v.type, "double precision");
}

template <>
Result<std::optional<TimePoint>> PgRow::nullable<TimePoint>(const char* column) const {
    auto f = field(result_, index_, column);
    if (!f) return f.error();
    if (!*f) return std::optional<TimePoint>();
    const Field& v = **f;
    if (v.type != timestamp_oid && v.type != timestamptz_oid) return wrong_type(column, v.type, "a timestamp");
    if (v.size != 8) return bad_size(column);
    const auto micros = static_cast<std::int64_t>(big_endian(v.data, 8));
    if (micros == std::numeric_limits<std::int64_t>::max() || micros == std::numeric_limits<std::int64_t>::min()) {
        return column_error(column, "an infinite timestamp is no point in time");
    }
    // Floor division, so that times before 2000 keep 0 <= nanos < 10^9.
    std::int64_t secs = micros / 1000000;
    std::int64_t rest = micros % 1000000;
    if (rest < 0) {
        rest += 1000000;
        secs -= 1;
    }
    return std::optional<TimePoint>(
        TimePoint{secs + pg_epoch_unix_secs, static_cast<std::uint32_t>(rest * 1000)});
}

// Binary inet and cidr: family, prefix length, cidr flag, address length,
// then the address bytes in network order.
template <>
Result<std::optional<IpNetwork>> PgRow::nullable<IpNetwork>(const char* column) const {
    auto f = field(result_, index_, column);
    if (!f) return f.error();
    if (!*f) return std::optional<IpNetwork>();
    const Field& v = **f;
    if (v.type != cidr_oid && v.type != inet_oid) return wrong_type(column, v.type, "a network");
    if (v.size < 4) return bad_size(column);
    const auto family = static_cast<unsigned char>(v.data[0]);
    const auto bits = static_cast<unsigned char>(v.data[1]);
    const auto length = static_cast<unsigned char>(v.data[3]);
    IpNetwork network;
    network.prefix_len = bits;
    if (family == pg_af_inet && length == 4 && v.size == 8 && bits <= 32) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), v.data + 4, b.size());
        network.address = boost::asio::ip::address_v4(b);
    } else if (family == pg_af_inet6 && length == 16 && v.size == 20 && bits <= 128) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), v.data + 4, b.size());
        network.address = boost::asio::ip::address_v6(b);
    } else {
        return column_error(column, "not a valid network value");
    }
    return std::optional<IpNetwork>(std::move(network));
}

}  // namespace kalvero_server

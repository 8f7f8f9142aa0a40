// The rows of one statement, read in binary form and checked by type OID.
//
// Binary results keep the session's settings out of the values: a timestamp
// arrives as microseconds (UTC for timestamptz, the stored wall clock read as
// UTC for timestamp), whatever the session's TimeZone or DateStyle.
//
// Every read names its column; a failure reads "error retrieving column
// <name>: <reason>" (a missing column, an unexpected NULL, another type,
// text that is not UTF-8).
#pragma once

#include "base/error.h"
#include "store/ip_network.h"
#include "store/server_state.h"

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kalvero_server {

class PgRow;

class PgResult {
public:
    explicit PgResult(PGresult* result) : result_(result, PQclear) {}

    int rows() const { return PQntuples(result_.get()); }
    PgRow row(int index) const;
    // Rows touched by an INSERT, UPDATE or DELETE.
    std::uint64_t affected() const;

private:
    std::shared_ptr<PGresult> result_;
};

class PgRow {
public:
    PgRow(const PGresult* result, int index) : result_(result), index_(index) {}

    // Nullable reads: NULL gives nothing.
    template <class T>
    Result<std::optional<T>> nullable(const char* column) const;

    // Required reads: NULL is an error.
    template <class T>
    Result<T> required(const char* column) const {
        auto v = nullable<T>(column);
        if (!v) return v.error();
        if (!*v) return column_error(column, "unexpected null value");
        return Result<T>(boost::system::in_place_value, std::move(**v));
    }

    static Error column_error(const char* column, const std::string& reason);

private:
    const PGresult* result_;
    int index_;
};

// Supported T: std::string (text, varchar, char, name), bool, std::int32_t,
// std::int64_t (int2, int4 or int8 that fits), double (float4, float8),
// TimePoint (timestamp, timestamptz), IpNetwork (cidr, inet).
template <> Result<std::optional<std::string>> PgRow::nullable<std::string>(const char*) const;
template <> Result<std::optional<bool>> PgRow::nullable<bool>(const char*) const;
template <> Result<std::optional<std::int32_t>> PgRow::nullable<std::int32_t>(const char*) const;
template <> Result<std::optional<std::int64_t>> PgRow::nullable<std::int64_t>(const char*) const;
template <> Result<std::optional<double>> PgRow::nullable<double>(const char*) const;
template <> Result<std::optional<TimePoint>> PgRow::nullable<TimePoint>(const char*) const;
template <> Result<std::optional<IpNetwork>> PgRow::nullable<IpNetwork>(const char*) const;

}  // namespace kalvero_server

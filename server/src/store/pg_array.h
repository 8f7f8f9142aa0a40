// One-dimensional arrays in PostgreSQL's binary wire form, for batch
// statements that send a column of values as one bound parameter and unnest
// it in SQL. Every element carries its length, so no value is ever quoted,
// escaped or parsed by the server as anything but data of its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero_server {

// text[]: an absent element is NULL.
std::string pg_text_array(const std::vector<std::optional<std::string>>& values);
// boolean[]
std::string pg_bool_array(const std::vector<bool>& values);
// bigint[]
std::string pg_int8_array(const std::vector<std::int64_t>& values);

// Why PostgreSQL could not store `text` in a text column ("holds a NUL byte",
// "is not valid UTF-8"), or nothing when it can.
std::optional<std::string> unstorable_text(std::string_view text);

}  // namespace kalvero_server

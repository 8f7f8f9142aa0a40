#pragma once

// Unknown fields as this system treats them: per field number, four lists in
// order of arrival (32-bit, 64-bit, varint, length-delimited). The runtime's
// UnknownFieldSet is a flat list; these helpers view it grouped and keep it
// stored grouped, so that encoding writes each number's values together.

#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qrt_common {

struct UnknownValues {
    std::vector<std::uint32_t> fixed32;
    std::vector<std::uint64_t> fixed64;
    std::vector<std::uint64_t> varint;
    std::vector<std::string> length_delimited;

    friend bool operator==(const UnknownValues&, const UnknownValues&) = default;
};

// Keyed by field number, ascending. Groups are not kept.
using UnknownFieldMap = std::map<std::uint32_t, UnknownValues>;

UnknownFieldMap group_unknown_fields(const google::protobuf::UnknownFieldSet& set);

// Rewrites `set` so that it holds the same values grouped by field number and,
// within a number, 32-bit, then 64-bit, then varint, then length-delimited.
void regroup_unknown_fields(google::protobuf::UnknownFieldSet& set);

}  // namespace qrt_common

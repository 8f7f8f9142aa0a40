#include "wire/unknown_fields.h"

namespace qrt_common {

using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

UnknownFieldMap group_unknown_fields(const UnknownFieldSet& set) {
    UnknownFieldMap map;
    for (int i = 0; i < set.field_count(); ++i) {
        const UnknownField& field = set.field(i);
        auto number = static_cast<std::uint32_t>(field.number());
        switch (field.type()) {
            case UnknownField::TYPE_FIXED32:
                map[number].fixed32.push_back(field.fixed32());
                break;
            case UnknownField::TYPE_FIXED64:
                map[number].fixed64.push_back(field.fixed64());
                break;
            case UnknownField::TYPE_VARINT:
                map[number].varint.push_back(field.varint());
                break;
            case UnknownField::TYPE_LENGTH_DELIMITED:
                map[number].length_delimited.push_back(field.length_delimited());
                break;
            case UnknownField::TYPE_GROUP:
                break;
        }
    }
    return map;
}

void regroup_unknown_fields(UnknownFieldSet& set) {
    UnknownFieldMap map = group_unknown_fields(set);
    set.Clear();
    for (auto& [number, values] : map) {
        int n = static_cast<int>(number);
        for (auto v : values.fixed32) set.AddFixed32(n, v);
        for (auto v : values.fixed64) set.AddFixed64(n, v);
        for (auto v : values.varint) set.AddVarint(n, v);
        for (auto& v : values.length_delimited) *set.AddLengthDelimited(n) = std::move(v);
    }
}

}  // namespace qrt_common

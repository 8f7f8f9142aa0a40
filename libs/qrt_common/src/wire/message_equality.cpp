#include "wire/message_equality.h"

#include <google/protobuf/descriptor.h>

#include "wire/unknown_fields.h"

namespace qrt_common {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool element_equal(const Message& a, const Message& b, const FieldDescriptor& f, int i) {
    const Reflection& ra = *a.GetReflection();
    const Reflection& rb = *b.GetReflection();
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return ra.GetRepeatedInt32(a, &f, i) == rb.GetRepeatedInt32(b, &f, i);
        case FieldDescriptor::CPPTYPE_INT64:
            return ra.GetRepeatedInt64(a, &f, i) == rb.GetRepeatedInt64(b, &f, i);
        case FieldDescriptor::CPPTYPE_UINT32:
            return ra.GetRepeatedUInt32(a, &f, i) == rb.GetRepeatedUInt32(b, &f, i);
        case FieldDescriptor::CPPTYPE_UINT64:
            return ra.GetRepeatedUInt64(a, &f, i) == rb.GetRepeatedUInt64(b, &f, i);
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return ra.GetRepeatedDouble(a, &f, i) == rb.GetRepeatedDouble(b, &f, i);
        case FieldDescriptor::CPPTYPE_FLOAT:
            return ra.GetRepeatedFloat(a, &f, i) == rb.GetRepeatedFloat(b, &f, i);
        case FieldDescriptor::CPPTYPE_BOOL:
            return ra.GetRepeatedBool(a, &f, i) == rb.GetRepeatedBool(b, &f, i);
        case FieldDescriptor::CPPTYPE_ENUM:
            return ra.GetRepeatedEnumValue(a, &f, i) == rb.GetRepeatedEnumValue(b, &f, i);
        case FieldDescriptor::CPPTYPE_STRING:
            return ra.GetRepeatedString(a, &f, i) == rb.GetRepeatedString(b, &f, i);
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return messages_equal(ra.GetRepeatedMessage(a, &f, i), rb.GetRepeatedMessage(b, &f, i));
    }
    return false;
}

bool singular_equal(const Message& a, const Message& b, const FieldDescriptor& f) {
    const Reflection& ra = *a.GetReflection();
    const Reflection& rb = *b.GetReflection();
    if (f.has_presence()) {
        bool has = ra.HasField(a, &f);
        if (has != rb.HasField(b, &f)) return false;
        if (!has) return true;
    }
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return ra.GetInt32(a, &f) == rb.GetInt32(b, &f);
        case FieldDescriptor::CPPTYPE_INT64:
            return ra.GetInt64(a, &f) == rb.GetInt64(b, &f);
        case FieldDescriptor::CPPTYPE_UINT32:
            return ra.GetUInt32(a, &f) == rb.GetUInt32(b, &f);
        case FieldDescriptor::CPPTYPE_UINT64:
            return ra.GetUInt64(a, &f) == rb.GetUInt64(b, &f);
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return ra.GetDouble(a, &f) == rb.GetDouble(b, &f);
        case FieldDescriptor::CPPTYPE_FLOAT:
            return ra.GetFloat(a, &f) == rb.GetFloat(b, &f);
        case FieldDescriptor::CPPTYPE_BOOL:
            return ra.GetBool(a, &f) == rb.GetBool(b, &f);
        case FieldDescriptor::CPPTYPE_ENUM:
            return ra.GetEnumValue(a, &f) == rb.GetEnumValue(b, &f);
        case FieldDescriptor::CPPTYPE_STRING:
            return ra.GetString(a, &f) == rb.GetString(b, &f);
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return messages_equal(ra.GetMessage(a, &f), rb.GetMessage(b, &f));
    }
    return false;
}

}  // namespace

bool messages_equal(const Message& a, const Message& b) {
    const Descriptor* descriptor = a.GetDescriptor();
    if (descriptor != b.GetDescriptor()) return false;
    const Reflection& ra = *a.GetReflection();
    const Reflection& rb = *b.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor& f = *descriptor->field(i);
        if (f.is_repeated()) {
            int n = ra.FieldSize(a, &f);
            if (n != rb.FieldSize(b, &f)) return false;
            for (int j = 0; j < n; ++j) {
                if (!element_equal(a, b, f, j)) return false;
            }
        } else if (!singular_equal(a, b, f)) {
            return false;
        }
    }
    return group_unknown_fields(ra.GetUnknownFields(a)) ==
           group_unknown_fields(rb.GetUnknownFields(b));
}

}  // namespace qrt_common

#include "wire/schema.h"

#include "facade.pb.h"
#include "wire/protobuf_runtime.h"
#include "rendezvous.pb.h"

namespace qrt_common {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

FieldValue read_repeated(const Message& m, const Reflection& r, const FieldDescriptor& f) {
    int n = r.FieldSize(m, &f);
    if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        std::vector<const Message*> list;
        for (int i = 0; i < n; ++i) list.push_back(&r.GetRepeatedMessage(m, &f, i));
        return list;
    }
    // The repeated fields of our schemas are strings and messages only.
    std::vector<std::string> list;
    if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        for (int i = 0; i < n; ++i) list.push_back(r.GetRepeatedString(m, &f, i));
    }
    return list;
}

FieldValue read_singular(const Message& m, const Reflection& r, const FieldDescriptor& f) {
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
            return r.GetString(m, &f);
        case FieldDescriptor::CPPTYPE_BOOL:
            return r.GetBool(m, &f);
        case FieldDescriptor::CPPTYPE_INT32:
            return r.GetInt32(m, &f);
        case FieldDescriptor::CPPTYPE_INT64:
            return r.GetInt64(m, &f);
        case FieldDescriptor::CPPTYPE_UINT64:
            return r.GetUInt64(m, &f);
        case FieldDescriptor::CPPTYPE_ENUM:
            return EnumNumber{r.GetEnumValue(m, &f), f.enum_type()};
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return &r.GetMessage(m, &f);
        default:
            return std::string();  // no other kinds in our schemas
    }
}

bool differs_from_default(const FieldValue& v) {
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return !x.empty();
            } else if constexpr (std::is_same_v<T, EnumNumber>) {
                return x.number != 0;
            } else if constexpr (std::is_same_v<T, const Message*>) {
                return true;
            } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                                 std::is_same_v<T, std::vector<const Message*>>) {
                return !x.empty();
            } else {
                return x != 0;
            }
        },
        v);
}

}  // namespace

const FileDescriptor& rendezvous_file() {
    quiet_protobuf_logging();
    return *qrt::RendezvousMessage::descriptor()->file();
}

const FileDescriptor& facade_file() {
    quiet_protobuf_logging();
    return *qrt::ServerMessage::descriptor()->file();
}

// Walks "Outer.Inner" through the file's own types, so that a lookup never
// builds another file's descriptors.
const Descriptor* find_message_type(const FileDescriptor& file, std::string_view relative_name) {
    std::size_t dot = relative_name.find('.');
    const Descriptor* d = file.FindMessageTypeByName(std::string(relative_name.substr(0, dot)));
    while (d != nullptr && dot != std::string_view::npos) {
        relative_name.remove_prefix(dot + 1);
        dot = relative_name.find('.');
        d = d->FindNestedTypeByName(std::string(relative_name.substr(0, dot)));
    }
    return d;
}

const EnumDescriptor* find_enum_type(const FileDescriptor& file, std::string_view relative_name) {
    std::size_t dot = relative_name.rfind('.');
    if (dot == std::string_view::npos) return file.FindEnumTypeByName(std::string(relative_name));
    const Descriptor* outer = find_message_type(file, relative_name.substr(0, dot));
    return outer == nullptr ? nullptr
                            : outer->FindEnumTypeByName(std::string(relative_name.substr(dot + 1)));
}

std::optional<std::string> EnumNumber::name() const {
    if (type == nullptr) return std::nullopt;
    const auto* value = type->FindValueByNumber(number);
    if (value == nullptr) return std::nullopt;
    return value->name();
}

std::optional<FieldRead> read_field(const Message& message, std::string_view field_name) {
    const FieldDescriptor* f = message.GetDescriptor()->FindFieldByName(std::string(field_name));
    if (f == nullptr) return std::nullopt;
    const Reflection& r = *message.GetReflection();
    FieldRead read;
    if (f->is_repeated()) {
        read.value = read_repeated(message, r, *f);
        read.present = r.FieldSize(message, f) > 0;
    } else {
        read.value = read_singular(message, r, *f);
        read.present = f->has_presence() ? r.HasField(message, f) : differs_from_default(read.value);
    }
    return read;
}

}  // namespace qrt_common

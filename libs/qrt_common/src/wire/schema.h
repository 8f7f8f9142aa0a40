#pragma once

// Descriptors of the two schema files and generic access to any message by
// field name.
//
// The descriptors are embedded in the generated code and built by the
// protobuf runtime on the first request for anything of their file, once,
// under its own once-only guard; they live until the process ends and may be
// read from any thread. Nothing here builds them at start-up.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qrt_common {

const google::protobuf::FileDescriptor& rendezvous_file();
const google::protobuf::FileDescriptor& facade_file();

// Looks a type up by its name relative to the package ("RendezvousMessage",
// "PunchHoleResponse.Failure"); nullptr when the file declares no such type.
const google::protobuf::Descriptor* find_message_type(const google::protobuf::FileDescriptor& file,
                                                      std::string_view relative_name);
const google::protobuf::EnumDescriptor* find_enum_type(const google::protobuf::FileDescriptor& file,
                                                       std::string_view relative_name);

// An enumeration field's number, with its type; the number may have no name.
struct EnumNumber {
    std::int32_t number = 0;
    const google::protobuf::EnumDescriptor* type = nullptr;

    // The value's name, or nullopt when the enumeration does not declare it.
    std::optional<std::string> name() const;
};

// What a field read yields. Strings and byte strings are both std::string (the
// field's descriptor tells them apart); lists come in stored order; a message
// field or one-of arm that is not set reads as its type's default instance.
using FieldValue = std::variant<std::string, bool, std::int32_t, std::int64_t, std::uint64_t,
                                EnumNumber, const google::protobuf::Message*,
                                std::vector<std::string>, std::vector<const google::protobuf::Message*>>;

struct FieldRead {
    // Plain fields: the value differs from the default. Optional and message
    // fields: a value is stored. Lists: not empty. One-of arms: the arm is set.
    bool present = false;
    FieldValue value;
};

// Reads a field by its schema name; nullopt when the type has no such field.
// The message does not change.
std::optional<FieldRead> read_field(const google::protobuf::Message& message,
                                    std::string_view field_name);

}  // namespace qrt_common

#pragma once

// The readable text of protocol messages for log lines and error texts:
// type name, field names and values, every field in schema order followed by
// the unknown fields and the cached size. Credentials (master_key,
// access_token, api_key) show only as MASKED or EMPTY. A compact one-line form
// and an indented multi-line form.
//
// Printing only reads the message; several threads may print one message at
// the same time.

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <type_traits>

namespace qrt_common {

struct SinkError {
    std::string message;
};

using FmtResult = boost::system::result<void, SinkError>;

[[noreturn]] void throw_exception_from_error(const SinkError& e,
                                             const boost::source_location& loc);

// Where the text goes. The first failed write stops the printing and its error
// is returned unchanged.
class TextSink {
public:
    explicit TextSink(bool multi_line) : multi_line_(multi_line) {}
    virtual ~TextSink() = default;
    virtual FmtResult write(std::string_view text) = 0;
    bool multi_line() const { return multi_line_; }

private:
    bool multi_line_;
};

// An in-memory text; its writes cannot fail.
class StringSink final : public TextSink {
public:
    explicit StringSink(bool multi_line = false) : TextSink(multi_line) {}
    FmtResult write(std::string_view text) override {
        text_ += text;
        return {};
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A text between double quotes, escaped as string fields are: \t \n \r \0
// \\ \" and \u{hex} for combining marks and characters that do not print.
FmtResult fmt_debug_string(std::string_view text, TextSink& sink);

// A message's record.
FmtResult fmt_debug(const google::protobuf::Message& message, TextSink& sink);

// The value of the message's one-of (RendezvousMessage, ServerMessage): the
// arm's word around the arm's message, e.g. ConfigureUpdate(ConfigUpdate { ... }).
// Callers pass a message with an arm set; with none, the text is None.
FmtResult fmt_debug_union(const google::protobuf::Message& message, TextSink& sink);

// An enumeration value: its name, or its number when it has no name.
FmtResult fmt_debug_enum(const google::protobuf::EnumDescriptor& type, int number,
                         TextSink& sink);

template <class E>
    requires google::protobuf::is_proto_enum<E>::value
FmtResult fmt_debug(E value, TextSink& sink) {
    return fmt_debug_enum(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value), sink);
}

// The texts in memory, for callers that build a line or an error text.
std::string readable_text(const google::protobuf::Message& message, bool multi_line = false);
std::string readable_union_text(const google::protobuf::Message& message, bool multi_line = false);

// The name of an enumeration value ("RELAY", "FILE_TRANSFER"), or its number.
// The store keeps punch and connection types under these names.
std::string readable_enum_number(const google::protobuf::EnumDescriptor& type, int number);

template <class E>
    requires google::protobuf::is_proto_enum<E>::value
std::string readable_enum(E value) {
    return readable_enum_number(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace qrt_common

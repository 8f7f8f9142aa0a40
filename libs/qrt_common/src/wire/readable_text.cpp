#include "wire/readable_text.h"

#include <google/protobuf/descriptor.h>
#include <unicode/uchar.h>

#include <boost/throw_exception.hpp>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "wire/unknown_fields.h"

namespace qrt_common {

void throw_exception_from_error(const SinkError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.message), loc);
}

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

#define QRT_TRY(expr)                   \
    do {                                \
        if (auto r_ = (expr); !r_) {    \
            return r_;                  \
        }                               \
    } while (false)

// Passes text on to the sink it wraps, putting four blanks before every
// character that begins a line. The blanks wait for that character, and an
// empty line gets none, so no line ends in blanks.
class IndentingSink final : public TextSink {
public:
    explicit IndentingSink(TextSink& inner) : TextSink(inner.multi_line()), inner_(inner) {}

    FmtResult write(std::string_view text) override {
        while (!text.empty()) {
            if (on_new_line_ && text.front() != '\n') QRT_TRY(inner_.write("    "));
            std::size_t line_feed = text.find('\n');
            std::size_t n = line_feed == std::string_view::npos ? text.size() : line_feed + 1;
            on_new_line_ = text[n - 1] == '\n';
            QRT_TRY(inner_.write(text.substr(0, n)));
            text.remove_prefix(n);
        }
        return {};
    }

private:
    TextSink& inner_;
    bool on_new_line_ = true;
};

// The four shapes. Each keeps the first failure and writes nothing after it.
class Shape {
protected:
    explicit Shape(TextSink& sink) : sink_(sink) {}

    template <class F>
    void indented(F&& body) {
        IndentingSink inner(sink_);
        status_ = body(static_cast<TextSink&>(inner));
    }
    void put(std::string_view text) {
        if (status_) status_ = sink_.write(text);
    }

    TextSink& sink_;
    FmtResult status_;
    bool first_ = true;
};

// name { a: 1, b: 2 }
class RecordShape : Shape {
public:
    RecordShape(TextSink& sink, std::string_view name) : Shape(sink) { put(name); }

    template <class F>
    RecordShape& member(std::string_view name, F&& value) {
        if (!status_) return *this;
        if (sink_.multi_line()) {
            if (first_) put(" {\n");
            if (status_) {
                indented([&](TextSink& s) -> FmtResult {
                    QRT_TRY(s.write(name));
                    QRT_TRY(s.write(": "));
                    QRT_TRY(value(s));
                    return s.write(",\n");
                });
            }
        } else {
            put(first_ ? " { " : ", ");
            put(name);
            put(": ");
            if (status_) status_ = value(sink_);
        }
        first_ = false;
        return *this;
    }

    FmtResult finish() {
        put(sink_.multi_line() ? "}" : " }");
        return status_;
    }
};

// [a, b]
class ListShape : Shape {
public:
    explicit ListShape(TextSink& sink) : Shape(sink) { put("["); }

    template <class F>
    ListShape& element(F&& value) {
        if (!status_) return *this;
        if (sink_.multi_line()) {
            if (first_) put("\n");
            if (status_) {
                indented([&](TextSink& s) -> FmtResult {
                    QRT_TRY(value(s));
                    return s.write(",\n");
                });
            }
        } else {
            if (!first_) put(", ");
            if (status_) status_ = value(sink_);
        }
        first_ = false;
        return *this;
    }

    FmtResult finish() {
        put("]");
        return status_;
    }
};

// {k: v, k: v}
class MapShape : Shape {
public:
    explicit MapShape(TextSink& sink) : Shape(sink) { put("{"); }

    template <class F>
    MapShape& entry(std::string_view key, F&& value) {
        if (!status_) return *this;
        if (sink_.multi_line()) {
            if (first_) put("\n");
            if (status_) {
                indented([&](TextSink& s) -> FmtResult {
                    QRT_TRY(s.write(key));
                    QRT_TRY(s.write(": "));
                    QRT_TRY(value(s));
                    return s.write(",\n");
                });
            }
        } else {
            if (!first_) put(", ");
            put(key);
            put(": ");
            if (status_) status_ = value(sink_);
        }
        first_ = false;
        return *this;
    }

    FmtResult finish() {
        put("}");
        return status_;
    }
};

// word(value)
template <class F>
FmtResult wrapper(TextSink& sink, std::string_view word, F&& value) {
    QRT_TRY(sink.write(word));
    if (sink.multi_line()) {
        QRT_TRY(sink.write("(\n"));
        IndentingSink inner(sink);
        QRT_TRY(value(static_cast<TextSink&>(inner)));
        QRT_TRY(inner.write(",\n"));
    } else {
        QRT_TRY(sink.write("("));
        QRT_TRY(value(sink));
    }
    return sink.write(")");
}

// Decodes one UTF-8 character at `p`; returns its length, 0 when the bytes do
// not form one (a value built in memory may hold any bytes).
std::size_t decode_char(const unsigned char* p, std::size_t left, UChar32& c) {
    std::int32_t i = 0;
    auto length = static_cast<std::int32_t>(left < 4 ? left : 4);
    U8_NEXT(p, i, length, c);
    return c < 0 ? 0 : static_cast<std::size_t>(i);
}

bool is_printable(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

std::string unicode_escape(UChar32 c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    return buf;
}

// The escape of one character, or empty when it is written as it is.
std::string escape_char(UChar32 c) {
    switch (c) {
        case 0:
            return "\\0";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\\':
            return "\\\\";
        case '"':
            return "\\\"";
        default:
            break;
    }
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
        return unicode_escape(c);
    }
    return {};
}

FmtResult fmt_string(std::string_view text, TextSink& sink) {
    QRT_TRY(sink.write("\""));
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char b = bytes[i];
        if (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        UChar32 c = 0;
        std::size_t length = decode_char(bytes + i, text.size() - i, c);
        std::string escape;
        if (length == 0) {
            escape = "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
            length = 1;
        } else {
            escape = escape_char(c);
        }
        if (escape.empty()) {
            i += length;
            continue;
        }
        if (i > run) QRT_TRY(sink.write(text.substr(run, i - run)));
        QRT_TRY(sink.write(escape));
        i += length;
        run = i;
    }
    if (i > run) QRT_TRY(sink.write(text.substr(run, i - run)));
    return sink.write("\"");
}

FmtResult fmt_bytes(std::string_view data, TextSink& sink) {
    static const char* hex = "0123456789abcdef";
    std::string out = "b\"";
    for (unsigned char b : data) {
        switch (b) {
            case 0x00:
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
            case '\\':
                out += '\\';
                out += static_cast<char>(b);
                break;
            default:
                if (b >= 0x20 && b <= 0x7E) {
                    out += static_cast<char>(b);
                } else {
                    out += "\\x";
                    out += hex[b >> 4];
                    out += hex[b & 15];
                }
        }
    }
    out += '"';
    return sink.write(out);
}

bool is_secret(const FieldDescriptor& f) {
    const std::string& n = f.name();
    return f.type() == FieldDescriptor::TYPE_STRING && !f.is_repeated() &&
           (n == "master_key" || n == "access_token" || n == "api_key");
}

// Arm "peer_status_changed" is written PeerStatusChanged.
std::string arm_word(const std::string& name) {
    std::string word;
    bool raise = true;
    for (char c : name) {
        if (c == '_') {
            raise = true;
            continue;
        }
        word += raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        raise = false;
    }
    return word;
}

FmtResult fmt_message(const Message& m, TextSink& sink);

FmtResult fmt_element(const Message& m, const FieldDescriptor& f, int i, TextSink& sink) {
    const Reflection& r = *m.GetReflection();
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return fmt_message(r.GetRepeatedMessage(m, &f, i), sink);
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string scratch;
            const std::string& s = r.GetRepeatedStringReference(m, &f, i, &scratch);
            return f.type() == FieldDescriptor::TYPE_BYTES ? fmt_bytes(s, sink) : fmt_string(s, sink);
        }
        case FieldDescriptor::CPPTYPE_BOOL:
            return sink.write(r.GetRepeatedBool(m, &f, i) ? "true" : "false");
        case FieldDescriptor::CPPTYPE_INT32:
            return sink.write(std::to_string(r.GetRepeatedInt32(m, &f, i)));
        case FieldDescriptor::CPPTYPE_INT64:
            return sink.write(std::to_string(r.GetRepeatedInt64(m, &f, i)));
        case FieldDescriptor::CPPTYPE_UINT32:
            return sink.write(std::to_string(r.GetRepeatedUInt32(m, &f, i)));
        case FieldDescriptor::CPPTYPE_UINT64:
            return sink.write(std::to_string(r.GetRepeatedUInt64(m, &f, i)));
        case FieldDescriptor::CPPTYPE_ENUM:
            return fmt_debug_enum(*f.enum_type(), r.GetRepeatedEnumValue(m, &f, i), sink);
        default:
            return sink.write("?");  // floating point does not occur in our schemas
    }
}

FmtResult fmt_scalar(const Message& m, const FieldDescriptor& f, TextSink& sink) {
    const Reflection& r = *m.GetReflection();
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string scratch;
            const std::string& s = r.GetStringReference(m, &f, &scratch);
            return f.type() == FieldDescriptor::TYPE_BYTES ? fmt_bytes(s, sink) : fmt_string(s, sink);
        }
        case FieldDescriptor::CPPTYPE_BOOL:
            return sink.write(r.GetBool(m, &f) ? "true" : "false");
        case FieldDescriptor::CPPTYPE_INT32:
            return sink.write(std::to_string(r.GetInt32(m, &f)));
        case FieldDescriptor::CPPTYPE_INT64:
            return sink.write(std::to_string(r.GetInt64(m, &f)));
        case FieldDescriptor::CPPTYPE_UINT32:
            return sink.write(std::to_string(r.GetUInt32(m, &f)));
        case FieldDescriptor::CPPTYPE_UINT64:
            return sink.write(std::to_string(r.GetUInt64(m, &f)));
        case FieldDescriptor::CPPTYPE_ENUM:
            return fmt_debug_enum(*f.enum_type(), r.GetEnumValue(m, &f), sink);
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return fmt_message(r.GetMessage(m, &f), sink);
        default:
            return sink.write("?");
    }
}

FmtResult fmt_field(const Message& m, const FieldDescriptor& f, TextSink& sink) {
    const Reflection& r = *m.GetReflection();
    if (is_secret(f)) return sink.write(r.GetString(m, &f).empty() ? "EMPTY" : "MASKED");
    if (f.is_repeated()) {
        ListShape list(sink);
        int n = r.FieldSize(m, &f);
        for (int i = 0; i < n; ++i) {
            list.element([&](TextSink& s) { return fmt_element(m, f, i, s); });
        }
        return list.finish();
    }
    auto value = [&](TextSink& s) { return fmt_scalar(m, f, s); };
    if (f.has_optional_keyword()) {
        if (!r.HasField(m, &f)) return sink.write("None");
        return wrapper(sink, "Some", value);
    }
    if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        return wrapper(sink, "MessageField", [&](TextSink& s) -> FmtResult {
            if (!r.HasField(m, &f)) return s.write("None");
            return wrapper(s, "Some", value);
        });
    }
    return fmt_scalar(m, f, sink);
}

FmtResult fmt_oneof_value(const Message& m, const OneofDescriptor& oneof, TextSink& sink) {
    const FieldDescriptor* arm = m.GetReflection()->GetOneofFieldDescriptor(m, &oneof);
    if (arm == nullptr) return sink.write("None");
    return wrapper(sink, arm_word(arm->name()), [&](TextSink& s) { return fmt_scalar(m, *arm, s); });
}

FmtResult fmt_unknown_values(const UnknownValues& v, TextSink& sink) {
    auto numbers = [](const auto& list) {
        return [&list](TextSink& s) {
            ListShape shape(s);
            for (auto n : list) shape.element([n](TextSink& e) { return e.write(std::to_string(n)); });
            return shape.finish();
        };
    };
    return RecordShape(sink, "UnknownValues")
        .member("fixed32", numbers(v.fixed32))
        .member("fixed64", numbers(v.fixed64))
        .member("varint", numbers(v.varint))
        .member("length_delimited",
                [&](TextSink& s) {
                    ListShape payloads(s);
                    for (const auto& p : v.length_delimited) {
                        payloads.element([&](TextSink& e) {
                            ListShape bytes(e);
                            for (unsigned char b : p) {
                                bytes.element([b](TextSink& x) { return x.write(std::to_string(b)); });
                            }
                            return bytes.finish();
                        });
                    }
                    return payloads.finish();
                })
        .finish();
}

FmtResult fmt_special_fields(const Message& m, TextSink& sink) {
    UnknownFieldMap unknown = group_unknown_fields(m.GetReflection()->GetUnknownFields(m));
    return RecordShape(sink, "SpecialFields")
        .member("unknown_fields",
                [&](TextSink& s) {
                    return RecordShape(s, "UnknownFields")
                        .member("fields",
                                [&](TextSink& f) -> FmtResult {
                                    if (unknown.empty()) return f.write("None");
                                    return wrapper(f, "Some", [&](TextSink& w) {
                                        MapShape map(w);
                                        for (const auto& [number, values] : unknown) {
                                            map.entry(std::to_string(number), [&](TextSink& e) {
                                                return fmt_unknown_values(values, e);
                                            });
                                        }
                                        return map.finish();
                                    });
                                })
                        .finish();
                })
        .member("cached_size",
                [&](TextSink& s) {
                    return RecordShape(s, "CachedSize")
                        .member("size",
                                [&](TextSink& v) {
                                    return v.write(std::to_string(
                                        static_cast<std::uint32_t>(m.GetCachedSize())));
                                })
                        .finish();
                })
        .finish();
}

FmtResult fmt_message(const Message& m, TextSink& sink) {
    const Descriptor& d = *m.GetDescriptor();
    RecordShape record(sink, d.name());
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        if (const OneofDescriptor* oneof = f.real_containing_oneof()) {
            // The one-of is one member, at the place of its first arm.
            if (oneof->field(0) != &f) continue;
            record.member(oneof->name(), [&](TextSink& s) -> FmtResult {
                if (m.GetReflection()->GetOneofFieldDescriptor(m, oneof) == nullptr) {
                    return s.write("None");
                }
                return wrapper(s, "Some", [&](TextSink& w) { return fmt_oneof_value(m, *oneof, w); });
            });
            continue;
        }
        record.member(f.name(), [&](TextSink& s) { return fmt_field(m, f, s); });
    }
    record.member("special_fields", [&](TextSink& s) { return fmt_special_fields(m, s); });
    return record.finish();
}

}  // namespace

FmtResult fmt_debug_string(std::string_view text, TextSink& sink) { return fmt_string(text, sink); }

FmtResult fmt_debug(const Message& message, TextSink& sink) { return fmt_message(message, sink); }

FmtResult fmt_debug_union(const Message& message, TextSink& sink) {
    const Descriptor& d = *message.GetDescriptor();
    for (int i = 0; i < d.oneof_decl_count(); ++i) {
        const OneofDescriptor& oneof = *d.oneof_decl(i);
        if (!oneof.is_synthetic()) return fmt_oneof_value(message, oneof, sink);
    }
    return sink.write("None");
}

FmtResult fmt_debug_enum(const google::protobuf::EnumDescriptor& type, int number,
                         TextSink& sink) {
    const auto* value = type.FindValueByNumber(number);
    return sink.write(value != nullptr ? value->name() : std::to_string(number));
}

std::string readable_text(const Message& message, bool multi_line) {
    StringSink sink(multi_line);
    (void)fmt_debug(message, sink);
    return sink.text();
}

std::string readable_union_text(const Message& message, bool multi_line) {
    StringSink sink(multi_line);
    (void)fmt_debug_union(message, sink);
    return sink.text();
}

std::string readable_enum_number(const google::protobuf::EnumDescriptor& type, int number) {
    StringSink sink;
    (void)fmt_debug_enum(type, number, sink);
    return sink.text();
}

}  // namespace qrt_common

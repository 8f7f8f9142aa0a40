#include "wire/wire_codec.h"

#include <google/protobuf/descriptor.h>

#include <memory>

#include "wire/protobuf_runtime.h"
#include "unicode_text.h"
#include "wire/unknown_fields.h"

namespace qrt_common {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;

enum WireType : std::uint32_t {
    wire_varint = 0,
    wire_fixed64 = 1,
    wire_length_delimited = 2,
    wire_start_group = 3,
    wire_end_group = 4,
    wire_fixed32 = 5,
};

// The one wire type each field kind of our schemas accepts; other field kinds
// (fixed-width, zigzag, packed, groups) do not occur in them and are read as
// unknown fields, which keeps their bytes.
std::optional<std::uint32_t> expected_wire_type(const FieldDescriptor& field) {
    switch (field.type()) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_ENUM:
            return wire_varint;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return wire_length_delimited;
        default:
            return std::nullopt;
    }
}

class Decoder {
public:
    explicit Decoder(WireReader& reader) : r_(reader) {}

    bool merge(Message& message) {
        const Descriptor* descriptor = message.GetDescriptor();
        const Reflection* reflection = message.GetReflection();
        bool saw_unknown = false;
        for (;;) {
            std::uint32_t tag = 0;
            bool at_end = false;
            if (!r_.read_tag(tag, at_end)) return false;
            if (at_end) break;
            std::uint32_t number = tag >> 3;
            std::uint32_t wire_type = tag & 7;
            if (number == 0 || wire_type > wire_fixed32) {
                return r_.fail(DecodeErrorKind::incorrect_tag);
            }
            const FieldDescriptor* field = descriptor->FindFieldByNumber(static_cast<int>(number));
            if (field != nullptr && expected_wire_type(*field) == wire_type) {
                if (!read_field(message, *reflection, *field)) return false;
                continue;
            }
            UnknownFieldSet* unknown = reflection->MutableUnknownFields(&message);
            bool kept = false;
            if (!read_unknown(*unknown, number, wire_type, kept)) return false;
            saw_unknown = saw_unknown || kept;
        }
        if (saw_unknown) regroup_unknown_fields(*reflection->MutableUnknownFields(&message));
        return true;
    }

private:
    bool read_int32(std::int32_t& out) {
        std::uint64_t raw = 0;
        if (!r_.read_varint(raw)) return false;
        auto value = static_cast<std::int64_t>(raw);
        if (value < INT32_MIN || value > INT32_MAX) {
            return r_.fail(DecodeErrorKind::value_too_large_for_i32, value);
        }
        out = static_cast<std::int32_t>(value);
        return true;
    }

    bool read_text(std::string& out, bool check_utf8) {
        if (!r_.read_length_delimited(out)) return false;
        if (check_utf8 && !is_valid_utf8(out)) return r_.fail(DecodeErrorKind::invalid_utf8);
        return true;
    }

    bool read_nested(Message& nested) {
        std::size_t saved = 0;
        if (!r_.enter_message(saved)) return false;
        if (!merge(nested)) return false;
        r_.leave_message(saved);
        return true;
    }

    bool read_field(Message& m, const Reflection& refl, const FieldDescriptor& f) {
        const bool repeated = f.is_repeated();
        switch (f.type()) {
            case FieldDescriptor::TYPE_INT32: {
                std::int32_t v = 0;
                if (!read_int32(v)) return false;
                repeated ? refl.AddInt32(&m, &f, v) : refl.SetInt32(&m, &f, v);
                return true;
            }
            case FieldDescriptor::TYPE_ENUM: {
                std::int32_t v = 0;
                if (!read_int32(v)) return false;
                // Enumerations are open: a number without a name is kept as is.
                repeated ? refl.AddEnumValue(&m, &f, v) : refl.SetEnumValue(&m, &f, v);
                return true;
            }
            case FieldDescriptor::TYPE_INT64: {
                std::uint64_t v = 0;
                if (!r_.read_varint(v)) return false;
                auto s = static_cast<std::int64_t>(v);
                repeated ? refl.AddInt64(&m, &f, s) : refl.SetInt64(&m, &f, s);
                return true;
            }
            case FieldDescriptor::TYPE_UINT64: {
                std::uint64_t v = 0;
                if (!r_.read_varint(v)) return false;
                repeated ? refl.AddUInt64(&m, &f, v) : refl.SetUInt64(&m, &f, v);
                return true;
            }
            case FieldDescriptor::TYPE_BOOL: {
                std::uint64_t v = 0;
                if (!r_.read_varint(v)) return false;
                repeated ? refl.AddBool(&m, &f, v != 0) : refl.SetBool(&m, &f, v != 0);
                return true;
            }
            case FieldDescriptor::TYPE_STRING:
            case FieldDescriptor::TYPE_BYTES: {
                std::string v;
                if (!read_text(v, f.type() == FieldDescriptor::TYPE_STRING)) return false;
                repeated ? refl.AddString(&m, &f, std::move(v))
                         : refl.SetString(&m, &f, std::move(v));
                return true;
            }
            case FieldDescriptor::TYPE_MESSAGE: {
                if (repeated) return read_nested(*refl.AddMessage(&m, &f));
                // A new message replaces the earlier one (or the one-of arm set
                // before) whole; nothing is merged into it.
                std::unique_ptr<Message> fresh(refl.GetMessage(m, &f).New());
                if (!read_nested(*fresh)) return false;
                refl.SetAllocatedMessage(&m, fresh.release(), &f);
                return true;
            }
            default:
                return false;  // excluded by expected_wire_type
        }
    }

    bool read_unknown(UnknownFieldSet& set, std::uint32_t number, std::uint32_t wire_type,
                      bool& kept) {
        int n = static_cast<int>(number);
        kept = true;
        switch (wire_type) {
            case wire_varint: {
                std::uint64_t v = 0;
                if (!r_.read_varint(v)) return false;
                set.AddVarint(n, v);
                return true;
            }
            case wire_fixed64: {
                std::uint64_t v = 0;
                if (!r_.read_fixed64(v)) return false;
                set.AddFixed64(n, v);
                return true;
            }
            case wire_length_delimited:
                return r_.read_length_delimited(*set.AddLengthDelimited(n));
            case wire_fixed32: {
                std::uint32_t v = 0;
                if (!r_.read_fixed32(v)) return false;
                set.AddFixed32(n, v);
                return true;
            }
            case wire_start_group:
                kept = false;
                return skip_group(number);
            default:  // a lone end-group tag
                return r_.fail(DecodeErrorKind::unexpected_wire_type);
        }
    }

    // Skips up to the end-group tag of `number`. Every level counts against the
    // nesting limit, so nested groups cannot recurse without bound.
    bool skip_group(std::uint32_t number) {
        if (!r_.enter_group()) return false;
        for (;;) {
            std::uint32_t tag = 0;
            bool at_end = false;
            if (!r_.read_tag(tag, at_end)) return false;
            if (at_end) return r_.fail(DecodeErrorKind::unexpected_eof);
            std::uint32_t inner = tag >> 3;
            std::uint32_t wire_type = tag & 7;
            if (inner == 0 || wire_type > wire_fixed32) {
                return r_.fail(DecodeErrorKind::incorrect_tag);
            }
            bool ok = true;
            switch (wire_type) {
                case wire_varint: {
                    std::uint64_t v;
                    ok = r_.read_varint(v);
                    break;
                }
                case wire_fixed64: {
                    std::uint64_t v;
                    ok = r_.read_fixed64(v);
                    break;
                }
                case wire_length_delimited:
                    ok = r_.skip_length_delimited();
                    break;
                case wire_fixed32: {
                    std::uint32_t v;
                    ok = r_.read_fixed32(v);
                    break;
                }
                case wire_start_group:
                    ok = skip_group(inner);
                    break;
                case wire_end_group:
                    if (inner != number) return r_.fail(DecodeErrorKind::unexpected_wire_type);
                    r_.leave_group();
                    return true;
            }
            if (!ok) return false;
        }
    }

    WireReader& r_;
};

}  // namespace

DecodeResult<void> merge_from(Message& message, WireReader& reader) {
    quiet_protobuf_logging();
    Decoder decoder(reader);
    if (!decoder.merge(message)) return reader.error();
    return {};
}

DecodeResult<void> decode_into(Message& message, std::span<const std::uint8_t> bytes) {
    WireReader reader(bytes, WireReader::default_recursion_limit);
    return merge_from(message, reader);
}

std::uint64_t compute_size(const Message& message) { return message.ByteSizeLong(); }

void write_to(const Message& message, google::protobuf::io::CodedOutputStream& output) {
    message.SerializeWithCachedSizes(&output);
}

std::string encode(const Message& message) {
    quiet_protobuf_logging();
    std::string out(compute_size(message), '\0');
    if (!out.empty()) {
        message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data()));
    }
    return out;
}

}  // namespace qrt_common

#include "debug.h"

#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <spdlog/logger.h>

#include "log_target.h"
#include "wire/protobuf_runtime.h"
#include "unicode_text.h"

namespace qrt_common::debug {

namespace {

using nlohmann::json;

// Deeper documents are not read: the printing recurses once per level.
constexpr std::size_t max_document_depth = 127;

// The JSON mapping's names, and the field names themselves, which peers'
// own documents (log events, client events) may use.
constexpr std::array<std::string_view, 6> SENSITIVE_KEYS = {"masterKey",  "accessToken",  "apiKey",
                                                            "master_key", "access_token", "api_key"};

// Members whose strings are base64 payloads (standard streams, and the parts of
// a PowerShell module execution) and are decoded before being read.
constexpr std::array<std::string_view, 8> EMBEDDED_DOCUMENT_KEYS = {
    "stdin",          "stdout",
    "stderr",         "module_entry",
    "module_wrapper", "module_powershell_wrapper",
    "Ansible.Basic",  "Ansible.ModuleUtils.AddType",
};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The deepest nesting of arrays and objects, counted outside strings. Only
// meaningful for valid JSON, which is all that it has to decide about.
std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                deepest = std::max(deepest, ++depth);
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

// One whole JSON document, white space around it allowed; nullopt otherwise.
std::optional<json> read_document(std::string_view text) {
    if (nesting_depth(text) > max_document_depth) return std::nullopt;
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Standard-alphabet base64 with "=" fill; nullopt when `text` is not that.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), is_base64_char)) return std::nullopt;
    if (text.empty()) return std::string();
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // The decoder counts the fill as zero bytes.
    std::size_t fill = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - fill);
    return out;
}

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    std::string out;
    out.reserve(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

// Inside arrays only credentials are masked; strings stay as they are.
void mask_credentials(json& value) {
    if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            if (is_one_of(SENSITIVE_KEYS, name)) {
                member = "MASKED";
            } else {
                mask_credentials(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_credentials(element);
    }
}

json mask_value(json value, bool decode);

json mask_entry(const std::string& name, json value) {
    if (is_one_of(SENSITIVE_KEYS, name)) return "MASKED";
    return mask_value(std::move(value), is_one_of(EMBEDDED_DOCUMENT_KEYS, name));
}

json mask_value(json value, bool decode) {
    if (value.is_string()) {
        std::string content = std::move(value.get_ref<std::string&>());
        if (decode) {
            if (auto bytes = decode_base64(trim_white_space(content))) content = to_valid_utf8(*bytes);
        }
        if (auto document = read_document(content)) return mask_value(std::move(*document), false);
        return content;
    }
    if (value.is_object()) {
        json out = json::object();
        for (auto& [name, member] : value.items()) out[name] = mask_entry(name, std::move(member));
        return out;
    }
    if (value.is_array()) mask_credentials(value);
    return value;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
        out.append(text, at, found - at);
        out.append(to);
    }
    out.append(text, at);
    text = std::move(out);
}

// Undoes the escapes that keep multi-line texts on one line; the result is
// for reading and need not be JSON any more.
void unescape_for_reading(std::string& text) {
    replace_all(text, "\\n", "\n");
    replace_all(text, "\\r", "");
    replace_all(text, "\\\"", "\"");
    replace_all(text, "\\\\", "\\");
}

void log_at(spdlog::level::level_enum level, std::string_view prefix,
            const google::protobuf::Message& message) {
    auto log = logger("qrt_common::debug");
    if (!log->should_log(level)) return;
    log->log(level, "{} {}", prefix, message_to_masked_json(message));
}

}  // namespace

std::string masked_json(std::string text) {
    auto document = read_document(text);
    if (!document) return text;
    std::string pretty;
    try {
        pretty = mask_value(std::move(*document), false).dump(2);
    } catch (const json::exception&) {
        pretty = std::move(text);
    }
    unescape_for_reading(pretty);
    return pretty;
}

std::string message_to_masked_json(const google::protobuf::Message& message) {
    quiet_protobuf_logging();
    // The printer sizes the message it is given; printing a copy leaves the
    // caller's cached sizes alone, also while another thread reads them. The
    // copy drops the unknown fields, which the text does not show.
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    copy->DiscardUnknownFields();
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(*copy, &text).ok()) text.clear();
    return masked_json(std::move(text));
}

void trace_message(std::string_view prefix, const google::protobuf::Message& message) {
    log_at(spdlog::level::trace, prefix, message);
}

void log_message(std::string_view prefix, const google::protobuf::Message& message) {
    log_at(spdlog::level::debug, prefix, message);
}

}  // namespace qrt_common::debug

#include "store/redis_reply.h"

#include "common_error.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <algorithm>
#include <utility>

namespace kalvero_server {

RedisReply RedisReply::integer(std::int64_t value) {
    RedisReply reply;
    reply.kind_ = Kind::integer;
    reply.integer_ = value;
    return reply;
}

RedisReply RedisReply::string(std::string bytes) {
    RedisReply reply;
    reply.kind_ = Kind::string;
    reply.bytes_ = std::move(bytes);
    return reply;
}

RedisReply RedisReply::status(std::string text) {
    RedisReply reply = string(std::move(text));
    reply.kind_ = Kind::status;
    return reply;
}

RedisReply RedisReply::error(std::string text) {
    RedisReply reply = string(std::move(text));
    reply.kind_ = Kind::error;
    return reply;
}

RedisReply RedisReply::array(std::vector<RedisReply> elements) {
    RedisReply reply;
    reply.kind_ = Kind::array;
    reply.elements_ = std::move(elements);
    return reply;
}

namespace {

const char* kind_name(RedisReply::Kind kind) {
    switch (kind) {
        case RedisReply::Kind::nil: return "nil";
        case RedisReply::Kind::integer: return "integer";
        case RedisReply::Kind::string: return "string";
        case RedisReply::Kind::status: return "status";
        case RedisReply::Kind::error: return "error";
        case RedisReply::Kind::array: return "array";
    }
    return "?";
}

// An error reply carries Redis's text; anything else names the mismatch.
Error unexpected(const RedisReply& reply, const char* wanted) {
    if (reply.is_error()) return Error(reply.bytes());
    return Error(std::string("Redis reply: expected ") + wanted + ", got " + kind_name(reply.kind()));
}

}  // namespace

Result<std::string> RedisReply::as_string() const {
    if (kind_ == Kind::string || kind_ == Kind::status) {
        return Result<std::string>(boost::system::in_place_value, bytes_);
    }
    return unexpected(*this, "string");
}

Result<std::optional<std::string>> RedisReply::as_optional_string() const {
    if (kind_ == Kind::nil) return std::optional<std::string>();
    auto text = as_string();
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> RedisReply::as_integer() const {
    if (kind_ == Kind::integer) return integer_;
    return unexpected(*this, "integer");
}

Result<std::vector<std::string>> RedisReply::as_string_list() const {
    if (kind_ != Kind::array) return unexpected(*this, "array");
    std::vector<std::string> texts;
    texts.reserve(elements_.size());
    for (const auto& element : elements_) {
        auto text = element.as_string();
        if (!text) return text.error();
        texts.push_back(std::move(*text));
    }
    return texts;
}

Result<std::vector<std::optional<std::string>>> RedisReply::as_optional_string_list() const {
    if (kind_ != Kind::array) return unexpected(*this, "array");
    std::vector<std::optional<std::string>> texts;
    texts.reserve(elements_.size());
    for (const auto& element : elements_) {
        auto text = element.as_optional_string();
        if (!text) return text.error();
        texts.push_back(std::move(*text));
    }
    return texts;
}

Result<void> RedisReply::as_ok() const {
    if (kind_ == Kind::status && bytes_ == "OK") return {};
    if (kind_ == Kind::status) {
        return Error("Redis reply: expected OK, got " + qrt_common::quoted_literal(bytes_));
    }
    return unexpected(*this, "status OK");
}

std::string RedisReply::debug_text() const {
    switch (kind_) {
        case Kind::nil: return "nil";
        case Kind::integer: return std::to_string(integer_);
        case Kind::string: return qrt_common::quoted_literal(bytes_);
        case Kind::status: return "(status) " + bytes_;
        case Kind::error: return "(error) " + bytes_;
        case Kind::array: {
            std::string text = "[";
            for (std::size_t i = 0; i < elements_.size(); ++i) {
                if (i) text += ", ";
                text += elements_[i].debug_text();
            }
            return text + "]";
        }
    }
    return {};
}

// hiredis builds a reply tree through these callbacks, depth first: a
// child is appended to its parent's elements when hiredis reaches it, and
// every earlier sibling is complete by then. So the only pointers hiredis
// holds (to the arrays still being filled, one per level) never point into
// a vector that grows: a parent's vector grows only while that parent is
// being filled, and an array's own slot moves only when one of its later
// siblings is appended, after it is complete. Space is never reserved from
// the announced length alone, so a header claiming 2^31 elements costs only
// what actually arrives. A callback that fails returns null, which hiredis
// reports as an error of the stream; no exception crosses into C.
namespace {

// Room reserved up front for an array: replies we ask for are this long at
// most per batch; longer ones grow as their elements arrive.
constexpr std::size_t reserved_elements_max = 1024;

void* place(const redisReadTask* task, RedisReply reply) noexcept {
    try {
        if (task->parent) {
            auto& siblings = static_cast<RedisReply*>(task->parent->obj)->elements();
            if (static_cast<std::size_t>(task->idx) != siblings.size()) return nullptr;
            siblings.push_back(std::move(reply));
            return &siblings.back();
        }
        return new RedisReply(std::move(reply));
    } catch (...) {
        return nullptr;
    }
}

void* create_string(const redisReadTask* task, char* text, size_t length) noexcept {
    try {
        std::string bytes(text, length);
        switch (task->type) {
            case REDIS_REPLY_STATUS: return place(task, RedisReply::status(std::move(bytes)));
            case REDIS_REPLY_ERROR: return place(task, RedisReply::error(std::move(bytes)));
            default: return place(task, RedisReply::string(std::move(bytes)));
        }
    } catch (...) {
        return nullptr;
    }
}

void* create_array(const redisReadTask* task, int elements) noexcept {
    // hiredis passes any negative length other than -1 (nil) through.
    if (elements < 0) return nullptr;
    try {
        std::vector<RedisReply> children;
        children.reserve(std::min(static_cast<std::size_t>(elements), reserved_elements_max));
        return place(task, RedisReply::array(std::move(children)));
    } catch (...) {
        return nullptr;
    }
}

void* create_integer(const redisReadTask* task, long long value) noexcept {
    return place(task, RedisReply::integer(value));
}

void* create_nil(const redisReadTask* task) noexcept { return place(task, RedisReply::nil()); }

void free_object(void* root) { delete static_cast<RedisReply*>(root); }

redisReplyObjectFunctions reply_builders = {create_string, create_array, create_integer,
                                            create_nil, free_object};

Error protocol_error(const redisReader& reader) {
    return Error(std::string("Redis protocol: ") + reader.errstr);
}

}  // namespace

void RedisReplyParser::ReaderFree::operator()(redisReader* reader) const {
    redisReaderFree(reader);
}

RedisReplyParser::RedisReplyParser() : reader_(redisReaderCreateWithFunctions(&reply_builders)) {
    if (!reader_) throw std::bad_alloc();
}

RedisReplyParser::~RedisReplyParser() = default;
RedisReplyParser::RedisReplyParser(RedisReplyParser&&) noexcept = default;
RedisReplyParser& RedisReplyParser::operator=(RedisReplyParser&&) noexcept = default;

void RedisReplyParser::feed(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
        failed_ = protocol_error(*reader_);
    }
}

Result<std::optional<RedisReply>> RedisReplyParser::next() {
    if (failed_) return *failed_;
    void* root = nullptr;
    if (redisReaderGetReply(reader_.get(), &root) != REDIS_OK) {
        failed_ = protocol_error(*reader_);
        return *failed_;
    }
    if (!root) return std::optional<RedisReply>();
    std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(root));
    return std::optional<RedisReply>(std::move(*reply));
}

Result<std::vector<RedisReply>> parse_redis_replies(std::string_view bytes) {
    RedisReplyParser parser;
    parser.feed(bytes);
    std::vector<RedisReply> replies;
    for (;;) {
        auto next = parser.next();
        if (!next) return next.error();
        if (!*next) return replies;
        replies.push_back(std::move(**next));
    }
}

}  // namespace kalvero_server

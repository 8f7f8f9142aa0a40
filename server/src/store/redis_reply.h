// Redis replies (RESP2) as values, and the parser that turns the bytes a
// Redis server sends into them.
//
// A reply owns its bytes: strings are binary-safe (NUL, CR/LF, any octet).
// The parser is hiredis's reader with our own node builders, so it checks
// the framing exactly as hiredis does; it is usable on raw bytes alone,
// with no socket, which is what the fuzz target feeds it.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;

namespace kalvero_server {

class RedisReply {
public:
    enum class Kind { nil, integer, string, status, error, array };

    RedisReply() = default;  // nil
    static RedisReply nil() { return {}; }
    static RedisReply integer(std::int64_t value);
    static RedisReply string(std::string bytes);
    static RedisReply status(std::string text);
    static RedisReply error(std::string text);
    static RedisReply array(std::vector<RedisReply> elements);

    Kind kind() const { return kind_; }
    bool is_nil() const { return kind_ == Kind::nil; }
    bool is_error() const { return kind_ == Kind::error; }

    // Raw accessors; each asserts the kind in debug builds and otherwise
    // answers 0 or an empty value for another kind.
    std::int64_t integer_value() const { return integer_; }
    // The bytes of a string, status or error reply.
    const std::string& bytes() const { return bytes_; }
    const std::vector<RedisReply>& elements() const { return elements_; }
    std::vector<RedisReply>& elements() { return elements_; }

    // Checked conversions: an error reply becomes an Error with Redis's own
    // text; another unexpected kind an Error naming what was expected.
    // A status reply reads as text where a string is expected (Redis answers
    // "OK" as a status, values as strings).
    Result<std::string> as_string() const;
    Result<std::optional<std::string>> as_optional_string() const;  // nil: none
    Result<std::int64_t> as_integer() const;
    Result<std::vector<std::string>> as_string_list() const;  // SMEMBERS, ZRANGE...
    Result<std::vector<std::optional<std::string>>> as_optional_string_list() const;  // MGET
    Result<void> as_ok() const;  // status "OK"

    // For logs and test failures: kinds and escaped bytes, e.g.
    // [1, "a\x00b", nil, (error) ERR x].
    std::string debug_text() const;

    friend bool operator==(const RedisReply&, const RedisReply&) = default;

private:
    Kind kind_ = Kind::nil;
    std::int64_t integer_ = 0;
    std::string bytes_;
    std::vector<RedisReply> elements_;
};

// Incremental parser of a reply stream: feed bytes as they arrive, take the
// complete replies out. After a protocol error the stream is unusable (its
// framing is lost) and every later next() fails again.
class RedisReplyParser {
public:
    RedisReplyParser();
    ~RedisReplyParser();
    RedisReplyParser(RedisReplyParser&&) noexcept;
    RedisReplyParser& operator=(RedisReplyParser&&) noexcept;

    void feed(std::string_view bytes);
    // The next complete reply, none when more bytes are needed, or an error
    // for bytes that are not RESP.
    Result<std::optional<RedisReply>> next();

private:
    struct ReaderFree {
        void operator()(redisReader* reader) const;
    };
    std::unique_ptr<redisReader, ReaderFree> reader_;
    std::optional<Error> failed_;
};

// Every complete reply in `bytes`, in order; an incomplete reply at the end
// is left out. Fails at the first bytes that are not RESP.
Result<std::vector<RedisReply>> parse_redis_replies(std::string_view bytes);

}  // namespace kalvero_server

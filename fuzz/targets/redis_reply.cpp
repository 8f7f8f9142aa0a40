// Bytes as a Redis server (or whatever answers on its port) sends them, read
// by the client's reply parser.
//
// Checks: every reply parsed from the whole input, written back as RESP and
// parsed again, gives the same replies; the same bytes fed to one parser in
// two pieces, split where the first byte says, give the same replies and
// the same verdict as the whole at once; a parser that failed keeps failing.
#include "support/fuzz_support.h"

#include "store/redis_reply.h"

#include <string>
#include <string_view>
#include <vector>

using kalvero_fuzz::check;
using kalvero_server::RedisReply;
using kalvero_server::RedisReplyParser;

namespace {

void write_resp(const RedisReply& reply, std::string& out) {
    switch (reply.kind()) {
        case RedisReply::Kind::nil: out += "$-1\r\n"; return;
        case RedisReply::Kind::integer: out += ":" + std::to_string(reply.integer_value()) + "\r\n"; return;
        case RedisReply::Kind::status: out += "+" + reply.bytes() + "\r\n"; return;
        case RedisReply::Kind::error: out += "-" + reply.bytes() + "\r\n"; return;
        case RedisReply::Kind::string:
            out += "$" + std::to_string(reply.bytes().size()) + "\r\n" + reply.bytes() + "\r\n";
            return;
        case RedisReply::Kind::array:
            out += "*" + std::to_string(reply.elements().size()) + "\r\n";
            for (const auto& element : reply.elements()) write_resp(element, out);
            return;
    }
}

struct Drained {
    std::vector<RedisReply> replies;
    bool failed = false;
};

// Takes every reply the parser holds; stops at the first failure.
void drain(RedisReplyParser& parser, Drained& into) {
    while (!into.failed) {
        auto next = parser.next();
        if (!next) {
            into.failed = true;
            return;
        }
        if (!*next) return;
        into.replies.push_back(std::move(**next));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalvero_fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = kalvero_fuzz::as_text(data, size);
    auto whole = kalvero_server::parse_redis_replies(bytes);

    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    RedisReplyParser parser;
    Drained pieces;
    parser.feed(bytes.substr(0, split));
    drain(parser, pieces);
    parser.feed(bytes.substr(split));
    drain(parser, pieces);
    if (pieces.failed) {
        check(!parser.next().has_value(), "a parser that failed parses again");
    }

    if (!whole) {
        check(pieces.failed, "bytes refused at once are accepted in two pieces");
        return 0;
    }
    check(!pieces.failed, "bytes accepted at once are refused in two pieces");
    check(pieces.replies == *whole, "two pieces give other replies than the whole");

    std::string written;
    for (const auto& reply : *whole) write_resp(reply, written);
    auto again = kalvero_server::parse_redis_replies(written);
    check(again.has_value(), "replies written back as RESP do not parse");
    check(*again == *whole, "replies changed through writing and parsing");
    return 0;
}

/*
 * Answers store queries from Redis when it can, from the backing store when it must. A
 * read-through operation builds its key, tries cache_lookup, asks `db` on a miss and passes the
 * result through cache_store; the two halves share one key, one CallText for error wording and one
 * Codec<T> for the stored form, so what one writes the other can read. The status operations go
 * through `cached` instead, and the remaining ones forward to `db` alone. There is no mutable
 * state outside the coroutines: what a call needs lives in its own parameters. In each
 * read-through the key is made before the arguments are moved into the `db` call.
 */
#include "store/cached_reads.h"

#include "base/socket_addr.h"
#include "store/cache_keys.h"
#include "store/redis_command.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace kalvero_server {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// What a Redis failure of one operation reads as: "Redis get cached call" or
// "Redis set cached call", the separator, then the PostgreSQL call behind it.
// Two operations put the call on a line of its own; their separator is a line
// feed.
struct CallText {
    // A view of a string literal, so a CallText can be copied into a coroutine and outlive its
    // caller without dangling.
    std::string_view call;
    char separator = ' ';
};

constexpr CallText option_call{"get_option(name, default)"};
constexpr CallText server_perms_call{"get_permissions_for_server(id)"};
constexpr CallText token_perms_call{"get_permissions_for_token(token)"};
constexpr CallText user_token_call{"get_user_for_token(token)"};
// The text says get_permissions, while the method behind it is can_connect; an error with this
// wording comes from cached_can_connect.
constexpr CallText from_to_perms_call{"get_permissions(from_id, to_id, token)"};
constexpr CallText relays_call{"get_relays()"};
constexpr CallText group_call{"can_connect_to_group(server_id, user_id, client_id)", '\n'};
constexpr CallText allow_connect_call{"is_allow_connect(uuid, addr, username, hostname)", '\n'};
constexpr CallText location_call{"get_server_location(addr)"};

// Wraps `cause` rather than replacing it, so Redis's own error stays underneath. For relays_call
// and the GET step the added text is "Redis get cached call get_relays()". The call text holds
// parameter names, not argument values, so a token is not written into this message.
Error cache_error(Error cause, std::string_view step, const CallText& call) {
    return std::move(cause).context(fmt::format("{}{}{}", step, call.separator, call.call));
}

// Compact JSON. Texts that are not UTF-8 (which the web application never
// stores) are written with replacement characters rather than failing.
std::string compact(const json& value) {
    // An indent of -1 keeps the text on one line, and `false` leaves non-ASCII characters
    // unescaped. With the default strict handler dump would throw on bad UTF-8, and since the
    // encoders catch nothing, the exception would leave the operation instead of an error Result.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One JSON value, whitespace around it allowed, nothing else after it.
Result<json> parse_value(std::string_view text) {
    // json::parse reports bad input, empty text included, by throwing. The exception is turned
    // into an error here so that the decoders can work with Results alone. in_place_value names
    // the value side outright, because json converts from and to many types and the choice should
    // not hang on such a conversion.
    try {
        return Result<json>(boost::system::in_place_value, json::parse(text.begin(), text.end()));
    } catch (const json::exception& e) {
        return fail<json>(e.what());
    }
}

Error invalid_type(const json& v, std::string_view expected) { return Error(json_type_mismatch(v, expected)); }

// How each cached answer is written to and read from its key.
template <class T>
struct Codec;

// The text is stored as a JSON string, quotes included: an option value of 5 is kept as "5" in
// quotes and comes back as text. A bare 5 under the key would be rejected as a number.
template <>
struct Codec<std::string> {
    static std::string encode(const std::string& text) { return compact(json(text)); }
    static Result<std::string> decode(std::string_view text) {
        auto v = parse_value(text);
        if (!v) return fail<std::string>(v.error());
        if (!v->is_string()) return fail<std::string>(invalid_type(*v, "a string"));
        return Result<std::string>(boost::system::in_place_value, v->get<std::string>());
    }
};

// Uses the two public functions defined further down, so a set has one stored form wherever it is
// read or written.
template <>
struct Codec<PermissionSet> {
    static std::string encode(const PermissionSet& set) { return permission_set_json(set); }
    static Result<PermissionSet> decode(std::string_view text) { return parse_permission_set_json(text); }
};

// A user id is stored as a bare JSON number and the absence of a user as null. An empty optional
// is therefore an answer in its own right, distinct from a missing key.
template <>
struct Codec<std::optional<std::int64_t>> {
    using Value = std::optional<std::int64_t>;
    static std::string encode(const Value& user) { return user ? std::to_string(*user) : "null"; }
    static Result<Value> decode(std::string_view text) {
        auto v = parse_value(text);
        if (!v) return fail<Value>(v.error());
        if (v->is_null()) return Value();
        // The parser types a non-negative integer as unsigned and a negative one as signed, and
        // is_number_integer is true for both. "-3" is taken here, while "42" falls through to the
        // next test.
        if (v->is_number_integer() && !v->is_number_unsigned()) return Value(v->get<std::int64_t>());
        // The range check comes before the cast: 9223372036854775807 is accepted, while
        // 9223372036854775808 fits only the unsigned type and would turn negative, so it goes on
        // to the error below. Fractions such as 1.5 end there too.
        if (v->is_number_unsigned() &&
            v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Value(static_cast<std::int64_t>(v->get<std::uint64_t>()));
        }
        return fail<Value>(invalid_type(*v, "i64"));
    }
};

// Only the JSON words true and false are accepted; 0, 1 or a quoted "true" is an error, not a
// flag.
template <>
struct Codec<bool> {
    static std::string encode(bool flag) { return flag ? "true" : "false"; }
    static Result<bool> decode(std::string_view text) {
        auto v = parse_value(text);
        if (!v) return fail<bool>(v.error());
        if (!v->is_boolean()) return fail<bool>(invalid_type(*v, "a boolean"));
        return v->get<bool>();
    }
};

template <>
struct Codec<std::vector<Relay>> {
    static std::string encode(const std::vector<Relay>& relays) { return serialize_relays(relays); }
    static Result<std::vector<Relay>> decode(std::string_view text) { return deserialize_relays(text); }
};

// A missing location is itself a cached answer, so Value is optional here just as for user ids.
template <>
struct Codec<std::optional<geolocate::GeoLocation>> {
    using Value = std::optional<geolocate::GeoLocation>;
    static std::string encode(const Value& location) { return geolocate::to_json_text(location); }
    static Result<Value> decode(std::string_view text) {
        auto location = geolocate::from_json_text(text);
        // The geolocate reader has an error type of its own, with a message and perhaps a cause.
        // When there is a cause it becomes the inner error and the message its context; otherwise
        // the message stands alone.
        if (!location) {
            const auto& e = location.error();
            return e.cause.empty() ? Error(e.message) : Error(e.cause).context(e.message);
        }
        return Result<Value>(boost::system::in_place_value, std::move(*location));
    }
};

// The first half of a read-through: the cached answer, none on a miss.
// A time to live of 0 turns the cache off (Redis refuses an expiry of 0):
// every read is a miss and nothing is written.
template <class T>
asio::awaitable<Result<std::optional<T>>> cache_lookup(std::shared_ptr<RedisClient> redis, std::uint64_t ttl,
                                                       std::string key, CallText call) {
    if (ttl == 0) co_return std::optional<T>();
    RedisCommand get{"GET", std::move(key)};
    auto reply = co_await redis->command(std::move(get));
    if (!reply) co_return cache_error(std::move(reply).error(), "Redis get cached call", call);
    auto text = reply->as_optional_string();
    // A reply of an unexpected type is reported with the same words as a failed GET; only the
    // wrapped cause tells them apart.
    if (!text) co_return cache_error(std::move(text).error(), "Redis get cached call", call);
    // No key: the outer optional is empty. This is the caller's signal to ask `db`, and it must
    // stay distinct from a cached null, which for optional T arrives as a filled outer optional
    // around an empty inner one.
    if (!*text) co_return std::optional<T>();
    auto value = Codec<T>::decode(**text);
    // A value that does not decode is an error, not a miss. Returning an empty optional instead
    // would make the caller query `db` and overwrite the key. The decoder's error goes out without
    // the "Redis get cached call" context.
    if (!value) co_return std::move(value).error();
    co_return std::optional<T>(std::move(*value));
}

// The second half: the PostgreSQL answer written under `key`, then given
// back. An error of `answer` is passed on and nothing is written.
template <class T>
asio::awaitable<Result<T>> cache_store(std::shared_ptr<RedisClient> redis, std::string key, std::uint64_t ttl,
                                       CallText call, Result<T> answer) {
    // Both cases leave before the key is touched. With `ttl` 0 a SETEX would be refused, and a
    // good answer would be turned into an error.
    if (!answer || ttl == 0) co_return answer;
    // SETEX takes key, seconds, value in that order and sets value and expiry in one step, so an
    // entry can't be left behind without an expiry. When several calls miss at the same time, each
    // asks `db` and writes; the last write stays.
    RedisCommand setex{"SETEX", std::move(key), std::to_string(ttl), Codec<T>::encode(*answer)};
    auto reply = co_await redis->command(std::move(setex));
    // The answer from `db` is dropped here: a caller sees the failed write even though the query
    // succeeded.
    if (!reply) co_return cache_error(std::move(reply).error(), "Redis set cached call", call);
    co_return answer;
}

// Keeps the key at a fixed number of parts when there is no user: user 7 gives "7", none gives
// "0".
std::string user_id_text(const std::optional<std::int64_t>& user_id) {
    return user_id ? std::to_string(*user_id) : "0";
}

}  // namespace

std::string permission_set_json(const PermissionSet& permissions) {
    // Must start as an array: a default json is null, so an empty set would be written as "null",
    // which parse_permission_set_json rejects.
    json array = json::array();
    for (const auto& name : permissions) array.push_back(name);
    return compact(array);
}

// All or nothing: for ["a",1] the element 1 fails the read and the set already holding "a" is
// discarded. An empty array is valid and means an empty set.
Result<PermissionSet> parse_permission_set_json(std::string_view text) {
    auto v = parse_value(text);
    if (!v) return fail<PermissionSet>(v.error());
    if (!v->is_array()) return fail<PermissionSet>(invalid_type(*v, "a sequence"));
    PermissionSet set;
    for (const auto& element : *v) {
        if (!element.is_string()) return fail<PermissionSet>(invalid_type(element, "a string"));
        set.insert(element.get<std::string>());
    }
    return set;
}

DbResult<std::string> cached_get_option(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                        std::uint64_t ttl, std::string name, std::string default_value) {
    std::string key = cache_key("option", {name});
    // `key` is passed as a copy because cache_store needs it again after a miss; only that last
    // use moves it.
    auto hit = co_await cache_lookup<std::string>(redis, ttl, key, option_call);
    if (!hit) co_return std::move(hit).error();
    // `hit` has two layers: the Result says whether the lookup worked, the optional inside whether
    // the key existed. The first must be tested before the second is read.
    if (*hit) co_return Result<std::string>(boost::system::in_place_value, std::move(**hit));
    auto answer = co_await db->get_option(std::move(name), std::move(default_value));
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, option_call, std::move(answer));
}

DbResult<PermissionSet> cached_get_permissions_for_server(std::shared_ptr<RedisClient> redis,
                                                          std::shared_ptr<Database> db, std::uint64_t ttl,
                                                          std::string id) {
    std::string key = cache_key("server-perms", {id});
    auto hit = co_await cache_lookup<PermissionSet>(redis, ttl, key, server_perms_call);
    if (!hit) co_return std::move(hit).error();
    if (*hit) co_return std::move(**hit);
    auto answer = co_await db->get_permissions_for_server(std::move(id));
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, server_perms_call, std::move(answer));
}

DbResult<PermissionSet> cached_get_permissions_for_token(std::shared_ptr<RedisClient> redis,
                                                         std::shared_ptr<Database> db, std::uint64_t ttl,
                                                         std::string token) {
    std::string key = cache_key("token-perms", {token});
    auto hit = co_await cache_lookup<PermissionSet>(redis, ttl, key, token_perms_call);
    if (!hit) co_return std::move(hit).error();
    if (*hit) co_return std::move(**hit);
    auto answer = co_await db->get_permissions_for_token(std::move(token));
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, token_perms_call, std::move(answer));
}

DbResult<std::optional<std::int64_t>> cached_get_user_for_token(std::shared_ptr<RedisClient> redis,
                                                                std::shared_ptr<Database> db, std::uint64_t ttl,
                                                                std::string token) {
    using Value = std::optional<std::int64_t>;
    std::string key = cache_key("user-token", {token});
    auto hit = co_await cache_lookup<Value>(redis, ttl, key, user_token_call);
    if (!hit) co_return std::move(hit).error();
    // Three layers here: `*hit` asks whether the key existed, and `**hit` is the cached user,
    // which may itself be empty. A token known to have no user is thus answered without another
    // query.
    if (*hit) co_return **hit;
    auto answer = co_await db->get_user_for_token(std::move(token));
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, user_token_call, std::move(answer));
}

DbResult<PermissionSet> cached_can_connect(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                           std::uint64_t ttl, std::string from_id, std::string to_id,
                                           std::string token) {
    std::string key = cache_key("token-from-to-perms", {from_id, to_id, token});
    auto hit = co_await cache_lookup<PermissionSet>(redis, ttl, key, from_to_perms_call);
    if (!hit) co_return std::move(hit).error();
    if (*hit) co_return std::move(**hit);
    auto answer = co_await db->can_connect(std::move(from_id), std::move(to_id), std::move(token));
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, from_to_perms_call, std::move(answer));
}

DbResult<std::vector<Relay>> cached_get_relays(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                               std::uint64_t ttl) {
    // A fixed key with no variable part, so there is nothing for cache_key to escape.
    std::string key = "relays";
    auto hit = co_await cache_lookup<std::vector<Relay>>(redis, ttl, key, relays_call);
    if (!hit) co_return std::move(hit).error();
    if (*hit) co_return std::move(**hit);
    auto answer = co_await db->get_relays();
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, relays_call, std::move(answer));
}

DbResult<bool> cached_can_connect_to_group(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                           std::uint64_t ttl, std::string server_id,
                                           std::optional<std::int64_t> user_id, std::string client_id) {
    std::string key = cache_key("can-connect-to-group", {server_id, user_id_text(user_id), client_id});
    auto hit = co_await cache_lookup<bool>(redis, ttl, key, group_call);
    if (!hit) co_return std::move(hit).error();
    if (*hit) co_return **hit;
    auto answer = co_await db->can_connect_to_group(std::move(server_id), user_id, std::move(client_id));
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, group_call, std::move(answer));
}

DbResult<bool> cached_is_allow_connect(std::shared_ptr<RedisClient> redis, std::shared_ptr<Database> db,
                                       std::uint64_t ttl, std::string uuid, SocketAddr addr, std::string username,
                                       std::string hostname) {
    // All four arguments shape the answer, so all four are in the key. A client that comes back
    // from another source port therefore misses and causes a new query.
    std::string key = cache_key("allow-connect", {uuid, format_socket_addr(addr), username, hostname});
    auto hit = co_await cache_lookup<bool>(redis, ttl, key, allow_connect_call);
    if (!hit) co_return std::move(hit).error();
    if (*hit) co_return **hit;
    auto answer = co_await db->is_allow_connect(std::move(uuid), addr, std::move(username), std::move(hostname));
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, allow_connect_call, std::move(answer));
}

DbResult<std::optional<geolocate::GeoLocation>> cached_get_server_location(std::shared_ptr<RedisClient> redis,
                                                                           std::shared_ptr<Database> db,
                                                                           std::uint64_t ttl, SocketAddr addr) {
    using Value = std::optional<geolocate::GeoLocation>;
    std::string key = cache_key("location", {format_socket_addr(addr)});
    auto hit = co_await cache_lookup<Value>(redis, ttl, key, location_call);
    if (!hit) co_return std::move(hit).error();
    // As with user ids, a cached null passes the test and is returned as an empty location.
    if (*hit) co_return std::move(**hit);
    auto answer = co_await db->get_server_location(addr);
    co_return co_await cache_store(std::move(redis), std::move(key), ttl, location_call, std::move(answer));
}

DbResult<std::vector<qrt::PeerStatus>> cached_get_statuses(std::shared_ptr<Database> cached,
                                                           std::vector<std::string> ids) {
    std::vector<qrt::PeerStatus> statuses;
    for (auto& id : ids) {
        // `id` is copied into the lookup because it is still needed for the result; it is moved
        // out only once the record is known to exist.
        auto record = co_await cached->get_server(id);
        if (!record || !*record) continue;
        qrt::PeerStatus status;
        // The comparison is exact: any status text other than "online" counts as offline.
        status.set_online((*record)->status == "online");
        status.set_id(std::move(id));
        statuses.push_back(std::move(status));
    }
    co_return statuses;
}

DbResult<void> cached_close_connections(std::shared_ptr<Database> cached, std::shared_ptr<Database> db,
                                        qrt::ConnectionsClose close) {
    std::string why;
    auto addr = parse_socket_addr(close.addr(), &why);
    if (!addr) co_return Error(std::move(why));
    // Goes through the caching store, not `db`, so that the status is changed where get_server and
    // cached_get_statuses read it.
    auto offline = co_await cached->set_status(*addr, "offline");
    if (!offline) co_return offline;
    co_return co_await db->close_connections(std::move(close));
}

DbResult<void> cached_set_connection(std::shared_ptr<Database> db, std::string uuid, std::string client_id,
                                     std::string server_id, qrt::PunchType punch_type, std::string status_message,
                                     std::optional<std::string> relay, std::optional<std::int64_t> user_id) {
    // Awaiting here, rather than returning the inner awaitable, keeps this coroutine and its `db`
    // handle alive until the store has finished. The forwarding functions below rely on the same
    // thing.
    co_return co_await db->set_connection(std::move(uuid), std::move(client_id), std::move(server_id), punch_type,
                                          std::move(status_message), std::move(relay), user_id);
}

DbResult<void> cached_add_old_connection(std::shared_ptr<Database> db, std::string uuid, std::string client_id,
                                         std::string server_id, qrt::PunchType punch_type,
                                         std::string status_message, std::uint64_t duration) {
    co_return co_await db->add_old_connection(std::move(uuid), std::move(client_id), std::move(server_id),
                                              punch_type, std::move(status_message), duration);
}

DbResult<void> cached_finish_connection(std::shared_ptr<Database> db, std::string uuid, std::string status_message,
                                        std::string client_id, std::string server_id) {
    co_return co_await db->finish_connection(std::move(uuid), std::move(status_message), std::move(client_id),
                                             std::move(server_id));
}

DbResult<void> cached_update_connections(std::shared_ptr<Database> db, qrt::ConnectionsTraffic traffic) {
    co_return co_await db->update_connections(std::move(traffic));
}

// Not cached, unlike is_allow_connect: each call asks `db`, so no answer is held back for a `ttl`.
DbResult<bool> cached_is_allow_acl(std::shared_ptr<Database> db, std::string client_id, std::string server_id,
                                   std::optional<std::int64_t> user_id, std::string conn_type) {
    co_return co_await db->is_allow_acl(std::move(client_id), std::move(server_id), user_id, std::move(conn_type));
}

// Searches `db` only. A record whose latest change is still queued for PostgreSQL may therefore
// come back older than the one get_server gives.
DbResult<std::optional<ServerState>> cached_get_servers_by_hostname(std::shared_ptr<Database> db,
                                                                    std::string hostname, std::string uuid) {
    co_return co_await db->get_servers_by_hostname(std::move(hostname), std::move(uuid));
}

DbResult<void> cached_push_event(std::shared_ptr<Database> db, std::string task, std::string server_id,
                                 nlohmann::json payload) {
    co_return co_await db->push_event(std::move(task), std::move(server_id), std::move(payload));
}

DbResult<void> cached_update_servers(std::vector<ServerState> servers) {
    servers.clear();
    co_return Error("not implemented");
}

}  // namespace kalvero_server

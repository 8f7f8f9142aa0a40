// What a peer, an API token or an account may do, read from the web
// application's groups, permissions, access rules and allow and deny lists.
// Every statement is read-only and takes outside values as bound parameters.
#include "store/postgres_database.h"

#include "log_target.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace kalvero_server {

namespace asio = boost::asio;
using qrt_common::logger;

namespace {

// The names of the permissions of every group the peer is in.
constexpr const char* server_permissions_sql =
    "SELECT django_content_type.app_label || '.' || auth_permission.codename AS name "
    "FROM django_content_type "
    "JOIN auth_permission ON auth_permission.content_type_id = django_content_type.id "
    "JOIN auth_group_permissions ON auth_group_permissions.permission_id = auth_permission.id "
    "JOIN peers_server_groups ON peers_server_groups.group_id = auth_group_permissions.group_id "
    "JOIN peers_server ON peers_server.id = peers_server_groups.server_id "
    "WHERE peers_server.server_id = $1";

// The token owner's group permissions, direct permissions, and every
// permission when the owner is a superuser.
constexpr const char* token_permissions_sql =
    "SELECT django_content_type.app_label || '.' || auth_permission.codename AS name "
    "FROM auth_permission "
    "JOIN django_content_type ON django_content_type.id = auth_permission.content_type_id "
    "WHERE auth_permission.id IN ("
    " SELECT auth_group_permissions.permission_id FROM authtoken_token"
    " JOIN account_user_groups ON account_user_groups.user_id = authtoken_token.user_id"
    " JOIN auth_group_permissions ON auth_group_permissions.group_id = account_user_groups.group_id"
    " WHERE authtoken_token.key = $1"
    " UNION"
    " SELECT account_user_user_permissions.permission_id FROM authtoken_token"
    " JOIN account_user_user_permissions ON account_user_user_permissions.user_id = authtoken_token.user_id"
    " WHERE authtoken_token.key = $1"
    " UNION"
    " SELECT every.id FROM authtoken_token"
    " JOIN account_user ON account_user.id = authtoken_token.user_id"
    " CROSS JOIN auth_permission AS every"
    " WHERE authtoken_token.key = $1 AND account_user.is_superuser)";

constexpr const char* user_for_token_sql = "SELECT user_id FROM authtoken_token WHERE key = $1";

// A row for each way the two peers (or the account and the target peer)
// meet in a group. Members are counted per distinct peer, so that a peer
// listed twice in one group does not pass for both peers.
constexpr const char* shared_group_sql =
    "SELECT 1 FROM ("
    " SELECT peers_server_groups.group_id AS id FROM peers_server_groups"
    " JOIN peers_server ON peers_server.id = peers_server_groups.server_id"
    " WHERE peers_server.server_id IN ($1, $2)"
    " GROUP BY peers_server_groups.group_id HAVING count(DISTINCT peers_server.id) > 1"
    " UNION ALL"
    " SELECT account_user_groups.group_id FROM account_user_groups"
    " JOIN peers_server_groups ON peers_server_groups.group_id = account_user_groups.group_id"
    " JOIN peers_server ON peers_server.id = peers_server_groups.server_id"
    " WHERE account_user_groups.user_id = $3 AND peers_server.server_id = $1"
    " UNION ALL"
    " SELECT account_dynamicgroupinstance_peers.dynamicgroupinstance_id FROM account_dynamicgroupinstance_peers"
    " JOIN peers_server ON peers_server.id = account_dynamicgroupinstance_peers.server_id"
    " WHERE peers_server.server_id IN ($1, $2)"
    " GROUP BY account_dynamicgroupinstance_peers.dynamicgroupinstance_id"
    " HAVING count(DISTINCT peers_server.id) > 1"
    " UNION ALL"
    " SELECT account_user_dynamic_groups.dynamicgroupinstance_id FROM account_user_dynamic_groups"
    " JOIN account_dynamicgroupinstance_peers ON account_dynamicgroupinstance_peers.dynamicgroupinstance_id"
    " = account_user_dynamic_groups.dynamicgroupinstance_id"
    " JOIN peers_server ON peers_server.id = account_dynamicgroupinstance_peers.server_id"
    " WHERE account_user_dynamic_groups.user_id = $3 AND peers_server.server_id = $1"
    ") AS shared LIMIT 1";

// One row with `result`: whether some active rule that does not deny this
// connection type applies from the client side (or its account) to the
// server side. An unknown peer has empty groups and no row id, and so has a
// NULL $1, which equals no server_id. Without an account $4 is NULL, which
// equals no user_id.
constexpr const char* acl_sql =
    "WITH peers_result AS ("
    " SELECT sides.source,"
    "  COALESCE((SELECT array_agg(g.group_id) FROM public.peers_server_groups g"
    "   JOIN peers_server s ON s.id = g.server_id WHERE s.server_id = sides.peer), '{}') AS groups,"
    "  COALESCE((SELECT array_agg(d.dynamicgroupinstance_id) FROM public.account_dynamicgroupinstance_peers d"
    "   JOIN peers_server s ON s.id = d.server_id WHERE s.server_id = sides.peer), '{}') AS dynamic_groups,"
    "  COALESCE((SELECT array_agg(s.id) FROM peers_server s WHERE s.server_id = sides.peer), '{}') AS server_id"
    " FROM (VALUES ('client', $1::text), ('server', $2::text)) AS sides(source, peer)"
    ")"
    "SELECT EXISTS ("
    " SELECT 1 FROM public.peers_acl a, peers_result c, peers_result t"
    " WHERE c.source = 'client' AND t.source = 'server' AND a.is_active"
    " AND NOT EXISTS (SELECT 1 FROM peers_aclaction x WHERE x.acl_id = a.id AND x.subject = $3 AND x.is_deny)"
    " AND (a.is_from_all"
    "  OR EXISTS (SELECT 1 FROM peers_acl_from_users u WHERE u.acl_id = a.id AND u.user_id = $4)"
    "  OR EXISTS (SELECT 1 FROM peers_acl_from_group g WHERE g.acl_id = a.id AND (g.group_id = ANY (c.groups)"
    "   OR g.group_id IN (SELECT ug.group_id FROM account_user_groups ug WHERE ug.user_id = $4)))"
    "  OR EXISTS (SELECT 1 FROM peers_acl_from_peers p WHERE p.acl_id = a.id AND p.server_id = ANY (c.server_id))"
    "  OR EXISTS (SELECT 1 FROM peers_acl_from_dynamic_groups d WHERE d.acl_id = a.id"
    "   AND d.dynamicgroupinstance_id = ANY (c.dynamic_groups)))"
    " AND (a.is_to_all"
    "  OR EXISTS (SELECT 1 FROM peers_acl_to_group g WHERE g.acl_id = a.id AND g.group_id = ANY (t.groups))"
    "  OR EXISTS (SELECT 1 FROM peers_acl_to_peers p WHERE p.acl_id = a.id AND p.server_id = ANY (t.server_id))"
    "  OR EXISTS (SELECT 1 FROM peers_acl_to_dynamic_groups d WHERE d.acl_id = a.id"
    "   AND d.dynamicgroupinstance_id = ANY (t.dynamic_groups)))"
    ") AS result";

// The items of one list that name the peer: (uuid, ip, ip, username,
// hostname) from parameter `first` on. The network test sits in a CASE so
// that only 'network' items are ever cast to inet.
std::string list_match(const char* table, const char* type_filter, int first, bool empty_allows) {
    const std::string matches = fmt::format(
        "(item_type = 'uuid' AND item = ${0}) OR (item_type = 'ip' AND item = ${1}) OR "
        "(CASE WHEN item_type = 'network' THEN ${2}::inet <<= item::inet ELSE false END) OR "
        "(item_type = 'username' AND item = ${3}) OR (item_type = 'hostname' AND item = ${4})",
        first, first + 1, first + 2, first + 3, first + 4);
    const std::string result = empty_allows
                                   ? fmt::format("count(*) > 0 OR NOT EXISTS (SELECT 1 FROM {})", table)
                                   : std::string("count(*) > 0");
    return fmt::format("SELECT '{}'::text AS type_filter, count(*) AS math_filters, ({}) AS result FROM {} WHERE {}",
                       type_filter, result, table, matches);
}

const std::string& allow_connect_sql() {
    static const std::string sql = list_match("peers_whitelist", "whitelist", 1, true) + " UNION ALL " +
                                   list_match("peers_blacklist", "blacklist", 6, false);
    return sql;
}

PgParam text_param(std::string text) { return {pg_type::text, std::move(text)}; }

PgParam account_param(const std::optional<std::int64_t>& user_id) {
    if (!user_id) return {pg_type::int8, std::nullopt};
    return {pg_type::int8, std::to_string(*user_id)};
}

template <class T>
DbResult<T> on_strand(std::shared_ptr<PgPool> pool, asio::awaitable<Result<T>> work) {
    co_return co_await asio::co_spawn(pool->strand(), std::move(work), asio::use_awaitable);
}

// {"a", "b"}: the set as the log lines show it.
std::string set_text(const PermissionSet& set) {
    std::string out = "{";
    for (const auto& name : set) {
        if (out.size() > 1) out += ", ";
        out += '"' + name + '"';
    }
    return out + "}";
}

asio::awaitable<Result<PermissionSet>> permissions_on(std::shared_ptr<PgPool> pool, const char* sql,
                                                      std::string key) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    const std::vector<PgParam> params{text_param(std::move(key))};
    auto result = co_await (*lease)->query(sql, params);
    if (!result) co_return result.error();
    PermissionSet set;
    for (int i = 0; i < result->rows(); ++i) {
        auto name = result->row(i).required<std::string>("name");
        if (!name) co_return name.error();
        set.insert(std::move(*name));
    }
    co_return set;
}

asio::awaitable<Result<std::optional<std::int64_t>>> user_for_token_on(std::shared_ptr<PgPool> pool,
                                                                       std::string token) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    const std::vector<PgParam> params{text_param(std::move(token))};
    auto result = co_await (*lease)->query(user_for_token_sql, params);
    if (!result) co_return result.error();
    if (result->rows() != 1) co_return std::optional<std::int64_t>();
    auto user = result->row(0).required<std::int64_t>("user_id");
    if (!user) co_return user.error();
    co_return std::optional<std::int64_t>(*user);
}

asio::awaitable<Result<bool>> shared_group_on(std::shared_ptr<PgPool> pool, std::vector<PgParam> params) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    auto result = co_await (*lease)->query(shared_group_sql, params);
    if (!result) co_return result.error();
    co_return result->rows() > 0;
}

asio::awaitable<Result<bool>> acl_on(std::shared_ptr<PgPool> pool, std::vector<PgParam> params,
                                     std::string failure) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return std::move(lease).error().context("Database error");
    auto result = co_await (*lease)->query(acl_sql, params);
    if (!result) co_return std::move(result).error().context(failure);
    if (result->rows() != 1) {
        co_return Error(fmt::format("{} rows instead of one", result->rows())).context(failure);
    }
    auto allowed = result->row(0).required<bool>("result");
    if (!allowed) co_return std::move(allowed).error().context(failure);
    co_return *allowed;
}

asio::awaitable<Result<bool>> allow_connect_on(std::shared_ptr<PgPool> pool, std::vector<PgParam> params) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return lease.error();
    auto result = co_await (*lease)->query(allow_connect_sql(), params);
    if (!result) co_return result.error();
    // The rows are told apart by their type_filter, not by their position.
    std::optional<bool> allowed, denied;
    for (int i = 0; i < result->rows(); ++i) {
        auto row = result->row(i);
        auto list = row.required<std::string>("type_filter");
        if (!list) co_return list.error();
        auto matched = row.required<bool>("result");
        if (!matched) co_return matched.error();
        (*list == "whitelist" ? allowed : denied) = *matched;
    }
    if (!allowed || !denied) {
        co_return Error(fmt::format("allow and deny lists gave {} rows instead of two", result->rows()));
    }
    co_return *allowed && !*denied;
}

}  // namespace

DbResult<PermissionSet> PostgresDatabase::get_permissions_for_server(std::string id) {
    auto set = co_await on_strand(pool(), permissions_on(pool(), server_permissions_sql, id));
    if (!set) co_return set.error();
    auto log = logger(db_log_target);
    if (log->should_log(spdlog::level::debug)) {
        log->debug("Permissions for server {}: {}", id, set_text(*set));
    }
    co_return std::move(*set);
}

DbResult<PermissionSet> PostgresDatabase::get_permissions_for_token(std::string token) {
    auto set = co_await on_strand(pool(), permissions_on(pool(), token_permissions_sql, std::move(token)));
    if (!set) co_return set.error();
    auto log = logger(db_log_target);
    // The token is a credential: never in the log.
    if (log->should_log(spdlog::level::trace)) log->trace("Permissions for token MASKED: {}", set_text(*set));
    co_return std::move(*set);
}

DbResult<std::optional<std::int64_t>> PostgresDatabase::get_user_for_token(std::string token) {
    co_return co_await on_strand(pool(), user_for_token_on(pool(), std::move(token)));
}

// The peer's own permissions, joined by those of the token's owner. The
// target takes no part: the caching layer keys its answer by it. The empty
// id names no peer, even where a row holds it: the token's rights alone.
DbResult<PermissionSet> PostgresDatabase::can_connect(std::string from_id, std::string /*to_id*/,
                                                      std::string token) {
    Result<PermissionSet> set = PermissionSet{};
    if (!from_id.empty()) set = co_await get_permissions_for_server(std::move(from_id));
    if (!set || token.empty()) co_return set;
    auto by_token = co_await get_permissions_for_token(std::move(token));
    if (!by_token) co_return by_token.error();
    set->merge(*by_token);
    co_return set;
}

DbResult<bool> PostgresDatabase::can_connect_to_group(std::string server_id, std::optional<std::int64_t> user_id,
                                                      std::string client_id) {
    if (server_id == client_id) co_return true;
    std::vector<PgParam> params{text_param(std::move(server_id)), text_param(std::move(client_id)),
                                account_param(user_id)};
    co_return co_await on_strand(pool(), shared_group_on(pool(), std::move(params)));
}

// The empty client id names no peer, even where a row holds it: only the
// rules from everybody and from the account can then apply.
DbResult<bool> PostgresDatabase::is_allow_acl(std::string client_id, std::string server_id,
                                              std::optional<std::int64_t> user_id, std::string conn_type) {
    std::string failure = fmt::format("Failed to get ACL permissions for client_id: {} server_id: {} conn_type: {}",
                                      client_id, server_id, conn_type);
    PgParam client = client_id.empty() ? PgParam{pg_type::text, std::nullopt} : text_param(std::move(client_id));
    std::vector<PgParam> params{std::move(client), text_param(std::move(server_id)),
                                text_param(std::move(conn_type)), account_param(user_id)};
    co_return co_await on_strand(pool(), acl_on(pool(), std::move(params), std::move(failure)));
}

DbResult<bool> PostgresDatabase::is_allow_connect(std::string uuid, SocketAddr addr, std::string username,
                                                  std::string hostname) {
    // ASCII letters only, whatever the process locale.
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // The bare address: PostgreSQL's inet has no zone index, and a list item
    // never carries one.
    auto ip = addr.address();
    if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        ip = v6;
    }
    const std::string ip_text = ip.to_string();
    std::vector<PgParam> params;
    params.reserve(10);
    for (int list = 0; list < 2; ++list) {
        params.push_back(text_param(uuid));
        params.push_back(text_param(ip_text));
        params.push_back(text_param(ip_text));
        params.push_back(text_param(username));
        params.push_back(text_param(hostname));
    }
    co_return co_await on_strand(pool(), allow_connect_on(pool(), std::move(params)));
}

}  // namespace kalvero_server

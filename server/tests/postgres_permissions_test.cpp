// Permissions, shared groups, access rules and allow and deny lists of the
// PostgreSQL store against a real server, on one small installation:
//
//   peers     alpha (row 10): groups 1, 2; dynamic group 100
//             beta  (row 11): group 1; dynamic group 300
//             gamma (row 12): group 3; dynamic group 100
//             delta (row 13): no group; listed twice in dynamic group 200
//   groups    1: peers.connect, peers.file_transfer
//             2: peers.file_transfer (shared with group 1)
//             3: peers.terminal
//   accounts  alice (1): group 3, dynamic group 300, account.view_user directly; token tok-alice
//             root  (2): superuser; token tok-root
//             bob   (3): nothing; token tok-bob
//             zero  (0): group 3, to show that "no account" never names it
#include "log_capture.h"
#include "pg_test_db.h"
#include "store/postgres_database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kalvero_server {
namespace {

using kalvero_test::PoolThread;
using kalvero_test::run_caller;
using kalvero_test::TestDatabase;

// Ids are written out because the access rule cases further down insert links by these numbers.
// The store names a permission by app_label, a dot and codename: permission 3 belongs to content
// type 2, so it reads account.view_user. Account 0 is given dynamic group 300 besides group 3,
// which puts it in the same two groups as alice.
constexpr const char* installation = R"sql(
INSERT INTO django_content_type (id, app_label) VALUES (1, 'peers'), (2, 'account');
INSERT INTO auth_permission (id, content_type_id, codename) VALUES
    (1, 1, 'connect'), (2, 1, 'file_transfer'), (3, 2, 'view_user'), (4, 1, 'terminal');
INSERT INTO auth_group_permissions (group_id, permission_id) VALUES (1, 1), (1, 2), (2, 2), (3, 4);
INSERT INTO peers_server (id, server_id, addr, status, created) VALUES
    (10, 'alpha', '192.0.2.10:1', 'online', NOW()), (11, 'beta', '192.0.2.11:1', 'online', NOW()),
    (12, 'gamma', '192.0.2.12:1', 'online', NOW()), (13, 'delta', '192.0.2.13:1', 'online', NOW());
INSERT INTO peers_server_groups (server_id, group_id) VALUES (10, 1), (10, 2), (11, 1), (12, 3);
INSERT INTO account_dynamicgroupinstance_peers (dynamicgroupinstance_id, server_id) VALUES
    (100, 10), (100, 12), (200, 13), (200, 13), (300, 11);
INSERT INTO account_user (id, username, is_superuser) VALUES
    (0, 'zero', false), (1, 'alice', false), (2, 'root', true), (3, 'bob', false);
INSERT INTO account_user_groups (user_id, group_id) VALUES (1, 3), (0, 3);
INSERT INTO account_user_dynamic_groups (user_id, dynamicgroupinstance_id) VALUES (1, 300), (0, 300);
INSERT INTO account_user_user_permissions (user_id, permission_id) VALUES (1, 3);
INSERT INTO authtoken_token (key, user_id) VALUES ('tok-alice', 1), ('tok-root', 2), ('tok-bob', 3);
)sql";

// Holds the four rows of auth_permission, which is what a superuser is expected to get. A
// permission added to the installation has to be added here too.
const PermissionSet every_permission = {"peers.connect", "peers.file_transfer", "account.view_user",
                                        "peers.terminal"};
// Group 2 adds nothing that group 1 lacks, so alpha with both groups and beta with group 1 alone
// share this expected set.
const PermissionSet group_one_two = {"peers.connect", "peers.file_transfer"};
// peers.terminal reaches alice through group 3 and account.view_user through her direct link.
// Dynamic group 300 contributes no permission name.
const PermissionSet alice_own = {"peers.terminal", "account.view_user"};

// make_address throws on text that is no address, so a typo in a case table ends the test with an
// exception. It takes IPv6 without brackets and accepts a zone suffix, as in fe80::1%2.
SocketAddr socket_addr(const char* ip, unsigned short port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// Googletest makes a new fixture object for each test, so the database is built and filled anew
// each time. The tests that drop tables or add rows rely on this and do not restore anything.
class PostgresPermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip has to come before the next line, which dereferences the port setting without
        // checking it. Skipping in SetUp also keeps the test body from running, so the bodies can
        // use db_ and store_ without a null check.
        if (!kalvero_test::have_test_servers()) GTEST_SKIP() << "scripts/services env not loaded";
        db_.emplace(*kalvero_test::env("POSTGRES_PORT"));
        db_->exec(installation);
        // Success here does not prove that the server answers: AccessRuleFailuresNameTheStep gets
        // a pool for a port where no connection can be made. A connection problem therefore shows
        // up at a test's first query.
        auto s = PostgresDatabase::create_pool(db_->options(), thread_.executor());
        ASSERT_TRUE(s) << s.error().text_with_causes();
        store_ = std::move(*s);
    }

    // Runs one store call to its end and unwraps the result. A failed call returns T{}, which is
    // false, an empty set or no value, and many cases expect just that. The recorded failure is
    // what keeps a broken query from passing as such an answer.
    template <class T>
    T value_of(boost::asio::awaitable<Result<T>> call) {
        auto r = run_caller(std::move(call));
        if (!r) ADD_FAILURE() << r.error().text_with_causes();
        return r ? std::move(*r) : T{};
    }

    // Members are destroyed from the bottom up: store_ goes first, while the database and the
    // thread behind its executor still exist. Keep this order when adding members.
    PoolThread thread_;
    // Optional because the port is known only once SetUp has passed its skip check.
    std::optional<TestDatabase> db_;
    std::unique_ptr<PostgresDatabase> store_;
};

// For alpha the group links lead to connect once and file_transfer twice, yet the result holds two
// names. A peer without groups and an id without a row both give an empty set, not an error.
TEST_F(PostgresPermissionsTest, PermissionsForServerComeFromEveryGroupOfThePeerOnce) {
    const std::pair<const char*, PermissionSet> cases[] = {
        {"alpha", group_one_two},  // groups 1 and 2 share peers.file_transfer: one name
        {"beta", group_one_two},
        {"gamma", {"peers.terminal"}},
        {"delta", {}},  // no group
        {"nobody", {}},
    };
    for (const auto& [id, wanted] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(value_of(store_->get_permissions_for_server(id)), wanted);
    }
}

// root has no group and no direct permission in the installation, so its full set can come only
// from the superuser flag. An unknown token and the empty token are ordinary answers with no
// permissions, not failures.
TEST_F(PostgresPermissionsTest, TokensGiveTheirOwnersGroupDirectAndSuperuserPermissions) {
    const std::pair<const char*, PermissionSet> cases[] = {
        {"tok-alice", alice_own}, {"tok-root", every_permission}, {"tok-bob", {}}, {"tok-unknown", {}}, {"", {}},
    };
    for (const auto& [token, wanted] : cases) {
        SCOPED_TRACE(token);
        EXPECT_EQ(value_of(store_->get_permissions_for_token(token)), wanted);
    }
    // "No user" must stay distinct from the number 0, because 0 is the id of a stored account
    // here.
    const std::pair<const char*, std::optional<std::int64_t>> users[] = {
        {"tok-alice", 1}, {"tok-root", 2}, {"tok-unknown", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [token, wanted] : users) {
        SCOPED_TRACE(token);
        EXPECT_EQ(value_of(store_->get_user_for_token(token)), wanted);
    }
}

TEST_F(PostgresPermissionsTest, PermissionLogLinesShowTheSetButNeverTheToken) {
    // Has to exist before the calls it records. SetUp has already run by then, so lines logged
    // while the pool was created are not in the text.
    kalvero_test::LogCapture logs;
    value_of(store_->get_permissions_for_server("alpha"));
    value_of(store_->get_permissions_for_server("delta"));
    value_of(store_->get_permissions_for_token("tok-alice"));
    // The whole captured text is compared, so one more log line from these calls fails the test.
    // The names appear in sorted order, account.view_user before peers.terminal, although
    // alice_own lists them the other way round. The token lookup logs at trace level and the peer
    // lookup at debug level.
    EXPECT_EQ(logs.text(),
              "debug kalvero_server::database Permissions for server alpha: "
              "{\"peers.connect\", \"peers.file_transfer\"}\n"
              "debug kalvero_server::database Permissions for server delta: {}\n"
              "trace kalvero_server::database Permissions for token MASKED: "
              "{\"account.view_user\", \"peers.terminal\"}\n");
}

// The answer is the union of what the calling peer's groups and the token's owner hold; the target
// adds nothing and need not exist, as "anything" shows. For beta with tok-alice, group 1 gives
// connect and file_transfer, alice gives terminal and view_user, and the result has four names.
TEST_F(PostgresPermissionsTest, CanConnectJoinsThePeersAndTheTokensPermissions) {
    struct Case {
        const char* from;
        const char* to;
        const char* token;
        PermissionSet wanted;
    } cases[] = {
        {"alpha", "beta", "", group_one_two},
        {"alpha", "anything", "tok-unknown", group_one_two},
        {"gamma", "alpha", "tok-alice", alice_own},  // peers.terminal from both sides, once
        {"beta", "alpha", "tok-alice", {"peers.connect", "peers.file_transfer", "peers.terminal", "account.view_user"}},
        {"delta", "alpha", "tok-root", every_permission},
        {"nobody", "alpha", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {} with '{}'", c.from, c.to, c.token));
        EXPECT_EQ(value_of(store_->can_connect(c.from, c.to, c.token)), c.wanted);
    }
}

TEST_F(PostgresPermissionsTest, CanConnectWithoutATokenNeverReadsTheTokenTables) {
    // With the table gone, a query that mentions it fails, so the success on the next line proves
    // that the empty token skips the lookup. The later call with a token proves that the missing
    // table would have been noticed.
    db_->exec("DROP TABLE authtoken_token");
    EXPECT_EQ(value_of(store_->can_connect("alpha", "beta", "")), group_one_two);
    // Uses run_caller directly because an error is the wanted outcome; value_of would report it as
    // a test failure.
    auto with_token = run_caller(store_->can_connect("alpha", "beta", "tok-alice"));
    ASSERT_FALSE(with_token);
    EXPECT_NE(with_token.error().text_with_causes().find("authtoken_token"), std::string::npos)
        << with_token.error().text_with_causes();
}

// The first argument is the target and the last the peer that wants to reach it. Two peers pass by
// sharing a static or dynamic group, and an account passes when one of its own groups holds the
// target. Delta's two rows in group 200 would satisfy a check that only counted two matching rows,
// so distinct peers have to be counted.
TEST_F(PostgresPermissionsTest, CanConnectToGroupThroughSharedOrAccountGroups) {
    struct Case {
        const char* server;
        // An absent account must not turn into 0 on its way to the query. Account 0 is in group 3,
        // which holds gamma, so the last case would then come out true.
        std::optional<std::int64_t> user;
        const char* client;
        bool wanted;
        const char* why;
    } cases[] = {
        {"ghost", std::nullopt, "ghost", true, "the same peer, even one no row holds"},
        {"alpha", std::nullopt, "beta", true, "static group 1 holds both"},
        {"alpha", std::nullopt, "gamma", true, "dynamic group 100 holds both"},
        {"beta", std::nullopt, "gamma", false, "no group in common"},
        {"delta", std::nullopt, "ghost", false, "delta listed twice in group 200 is still one peer"},
        {"delta", std::nullopt, "beta", false, "no group in common"},
        {"gamma", 1, "delta", true, "alice's static group 3 holds the target"},
        {"beta", 1, "delta", true, "alice's dynamic group 300 holds the target"},
        {"alpha", 1, "delta", false, "none of alice's groups holds the target"},
        {"delta", 1, "gamma", false, "alice's group holds the client, not the target"},
        {"gamma", 3, "delta", false, "bob has no group"},
        {"gamma", std::nullopt, "delta", false, "without an account the account's groups do not count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(value_of(store_->can_connect_to_group(c.server, c.user, c.client)), c.wanted);
    }
}

// Each case starts from no rules at all, adds its own, then asks.
TEST_F(PostgresPermissionsTest, AccessRulesNeedAnActiveRuleMatchingBothSidesThatDoesNotDenyTheType) {
    // One question put to the rules of a Case. Several questions share one set of rules, so a rule
    // is shown both matching and not matching.
    struct Check {
        const char* client;
        const char* server;
        std::optional<std::int64_t> user;
        const char* conn_type;
        bool wanted;
    };
    // Columns left out of an insert rely on the table's defaults: a rule is active, and is from
    // all or to all only when it says so. In the last case rule 1 denies FILE_TRANSFER and rule 2
    // has no actions but accepts only alpha. Alpha to beta passes through rule 2, while beta to
    // alpha meets rule 1 alone and is refused.
    struct Case {
        const char* what;
        const char* rules;
        std::vector<Check> checks;
    } cases[] = {
        {"no rule", "", {{"alpha", "beta", 1, "DEFAULT_CONN", false}}},
        {"from all to all allows every type, unknown peers too",
         "INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (1, true, true)",
         {{"alpha", "beta", std::nullopt, "DEFAULT_CONN", true},
          {"ghost", "ghost2", std::nullopt, "TERMINAL", true},
          {"alpha", "beta", std::nullopt, "FILE_TRANSFER", true}}},
        {"a deny action refuses its type only; an allow action refuses nothing",
         "INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (1, true, true);"
         "INSERT INTO peers_aclaction (acl_id, subject, is_deny) VALUES (1, 'FILE_TRANSFER', true), (1, 'RDP', false)",
         {{"alpha", "beta", std::nullopt, "FILE_TRANSFER", false},
          {"alpha", "beta", std::nullopt, "DEFAULT_CONN", true},
          {"alpha", "beta", std::nullopt, "RDP", true}}},
        {"an inactive rule counts for nothing",
         "INSERT INTO peers_acl (id, is_active, is_from_all, is_to_all) VALUES (1, false, true, true)",
         {{"alpha", "beta", 1, "DEFAULT_CONN", false}}},
        {"from an account",
         "INSERT INTO peers_acl (id, is_to_all) VALUES (1, true);"
         "INSERT INTO peers_acl_from_users (acl_id, user_id) VALUES (1, 1)",
         {{"delta", "alpha", 1, "DEFAULT_CONN", true},
          {"delta", "alpha", 3, "DEFAULT_CONN", false},
          {"delta", "alpha", std::nullopt, "DEFAULT_CONN", false}}},
        {"from a group of the client peer or of the account",
         "INSERT INTO peers_acl (id, is_to_all) VALUES (1, true);"
         "INSERT INTO peers_acl_from_group (acl_id, group_id) VALUES (1, 3)",
         {{"gamma", "alpha", std::nullopt, "DEFAULT_CONN", true},
          {"delta", "alpha", 1, "DEFAULT_CONN", true},
          {"delta", "alpha", std::nullopt, "DEFAULT_CONN", false},
          {"alpha", "gamma", std::nullopt, "DEFAULT_CONN", false}}},
        {"without an account no account source matches, not even account 0",
         "INSERT INTO peers_acl (id, is_to_all) VALUES (1, true);"
         "INSERT INTO peers_acl_from_users (acl_id, user_id) VALUES (1, 0);"
         "INSERT INTO peers_acl (id, is_to_all) VALUES (2, true);"
         "INSERT INTO peers_acl_from_group (acl_id, group_id) VALUES (2, 3)",
         {{"delta", "alpha", std::nullopt, "DEFAULT_CONN", false}, {"delta", "alpha", 0, "DEFAULT_CONN", true}}},
        {"from a peer",
         "INSERT INTO peers_acl (id, is_to_all) VALUES (1, true);"
         "INSERT INTO peers_acl_from_peers (acl_id, server_id) VALUES (1, 13)",
         {{"delta", "alpha", std::nullopt, "DEFAULT_CONN", true},
          {"alpha", "delta", std::nullopt, "DEFAULT_CONN", false}}},
        {"from a dynamic group",
         "INSERT INTO peers_acl (id, is_to_all) VALUES (1, true);"
         "INSERT INTO peers_acl_from_dynamic_groups (acl_id, dynamicgroupinstance_id) VALUES (1, 100)",
         {{"gamma", "delta", std::nullopt, "DEFAULT_CONN", true},
          {"delta", "gamma", std::nullopt, "DEFAULT_CONN", false}}},
        {"to a group",
         "INSERT INTO peers_acl (id, is_from_all) VALUES (1, true);"
         "INSERT INTO peers_acl_to_group (acl_id, group_id) VALUES (1, 2)",
         {{"ghost", "alpha", std::nullopt, "DEFAULT_CONN", true},
          {"ghost", "beta", std::nullopt, "DEFAULT_CONN", false}}},
        {"to a peer",
         "INSERT INTO peers_acl (id, is_from_all) VALUES (1, true);"
         "INSERT INTO peers_acl_to_peers (acl_id, server_id) VALUES (1, 11)",
         {{"ghost", "beta", std::nullopt, "DEFAULT_CONN", true},
          {"ghost", "alpha", std::nullopt, "DEFAULT_CONN", false}}},
        {"to a dynamic group",
         "INSERT INTO peers_acl (id, is_from_all) VALUES (1, true);"
         "INSERT INTO peers_acl_to_dynamic_groups (acl_id, dynamicgroupinstance_id) VALUES (1, 200)",
         {{"ghost", "delta", std::nullopt, "DEFAULT_CONN", true},
          {"ghost", "gamma", std::nullopt, "DEFAULT_CONN", false}}},
        {"both sides of one rule must match",
         "INSERT INTO peers_acl (id) VALUES (1);"
         "INSERT INTO peers_acl_from_peers (acl_id, server_id) VALUES (1, 10);"
         "INSERT INTO peers_acl_to_peers (acl_id, server_id) VALUES (1, 11)",
         {{"alpha", "beta", std::nullopt, "DEFAULT_CONN", true},
          {"beta", "alpha", std::nullopt, "DEFAULT_CONN", false},
          {"alpha", "gamma", std::nullopt, "DEFAULT_CONN", false}}},
        {"one rule that allows is enough when another denies",
         "INSERT INTO peers_acl (id, is_from_all, is_to_all) VALUES (1, true, true);"
         "INSERT INTO peers_aclaction (acl_id, subject, is_deny) VALUES (1, 'FILE_TRANSFER', true);"
         "INSERT INTO peers_acl (id, is_to_all) VALUES (2, true);"
         "INSERT INTO peers_acl_from_peers (acl_id, server_id) VALUES (2, 10)",
         {{"alpha", "beta", std::nullopt, "FILE_TRANSFER", true},
          {"beta", "alpha", std::nullopt, "FILE_TRANSFER", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse rule ids 1 and 2, and a leftover rule from everybody to everybody would
        // allow what a later case expects refused. One statement names all the tables, which lets
        // PostgreSQL truncate tables that refer to each other. Peers, groups and accounts stay as
        // installed.
        db_->exec("TRUNCATE peers_acl, peers_aclaction, peers_acl_from_users, peers_acl_from_group, "
                  "peers_acl_from_peers, peers_acl_from_dynamic_groups, peers_acl_to_group, peers_acl_to_peers, "
                  "peers_acl_to_dynamic_groups");
        // An empty string means the case adds no rules, so no statement is sent.
        if (*c.rules) db_->exec(c.rules);
        for (const auto& check : c.checks) {
            // The trace prints a missing account as "no account", which keeps it apart from
            // account 0 in a failure message.
            SCOPED_TRACE(fmt::format("{} -> {} as {} for {}", check.client, check.server,
                                     check.user ? std::to_string(*check.user) : "no account", check.conn_type));
            // The client comes first here, whereas can_connect_to_group takes the target first.
            // Both are plain strings, so the compiler would not notice a swap.
            EXPECT_EQ(value_of(store_->is_allow_acl(check.client, check.server, check.user, check.conn_type)),
                      check.wanted);
        }
    }
}

// The rendezvous core asks for "no peer" with the empty id: a row stored
// under it (peers once registered with an empty id) must not lend it its
// groups, while the token's rights and the rules from everybody or from the
// account still hold.
TEST_F(PostgresPermissionsTest, TheEmptyIdNamesNoPeerEvenWhereARowHoldsIt) {
    // The three rules lead to every target but differ in their source: peer row 14, group 1 and
    // account 1. If the empty id were looked up, it would match rule 1 by its row and rule 2 by
    // its group. Rule 3 depends on the account alone.
    db_->exec("INSERT INTO peers_server (id, server_id, addr, status, created) VALUES (14, '', '192.0.2.14:1', "
              "'online', NOW());"
              "INSERT INTO peers_server_groups (server_id, group_id) VALUES (14, 1);"
              "INSERT INTO peers_acl (id, is_to_all) VALUES (1, true), (2, true), (3, true);"
              "INSERT INTO peers_acl_from_peers (acl_id, server_id) VALUES (1, 14);"
              "INSERT INTO peers_acl_from_group (acl_id, group_id) VALUES (2, 1);"
              "INSERT INTO peers_acl_from_users (acl_id, user_id) VALUES (3, 1)");
    // A lookup of row 14 would return the two permissions of group 1 here instead of none.
    EXPECT_EQ(value_of(store_->can_connect("", "alpha", "")), PermissionSet{});
    EXPECT_EQ(value_of(store_->can_connect("", "alpha", "tok-alice")), alice_own);
    // Without an account rule 3 cannot match, so false shows that neither the peer rule nor the
    // group rule found row 14.
    EXPECT_FALSE(value_of(store_->is_allow_acl("", "alpha", std::nullopt, "DEFAULT_CONN")));
    EXPECT_TRUE(value_of(store_->is_allow_acl("", "alpha", 1, "DEFAULT_CONN")));
    // Opening rule 1 to everybody turns the same question from false to true: a rule from all
    // needs no known client.
    db_->exec("UPDATE peers_acl SET is_from_all = true WHERE id = 1");
    EXPECT_TRUE(value_of(store_->is_allow_acl("", "alpha", std::nullopt, "DEFAULT_CONN")));
}

TEST_F(PostgresPermissionsTest, AccessRuleFailuresNameTheStep) {
    // This breaks the query itself while the connection still works; the second half of the test
    // covers the case where no connection can be had.
    db_->exec("DROP TABLE peers_aclaction");
    auto failed = run_caller(store_->is_allow_acl("alpha", "beta", 1, "RDP"));
    ASSERT_FALSE(failed);
    // The outer message names the client, the server and the type but not the account.
    // PostgreSQL's own text, with the missing table, is found only among the causes.
    EXPECT_EQ(failed.error().message(), "Failed to get ACL permissions for client_id: alpha server_id: beta conn_type: RDP");
    EXPECT_NE(failed.error().text_with_causes().find("peers_aclaction"), std::string::npos);

    // Works on a copy, so the fixture's store keeps its working options. The pool is still
    // created, and the unreachable server surfaces at the first call, under a general message
    // instead of the one that names the rule check.
    Options unreachable = db_->options();
    unreachable.db_port = 1;
    auto s = PostgresDatabase::create_pool(unreachable, thread_.executor());
    ASSERT_TRUE(s);
    auto no_pool = run_caller((*s)->is_allow_acl("alpha", "beta", 1, "RDP"));
    ASSERT_FALSE(no_pool);
    EXPECT_EQ(no_pool.error().message(), "Database error");
    EXPECT_FALSE(no_pool.error().causes().empty());
}

// Each case starts from empty lists, adds its items, then asks for peers
// given as (uuid, address, username, hostname).
TEST_F(PostgresPermissionsTest, AllowAndDenyListsByItemType) {
    // The same items are put to several peers, and each peer carries its own expected answer.
    struct Peer {
        const char* uuid;
        const char* ip;
        const char* username;
        const char* hostname;
        bool wanted;
    };
    // An allow list with items requires one match, an empty one lets everybody through, and a
    // match in the deny list refuses in either case. Only the peer's uuid is lowered: AB-Cd
    // becomes ab-cd and equals the item ab-cd, but never the item AB-CD. A network item without a
    // mask covers one address. The zone index has to be dropped because PostgreSQL's inet type
    // does not accept one.
    struct Case {
        const char* what;
        const char* items;
        std::vector<Peer> peers;
    } cases[] = {
        {"both lists empty allow", "", {{"u-1", "192.0.2.1", "bob", "box", true}, {"", "2001:db8::1", "", "", true}}},
        {"an allow list of other peers refuses",
         "INSERT INTO peers_whitelist (item_type, item) VALUES ('uuid', 'u-2'), ('ip', '192.0.2.2'), "
         "('username', 'carol'), ('hostname', 'other')",
         {{"u-1", "192.0.2.1", "bob", "box", false}}},
        {"allow by uuid, compared in lower case",
         "INSERT INTO peers_whitelist (item_type, item) VALUES ('uuid', 'ab-cd')",
         {{"AB-Cd", "192.0.2.1", "", "", true}, {"ab-ce", "192.0.2.1", "", "", false}}},
        {"an upper-case uuid item never matches",
         "INSERT INTO peers_whitelist (item_type, item) VALUES ('uuid', 'AB-CD')",
         {{"AB-CD", "192.0.2.1", "", "", false}, {"ab-cd", "192.0.2.1", "", "", false}}},
        {"allow by ip, IPv6 without brackets",
         "INSERT INTO peers_whitelist (item_type, item) VALUES ('ip', '192.0.2.1'), ('ip', '2001:db8::7')",
         {{"", "192.0.2.1", "", "", true}, {"", "2001:db8::7", "", "", true}, {"", "192.0.2.3", "", "", false}}},
        {"allow by network, or by an address as its own network",
         "INSERT INTO peers_whitelist (item_type, item) VALUES ('network', '10.0.0.0/8'), ('network', '192.0.2.9')",
         {{"", "10.200.3.4", "", "", true}, {"", "192.0.2.9", "", "", true}, {"", "11.0.0.1", "", "", false}}},
        {"deny by an IPv6 network",
         "INSERT INTO peers_blacklist (item_type, item) VALUES ('network', '2001:db8::/32')",
         {{"", "2001:db8::1", "", "", false}, {"", "2001:db9::1", "", "", true}, {"", "192.0.2.1", "", "", true}}},
        {"deny a link-local network; the peer's zone index is not part of its address",
         "INSERT INTO peers_blacklist (item_type, item) VALUES ('network', 'fe80::/10')",
         {{"", "fe80::1%2", "", "", false}, {"", "2001:db8::1", "", "", true}}},
        {"deny by username and hostname, case-sensitive",
         "INSERT INTO peers_blacklist (item_type, item) VALUES ('username', 'Bob'), ('hostname', 'bad-box')",
         {{"", "192.0.2.1", "Bob", "box", false},
          {"", "192.0.2.1", "bob", "box", true},
          {"", "192.0.2.1", "bob", "bad-box", false},
          {"", "192.0.2.1", "bob", "Bad-Box", true}}},
        {"the deny list wins over the allow list",
         "INSERT INTO peers_whitelist (item_type, item) VALUES ('username', 'bob');"
         "INSERT INTO peers_blacklist (item_type, item) VALUES ('ip', '192.0.2.1')",
         {{"", "192.0.2.1", "bob", "", false}, {"", "192.0.2.2", "bob", "", true}}},
        {"an item is matched only as its own type",
         "INSERT INTO peers_whitelist (item_type, item) VALUES ('hostname', 'bob'), ('ip', 'not-an-address')",
         {{"", "192.0.2.1", "bob", "box", false}, {"", "192.0.2.1", "x", "bob", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One allow item left over from an earlier case would make the list non-empty and refuse
        // peers that a later case expects to pass.
        db_->exec("TRUNCATE peers_whitelist, peers_blacklist");
        if (*c.items) db_->exec(c.items);
        for (const auto& p : c.peers) {
            SCOPED_TRACE(fmt::format("{} {} {} {}", p.uuid, p.ip, p.username, p.hostname));
            // Address items carry no port, so the number chosen here plays no part in the match.
            auto addr = socket_addr(p.ip, 40000);
            EXPECT_EQ(value_of(store_->is_allow_connect(p.uuid, addr, p.username, p.hostname)), p.wanted);
        }
    }
}

// A network item has to be converted to an address type by PostgreSQL, and this one cannot be. The
// caller then gets an error, neither an allow nor a refusal, although the item has nothing to do
// with the peer. The ip item not-an-address in the test above causes no such error.
TEST_F(PostgresPermissionsTest, ANetworkItemThatIsNoNetworkFailsTheCheck) {
    db_->exec("INSERT INTO peers_blacklist (item_type, item) VALUES ('network', 'not-a-network')");
    auto r = run_caller(store_->is_allow_connect("u-1", socket_addr("192.0.2.1", 1), "bob", "box"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text_with_causes().find("inet"), std::string::npos) << r.error().text_with_causes();
}

}  // namespace
}  // namespace kalvero_server

/*
 * Registers peers through the PostgreSQL store, one by one and in batches, and checks the rows
 * they leave along with status changes, keys, resets, peer lookups and the relay list. Tests
 * prepare and inspect tables with plain SQL through exec, while the store under test is used only
 * for the operation in question, so a fault in its reading cannot hide one in its writing.
 * Registration runs in steps: upsert, default group, then location. A later step can fail while
 * the earlier ones stay stored, so several tests look at the rows instead of the returned result.
 */
#include "pg_store_fixture.h"

#include "base/socket_addr.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kalvero_server {
namespace {

using kalvero_test::error_text;
using kalvero_test::run_caller;

// A function that returns a value cannot use ASSERT, so unparsable text records a failure and the
// test goes on with a default address.
SocketAddr addr_of(const std::string& text) {
    auto a = parse_socket_addr(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddr());
}

// Uuid and hostname carry the id, so values that end up in the wrong row or column are visible.
// Domain, relay and utc_offset keep their defaults; tests that need them set them.
ServerState peer(const std::string& id, const std::string& addr) {
    ServerState s = ServerState::make_default();
    s.id = id;
    s.uuid = fmt::format("uuid-{}", id);
    s.status = "online";
    s.addr = addr_of(addr);
    s.platform = "Linux";
    s.username = "bob";
    s.hostname = fmt::format("host-{}", id);
    s.version = "1.4.2";
    s.uname = "Linux 6.1";
    return s;
}

class PostgresServersTest : public kalvero_test::PgStoreTest {
protected:
    // One column of the peer's row as text, "<null>" for NULL.
    std::string column(const std::string& id, const std::string& expr) {
        // The expression goes into the SQL as it stands, so it can be a column name or a call such
        // as concat_ws. The id is not escaped either and must hold no quote. The cast to text is
        // needed before a number or a time can share COALESCE with '<null>'.
        return exec(fmt::format("SELECT COALESCE(({})::text, '<null>') FROM peers_server WHERE server_id = '{}'",
                                expr, id));
    }

    std::string groups_of(const std::string& id) {
        // In the link table server_id is the numeric row id, while in peers_server it is the
        // peer's text id, hence the join on s.id. A peer without groups gives an empty string, and
        // the ordering makes several groups comparable as one text.
        return exec(fmt::format("SELECT COALESCE(string_agg(g.group_id::text, ',' ORDER BY g.group_id), '') "
                                "FROM peers_server_groups g JOIN peers_server s ON s.id = g.server_id "
                                "WHERE s.server_id = '{}'", id));
    }

    // update_server ends with the location lookup's own outcome: its error,
    // or success with the first location of the address recorded.
    void expect_location_step(PostgresDatabase& store, const ServerState& s, const Result<void>& registered) {
        // Repeats the lookup for the same address and uses its answer as the expectation, so the
        // test holds whether or not a location lookup is available. The ASSERTs below leave only
        // this helper, not the test that called it.
        auto where = run_caller(store.get_server_location(s.addr));
        const std::string ip = s.addr.address().to_string();
        const std::string rows =
            exec(fmt::format("SELECT count(*) FROM geolocation_geolocation WHERE addr = '{}'", ip));
        if (!where) {
            ASSERT_FALSE(registered);
            EXPECT_EQ(registered.error().text_with_causes(), where.error().text_with_causes());
            EXPECT_EQ(rows, "0");
            return;
        }
        ASSERT_TRUE(registered) << error_text(registered);
        // A lookup that works but knows no place is a success: the peer is registered and no
        // location row is written.
        if (!*where) {
            EXPECT_EQ(rows, "0");
            return;
        }
        EXPECT_EQ(rows, "1");
        EXPECT_EQ(exec(fmt::format("SELECT concat_ws('|', lat, lon, country_iso, country, region, city) "
                                   "FROM geolocation_geolocation WHERE addr = '{}'", ip)),
                  fmt::format("{}|{}|{}|{}|{}|{}", (*where)->lat, (*where)->lon, (*where)->country_iso,
                              (*where)->country, (*where)->region, (*where)->city));
    }
};

TEST_F(PostgresServersTest, FirstRegistrationInsertsWithGroupAndLocationLaterOnesUpdate) {
    // An administrator's range with a city places the address once the
    // location lookup is there.
    exec("INSERT INTO geolocation_city (id, name, region, country, country_iso) "
         "VALUES (7, 'Lyon', 'Auvergne', 'France', 'FR')");
    exec("INSERT INTO peers_subnetgeo (cidr, lat, lon, city_id) VALUES ('10.0.0.0/8', 45.75, 4.85, 7)");
    auto s = store();

    ServerState first = peer("peer-1", "10.1.2.3:5000");
    // Relay and utc_offset are set only for the first registration, so the second one can show
    // that a missing value clears the column.
    first.relay = "relay-a";
    first.utc_offset = -120;
    auto registered = run_caller(s->update_server(first));
    expect_location_step(*s, first, registered);

    // concat_ws leaves out NULL values, so an unexpected NULL would shorten this text. Columns
    // that should be NULL are therefore read one at a time below.
    EXPECT_EQ(column("peer-1", "concat_ws('|', addr, uuid, platform, hostname, username, version, relay_id, "
                               "uname, status, utc_offset, free_tier)"),
              "10.1.2.3:5000|uuid-peer-1|Linux|host-peer-1|bob|1.4.2|relay-a|Linux 6.1|online|-120|t");
    EXPECT_EQ(column("peer-1", "updated"), "<null>");
    EXPECT_EQ(column("peer-1", "domain"), "<null>");
    EXPECT_EQ(column("peer-1", "user_id"), "<null>");
    EXPECT_EQ(groups_of("peer-1"), "2");  // the default group when the setting is absent
    const std::string created = column("peer-1", "created");

    // The second registration changes the address, hostname, version and status, but the first
    // uuid stays stored. The creation time stays too, updated is filled in, and the group link is
    // not added again.
    ServerState again = peer("peer-1", "10.1.2.3:6000");
    again.uuid = "another-uuid";
    again.status = "offline";
    again.hostname = "renamed";
    again.version = "1.5.0";
    again.relay.reset();
    auto re = run_caller(s->update_server(again));
    expect_location_step(*s, again, re);

    EXPECT_EQ(column("peer-1", "concat_ws('|', addr, uuid, hostname, version, status, free_tier)"),
              "10.1.2.3:6000|uuid-peer-1|renamed|1.5.0|offline|t");
    EXPECT_EQ(column("peer-1", "relay_id"), "<null>");
    EXPECT_EQ(column("peer-1", "utc_offset"), "<null>");
    EXPECT_NE(column("peer-1", "updated"), "<null>");
    EXPECT_EQ(column("peer-1", "created"), created);
    EXPECT_EQ(groups_of("peer-1"), "2");
    EXPECT_EQ(exec("SELECT count(*) FROM peers_server_groups"), "1");
    EXPECT_EQ(exec("SELECT count(*) FROM peers_server"), "1");
}

TEST_F(PostgresServersTest, DefaultGroupComesFromTheSettingAndABadOneFailsAfterTheUpsert) {
    struct Case {
        const char* python_value;  // nullptr: setting absent
        std::optional<std::string> group;  // nothing: the registration fails
        const char* error_part;
    };
    // The setting is stored as a Python value and may be a quoted string or a bare number. It has
    // to read as a signed 32-bit integer: 2147483647 is accepted, 2147483648 is too large. A
    // leading plus is allowed, but a trailing space is not.
    const Case cases[] = {
        {nullptr, "2", ""},
        {"\"-7\"", "-7", ""},
        {"\"+3\"", "3", ""},
        {"5", "5", ""},
        {"\"2147483647\"", "2147483647", ""},
        {"\"-2147483648\"", "-2147483648", ""},
        {"\"2 \"", std::nullopt, "invalid digit"},
        {"\"\"", std::nullopt, "empty string"},
        {"\"2147483648\"", std::nullopt, "too large"},
        {"\"-\"", std::nullopt, "invalid digit"},
        {"True", std::nullopt, "invalid digit"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.python_value ? c.python_value : "(absent)");
        if (c.python_value) {
            set_option("DEFAULT_PEER_GROUP", c.python_value);
        } else {
            exec("DELETE FROM constance_config");
        }
        auto s = store();  // a fresh settings cache per case
        // A new id per case makes each call a first registration, the one that links the default
        // group.
        const std::string id = "grp-" + std::to_string(n++);
        // 192.0.2.0/24 is in no range and no city database here.
        auto r = run_caller(s->update_server(peer(id, "192.0.2.1:1")));
        // The peer's row is written before the group setting is read and is not rolled back when
        // that setting is unusable.
        EXPECT_EQ(column(id, "status"), "online");  // the upsert stays in every case
        if (c.group) {
            // With a good group the registration can still fail in its location step, so its
            // success is compared with that of the lookup. The group link must be there either
            // way.
            auto where = run_caller(s->get_server_location(addr_of("192.0.2.1:1")));
            EXPECT_EQ(static_cast<bool>(r), static_cast<bool>(where)) << error_text(r);
            EXPECT_EQ(groups_of(id), *c.group);
        } else {
            // The error has to name both the reason and the setting, so an administrator can find
            // the value to correct. No group is linked, not even group 2.
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text_with_causes().find(c.error_part), std::string::npos) << error_text(r);
            EXPECT_NE(r.error().text_with_causes().find("DEFAULT_PEER_GROUP"), std::string::npos);
            EXPECT_EQ(groups_of(id), "");
        }
    }
}

TEST_F(PostgresServersTest, DomainLinksTheOneAccountNamedUserAtDomain) {
    // The web application's own schema decides whether usernames are
    // unique; the server must cope with two accounts of one name.
    exec("ALTER TABLE account_user DROP CONSTRAINT account_user_username_key");
    exec("INSERT INTO account_user (id, username) VALUES (41, 'bob@example.org'), (42, 'bob'), "
         "(43, 'carol@example.org'), (44, 'dave@example.org'), (45, 'dave@example.org'), (46, 'o''b@x.org')");
    auto s = store();
    struct Case {
        const char* id;
        const char* username;
        std::optional<std::string> domain;
        const char* user_id;
    };
    const Case cases[] = {
        {"d1", "bob", "example.org", "41"},
        {"d2", "bob", std::nullopt, "<null>"},     // no domain: no lookup, even with an account "bob"
        {"d3", "carol", "other.org", "<null>"},    // no such account
        {"d4", "dave", "example.org", "<null>"},   // two such accounts
        {"d5", "o'b", "x.org", "46"},
    };
    // The result of update_server is ignored because it also depends on the location lookup; the
    // stored columns tell what the domain step did.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ServerState p = peer(c.id, "192.0.2.9:9");
        p.username = c.username;
        p.domain = c.domain;
        (void)run_caller(s->update_server(p));
        EXPECT_EQ(column(c.id, "user_id"), c.user_id);
        EXPECT_EQ(column(c.id, "domain"), c.domain.value_or("<null>"));
    }

    // The link follows the accounts on every registration.
    exec("INSERT INTO account_user (id, username) VALUES (47, 'bob@example.org')");
    ServerState p = peer("d1", "192.0.2.9:9");
    p.domain = "example.org";
    (void)run_caller(s->update_server(p));
    // Accounts 41 and 47 now share the name, so the match is no longer unique and the earlier link
    // to 41 is removed instead of kept.
    EXPECT_EQ(column("d1", "user_id"), "<null>");
}

TEST_F(PostgresServersTest, StatusKeyAndResetChangeOnlyTheirColumns) {
    // a and b share an address and port, and d differs from them only in the port. This shows that
    // set_status changes all peers at one endpoint and not everything behind one IP address.
    exec("INSERT INTO peers_server (server_id, addr, status, created) VALUES "
         "('a', '192.0.2.1:10', 'online', NOW()), ('b', '192.0.2.1:10', 'online', NOW()), "
         "('c', '[2001:db8::1]:10', 'online', NOW()), ('d', '192.0.2.1:11', 'offline', NOW())");
    exec("INSERT INTO peers_connection (uuid, client_id, server_id, punch_type, status_message, created, finished) "
         "VALUES ('open', 'x', 'a', 'AUTO', 's', NOW(), NULL), "
         "('done', 'x', 'a', 'AUTO', 's', NOW(), '2020-01-01 00:00:00+00')");
    auto s = store();

    ASSERT_TRUE(run_caller(s->set_status(addr_of("192.0.2.1:10"), "offline")));
    // d was offline from the start, so only its empty updated column shows that the call left it
    // alone.
    EXPECT_EQ(exec("SELECT string_agg(server_id || '=' || status || '/' || (updated IS NOT NULL)::text, ' ' "
                   "ORDER BY server_id) FROM peers_server"),
              "a=offline/true b=offline/true c=online/false d=offline/false");
    // The address has to be written in the stored form, with brackets around IPv6, for the row to
    // be found.
    ASSERT_TRUE(run_caller(s->set_status(addr_of("[2001:db8::1]:10"), "offline")));
    EXPECT_EQ(column("c", "status"), "offline");
    ASSERT_TRUE(run_caller(s->set_status(addr_of("198.51.100.1:1"), "online")));  // nobody there

    // The quote and the backslash in the key would be damaged by careless quoting. Storing a key
    // leaves updated empty, and an id that no row holds is accepted without an error, as the last
    // call with "nobody" shows.
    ASSERT_TRUE(run_caller(s->set_master_key("d", "key'\\", "-----BEGIN CERTIFICATE-----\nX\n")));
    EXPECT_EQ(column("d", "secret"), "key'\\");
    EXPECT_EQ(column("d", "updated"), "<null>");
    auto d = run_caller(s->get_server("d"));
    ASSERT_TRUE(d && *d) << error_text(d);
    EXPECT_TRUE((*d)->has_certifiate);
    EXPECT_EQ((*d)->secret, "key'\\");
    ASSERT_TRUE(run_caller(s->set_master_key("nobody", "k", "c")));

    // All peers are offline by now, so two are put back online to give the reset something to
    // change.
    exec("UPDATE peers_server SET status = 'online' WHERE server_id IN ('a', 'c')");
    ASSERT_TRUE(run_caller(s->reset_statuses()));
    EXPECT_EQ(exec("SELECT count(*) FROM peers_server WHERE status <> 'offline'"), "0");
    EXPECT_EQ(exec("SELECT count(*) FROM peers_connection WHERE finished IS NULL"), "0");
    // The reset closes only open connections and keeps the finish time of one that had already
    // ended.
    EXPECT_EQ(exec("SELECT finished::text FROM peers_connection WHERE uuid = 'done'"), "2020-01-01 00:00:00+00");
}

TEST_F(PostgresServersTest, SinglePeerReads) {
    // The newest peer of h and u is neither the first nor the last row inserted, so row order
    // cannot give the right answer by chance. other-uuid is newer still but has a different uuid,
    // so matching the hostname alone would return it.
    exec("INSERT INTO peers_server (server_id, addr, status, hostname, uuid, created) VALUES "
         "('old', '192.0.2.1:1', 'online', 'h', 'u', '2024-01-01 00:00:00+00'), "
         "('new', '192.0.2.1:2', 'online', 'h', 'u', '2024-06-01 00:00:00+00'), "
         "('mid', '192.0.2.1:3', 'online', 'h', 'u', '2024-03-01 00:00:00+00'), "
         "('other-uuid', '192.0.2.1:4', 'online', 'h', 'v', '2025-01-01 00:00:00+00')");
    auto s = store();

    auto one = run_caller(s->get_server("mid"));
    ASSERT_TRUE(one && *one) << error_text(one);
    EXPECT_EQ((*one)->id, "mid");
    EXPECT_EQ(format_socket_addr((*one)->addr), "192.0.2.1:3");
    // An unknown id is a successful answer without a peer. A stored row whose address cannot be
    // parsed is an error instead, as the end of this test shows.
    auto none = run_caller(s->get_server("missing"));
    ASSERT_TRUE(none) << error_text(none);
    EXPECT_FALSE(*none);

    auto newest = run_caller(s->get_servers_by_hostname("h", "u"));
    ASSERT_TRUE(newest && *newest) << error_text(newest);
    EXPECT_EQ((*newest)->id, "new");
    auto no_match = run_caller(s->get_servers_by_hostname("h", "w"));
    ASSERT_TRUE(no_match) << error_text(no_match);
    EXPECT_FALSE(*no_match);

    // Without the unique key an ID can be stored twice: then neither row is the peer.
    exec("ALTER TABLE peers_server DROP CONSTRAINT peers_server_server_id_key");
    exec("INSERT INTO peers_server (server_id, addr, status, created) VALUES ('mid', '192.0.2.1:5', 'online', NOW())");
    auto twice = run_caller(s->get_server("mid"));
    ASSERT_TRUE(twice) << error_text(twice);
    EXPECT_FALSE(*twice);

    exec("INSERT INTO peers_server (server_id, addr, status, created) VALUES ('bad', 'no-port', 'online', NOW())");
    EXPECT_FALSE(run_caller(s->get_server("bad")));
}

TEST_F(PostgresServersTest, RelaysAreTheEnabledOnesByHost) {
    // r2 is inserted before r1 to show the ordering by host, and missing coordinates are read as
    // 0.0. The disabled r0 would sort first if it were let through.
    exec("INSERT INTO peers_relay (host, lat, lon, enabled) VALUES ('r2', 1.5, -2.25, TRUE), "
         "('r1', NULL, NULL, TRUE), ('r0', 9, 9, FALSE)");
    auto s = store();
    auto relays = run_caller(s->get_relays());
    ASSERT_TRUE(relays) << error_text(relays);
    EXPECT_EQ(*relays, (std::vector<Relay>{{"r1", 0.0, 0.0}, {"r2", 1.5, -2.25}}));
    exec("UPDATE peers_relay SET enabled = FALSE");
    relays = run_caller(s->get_relays());
    ASSERT_TRUE(relays) << error_text(relays);
    EXPECT_TRUE(relays->empty());
}

// Texts that a quoted-literal batch would have to escape, and some that
// would break it or the statement if it did not.
const std::vector<std::string> awkward_texts = {
    "o'brien", "back\\slash", "both ' and \\", "100%", "%s%d", "$1", "\"quoted\"", "Zürich 東京 🚀",
    "'); DROP TABLE peers_server; --", "E'\\x41'", "tab\there", "line\nbreak", "{a,b}", "NULL", "", " ",
};

TEST_F(PostgresServersTest, BatchStoresEveryTextExactly) {
    std::vector<ServerState> batch;
    for (std::size_t i = 0; i < awkward_texts.size(); ++i) {
        const std::string id = "b" + std::to_string(i);
        // The row exists beforehand because a batch only updates. The keep- values sit in columns
        // that a batch leaves alone, although the peers below carry new values for them.
        exec(fmt::format("INSERT INTO peers_server (server_id, addr, status, uuid, platform, relay_id, created) "
                         "VALUES ('{}', '192.0.2.1:1', 'online', 'keep-uuid', 'keep-platform', 'keep-relay', NOW())",
                         id));
        ServerState p = peer(id, "[2001:db8::" + std::to_string(i + 1) + "]:4000");
        const std::string& t = awkward_texts[i];
        p.username = t;
        // Each column gets its own variation of the text, so swapped columns show up. For the
        // empty text the version is "v", the hostname "h" and the uname still empty.
        p.version = t + "v";
        p.status = "offline";
        p.hostname = fmt::format("h{}", t);
        p.uname = t + t;
        // Rows with an even index have no domain and the others use the text itself. The word NULL
        // has index 13, so it must be stored as four letters, not as a missing value.
        p.domain = i % 2 ? std::optional<std::string>(t) : std::nullopt;
        p.uuid = "new-uuid";
        p.platform = "new-platform";
        p.relay = "new-relay";
        batch.push_back(p);
    }
    // An id without a row is neither inserted nor reported as an error.
    ServerState unknown = peer("not-stored", "192.0.2.2:2");
    batch.push_back(unknown);
    const auto expected = batch;

    auto s = store();
    auto r = run_caller(s->update_servers(batch));
    ASSERT_TRUE(r) << error_text(r);

    // Stops one short because the last entry is the peer that has no row.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        const ServerState& want = expected[i];
        SCOPED_TRACE(awkward_texts[i]);
        auto got = run_caller(s->get_server(want.id));
        ASSERT_TRUE(got && *got) << error_text(got);
        EXPECT_EQ((*got)->addr, want.addr);
        EXPECT_EQ((*got)->username, want.username);
        EXPECT_EQ((*got)->version, want.version);
        EXPECT_EQ((*got)->status, "offline");
        EXPECT_EQ((*got)->hostname, want.hostname);
        EXPECT_EQ((*got)->uname, want.uname);
        EXPECT_EQ((*got)->domain, want.domain);
        EXPECT_TRUE((*got)->updated);
        // Not part of the batch: stays as it was.
        EXPECT_EQ((*got)->uuid, "keep-uuid");
        EXPECT_EQ((*got)->platform, "keep-platform");
        EXPECT_EQ((*got)->relay, "keep-relay");
    }
    EXPECT_EQ(exec("SELECT count(*) FROM peers_server WHERE server_id = 'not-stored'"), "0");
    EXPECT_EQ(exec("SELECT count(*) FROM peers_server"), std::to_string(awkward_texts.size()));
}

TEST_F(PostgresServersTest, BatchLeavesOutOnlyTheRowsThatCannotBeStored) {
    // A web application schema with a length limit on one column.
    exec("ALTER TABLE peers_server ALTER COLUMN hostname TYPE varchar(12)");
    for (const char* id : {"ok1", "nul", "long", "ok2", "bad-utf8"}) {
        exec(fmt::format("INSERT INTO peers_server (server_id, addr, status, hostname, created) "
                         "VALUES ('{}', '192.0.2.1:1', 'online', 'before', NOW())", id));
    }
    std::vector<ServerState> batch = {peer("ok1", "192.0.2.3:1"), peer("nul", "192.0.2.3:2"),
                                      peer("long", "192.0.2.3:3"), peer("ok2", "192.0.2.3:4"),
                                      peer("bad-utf8", "192.0.2.3:5")};
    batch[0].hostname = "fine";
    // The length is passed because a plain string literal would end at the NUL and leave just
    // "nul".
    batch[1].username = std::string("nul\0byte", 8);
    batch[1].hostname = "nul-host";
    // 23 characters, beyond the limit of 12 set above.
    batch[2].hostname = "far-too-long-for-twelve";
    batch[3].hostname = "also fine";
    batch[4].uname = "\xff\xfe";
    // peer() would have given host-bad-utf8, which has 13 characters and breaks the length limit
    // as well. The shorter name leaves the uname as this row's only problem.
    batch[4].hostname = "bad-host";

    auto s = store();
    auto r = run_caller(s->update_servers(batch));
    // An error does not mean that nothing was stored: ok1 and ok2 are written and the other three
    // rows keep their old values. The error counts the rows left out and gives a reason for each.
    ASSERT_FALSE(r);
    const std::string why = r.error().text_with_causes();
    EXPECT_NE(why.find("3 of 5"), std::string::npos) << why;
    EXPECT_NE(why.find("server_id \"nul\": username holds a NUL byte"), std::string::npos) << why;
    // This reason is PostgreSQL's own message, so that row was refused by the server, while the
    // NUL and UTF-8 reasons name the field concerned.
    EXPECT_NE(why.find("server_id \"long\": ERROR:  value too long for type character varying(12)"), std::string::npos) << why;
    EXPECT_NE(why.find("server_id \"bad-utf8\": uname is not valid UTF-8"), std::string::npos) << why;

    EXPECT_EQ(exec("SELECT string_agg(server_id || '=' || hostname, ' ' ORDER BY server_id) FROM peers_server"),
              "bad-utf8=before long=before nul=before ok1=fine ok2=also fine");
}

TEST_F(PostgresServersTest, BatchOfTenThousandIsOneStatementBeyondTheParameterLimit) {
    // 10000 rows of 8 values each: more than a statement's 65535 parameters.
    exec("INSERT INTO peers_server (server_id, addr, status, created) "
         "SELECT 'p' || n, '192.0.2.1:1', 'online', NOW() FROM generate_series(1, 10000) AS n");
    std::vector<ServerState> batch;
    // 10000 rows of 8 values make 80000, so one parameter per value would exceed the limit. The
    // port repeats the number in the id, which ties each address to its row.
    for (int n = 1; n <= 10000; ++n) {
        ServerState p = peer(fmt::format("p{}", n), fmt::format("198.51.100.7:{}", n));
        p.status = "offline";
        batch.push_back(std::move(p));
    }
    auto s = store(1);
    auto r = run_caller(s->update_servers(std::move(batch)));
    ASSERT_TRUE(r) << error_text(r);
    // substr drops the leading p, so p123 counts only if its address ends in :123. Values written
    // to the wrong row would lower the count even if all rows were updated.
    EXPECT_EQ(exec("SELECT count(*) FROM peers_server WHERE status = 'offline' "
                   "AND addr = '198.51.100.7:' || substr(server_id, 2)"),
              "10000");
}

}  // namespace
}  // namespace kalvero_server

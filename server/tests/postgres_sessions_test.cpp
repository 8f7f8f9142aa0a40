#include "pg_store_fixture.h"

#include "base/socket_addr.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kalvero_server {
namespace {

using kalvero_test::error_text;
using kalvero_test::run_caller;

qrt::ConnectionsTraffic traffic(std::vector<std::tuple<std::string, bool, std::int64_t>> rows) {
    qrt::ConnectionsTraffic t;
    for (auto& [uuid, active, bytes] : rows) {
        auto* c = t.add_connections();
        c->set_uuid(uuid);
        c->set_active(active);
        c->set_traffic(bytes);
    }
    return t;
}

qrt::ConnectionsClose close_of(const std::string& addr) {
    qrt::ConnectionsClose c;
    c.set_addr(addr);
    return c;
}

class PostgresSessionsTest : public kalvero_test::PgStoreTest {
protected:
    // Columns of a session row joined by "|", NULL shown as "<null>"
    // (expressions without commas of their own).
    std::string session(const std::string& uuid, const std::string& columns) {
        std::string shown;
        std::size_t start = 0;
        while (start <= columns.size()) {
            auto end = columns.find(',', start);
            if (end == std::string::npos) end = columns.size();
            shown += fmt::format(", COALESCE(({})::text, '<null>')", columns.substr(start, end - start));
            start = end + 1;
        }
        return exec(fmt::format("SELECT concat_ws('|'{}) FROM peers_connection WHERE uuid = '{}'", shown, uuid));
    }

    std::string jobs() {
        return exec("SELECT COALESCE(string_agg(concat_ws('|', queue, status, task, args::text, priority, "
                    "(created_at IS NOT NULL AND execute_at IS NOT NULL)::text), E'\\n' ORDER BY id), '') FROM pgq_job");
    }
};

TEST_F(PostgresSessionsTest, SessionOpenedAndClosedLeavesItsRowAndJobs) {
    set_option("WRITE_SESSIONS_TO_SYSLOG", "True");
    auto s = store();

    ASSERT_TRUE(run_caller(s->set_connection("sess-1", "client-1", "server-1", qrt::RELAY, "Connecting \"now\"",
                                             "relay-9", 77)));
    EXPECT_EQ(session("sess-1", "client_id, server_id, user_id, punch_type, status_message, relay_id, traffic, "
                                "created IS NOT NULL, finished"),
              "client-1|server-1|77|RELAY|Connecting \"now\"|relay-9|0|true|<null>");

    ASSERT_TRUE(run_caller(s->finish_connection("sess-1", "Closed by peer", "client-1", "server-1")));
    EXPECT_EQ(session("sess-1", "status_message, finished IS NOT NULL"), "Closed by peer|true");
    const std::string finished = session("sess-1", "finished");

    // An end for a session already ended changes nothing, but is still reported.
    ASSERT_TRUE(run_caller(s->finish_connection("sess-1", "again", "client-1", "server-1")));
    EXPECT_EQ(session("sess-1", "status_message, finished"), "Closed by peer|" + finished);

    const std::string expected_jobs[] = {
        R"(execute|pending|session_status|{"payload":{"client_id":"client-1","status":"Connecting \"now\"","uuid":"sess-1"},"server_id":"server-1"}|0|true)",
        R"(execute|pending|session_status|{"payload":{"client_id":"client-1","status":"Closed by peer","uuid":"sess-1"},"server_id":"server-1"}|0|true)",
        R"(execute|pending|session_status|{"payload":{"client_id":"client-1","status":"again","uuid":"sess-1"},"server_id":"server-1"}|0|true)",
    };
    EXPECT_EQ(jobs(), expected_jobs[0] + "\n" + expected_jobs[1] + "\n" + expected_jobs[2]);
    // The status text comes back unchanged from the stored JSON.
    auto payload = nlohmann::json::parse(exec("SELECT args::text FROM pgq_job ORDER BY id LIMIT 1"));
    EXPECT_EQ(payload["payload"]["status"], "Connecting \"now\"");

    // A second start reopens the row with the new status; the rest stays.
    exec("UPDATE peers_connection SET traffic = 500");
    const std::string created = session("sess-1", "created");
    ASSERT_TRUE(run_caller(s->set_connection("sess-1", "other", "other", qrt::NAT, "Reopened", std::nullopt,
                                             std::nullopt)));
    EXPECT_EQ(session("sess-1", "client_id, server_id, user_id, punch_type, status_message, relay_id, traffic, "
                                "created, finished"),
              "client-1|server-1|77|RELAY|Reopened|relay-9|500|" + created + "|<null>");
}

TEST_F(PostgresSessionsTest, SessionJobsOnlyWhenTheSettingIsExactlyTrue) {
    struct Case {
        const char* python_value;  // nullptr: absent
        bool jobs;
    };
    const Case cases[] = {{"True", true}, {"\"True\"", true}, {"\"true\"", false}, {"False", false},
                          {"1", false},   {nullptr, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.python_value ? c.python_value : "(absent)");
        exec("DELETE FROM pgq_job");
        exec("DELETE FROM constance_config");
        if (c.python_value) set_option("WRITE_SESSIONS_TO_SYSLOG", c.python_value);
        auto s = store();
        const std::string uuid = "u" + std::to_string(n++);
        ASSERT_TRUE(run_caller(s->set_connection(uuid, "c", "s", qrt::AUTO, "m", std::nullopt, std::nullopt)));
        ASSERT_TRUE(run_caller(s->finish_connection(uuid, "m", "c", "s")));
        EXPECT_EQ(exec("SELECT count(*) FROM pgq_job"), c.jobs ? "2" : "0");
    }

    // A setting that cannot be read drops the event without failing the session.
    exec("DELETE FROM pgq_job");
    exec("UPDATE constance_config SET value = 'not base64!' WHERE key = 'WRITE_SESSIONS_TO_SYSLOG'");
    exec("INSERT INTO constance_config (key, value) VALUES ('WRITE_SESSIONS_TO_SYSLOG', 'not base64!') "
         "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
    auto s = store();
    ASSERT_TRUE(run_caller(s->set_connection("bad-setting", "c", "s", qrt::AUTO, "m", std::nullopt, std::nullopt)));
    EXPECT_EQ(session("bad-setting", "status_message"), "m");
    EXPECT_EQ(exec("SELECT count(*) FROM pgq_job"), "0");
}

TEST_F(PostgresSessionsTest, FailedJobInsertIsLoggedAndTheSessionStands) {
    set_option("WRITE_SESSIONS_TO_SYSLOG", "True");
    exec("ALTER TABLE pgq_job RENAME TO pgq_job_gone");
    kalvero_test::LogCapture log;
    auto s = store();
    auto r = run_caller(s->set_connection("j1", "c", "s", qrt::LOCAL, "m", std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(session("j1", "punch_type"), "LOCAL");
    ASSERT_TRUE(run_caller(s->finish_connection("j1", "bye", "c", "s")));
    const std::string lines = log.text();
    for (const char* line : {"debug kalvero_server::database Set connection j1: m\n",
                             "debug kalvero_server::database Finish connection j1: bye\n",
                             "error kalvero_server::database Failed to push event: "}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
    }
    EXPECT_EQ(session("j1", "status_message, finished IS NOT NULL"), "bye|true");
}

TEST_F(PostgresSessionsTest, LateReportCreatesAClosedRowOnce) {
    auto s = store();
    ASSERT_TRUE(run_caller(s->add_old_connection("late", "c1", "s1", qrt::NAT, "Done", 90)));
    EXPECT_EQ(session("late", "client_id, server_id, punch_type, status_message, traffic, user_id, relay_id, "
                              "extract(epoch FROM finished - created)::int"),
              "c1|s1|NAT|Done|0|<null>|<null>|90");
    const std::string before = session("late", "created, finished");
    ASSERT_TRUE(run_caller(s->add_old_connection("late", "c2", "s2", qrt::AUTO, "Other", 5)));
    EXPECT_EQ(session("late", "client_id, status_message, created, finished"), "c1|Done|" + before);
    EXPECT_EQ(exec("SELECT count(*) FROM pgq_job"), "0");
    // Beyond bigint the database refuses the duration rather than wrapping it.
    EXPECT_FALSE(run_caller(s->add_old_connection("huge", "c", "s", qrt::NAT, "x", UINT64_MAX)));
    EXPECT_EQ(exec("SELECT count(*) FROM peers_connection WHERE uuid = 'huge'"), "0");
    // The longest duration a peer may report still has a start the column can hold.
    EXPECT_TRUE(run_caller(s->add_old_connection("oldest", "c", "s", qrt::NAT, "x", 200'000'000'000)));
    EXPECT_EQ(exec("SELECT count(*) FROM peers_connection WHERE uuid = 'oldest'"), "1");
}

TEST_F(PostgresSessionsTest, TrafficReportUpdatesOpensAndFinishes) {
    exec("INSERT INTO peers_connection (uuid, client_id, server_id, punch_type, status_message, created, finished) "
         "VALUES ('open', 'c', 's', 'AUTO', 'Running', NOW(), NULL), "
         "('closed', 'c', 's', 'AUTO', 'Ended', NOW(), '2020-01-01 00:00:00+00'), "
         "('to-close', 'c', 's', 'AUTO', 'Running', NOW(), NULL), "
         "('untouched', 'c', 's', 'AUTO', 'Running', NOW(), NULL)");
    auto s = store();
    ASSERT_TRUE(run_caller(s->update_connections(traffic({{"open", true, 1234567890123},
                                                          {"closed", true, -5},
                                                          {"to-close", false, 42},
                                                          {"unknown", false, 1}}))));
    EXPECT_EQ(session("open", "traffic, status_message, finished"), "1234567890123|Running|<null>");
    EXPECT_EQ(session("closed", "traffic, status_message, finished"), "-5|Ended|<null>");
    EXPECT_EQ(session("to-close", "traffic, status_message, finished IS NOT NULL"), "42|OK|true");
    EXPECT_EQ(session("untouched", "traffic, status_message, finished"), "0|Running|<null>");
    EXPECT_EQ(exec("SELECT count(*) FROM peers_connection"), "4");

    // The same inactive report again keeps the first finish time.
    exec("UPDATE peers_connection SET finished = '2021-02-03 04:05:06+00' WHERE uuid = 'to-close'");
    ASSERT_TRUE(run_caller(s->update_connections(traffic({{"to-close", false, 43}}))));
    EXPECT_EQ(session("to-close", "traffic, finished"), "43|2021-02-03 04:05:06+00");

    // An empty report sends nothing: it succeeds even with the table gone.
    exec("ALTER TABLE peers_connection RENAME TO peers_connection_gone");
    EXPECT_TRUE(run_caller(s->update_connections(qrt::ConnectionsTraffic())));
    EXPECT_FALSE(run_caller(s->update_connections(traffic({{"open", true, 1}}))));
}

TEST_F(PostgresSessionsTest, TrafficReportMatchesEveryUuidExactly) {
    const std::vector<std::string> uuids = {"o'brien", "back\\slash", "100%", "Zürich 東京", "'),('x',true,1)--",
                                            "$1", "E'\\x41'", "{a,b}", ""};
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        exec(fmt::format("INSERT INTO peers_connection (uuid, client_id, server_id, punch_type, status_message, "
                         "created) VALUES ({}, 'c', 's', 'AUTO', 'm', NOW())",
                         "convert_from(decode('" + [&] {
                             std::string hex;
                             for (unsigned char ch : uuids[i]) hex += fmt::format("{:02x}", ch);
                             return hex;
                         }() + "', 'hex'), 'UTF8')"));
    }
    exec("INSERT INTO peers_connection (uuid, client_id, server_id, punch_type, status_message, created) "
         "VALUES ('x', 'c', 's', 'AUTO', 'm', NOW())");
    std::vector<std::tuple<std::string, bool, std::int64_t>> rows;
    for (std::size_t i = 0; i < uuids.size(); ++i) rows.emplace_back(uuids[i], false, static_cast<std::int64_t>(i + 1));
    rows.emplace_back(std::string("nul\0uuid", 8), false, 99);
    auto s = store();
    auto r = run_caller(s->update_connections(traffic(rows)));
    // The one uuid PostgreSQL cannot hold is refused alone, by position.
    ASSERT_FALSE(r);
    EXPECT_NE(error_text(r).find("1 of 10 sessions not stored: session 9: uuid holds a NUL byte"), std::string::npos)
        << error_text(r);
    EXPECT_EQ(exec("SELECT string_agg(traffic::text, ',' ORDER BY traffic) FROM peers_connection WHERE status_message = 'OK'"),
              "1,2,3,4,5,6,7,8,9");
    EXPECT_EQ(session("x", "traffic, status_message"), "0|m");
}

TEST_F(PostgresSessionsTest, CloseConnectionsMarksThePeerOfflineAndFinishesBothSides) {
    exec("INSERT INTO peers_server (server_id, addr, status, created) VALUES "
         "('gone', '[2001:db8::5]:7000', 'online', NOW()), ('stays', '192.0.2.1:1', 'online', NOW())");
    exec("INSERT INTO peers_connection (uuid, client_id, server_id, punch_type, status_message, created, finished) "
         "VALUES ('as-server', 'stays', 'gone', 'AUTO', 'm', NOW(), NULL), "
         "('as-client', 'gone', 'stays', 'AUTO', 'm', NOW(), NULL), "
         "('others', 'stays', 'stays', 'AUTO', 'm', NOW(), NULL), "
         "('ended', 'gone', 'stays', 'AUTO', 'm', NOW(), '2020-01-01 00:00:00+00')");
    auto s = store();
    ASSERT_TRUE(run_caller(s->close_connections(close_of("[2001:db8:0::5]:7000"))));
    EXPECT_EQ(exec("SELECT string_agg(server_id || '=' || status, ' ' ORDER BY server_id) FROM peers_server"),
              "gone=offline stays=online");
    EXPECT_EQ(exec("SELECT string_agg(uuid || '=' || COALESCE(finished::text, 'open'), ' ' ORDER BY uuid) "
                   "FROM peers_connection WHERE uuid <> 'ended'"),
              "as-client=" + session("as-client", "finished") + " as-server=" + session("as-server", "finished") +
                  " others=open");
    EXPECT_EQ(session("as-server", "finished IS NOT NULL"), "true");
    EXPECT_EQ(session("ended", "finished"), "2020-01-01 00:00:00+00");

    // A text that is no socket address fails before any statement.
    exec("ALTER TABLE peers_server RENAME TO peers_server_gone");
    for (const char* bad : {"", "192.0.2.1", "not an address", "[::1:80"}) {
        SCOPED_TRACE(bad);
        auto r = run_caller(s->close_connections(close_of(bad)));
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r).find("peers_server"), std::string::npos) << error_text(r);
    }
}

}  // namespace
}  // namespace kalvero_server

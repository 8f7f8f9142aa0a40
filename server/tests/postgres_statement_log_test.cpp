// What the store sends as statement text: with log_statement = all on the
// test database the server logs every statement it runs, and no value that
// a peer supplied may appear in one; values travel as parameters only.

#include "pg_store_fixture.h"

#include "base/socket_addr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kalvero_server {
namespace {

using kalvero_test::error_text;
using kalvero_test::run_caller;

// Part of every text a peer supplies below; the numbers are the peer's too.
const std::string marker = "Qz8'\"%\\ü;--";
const std::vector<std::string> peer_numbers = {"918273645", "564738291", "7707", "4321"};

std::string read_from(const std::string& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Log entries start with the default prefix, a timestamp "YYYY-MM-DD ...";
// other lines continue the entry before them.
std::vector<std::string> entries_of(const std::string& text) {
    std::vector<std::string> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const bool starts = line.size() > 11 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' &&
                            line[7] == '-' && line[10] == ' ';
        if (starts || entries.empty()) {
            entries.push_back(line);
        } else {
            entries.back() += "\n" + line;
        }
    }
    return entries;
}

class PostgresStatementLogTest : public kalvero_test::PgStoreTest {};

TEST_F(PostgresStatementLogTest, NoPeerValueIsPartOfAStatementText) {
    const auto log_path = kalvero_test::env("KALVERO_TEST_PG_LOG");
    if (!log_path) GTEST_SKIP() << "KALVERO_TEST_PG_LOG not set (scripts/services writes it)";
    try {
        exec("ALTER DATABASE " + db_->name() + " SET log_statement = 'all'");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "cannot log this database's statements: " << e.what();
    }
    exec("INSERT INTO peers_server (server_id, addr, status, created) VALUES "
         "('batch-a', '192.0.2.1:1', 'online', NOW())");
    const auto start = std::filesystem::file_size(*log_path);

    const auto m = [](const std::string& what) { return what + marker; };
    const SocketAddr addr = *parse_socket_addr("192.0.2.77:4321");
    ServerState p = ServerState::make_default();
    p.id = m("id");
    p.uuid = m("uuid");
    p.status = "online";
    p.addr = addr;
    p.platform = m("platform");
    p.username = m("user");
    p.hostname = m("host");
    p.version = m("version");
    p.relay = m("relay");
    p.uname = m("uname");
    p.domain = m("domain");
    p.utc_offset = 7707;

    ServerState batch_row = p;
    batch_row.id = "batch-a";

    auto s = store(1);
    // Outcomes do not matter here (the location lookup may not be there
    // yet), only what went over the wire.
    (void)run_caller(s->update_server(p));
    EXPECT_TRUE(run_caller(s->set_status(addr, "offline")));
    EXPECT_TRUE(run_caller(s->set_master_key(p.id, m("key"), m("cert"))));
    EXPECT_TRUE(run_caller(s->get_server(p.id)));
    EXPECT_TRUE(run_caller(s->get_servers_by_hostname(p.hostname, p.uuid)));
    EXPECT_TRUE(run_caller(s->update_servers({batch_row, p})));
    EXPECT_TRUE(run_caller(s->set_connection(m("sess"), m("client"), m("server"), qrt::RELAY, m("status"),
                                             m("relay"), 918273645)));
    EXPECT_TRUE(run_caller(s->finish_connection(m("sess"), m("status"), m("client"), m("server"))));
    EXPECT_TRUE(run_caller(s->add_old_connection(m("old"), m("client"), m("server"), qrt::NAT, m("status"), 7707)));
    qrt::ConnectionsTraffic t;
    auto* c = t.add_connections();
    c->set_uuid(m("sess"));
    c->set_active(true);
    c->set_traffic(564738291);
    EXPECT_TRUE(run_caller(s->update_connections(t)));
    qrt::ConnectionsClose close;
    close.set_addr(format_socket_addr(addr));
    EXPECT_TRUE(run_caller(s->close_connections(close)));
    s.reset();

    const auto entries = entries_of(read_from(*log_path, start));
    int statements = 0;
    bool batch_logged = false;
    bool parameters_logged = false;
    for (const auto& e : entries) {
        if (e.find("DETAIL:  parameters:") != std::string::npos) {
            parameters_logged = parameters_logged || e.find("Qz8") != std::string::npos;
            continue;
        }
        const bool statement = e.find("LOG:  statement: ") != std::string::npos ||
                               e.find("LOG:  execute ") != std::string::npos;
        if (!statement) continue;
        ++statements;
        batch_logged = batch_logged || e.find("unnest($1::text[]") != std::string::npos;
        EXPECT_EQ(e.find("Qz8"), std::string::npos) << e;
        EXPECT_EQ(e.find("192.0.2.77"), std::string::npos) << e;
        for (const auto& n : peer_numbers) EXPECT_EQ(e.find(n), std::string::npos) << n << " in " << e;
    }
    // The log did see this test's work: the batches and the bound values.
    EXPECT_GE(statements, 12);
    EXPECT_TRUE(batch_logged);
    EXPECT_TRUE(parameters_logged);
}

}  // namespace
}  // namespace kalvero_server

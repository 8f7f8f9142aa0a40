// Test helper: kalvero-server processes in master mode on the PostgreSQL of
// scripts/services (a database of the test's own, from the web application's
// tables) and a redis-server of the test's own (start-up empties the whole
// Redis server), reached by the peers of peer_client.h.
#pragma once

#include "store/cache_keys.h"

#include "peer_messages.h"
#include "pg_test_db.h"
#include "redis_test_support.h"
#include "test_util.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvero_test {

// One kalvero-server, with standard output and error in a file. The log
// directory is fixed, so each process gets a private one (a tmpfs on /var/log
// in a mount namespace of its own).
class ServerProcess {
public:
    ServerProcess(const std::string& config, std::string log_path, std::uint16_t port)
        : log_path_(std::move(log_path)), port_(port) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl("/usr/bin/unshare", "unshare", "-m", "sh", "-c",
                    "mount -t tmpfs kalvero-test-log /var/log && mkdir -p /var/log/kalvero && exec \"$0\" -C \"$1\"",
                    KALVERO_SERVER_BIN, config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;

    // Ends the process (SIGTERM, then SIGKILL when it does not go).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

    // Until GET "/" answers "OK" (or the process ends).
    bool wait_ready() {
        for (int i = 0; i < 600; ++i) {
            if (answers_ok()) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::uint16_t port() const { return port_; }
    std::string log() const { return read_file(log_path_); }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }

private:
    bool answers_ok() const {
        try {
            boost::asio::io_context context;
            boost::asio::ip::tcp::socket socket(context);
            socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
            boost::asio::write(socket,
                               boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
            std::string answer;
            boost::system::error_code ec;
            std::array<char, 512> buf;
            for (;;) {
                const auto n = socket.read_some(boost::asio::buffer(buf), ec);
                answer.append(buf.data(), n);
                if (ec) break;
            }
            return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.size() >= 2 &&
                   answer.compare(answer.size() - 2, 2, "OK") == 0;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::string log_path_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// The two rights most installations of the tests give: group 1 may use the
// server, group 5 may log in with a peer's master key.
inline constexpr const char* server_and_master_key_rights = R"sql(
INSERT INTO django_content_type (id, app_label) VALUES (1, 'peers'), (2, 'account');
INSERT INTO auth_permission (id, content_type_id, codename) VALUES
    (1, 1, 'can_connect_to_server'), (3, 2, 'can_login_by_master_key');
INSERT INTO auth_group_permissions (group_id, permission_id) VALUES (1, 1), (5, 3);
)sql";

// What the master-mode tests share: the stores, a CA, a city database, and
// the servers started on them.
class InstancesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_test_servers()) GTEST_SKIP() << "needs the servers of scripts/services";
        if (::getuid() != 0 || run_command("unshare -m true 2>/dev/null").status != 0) {
            GTEST_SKIP() << "needs a private mount namespace for the log directory";
        }
        db_.emplace(*env("POSTGRES_PORT"));
        redis_.emplace();
        make_test_pki(dir_.str());
        const auto made = run_command(std::string("'") + KALVERO_MAKE_CITY_DB + "' '" + KALVERO_CITY_SAMPLE + "' '" +
                                      dir_.str("city.dat") + "' 2>&1");
        ASSERT_EQ(made.status, 0) << made.out;
    }

    // A master on the shared stores; `extra` are more lines of its
    // configuration file (before its listener table), `listener` more lines
    // of its listener entry.
    ServerProcess& start_server(const std::vector<std::string>& extra = {},
                                const std::vector<std::string>& listener = {}) {
        const auto port = free_loopback_port();
        const std::string name = "server-" + std::to_string(servers_.size());
        std::string config = "db_host = \"127.0.0.1\"\ndb_port = " + *env("POSTGRES_PORT") + "\ndb_name = \"" +
                             db_->name() + "\"\ndb_user = \"kalvero\"\ndb_pass = \"" + *env("POSTGRES_PASSWORD") +
                             "\"\nredis_server = \"" + redis_->url() + "\"\nca_key = \"" + dir_.str("ca.key") +
                             "\"\nca_cert = \"" + dir_.str("ca.pem") + "\"\ngeoip_db = \"" + dir_.str("city.dat") +
                             "\"\nlog_level = \"debug\"\n";
        for (const auto& line : extra) config += line + "\n";
        config += "[[server]]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
        for (const auto& line : listener) config += line + "\n";
        write_file(dir_.path() / (name + ".toml"), config);
        auto& server = servers_.emplace_back(dir_.str(name + ".toml"), dir_.str(name + ".log"), port);
        EXPECT_TRUE(server.wait_ready()) << server.log();
        return server;
    }

    // A peer of `server` that it sees at `address` ("ip:port").
    std::unique_ptr<PeerClient> connect(const ServerProcess& server, const std::string& address) {
        auto peer = std::make_unique<PeerClient>(server.port(), address);
        peer->set_read_timeout(std::chrono::seconds(15));
        return peer;
    }

    // A peer of `server` at `address`, registered as the stored peer `id`
    // (target_identity).
    std::unique_ptr<PeerClient> registered(const ServerProcess& server, const std::string& id,
                                           const std::string& address, const std::string& platform = "Windows") {
        auto peer = connect(server, address);
        const auto answer = register_and_read(*peer, target_identity(id, platform));
        EXPECT_EQ(answer.result(), qrt::RegisterPeerResponse::OK) << answer.ShortDebugString();
        return peer;
    }

    // Sends `request` (a punch hole) from `requester`, seen at `address`;
    // the `target` it reaches answers it (version "4.5.6"). What the
    // requester then reads; nothing when the target was not asked.
    std::optional<qrt::RendezvousMessage> answered(PeerClient& requester, PeerClient& target,
                                                   const std::string& address, const qrt::RendezvousMessage& request) {
        requester.send(request);
        const auto forwarded = read_rendezvous(target);
        EXPECT_TRUE(forwarded && forwarded->has_punch_hole()) << describe(forwarded);
        if (!forwarded || !forwarded->has_punch_hole()) return std::nullopt;
        EXPECT_EQ(forwarded->punch_hole().client_id(), request.punch_hole_request().client_id());
        target.send(punch_sent(address, "4.5.6"));
        return read_rendezvous(requester);
    }

    // A setting of the web application, stored as it stores them (a pickled
    // Python value in base64); `python_value` is the value's Python literal.
    void set_setting(const std::string& key, const std::string& python_value) {
        const auto r = run_command("/usr/bin/python3 -c \"import base64, pickle; print(base64.b64encode(pickle.dumps(" +
                                   python_value + ")).decode())\"");
        ASSERT_EQ(r.status, 0) << python_value;
        std::string encoded = r.out;
        while (!encoded.empty() && encoded.back() == '\n') encoded.pop_back();
        sql("INSERT INTO constance_config (key, value) VALUES ('" + key + "', '" + encoded +
            "') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
    }

    std::string sql(const std::string& statement) { return db_->exec(statement); }

    // The status of a peer in the shared cache ("" when it holds no record):
    // the web application's table follows it only at the next flush.
    std::string cached_status(const std::string& id) {
        auto text = redis_cli("GET '" + kalvero_server::cache_key("server", {id}) + "'");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto record = nlohmann::json::parse(text, nullptr, false);
        if (!record.is_object() || !record.contains("status") || !record["status"].is_string()) return "";
        return record["status"].get<std::string>();
    }
    // The peer id that an address names in the shared cache.
    std::string cached_id_at(const std::string& address) {
        auto text = redis_cli("GET '" + kalvero_server::cache_key("addr", {address}) + "'");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // A command of redis-cli against the test's Redis; its output.
    std::string redis_cli(const std::string& args) {
        return run_command("redis-cli -p " + std::to_string(redis_->port()) + " " + args).out;
    }

    TempDir dir_;
    std::optional<TestDatabase> db_;
    std::optional<OwnRedis> redis_;
    std::list<ServerProcess> servers_;
};

}  // namespace kalvero_test

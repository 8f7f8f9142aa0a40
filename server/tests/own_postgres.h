// A PostgreSQL server of a test's own (scripts/services postgres DIR), for
// tests that restart it or cut it off and must not disturb the shared one.
// Stopped and removed with the object.
#pragma once

#include "options/options.h"
#include "test_util.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace kalvero_test {

class OwnPostgres {
public:
    OwnPostgres() {
        // Under root the server runs as another user, who must reach the directory.
        std::filesystem::permissions(parent_.path(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        started_ = run_command(services_ + " postgres " + dir_).status == 0;
        std::istringstream env(started_ ? read_file(dir_ + "/env") : "");
        for (std::string line; std::getline(env, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ~OwnPostgres() { run_command(services_ + " stop " + dir_); }
    OwnPostgres(const OwnPostgres&) = delete;

    bool started() const { return started_; }
    std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(vars_.at("POSTGRES_PORT"))); }
    bool restart() const { return run_command(services_ + " restart " + dir_).status == 0; }

    kalvero_server::Options options(std::size_t pool_size) const {
        kalvero_server::Options o;
        o.db_host = "127.0.0.1";
        o.db_port = port();
        o.db_pass = vars_.at("POSTGRES_PASSWORD");
        o.db_pool_size = pool_size;
        return o;
    }

private:
    TempDir parent_;
    std::string dir_ = parent_.str("pg");
    std::string services_ = std::string(KALVERO_SOURCE_DIR) + "/scripts/services";
    bool started_ = false;
    std::map<std::string, std::string> vars_;
};

}  // namespace kalvero_test

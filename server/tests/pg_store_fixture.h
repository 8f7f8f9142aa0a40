// A PostgreSQL store on a fresh test database, with helpers to read rows
// back as text and to write settings the way the web application stores
// them (base64 of a pickle).
#pragma once

#include "pg_test_db.h"
#include "store/postgres_database.h"
#include "test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace kalvero_test {

class PgStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_test_servers()) GTEST_SKIP() << "scripts/services env not loaded";
        db_.emplace(*env("POSTGRES_PORT"));
    }

    std::unique_ptr<kalvero_server::PostgresDatabase> store(std::size_t pool_size = 4) {
        auto options = db_->options(pool_size);
        auto s = kalvero_server::PostgresDatabase::create_pool(options, thread_.executor());
        EXPECT_TRUE(s) << s.error().text_with_causes();
        return std::move(*s);
    }

    std::string exec(const std::string& sql) { return db_->exec(sql); }

    // base64 of python3's pickle of the Python expression `value`, which
    // goes inside single quotes of the shell (strings in double quotes).
    static std::string pickled(const std::string& value) {
        auto r = run_command("/usr/bin/python3 -c 'import base64, pickle; print(base64.b64encode(pickle.dumps(" +
                             value + ", protocol=4)).decode())'");
        EXPECT_EQ(r.status, 0);
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    void set_option(const std::string& key, const std::string& python_value) {
        exec(fmt::format("INSERT INTO constance_config (key, value) VALUES ('{}', '{}') "
                         "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                         key, pickled(python_value)));
    }

    PoolThread thread_;
    std::optional<TestDatabase> db_;
};

template <class T>
std::string error_text(const kalvero_server::Result<T>& r) {
    return r ? std::string("(success)") : r.error().text_with_causes();
}

}  // namespace kalvero_test

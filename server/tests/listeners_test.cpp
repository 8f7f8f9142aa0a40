#include "base/fatal.h"
#include "listeners.h"
#include "free_port.h"
#include "log_capture.h"
#include "runtime.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

namespace kalvero_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class ListenersTest : public ::testing::Test {
protected:
    void SetUp() override {
        kalvero_test::make_test_pki(dir_.str());
        Options options;
        options.ca_cert = dir_.str("ca.pem");
        server_ = std::make_shared<Server>(options, "id", nullptr, nullptr);
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        runtime_.reset();
    }

    // Starts the entries; the future ends only when start-up gives up. With
    // `loops`, listeners and connections run on a runtime of that many
    // worker loops, as in the server; io_ then plays the main loop.
    std::future<void> start(std::vector<ServerConfig> entries, std::size_t loops = 0) {
        LoopPicker picker;
        if (loops > 0) {
            runtime_.emplace(loops);
            picker = [this] { return runtime_->next_loop(); };
        }
        auto f = asio::co_spawn(io_, start_listeners(std::move(entries), server_, picker), asio::use_future);
        if (threads_.empty()) {
            for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        }
        return f;
    }

    // The exit status that start-up ended with, or -1 if it still runs.
    static int exit_status(std::future<void>& f) {
        if (f.wait_for(10s) != std::future_status::ready) return -1;
        try {
            f.get();
        } catch (const ProcessExit& e) {
            return e.status;
        }
        return 0;
    }

    // Start-up binds its listeners in the background: a client waits for
    // the port to take connections before it speaks.
    template <typename Protocol>
    static bool accepting(const typename Protocol::endpoint& endpoint) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            asio::io_context io;
            typename Protocol::socket socket(io);
            boost::system::error_code ec;
            socket.connect(endpoint, ec);
            if (!ec) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string curl(const std::string& args) {
        return kalvero_test::run_command("curl -s --max-time 5 -o - -w '%{http_code}' " + args).out;
    }

    static unsigned short free_port() { return kalvero_test::free_loopback_port(); }

    kalvero_test::LogCapture logs_;
    kalvero_test::TempDir dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::shared_ptr<Server> server_;
    std::optional<Runtime> runtime_;
};

TEST_F(ListenersTest, UnixSocketReplacesAStaleFileAndIsOpenToAll) {
    const std::string path = dir_.str("kalv.sock");
    kalvero_test::write_file(path, "stale");
    const auto port = free_port();
    auto f = start({ServerConfig{path, std::nullopt, std::nullopt, ""},
                    ServerConfig{"127.0.0.1:" + std::to_string(port), std::nullopt, dir_.str("ca.pem"), ""}});
    // Both answer: the second entry has a certificate but no key, so it is plain.
    ASSERT_TRUE(accepting<asio::local::stream_protocol>(asio::local::stream_protocol::endpoint(path)));
    ASSERT_TRUE(accepting<tcp>(tcp::endpoint(asio::ip::address_v4::loopback(), port)));
    EXPECT_EQ(curl("--unix-socket '" + path + "' http://localhost/"), "OK200");
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port) + "/"), "OK200");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_NE(logs_.text().find("info kalvero_server Start listener on " + path), std::string::npos);
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "start-up waits for its listeners";
}

TEST_F(ListenersTest, TlsListenerServesWithTheEntrysIdentity) {
    const auto port = free_port();
    auto f = start({ServerConfig{"localhost:" + std::to_string(port), dir_.str("server.key"), dir_.str("chain.pem"), ""}});
    ASSERT_TRUE(accepting<tcp>(tcp::endpoint(asio::ip::address_v4::loopback(), port)));
    EXPECT_EQ(curl("--cacert '" + dir_.str("ca.pem") + "' https://localhost:" + std::to_string(port) + "/"),
              "OK200");
}

// Every kind of listener on worker loops: connections land on each loop in
// turn and every one is answered; start-up still waits for its listeners.
TEST_F(ListenersTest, UnixPlainAndTlsListenersServeOnWorkerLoops) {
    const std::string path = dir_.str("kalv.sock");
    const auto plain = free_port();
    const auto tls = free_port();
    auto f = start({ServerConfig{path, std::nullopt, std::nullopt, ""},
                    ServerConfig{"127.0.0.1:" + std::to_string(plain), std::nullopt, std::nullopt, ""},
                    ServerConfig{"localhost:" + std::to_string(tls), dir_.str("server.key"), dir_.str("chain.pem"), ""}},
                   3);
    ASSERT_TRUE(accepting<asio::local::stream_protocol>(asio::local::stream_protocol::endpoint(path)));
    ASSERT_TRUE(accepting<tcp>(tcp::endpoint(asio::ip::address_v4::loopback(), plain)));
    ASSERT_TRUE(accepting<tcp>(tcp::endpoint(asio::ip::address_v4::loopback(), tls)));
    // More connections than loops, so that every loop serves some; each curl
    // also sends two requests on one connection.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(curl("--unix-socket '" + path + "' http://localhost/ http://localhost/"), "OK200OK200");
        EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(plain) + "/ http://127.0.0.1:" + std::to_string(plain) + "/"),
                  "OK200OK200");
        const std::string url = "https://localhost:" + std::to_string(tls) + "/";
        EXPECT_EQ(curl("--cacert '" + dir_.str("ca.pem") + "' " + url + " " + url), "OK200OK200");
    }
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "start-up waits for its listeners";
}

TEST_F(ListenersTest, FailuresEndTheStartUp) {
    struct Case {
        const char* name;
        std::vector<ServerConfig> entries;
        const char* log;
    };
    const std::string busy = "127.0.0.1:" + std::to_string(free_port());
    kalvero_test::write_file(dir_.path() / "garbage.pem", "not a key");
    const Case cases[] = {
        {"missing key file",
         {ServerConfig{"127.0.0.1:0", dir_.str("absent.key"), dir_.str("chain.pem"), ""}},
         "error kalvero_server Failed to get TLS settings: "},
        {"key that does not match",
         {ServerConfig{"127.0.0.1:0", dir_.str("ca.key"), dir_.str("server.pem"), ""}},
         "error kalvero_server Failed to create TLS acceptor: "},
        {"same address twice",
         {ServerConfig{busy, std::nullopt, std::nullopt, ""}, ServerConfig{busy, std::nullopt, std::nullopt, ""}},
         nullptr},
        {"no host", {ServerConfig{"8080", std::nullopt, std::nullopt, ""}}, nullptr},
        {"empty", {ServerConfig{"", std::nullopt, std::nullopt, ""}}, nullptr},
        {"unix socket in a missing directory",
         {ServerConfig{dir_.str("no/such/dir/kalv.sock"), std::nullopt, std::nullopt, ""}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        auto f = start(c.entries);
        EXPECT_EQ(exit_status(f), exit_status_fatal);
        if (c.log) {
            EXPECT_NE(logs_.text().find(c.log), std::string::npos) << logs_.text();
        }
    }
}

TEST(TcpListenerAddress, LiteralsNamesAndRefusals) {
    asio::io_context io;
    auto bind = [&](const std::string& listen) {
        std::optional<qrt_common::Result<tcp::acceptor>> out;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { out.emplace(co_await bind_tcp_listener(listen)); }, asio::detached);
        io.restart();
        io.run();
        return std::move(*out);
    };
    auto v4 = bind("127.0.0.1:0");
    ASSERT_TRUE(v4) << v4.error().to_string();
    EXPECT_TRUE(v4->local_endpoint().address().is_v4());

    auto named = bind("localhost:0");
    ASSERT_TRUE(named) << named.error().to_string();

    auto v6 = bind("[::1]:0");
    if (v6) {
        asio::ip::v6_only only;
        v6->get_option(only);
        EXPECT_TRUE(only.value()) << "IPv4 peers must not arrive as mapped IPv6 addresses";
    }
    for (const char* bad : {"8080", "", "::1:80", "[::1:80", "host:port", "127.0.0.1:65536", "no-such-host.invalid:80"}) {
        EXPECT_FALSE(bind(bad)) << bad;
    }
}

}  // namespace
}  // namespace kalvero_server

#include "store/pg_connection.h"

#include "base/log_filter.h"
#include "base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace kalvero_server {

namespace asio = boost::asio;

namespace {

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The addresses of `host` without blocking the thread: an address literal
// as it is, a name through Asio's resolver.
asio::awaitable<Result<std::vector<std::string>>> resolve(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<std::string>{literal.to_string()};
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error(fmt::format("could not translate host name \"{}\" to address: {}", host, rec.message()));
    std::vector<std::string> addresses;
    for (const auto& entry : results) {
        auto a = entry.endpoint().address().to_string();
        if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(std::move(a));
    }
    if (addresses.empty()) co_return Error(fmt::format("host name \"{}\" has no address", host));
    co_return addresses;
}

// The level of a notice in the log, from its severity. DEBUG and LOG come
// only when a session asks for them (client_min_messages); the errors come
// here when they arrive outside a statement, as the FATAL of a session the
// server ends.
spdlog::level::level_enum notice_level(std::string_view severity) {
    if (severity == "DEBUG") return spdlog::level::debug;
    if (severity == "WARNING") return spdlog::level::warn;
    if (severity == "ERROR" || severity == "FATAL" || severity == "PANIC") return spdlog::level::err;
    return spdlog::level::info;  // LOG, INFO, NOTICE, and whatever a newer server may add
}

// The server chooses a notice's length (a RAISE of any text); the log keeps
// this much of it.
constexpr std::size_t max_notice_log_bytes = 1024;

std::string notice_text(const PGresult* notice) {
    const auto field = [notice](int code) -> std::string_view {
        const char* v = PQresultErrorField(notice, code);
        return v ? v : "";
    };
    std::string text;
    if (field(PG_DIAG_MESSAGE_PRIMARY).empty()) {
        text = trimmed(PQresultErrorMessage(notice));
    } else {
        text = fmt::format("{}: {}", field(PG_DIAG_SEVERITY), field(PG_DIAG_MESSAGE_PRIMARY));
        if (auto detail = field(PG_DIAG_MESSAGE_DETAIL); !detail.empty()) text += fmt::format(" DETAIL: {}", detail);
        if (auto hint = field(PG_DIAG_MESSAGE_HINT); !hint.empty()) text += fmt::format(" HINT: {}", hint);
    }
    if (text.size() > max_notice_log_bytes) {
        text.resize(max_notice_log_bytes);
        text += "...";
    }
    return text;
}

}  // namespace

// What the server says on its own (and libpq's own remarks) goes to the log
// under libpq's target, not to libpq's default of standard error. A FATAL
// one on an idle connection is the server ending the session (a shutdown, a
// terminated backend): its end of file may still be on the way, but the
// connection is finished already.
void PgConnection::on_notice(void* self, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    const std::string_view level = severity ? severity : "";
    if (level == "FATAL" || level == "PANIC") static_cast<PgConnection*>(self)->ended_by_server_ = true;
    auto log = logger(postgres_library_target);
    const auto log_level = notice_level(level);
    if (log->should_log(log_level)) log->log(log_level, "{}", notice_text(notice));
}

PgConnection::~PgConnection() {
    socket_.reset();  // our copy of the descriptor; PQfinish closes libpq's
    if (conn_) PQfinish(conn_);
}

Error PgConnection::libpq_error(const char* what) const {
    auto text = trimmed(PQerrorMessage(conn_));
    return Error(text.empty() ? std::string(what) : text);
}

Result<void> PgConnection::watch_socket(const asio::any_io_executor& executor) {
    socket_.reset();
    const int fd = PQsocket(conn_);
    if (fd < 0) return libpq_error("connection has no socket");
    const int copy = ::dup(fd);
    if (copy < 0) return Error::os("dup of the connection's socket", errno);
    socket_.emplace(executor, copy);
    return {};
}

void PgConnection::start_statement() {
    last_sqlstate_.clear();
    in_statement_ = true;
    deadline_span_ = statement_timeout_;
    deadline_ = std::chrono::steady_clock::now() + statement_timeout_;
}

// Waits for the socket until the deadline of the current connect or
// statement. Past it, the connection is given up: a cancel request would
// need a new connection to the same silent host.
asio::awaitable<Result<void>> PgConnection::wait(bool for_write) {
    using base = asio::posix::descriptor_base;
    using namespace asio::experimental::awaitable_operators;
    if (timed_out_) co_return Error("the connection missed a deadline before");
    asio::steady_timer timer(socket_->get_executor(), deadline_);
    auto ended = co_await (socket_->async_wait(for_write ? base::wait_write : base::wait_read,
                                               asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() == 1) {
        timed_out_ = true;
        const auto seconds = std::chrono::duration<double>(deadline_span_).count();
        auto error = fmt::format("PostgreSQL: no answer from the server within {} s", seconds);
        // A connect that misses it is logged by the pool, with its other failures.
        if (in_statement_) logger(db_log_target)->warn("{}; the connection is dropped", error);
        co_return Error(std::move(error));
    }
    const auto [ec] = std::get<0>(ended);
    if (ec) co_return Error(ec.message()).context("waiting on the database socket");
    // A statement's deadline bounds the server's silence, not its work: a
    // large result that keeps arriving (the preload of every peer) goes on.
    if (in_statement_) deadline_ = std::chrono::steady_clock::now() + deadline_span_;
    co_return Result<void>();
}

asio::awaitable<Result<std::unique_ptr<PgConnection>>> PgConnection::open(const PgSettings& settings) {
    auto executor = co_await asio::this_coro::executor;
    auto addresses = co_await resolve(settings.host, settings.port);
    if (!addresses) co_return addresses.error();

    const auto params = pg_connect_params(settings, *addresses);
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!raw) co_return Error("out of memory");
    std::unique_ptr<PgConnection> conn(new PgConnection(raw, settings.statement_timeout));
    if (PQstatus(raw) == CONNECTION_BAD) co_return conn->libpq_error("connection failed");
    conn->deadline_span_ = settings.connect_timeout;
    conn->deadline_ = std::chrono::steady_clock::now() + settings.connect_timeout;
    PQsetNoticeReceiver(raw, on_notice, conn.get());

    // libpq may move to another socket (the next address, or a retry without
    // TLS), and a new socket can reuse the old number: watch a fresh copy
    // after every poll.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) co_return conn->libpq_error("connection failed");
        if (auto r = conn->watch_socket(executor); !r) co_return r.error();
        if (state == PGRES_POLLING_READING || state == PGRES_POLLING_WRITING) {
            if (auto r = co_await conn->wait(state == PGRES_POLLING_WRITING); !r) co_return r.error();
        }
        state = PQconnectPoll(raw);
    }
    if (PQsetnonblocking(raw, 1) != 0) co_return conn->libpq_error("cannot make the connection non-blocking");
    if (auto r = conn->watch_socket(executor); !r) co_return r.error();
    co_return conn;
}

asio::awaitable<Result<PgResult>> PgConnection::finish() {
    // Send everything; while the server's answer may already be arriving,
    // read it too, so neither side waits on a full buffer.
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed < 0) co_return libpq_error("could not send the statement");
        if (flushed == 0) break;
        if (auto r = co_await wait(true); !r) co_return r.error();
        if (!PQconsumeInput(conn_)) co_return libpq_error("could not read the answer");
    }
    std::optional<PgResult> last;
    std::optional<Error> failure;
    for (;;) {
        if (PQisBusy(conn_)) {
            if (auto r = co_await wait(false); !r) co_return r.error();
            if (!PQconsumeInput(conn_)) co_return libpq_error("could not read the answer");
            continue;
        }
        PGresult* result = PQgetResult(conn_);
        if (!result) break;
        PgResult owned(result);
        switch (PQresultStatus(result)) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK: last.emplace(std::move(owned)); break;
            case PGRES_FATAL_ERROR:
                if (!failure) {
                    failure = Error(trimmed(PQresultErrorMessage(result)));
                    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
                    last_sqlstate_ = state ? state : "";
                }
                break;
            default:
                // COPY and the like: the connection is left in a state we
                // do not drive; the caller drops it.
                co_return Error(fmt::format("unexpected result status {}", PQresStatus(PQresultStatus(result))));
        }
    }
    // Every result has been read: the statement is over, refused or not. A
    // refused one outside a transaction leaves the connection idle and
    // usable (reusable() checks), so it goes back to the pool.
    in_statement_ = false;
    if (failure) co_return *failure;
    if (!last) {
        in_statement_ = true;  // nothing came: what the server did is unknown
        co_return Error("the statement returned no result");
    }
    co_return std::move(*last);
}

asio::awaitable<Result<PgResult>> PgConnection::query(const std::string& sql, const std::vector<PgParam>& params) {
    last_sqlstate_.clear();
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        // A text parameter goes to libpq as a C string: a NUL inside would
        // silently cut the value short, and PostgreSQL cannot store one.
        if (!p.binary && p.text && p.text->find('\0') != std::string::npos) {
            co_return Error(fmt::format("parameter ${} holds a NUL byte, which PostgreSQL cannot store", i + 1));
        }
        if (p.text && p.text->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            co_return Error(fmt::format("parameter ${} is too large to send", i + 1));
        }
        types.push_back(p.type);
        values.push_back(p.text ? p.text->data() : nullptr);
        lengths.push_back(p.text ? static_cast<int>(p.text->size()) : 0);
        formats.push_back(p.binary ? 1 : 0);
    }
    start_statement();
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        std::string name = fmt::format("kalvero_{}", prepared_.size() + 1);
        if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data())) {
            co_return libpq_error("could not send the statement");
        }
        auto prepared = co_await finish();
        if (!prepared) co_return prepared.error();
        in_statement_ = true;
        found = prepared_.emplace(sql, std::move(name)).first;
    }
    if (!PQsendQueryPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()), values.data(),
                             lengths.data(), formats.data(), 1)) {
        co_return libpq_error("could not send the statement");
    }
    co_return co_await finish();
}

asio::awaitable<Result<PgResult>> PgConnection::execute(const std::string& sql) {
    start_statement();
    if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1)) {
        co_return libpq_error("could not send the statement");
    }
    co_return co_await finish();
}

bool PgConnection::reusable() const {
    return !in_statement_ && !ended_by_server_ && !timed_out_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool PgConnection::closed() const { return PQstatus(conn_) == CONNECTION_BAD; }

std::string PgConnection::error_text() const { return trimmed(PQerrorMessage(conn_)); }

bool PgConnection::still_open() {
    if (!reusable()) return false;
    // An idle connection has nothing to read unless the server spoke on its
    // own: a notice, or the error and end of file of a shutdown. Bounded:
    // each round takes what is there without waiting.
    for (int round = 0; round < 4; ++round) {
        char byte;
        const ssize_t n = ::recv(socket_->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (!PQconsumeInput(conn_)) return false;
        (void)PQisBusy(conn_);  // parses what came in
        if (PQstatus(conn_) != CONNECTION_OK || ended_by_server_) return false;
    }
    return false;
}

}  // namespace kalvero_server

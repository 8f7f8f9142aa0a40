// The shared state of the rendezvous core: one per process, held by every
// listener, connection task and background task through a shared handle.
// It carries the settings, the store, and two locked maps: the connections
// of this process by peer address, and the relayed sessions brokered here.
//
// Lock order: the registry lock before an entry's lock (an entry's lock is
// only taken under the registry lock); the relay table's lock is released
// before a relay state's lock is taken. No lock is held across a suspension
// point: every operation here is synchronous and copies what it returns.
#pragma once

#include "base/bounded_queue.h"
#include "store/database.h"
#include "base/lock.h"
#include "options/options.h"
#include "stream/bytes_codec.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

namespace kalvero_server {

// One message's bytes for a peer; the connection task writes each chunk as
// one WebSocket message.
using Chunk = qrt_common::Bytes;
inline constexpr std::size_t outgoing_queue_capacity = 100;
using OutgoingSender = QueueSender<Chunk>;
using OutgoingReceiver = QueueReceiver<Chunk>;

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(const boost::asio::any_io_executor& executor);

// {"a", "b"}: each permission name quoted and escaped, in the set's order.
std::string permission_set_text(const PermissionSet& permissions);

// The Redis publishing connection of a master instance; slaves have none.
class RedisClient;
class ExpectedAnswers;

// A value behind a lock of its own.
template <class T>
struct Locked {
    template <class... Args>
    explicit Locked(Args&&... args) : value{std::forward<Args>(args)...} {}

    mutable RwLock lock;
    T value;
};

struct ConnectionEntry {
    std::string id;  // the address text until the peer says who it is
    std::string host;
    SocketAddr addr;
    OutgoingSender sender;
    bool notify_online = true;
    std::uint64_t task_count = 1;  // changed only under the registry's exclusive lock
    // Set only by a registration that succeeded: the peer id this connection
    // may act as (certificates are issued for it alone). A punch-hole
    // request's id changes `id`, never this.
    std::optional<std::string> registered_id;
    // The peer the connection's last punch-hole request spoke for, and the
    // user of that request's access token, for the peer's session reports.
    // Kept with the entry so that it goes when the connection does.
    std::optional<std::string> user_for;
    std::optional<std::int64_t> user_id;
};

struct RelayState {
    std::string uuid;
    std::string relay_server;
    std::string server_id;
    std::string client_id;
    std::int64_t traffic = 0;
    std::optional<OutgoingSender> server;
    std::optional<OutgoingSender> client;
    // Server-side bytes held while the client side is absent; taken when it
    // attaches.
    std::optional<std::deque<Chunk>> stash = std::deque<Chunk>{};
    // What the stash holds, each chunk counted with its bookkeeping, so that
    // a cap on it also stops a flood of empty chunks.
    std::size_t stash_bytes = 0;

    static RelayState make(std::string uuid, std::string relay_server, std::string server_id, std::string client_id);

    std::string fmt_debug() const;
};

using SharedRelay = std::shared_ptr<Locked<RelayState>>;

// Hashes a socket address with keys drawn when the map is made.
class SocketAddrHash {
public:
    SocketAddrHash();
    std::size_t operator()(const SocketAddr& addr) const;

private:
    std::uint64_t key_;
};

class StringHash {
public:
    StringHash();
    std::size_t operator()(const std::string& text) const;

private:
    std::uint64_t key_;
};

class Server {
public:
    // Loads the common configuration for its id.
    static std::shared_ptr<Server> create(Options options, std::shared_ptr<Database> database,
                                          std::shared_ptr<RedisClient> pub_conn);

    Server(Options options, std::string config_id, std::shared_ptr<Database> database,
           std::shared_ptr<RedisClient> pub_conn);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const Options& options() const { return options_; }
    const std::string& config_id() const { return config_id_; }
    Database& database() const { return *database_; }
    const std::shared_ptr<RedisClient>& pub_conn() const { return pub_conn_; }
    std::atomic<std::uint64_t>& relay_counter() { return relay_counter_; }
    // Which connection may answer which requester (locked on its own).
    ExpectedAnswers& expected_answers() const { return *expected_answers_; }

    // A second connection from an address with a live entry joins it: the
    // entry's sender leads to the newest connection from then on.
    void add_connection(const SocketAddr& addr, const std::string& host, OutgoingSender sender);

    struct Removal {
        enum class Outcome { StillShared, NotRegistered, Removed } outcome;
        std::string label;                         // Removed only
        std::optional<std::string> registered_id;  // Removed only, when the connection registered
    };
    Removal remove_connection(const SocketAddr& addr);

    std::string connection_label(const SocketAddr& addr) const;

    // What a delivery needs of a registered connection: a handle on its
    // outgoing queue and its id (the log prefix).
    struct FoundSender {
        OutgoingSender sender;
        std::string id;
    };
    // Nothing when no connection is registered under `addr`.
    std::optional<FoundSender> get_sender(const SocketAddr& addr) const;
    Result<std::string> get_connection_host(const SocketAddr& addr) const;
    void set_connection_id(const SocketAddr& addr, const std::string& id);
    // A successful registration: sets the entry's id as set_connection_id
    // does, and records it as the id the connection registered under.
    void set_registered_id(const SocketAddr& addr, const std::string& id);
    // The id of the connection's last successful registration; nothing before
    // one, or when no connection is registered under `addr`.
    std::optional<std::string> registered_id(const SocketAddr& addr) const;
    bool has_connection(const SocketAddr& addr) const;
    bool take_notify_online(const SocketAddr& addr);

    // Stores the permissions of the connection at `addr` for the answer path.
    // A store failure is logged and goes no further.
    boost::asio::awaitable<void> set_permissions(SocketAddr addr, PermissionSet permissions);

    void add_relay(const std::string& uuid, const RelayState& state);
    // The relay of `uuid`, made from `fresh` when there is none yet (then
    // `second` is true). Both sides of a relay may ask at the same moment:
    // one makes it and the other joins it, never a second state in its place.
    std::pair<SharedRelay, bool> find_or_add_relay(const std::string& uuid, const RelayState& fresh);
    std::optional<SharedRelay> get_relay(const std::string& uuid) const;
    // For the relay watchdog: each relay with its key, in table order, under
    // the table's lock and then the relay's own, both shared. `visit` must
    // not reach the relay table.
    void for_each_relay(const std::function<void(const std::string&, const RelayState&)>& visit) const;
    // Removes each relay for which `drop` holds, under the table's exclusive
    // lock and the relay's shared one.
    void remove_relays_if(const std::function<bool(const std::string&, const RelayState&)>& drop);

    // Records the user of a punch-hole request that spoke for peer `id`, on
    // the connection at `addr`, in place of the one recorded before.
    void set_user_id(const SocketAddr& addr, const std::string& id, std::optional<std::int64_t> user_id);
    // The user recorded on the connection at `addr`, when it was recorded
    // for peer `id`; nothing otherwise.
    std::optional<std::int64_t> get_user_id(const SocketAddr& addr, const std::string& id) const;

private:
    void set_id(const SocketAddr& addr, const std::string& id, bool registered);

    const Options options_;
    const std::string config_id_;
    const std::shared_ptr<Database> database_;

    mutable RwLock connections_lock_;
    std::unordered_map<SocketAddr, std::unique_ptr<Locked<ConnectionEntry>>, SocketAddrHash> connections_;

    mutable RwLock relays_lock_;
    std::unordered_map<std::string, SharedRelay, StringHash> relays_;

    std::atomic<std::uint64_t> relay_counter_{0};
    const std::shared_ptr<RedisClient> pub_conn_;
    const std::unique_ptr<ExpectedAnswers> expected_answers_;
};

}  // namespace kalvero_server

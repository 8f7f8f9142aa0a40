#include "rendezvous/server.h"

#include "common_error.h"
#include "config/config.h"
#include "rendezvous/connection_mode.h"
#include "rendezvous/expected_answers.h"
#include "log_target.h"
#include "base/socket_addr.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace kalvero_server {

namespace {

std::shared_ptr<spdlog::logger> server_log() { return qrt_common::logger("kalvero_server::server"); }

std::uint64_t random_key() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Mixes the map's key into a hash of the bytes (splitmix64 finaliser), so
// that peers cannot choose addresses or ids that collide in every process.
std::size_t keyed_hash(std::uint64_t key, std::string_view bytes) {
    std::uint64_t h = std::hash<std::string_view>{}(bytes) ^ key;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
}

}  // namespace

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(const boost::asio::any_io_executor& executor) {
    return make_bounded_queue<Chunk>(executor, outgoing_queue_capacity);
}

SocketAddrHash::SocketAddrHash() : key_(random_key()) {}

std::size_t SocketAddrHash::operator()(const SocketAddr& addr) const {
    char bytes[16 + 4 + 2];
    std::size_t n = 0;
    const auto a = addr.address();
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        for (auto x : b) bytes[n++] = static_cast<char>(x);
    } else {
        const auto v6 = a.to_v6();
        for (auto x : v6.to_bytes()) bytes[n++] = static_cast<char>(x);
        const auto scope = v6.scope_id();
        for (int i = 0; i < 4; ++i) bytes[n++] = static_cast<char>((scope >> (8 * i)) & 0xff);
    }
    bytes[n++] = static_cast<char>(addr.port() & 0xff);
    bytes[n++] = static_cast<char>(addr.port() >> 8);
    return keyed_hash(key_, std::string_view(bytes, n));
}

StringHash::StringHash() : key_(random_key()) {}

std::size_t StringHash::operator()(const std::string& text) const { return keyed_hash(key_, text); }

std::string ConnectionMode::fmt_debug() const {
    switch (kind) {
        case Kind::Rendezvois: return "Rendezvois";
        case Kind::ServerRelay: return "ServerRelay(" + qrt_common::quoted_literal(relay_uuid) + ")";
        case Kind::ClientRelay: return "ClientRelay(" + qrt_common::quoted_literal(relay_uuid) + ")";
        case Kind::SlaveServer: return "SlaveServer";
    }
    return "Rendezvois";
}

RelayState RelayState::make(std::string uuid, std::string relay_server, std::string server_id,
                            std::string client_id) {
    RelayState state;
    state.uuid = std::move(uuid);
    state.relay_server = std::move(relay_server);
    state.server_id = std::move(server_id);
    state.client_id = std::move(client_id);
    return state;
}

std::string RelayState::fmt_debug() const {
    auto side = [](const std::optional<OutgoingSender>& s) { return s ? std::string("Some(Sender)") : "None"; };
    std::string stash_text = "None";
    if (stash) stash_text = fmt::format("Some([{} chunks])", stash->size());
    return fmt::format(
        "RelayState {{ uuid: {}, relay_server: {}, server_id: {}, client_id: {}, traffic: {}, server: {}, "
        "client: {}, stash: {} }}",
        qrt_common::quoted_literal(uuid), qrt_common::quoted_literal(relay_server), qrt_common::quoted_literal(server_id), qrt_common::quoted_literal(client_id), traffic, side(server),
        side(client), stash_text);
}

std::shared_ptr<Server> Server::create(Options options, std::shared_ptr<Database> database,
                                       std::shared_ptr<RedisClient> pub_conn) {
    std::string id = qrt_common::Config::load().id;
    return std::make_shared<Server>(std::move(options), std::move(id), std::move(database), std::move(pub_conn));
}

Server::Server(Options options, std::string config_id, std::shared_ptr<Database> database,
               std::shared_ptr<RedisClient> pub_conn)
    : options_(std::move(options)),
      config_id_(std::move(config_id)),
      database_(std::move(database)),
      pub_conn_(std::move(pub_conn)),
      expected_answers_(std::make_unique<ExpectedAnswers>()) {}

Server::~Server() = default;

void Server::add_connection(const SocketAddr& addr, const std::string& host, OutgoingSender sender) {
    std::unique_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it != connections_.end()) {
        auto& entry = *it->second;
        ++entry.value.task_count;
        std::unique_lock lock(entry.lock);
        entry.value.sender = std::move(sender);
        entry.value.host = host;
        return;
    }
    connections_.emplace(addr, std::make_unique<Locked<ConnectionEntry>>(format_socket_addr(addr), host, addr,
                                                                         std::move(sender), true, std::uint64_t{1},
                                                                         std::nullopt, std::nullopt, std::nullopt));
}

std::string permission_set_text(const PermissionSet& permissions) {
    std::string text = "{";
    for (const auto& name : permissions) {
        if (text.size() > 1) text += ", ";
        text += qrt_common::quoted_literal(name);
    }
    return text + "}";
}

namespace {

std::string label_of(const ConnectionEntry& entry) {
    return entry.id.empty() ? format_socket_addr(entry.addr) : entry.id;
}

}  // namespace

Server::Removal Server::remove_connection(const SocketAddr& addr) {
    std::unique_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it == connections_.end()) return {Removal::Outcome::NotRegistered, {}, {}};
    auto& entry = *it->second;
    if (entry.value.task_count > 1) {
        --entry.value.task_count;
        return {Removal::Outcome::StillShared, {}, {}};
    }
    std::string label;
    std::optional<std::string> registered;
    {
        std::shared_lock lock(entry.lock);
        label = label_of(entry.value);
        registered = entry.value.registered_id;
    }
    server_log()->debug("Disconnected: {}", label);
    connections_.erase(it);
    return {Removal::Outcome::Removed, std::move(label), std::move(registered)};
}

std::string Server::connection_label(const SocketAddr& addr) const {
    std::shared_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it == connections_.end()) return "not-assigned-" + format_socket_addr(addr);
    std::shared_lock lock(it->second->lock);
    return label_of(it->second->value);
}

std::optional<Server::FoundSender> Server::get_sender(const SocketAddr& addr) const {
    std::shared_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it == connections_.end()) return std::nullopt;
    std::shared_lock lock(it->second->lock);
    return FoundSender{it->second->value.sender, it->second->value.id};
}

Result<std::string> Server::get_connection_host(const SocketAddr& addr) const {
    std::shared_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it == connections_.end()) return fail<std::string>("Connection not found");
    std::shared_lock lock(it->second->lock);
    return Result<std::string>(boost::system::in_place_value, it->second->value.host);
}

void Server::set_connection_id(const SocketAddr& addr, const std::string& id) { set_id(addr, id, false); }

void Server::set_registered_id(const SocketAddr& addr, const std::string& id) { set_id(addr, id, true); }

void Server::set_id(const SocketAddr& addr, const std::string& id, bool registered) {
    std::unique_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    const std::string text = format_socket_addr(addr);
    if (it == connections_.end()) {
        server_log()->error("Failed to set connection id: Connection with addr {} is not found", text);
        return;
    }
    std::unique_lock lock(it->second->lock);
    server_log()->debug("{}: Set connection - id: {}", text, id);
    it->second->value.id = id;
    if (registered) it->second->value.registered_id = id;
}

std::optional<std::string> Server::registered_id(const SocketAddr& addr) const {
    std::shared_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it == connections_.end()) return std::nullopt;
    std::shared_lock lock(it->second->lock);
    return it->second->value.registered_id;
}

bool Server::has_connection(const SocketAddr& addr) const {
    std::shared_lock registry(connections_lock_);
    return connections_.contains(addr);
}

bool Server::take_notify_online(const SocketAddr& addr) {
    std::unique_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it == connections_.end()) {
        server_log()->error("Connection with addr {} is not found", format_socket_addr(addr));
        return false;
    }
    std::unique_lock lock(it->second->lock);
    return std::exchange(it->second->value.notify_online, false);
}

boost::asio::awaitable<void> Server::set_permissions(SocketAddr addr, PermissionSet permissions) {
    const std::string text = format_socket_addr(addr);
    auto log = server_log();
    if (log->should_log(spdlog::level::trace)) {
        log->trace("{}: Set connection permissions: {}", text, permission_set_text(permissions));
    }
    auto stored = co_await database_->set_connection_permissions(addr, std::move(permissions));
    if (!stored) log->error("Failed to set permissions for {}: {}", text, stored.error().text_with_causes());
}

void Server::add_relay(const std::string& uuid, const RelayState& state) {
    auto shared = std::make_shared<Locked<RelayState>>(state);
    std::unique_lock table(relays_lock_);
    relays_[uuid] = std::move(shared);
}

std::pair<SharedRelay, bool> Server::find_or_add_relay(const std::string& uuid, const RelayState& fresh) {
    std::unique_lock table(relays_lock_);
    auto [it, added] = relays_.try_emplace(uuid);
    if (added) it->second = std::make_shared<Locked<RelayState>>(fresh);
    return {it->second, added};
}

std::optional<SharedRelay> Server::get_relay(const std::string& uuid) const {
    std::shared_lock table(relays_lock_);
    auto it = relays_.find(uuid);
    if (it == relays_.end()) return std::nullopt;
    return it->second;
}

void Server::for_each_relay(const std::function<void(const std::string&, const RelayState&)>& visit) const {
    std::shared_lock table(relays_lock_);
    for (const auto& [uuid, relay] : relays_) {
        std::shared_lock state(relay->lock);
        visit(uuid, relay->value);
    }
}

void Server::remove_relays_if(const std::function<bool(const std::string&, const RelayState&)>& drop) {
    std::unique_lock table(relays_lock_);
    for (auto it = relays_.begin(); it != relays_.end();) {
        bool gone = false;
        {
            std::shared_lock state(it->second->lock);
            gone = drop(it->first, it->second->value);
        }
        it = gone ? relays_.erase(it) : std::next(it);
    }
}

void Server::set_user_id(const SocketAddr& addr, const std::string& id, std::optional<std::int64_t> user_id) {
    std::shared_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it == connections_.end()) return;
    std::unique_lock lock(it->second->lock);
    it->second->value.user_for = id;
    it->second->value.user_id = user_id;
}

std::optional<std::int64_t> Server::get_user_id(const SocketAddr& addr, const std::string& id) const {
    std::shared_lock registry(connections_lock_);
    auto it = connections_.find(addr);
    if (it == connections_.end()) return std::nullopt;
    std::shared_lock lock(it->second->lock);
    if (it->second->value.user_for != id) return std::nullopt;
    return it->second->value.user_id;
}

}  // namespace kalvero_server

#include "store/master_server_database.h"

#include "options/key_files.h"
#include "master/master_link.h"
#include "base/spawn.h"

namespace kalvero_server {

namespace {

template <class T>
Result<T> answer(T value) {
    return Result<T>(boost::system::in_place_value, std::move(value));
}

Result<void> done() { return {}; }

constexpr const char* no_redis = "You must setup Redis server";
constexpr const char* redis_only = "Not implemented for master server, only for use with Redis";

}  // namespace

Result<std::unique_ptr<MasterServerDatabase>> MasterServerDatabase::start(
    const Options& options, const boost::asio::any_io_executor& executor) {
    auto [sender, receiver] = make_link_queue();
    std::string url = options.master ? options.master->url : std::string();
    auto certificate = read_certificate_file(options.ca_cert);
    if (!certificate) return Result<std::unique_ptr<MasterServerDatabase>>(certificate.error());
    spawn(executor, run_master_link(std::move(url), std::move(*certificate), options.api_key, std::move(receiver)));
    return std::make_unique<MasterServerDatabase>(std::move(sender));
}

Result<void> MasterServerDatabase::forward(qrt::ServerMessage message, const char* operation) const {
    if (auto refusal = sender_.try_send(std::move(message))) {
        return fail<void>(Error(std::string(*refusal)).context(operation));
    }
    return done();
}

DbResult<void> MasterServerDatabase::update_server(ServerState) { co_return done(); }

DbResult<void> MasterServerDatabase::set_status(SocketAddr, std::string) {
    co_return fail<void>("set_status not implemented");
}

DbResult<void> MasterServerDatabase::set_master_key(std::string, std::string, std::string) {
    co_return fail<void>("set_master_key not implemented");
}

DbResult<void> MasterServerDatabase::reset_statuses() { co_return done(); }

DbResult<std::optional<ServerState>> MasterServerDatabase::get_server(std::string) {
    co_return answer<std::optional<ServerState>>(std::nullopt);
}

DbResult<std::optional<geolocate::GeoLocation>> MasterServerDatabase::get_server_location(SocketAddr) {
    co_return fail<std::optional<geolocate::GeoLocation>>("get_server_location not implemented");
}

DbResult<void> MasterServerDatabase::set_connection(std::string, std::string, std::string,
                                                    qrt::PunchType, std::string, std::optional<std::string>,
                                                    std::optional<std::int64_t>) {
    co_return fail<void>("set_connection not implemented");
}

DbResult<void> MasterServerDatabase::add_old_connection(std::string, std::string, std::string,
                                                        qrt::PunchType, std::string, std::uint64_t) {
    co_return fail<void>("add_old_connection not implemented");
}

DbResult<void> MasterServerDatabase::finish_connection(std::string, std::string, std::string,
                                                       std::string) {
    co_return fail<void>("finish_connection not implemented");
}

DbResult<void> MasterServerDatabase::update_connections(qrt::ConnectionsTraffic traffic) {
    qrt::ServerMessage message;
    *message.mutable_connections_traffic() = traffic;  // a whole copy, unknown fields included
    co_return forward(std::move(message), "update_connections");
}

DbResult<void> MasterServerDatabase::close_connections(qrt::ConnectionsClose close) {
    qrt::ServerMessage message;
    *message.mutable_connections_close() = close;
    co_return forward(std::move(message), "close_connections");
}

// The empty text, not the caller's default: a slave has no settings table.
DbResult<std::string> MasterServerDatabase::get_option(std::string, std::string) {
    co_return answer<std::string>(std::string());
}

DbResult<PermissionSet> MasterServerDatabase::get_permissions_for_server(std::string) {
    co_return fail<PermissionSet>("get_permissions_for_server not implemented");
}

DbResult<PermissionSet> MasterServerDatabase::get_permissions_for_token(std::string) {
    co_return fail<PermissionSet>("get_permissions_for_token not implemented");
}

DbResult<std::optional<std::int64_t>> MasterServerDatabase::get_user_for_token(std::string) {
    co_return fail<std::optional<std::int64_t>>("get_user_for_token not implemented");
}

DbResult<PermissionSet> MasterServerDatabase::can_connect(std::string, std::string,
                                                         std::string) {
    co_return fail<PermissionSet>("can_connect not implemented");
}

DbResult<std::vector<qrt::PeerStatus>> MasterServerDatabase::get_statuses(std::vector<std::string>) {
    co_return fail<std::vector<qrt::PeerStatus>>("get_statuses not implemented");
}

DbResult<std::vector<Relay>> MasterServerDatabase::get_relays() {
    co_return fail<std::vector<Relay>>("get_relays not implemented");
}

DbResult<void> MasterServerDatabase::push_event(std::string, std::string, nlohmann::json) {
    co_return fail<void>("push_event not implemented");
}

DbResult<bool> MasterServerDatabase::can_connect_to_group(std::string, std::optional<std::int64_t>,
                                                          std::string) {
    co_return fail<bool>("can_connect_to_group not implemented");
}

DbResult<bool> MasterServerDatabase::is_allow_connect(std::string, SocketAddr, std::string,
                                                      std::string) {
    co_return answer<bool>(true);
}

DbResult<bool> MasterServerDatabase::is_allow_acl(std::string, std::string,
                                                  std::optional<std::int64_t>, std::string) {
    co_return fail<bool>("is_allow_acl not implemented");
}

DbResult<std::optional<ServerState>> MasterServerDatabase::get_servers_by_hostname(std::string,
                                                                                   std::string) {
    co_return answer<std::optional<ServerState>>(std::nullopt);
}

DbResult<void> MasterServerDatabase::update_servers(std::vector<ServerState>) { co_return done(); }

DbResult<std::optional<std::string>> MasterServerDatabase::get_server_id_by_addr(SocketAddr) {
    co_return answer<std::optional<std::string>>(std::nullopt);
}

DbResult<void> MasterServerDatabase::update_subscriptions(std::string, std::vector<std::string>, bool) {
    co_return fail<void>(Error(no_redis));
}

DbResult<void> MasterServerDatabase::notify_subscribers(std::string, SubscriptionAction) {
    co_return fail<void>(Error(no_redis));
}

DbResult<PermissionSet> MasterServerDatabase::get_connection_permissions(SocketAddr) {
    co_return fail<PermissionSet>(Error(redis_only));
}

DbResult<void> MasterServerDatabase::set_connection_permissions(SocketAddr, PermissionSet) {
    co_return fail<void>(Error(redis_only));
}

}  // namespace kalvero_server

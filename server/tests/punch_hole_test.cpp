/*
 * Exercises how the server brokers a connection between two peers. A requester asks for a target
 * by id; the server checks rights, chooses between a direct hole and a relay, and forwards the
 * request to the target, whose answer travels back to the requester it names. The tests play both
 * peers through PeerClient and set up records, rights, options and relays in a BrokeringDatabase
 * shared with the server. Since peers are told apart by address, a test must connect a peer before
 * it binds an id to it. Silence is proved by sending one more request and reading its answer
 * first.
 */
#include "brokering_database.h"
#include "peer_fixture.h"
#include "peer_messages.h"

#include "base/socket_addr.h"
#include "rendezvous/pubsub.h"

#include "rendezvous.pb.h"

#include <memory>
#include <regex>

namespace kalvero_test {
namespace {

namespace asio = boost::asio;
using kalvero_server::format_socket_addr;
using kalvero_server::Options;
using kalvero_server::parse_socket_addr;


// This right decides whether the requester is given the target's master key; the one below is what
// a target on Android requires.
const char* const master_key_permission = "account.can_login_by_master_key";
const char* const mobile_permission = "account.can_connect_to_mobile";

SocketAddr addr_of(const std::string& text) { return *parse_socket_addr(text); }

// A closed connection is recorded as a failure and yields an empty message, so the caller's
// has_...() checks fail too instead of the test crashing on an empty optional.
qrt::RendezvousMessage decoded(const std::optional<std::string>& bytes) {
    qrt::RendezvousMessage message;
    EXPECT_TRUE(bytes) << "the server ended the connection";
    if (bytes) {
        EXPECT_TRUE(message.ParseFromString(*bytes));
    }
    return message;
}

// The two types are plain ints so that the tables can also send numbers past the named values,
// such as punch type 9 or connection type 6. The defaults describe the common request: a direct
// hole, an ordinary connection and no login.
struct Request {
    Request(std::string client, std::string server, int punch = qrt::NAT, int conn = qrt::DEFAULT_CONN,
            std::string access_token = {})
        : client_id(std::move(client)),
          server_id(std::move(server)),
          punch_type(punch),
          conn_type(conn),
          token(std::move(access_token)) {}

    std::string client_id;
    std::string server_id;
    int punch_type;
    int conn_type;
    std::string token;
};

qrt::RendezvousMessage punch_request(const Request& r) {
    qrt::RendezvousMessage m;
    auto* p = m.mutable_punch_hole_request();
    p->set_client_id(r.client_id);
    p->set_server_id(r.server_id);
    p->set_punch_type(static_cast<qrt::PunchType>(r.punch_type));
    p->set_conn_type(static_cast<qrt::ConnType>(r.conn_type));
    p->set_access_token(r.token);
    // A fixed address that the server is expected to hand to the target unchanged.
    p->set_client_local_addr("192.168.1.20:21118");
    return m;
}

// An answer from the target with more fields filled in than the requester may see. The texts in
// the last three mark what must be gone from the forwarded message, so an empty field there shows
// that the server removed it and not that it was never set.
qrt::RendezvousMessage relay_sent(const std::string& requester, const std::string& uuid) {
    qrt::RendezvousMessage m;
    auto* r = m.mutable_relay_response();
    r->set_socket_addr(requester);
    r->set_uuid(uuid);
    r->set_relay_server("relay-b.example");
    r->set_server_version("1.2.3");
    r->set_server_id("set by the target, not forwarded");
    r->set_refuse_reason("not forwarded");
    r->set_relay_version("not forwarded");
    return m;
}

PermissionSet permissions_of(const google::protobuf::RepeatedPtrField<std::string>& field) {
    return PermissionSet(field.begin(), field.end());
}

// The server's database and broker_ are one object, so whatever a test stores or sets there is
// what the server finds at its next request. The helpers differ in how much they set up: a bare
// connection, one with an id, or one with an id and a stored record.
class BrokeringTest : public PeerFixture {
protected:
    void SetUp() override {
        // Set before start(), so that the server starts on the database the tests control.
        db_ = broker_;
        start();
    }

    // A peer that the server sees at `address` ("ip:port").
    std::unique_ptr<PeerClient> connect(const std::string& address) {
        // Opening the socket does not mean the server has registered it yet. The wait is needed
        // because the callers go on to bind an id or read a label by this address.
        auto peer = std::make_unique<PeerClient>(port_, address);
        EXPECT_TRUE(eventually([&] { return server_->has_connection(addr_of(address)); })) << address;
        return peer;
    }
    // A peer connected and registered under `id`, with its record stored.
    std::unique_ptr<PeerClient> target(const std::string& id, const std::string& address,
                                       const std::string& platform = "Windows", const std::string& secret = "") {
        // The order matters: the id can be bound only to a connection the server already has. The
        // record is stored with the same address, so a lookup by id leads to this connection.
        auto peer = connect(address);
        server_->set_registered_id(addr_of(address), id);
        store(id, address, "online", platform, secret);
        return peer;
    }
    // A requester at `address` whose connection registered as `id`.
    std::unique_ptr<PeerClient> registered_as(const std::string& id, const std::string& address) {
        // Stores no record, so this peer can ask and be recognised by its id, but cannot be found
        // as a target.
        auto peer = connect(address);
        server_->set_registered_id(addr_of(address), id);
        return peer;
    }
    void store(const std::string& id, const std::string& address, const std::string& status,
               const std::string& platform = "Windows", const std::string& secret = "") {
        // Starts from the default state, so only the fields the brokering tests depend on are
        // spelled out.
        auto state = ServerState::make_default();
        state.id = id;
        state.addr = addr_of(address);
        state.status = status;
        state.platform = platform;
        state.secret = secret;
        broker_->add_server(state);
    }

    // The connection is still served: a request for nobody gets the empty
    // refusal, and it is the next thing the peer reads.
    void expect_served(PeerClient& peer, const std::string& what) {
        // No record is stored for "nobody", and ID_NOT_EXIST is the default value of its field, so
        // the refusal encodes to zero bytes. A message left over from an earlier step would be
        // read in its place, which makes this also the check that the peer was sent nothing else.
        peer.send(punch_request({"whoever", "nobody"}));
        const auto answer = decoded(peer.read());
        ASSERT_TRUE(answer.has_punch_hole_response()) << what << ": " << answer.ShortDebugString();
        EXPECT_EQ(answer.punch_hole_response().ByteSizeLong(), 0u) << what;
    }

    std::shared_ptr<BrokeringDatabase> broker_ = std::make_shared<BrokeringDatabase>();
};

TEST_F(BrokeringTest, UnknownAndOfflineTargetsAreRefusedAndTheRequesterStays) {
    store("gone", "10.0.0.9:9", "offline");
    auto requester = connect("10.0.1.1:1000");

    requester->send(punch_request({"client-1", "missing"}));
    const auto unknown = decoded(requester->read());
    ASSERT_TRUE(unknown.has_punch_hole_response());
    EXPECT_EQ(unknown.punch_hole_response().ByteSizeLong(), 0u) << "ID_NOT_EXIST and nothing else";

    requester->send(punch_request({"client-1", "gone"}));
    const auto offline = decoded(requester->read());
    ASSERT_TRUE(offline.has_punch_hole_response());
    // Unlike an unknown id, a target that is known but away gets a reason of its own, and still no
    // text.
    EXPECT_EQ(offline.punch_hole_response().failure(), qrt::PunchHoleResponse::OFFLINE);
    EXPECT_TRUE(offline.punch_hole_response().other_failure().empty());
    EXPECT_TRUE(log_has("debug kalvero_server::server Server gone (10.0.0.9:9) is offline"));
    EXPECT_TRUE(log_has("debug kalvero_server::server PunchHole: client-1 -> gone"));

    // Refused requests record nothing of the requester.
    EXPECT_EQ(server_->connection_label(addr_of("10.0.1.1:1000")), "10.0.1.1:1000");
    EXPECT_FALSE(broker_->stored_permissions(addr_of("10.0.1.1:1000")));
    expect_served(*requester, "after the refusals");
}

TEST_F(BrokeringTest, ATargetStoredOfflineButConnectedHereIsReached) {
    auto tgt = target("srv", "10.0.0.2:2000");
    // The record now says offline while the connection from the line above is still open. The open
    // connection decides, so a stale status does not make the target unreachable.
    store("srv", "10.0.0.2:2000", "offline");
    auto requester = connect("10.0.1.1:1000");
    requester->send(punch_request({"client-1", "srv"}));
    EXPECT_TRUE(decoded(tgt->read()).has_punch_hole());
}

TEST_F(BrokeringTest, ATargetOnlineElsewhereIsPublishedAndTheRequesterHearsNothingYet) {
    store("remote", "10.0.0.8:8", "online");
    auto requester = connect("10.0.1.1:1000");
    requester->send(punch_request({"client-1", "remote"}));
    // The record is online but no connection of this server has its address, so the request goes
    // to Redis. The fixture has none, and this warning is the trace of the attempt to publish.
    ASSERT_TRUE(eventually([&] { return log_has("warning kalvero_server::server Redis pub_conn is not set!"); }));
    // The label is the one the connection had when the request arrived.
    EXPECT_TRUE(log_has("debug kalvero_server::server 10.0.1.1:1000: NAT hole to server ID remote"));
    expect_served(*requester, "after the published request");
}

TEST_F(BrokeringTest, RightsRefusalsAnswerWithTheirTextAndKeepTheConnection) {
    // One row per request. An empty `refusal` means the target must receive the request; otherwise
    // the requester must receive that text and the target is not involved.
    struct Case {
        const char* what;
        std::string platform;
        PermissionSet rights;
        bool with_user;
        std::set<std::string> acl_refuses;
        int conn_type;
        std::optional<std::string> refusal;  // nothing: the target is asked
    };
    const std::set<std::string> every_type = {"DEFAULT_CONN", "FILE_TRANSFER", "PORT_FORWARD",
                                              "RDP",          "POLICY",        "TERMINAL"};
    // Two checks run in turn. The mobile check applies to the platform "Android" exactly and needs
    // the mobile right; without it, the text depends on whether the token belongs to a user. After
    // it the access list is asked about the connection type. In the row with every type refused
    // the mobile text wins, which fixes the order, and type 6 has no name to look up, so only the
    // mobile check applies to it.
    const Case cases[] = {
        {"android, not logged in", "Android", {}, false, {}, qrt::DEFAULT_CONN, mobile_login_needed},
        {"android, logged in without the right", "Android", {"peers.x"}, true, {}, qrt::DEFAULT_CONN,
         mobile_not_allowed},
        {"android with the right", "Android", {mobile_permission}, false, {}, qrt::DEFAULT_CONN, std::nullopt},
        {"the mobile check comes first", "Android", {}, true, every_type, qrt::FILE_TRANSFER, mobile_not_allowed},
        {"remote control refused", "Windows", {}, false, {"DEFAULT_CONN"}, qrt::DEFAULT_CONN, no_remote_control},
        {"file transfer refused", "Windows", {}, false, {"FILE_TRANSFER"}, qrt::FILE_TRANSFER, no_file_transfer},
        {"port forward refused", "Windows", {}, false, {"PORT_FORWARD"}, qrt::PORT_FORWARD, no_tunnel},
        {"rdp refused", "Windows", {}, false, {"RDP"}, qrt::RDP, no_tunnel},
        {"policy refused", "Linux", {}, true, {"POLICY"}, qrt::POLICY, no_policy},
        {"terminal refused", "Linux", {}, false, {"TERMINAL"}, qrt::TERMINAL, no_terminal},
        {"another type refused only", "Windows", {}, false, {"TERMINAL"}, qrt::FILE_TRANSFER, std::nullopt},
        {"a type past the list skips the access list", "Windows", {}, false, every_type, 6, std::nullopt},
        {"but not the mobile check", "Android", {}, false, every_type, 6, mobile_login_needed},
        {"the platform is matched exactly", "android", {}, false, {}, qrt::DEFAULT_CONN, std::nullopt},
    };
    // The number goes into ids, tokens and addresses, so that nothing a former row left in the
    // database or on the server can answer for this one.
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        SCOPED_TRACE(c.what);
        const std::string target_id = "srv-" + std::to_string(n);
        const std::string client_id = "client-" + std::to_string(n);
        const std::string token = "token-" + std::to_string(n);
        const std::string requester_addr = "10.0.1." + std::to_string(n) + ":1000";
        auto tgt = target(target_id, "10.0.0." + std::to_string(n) + ":2000", c.platform);
        broker_->set_rights(client_id, c.rights);
        if (c.with_user) broker_->set_user(token, 100 + n);
        // Set anew in every row, because the same broker_ serves the whole table.
        broker_->refuse_acl(c.acl_refuses);
        // The requester's registration is open on another connection of its host.
        store(client_id, "10.0.1." + std::to_string(n) + ":999", "online");
        auto requester = connect(requester_addr);
        requester->send(punch_request({client_id, target_id, qrt::NAT, c.conn_type, token}));

        if (c.refusal) {
            const auto answer = decoded(requester->read());
            ASSERT_TRUE(answer.has_punch_hole_response());
            // The text travels in other_failure, while failure keeps its default, so a client must
            // look at the text to tell this from an unknown id.
            EXPECT_EQ(answer.punch_hole_response().other_failure(), *c.refusal);
            EXPECT_EQ(answer.punch_hole_response().failure(), qrt::PunchHoleResponse::ID_NOT_EXIST);
            EXPECT_TRUE(log_has("info kalvero_server::server " + requester_addr + ": Connection error: " + *c.refusal));
            // The label is still the bare address and no permission set is stored: a refused
            // requester is not recorded, even though the id it gave was its own.
            EXPECT_EQ(server_->connection_label(addr_of(requester_addr)), requester_addr);
            EXPECT_FALSE(broker_->stored_permissions(addr_of(requester_addr)));
            expect_served(*requester, c.what);
        } else {
            const auto forwarded = decoded(tgt->read());
            ASSERT_TRUE(forwarded.has_punch_hole()) << forwarded.ShortDebugString();
            EXPECT_EQ(forwarded.punch_hole().client_id(), client_id);
            // The requester is recorded under the id it gave.
            EXPECT_EQ(server_->connection_label(addr_of(requester_addr)), client_id);
            // The stored set is what later goes to the requester along with the target's answer.
            EXPECT_EQ(broker_->stored_permissions(addr_of(requester_addr)), c.rights);
            EXPECT_EQ(server_->get_user_id(addr_of(requester_addr), client_id),
                      c.with_user ? std::optional<std::int64_t>(100 + n) : std::nullopt);
        }
    }
}

// The id a request names is the requester only where the sending connection
// is bound to it; otherwise the request is served as from no peer: the
// token's rights alone, the label and the recorded user left alone.
TEST_F(BrokeringTest, AClaimedIdCountsOnlyWhereTheSenderIsBoundToIt) {
    auto tgt = target("srv", "10.0.0.2:2000");
    // The token is good in every row and belongs to user 5. What varies is only whether the server
    // believes the id next to it.
    broker_->set_user("tok", 5);
    struct Case {
        const char* what;
        std::optional<std::string> registered_as;  // the sending connection's registration
        std::optional<std::string> record;          // the claimed peer's stored address
        std::string status;
        bool bound;
    };
    // An id is believed in two cases: the sending connection is registered under it, or its record
    // is online at the sender's host, whatever the port. An offline record on the right host is
    // not enough, and neither is an online one elsewhere.
    const Case cases[] = {
        {"registered as the id", "self", std::nullopt, "", true},
        {"its registration open on another connection of the host", std::nullopt, "same-host", "online", true},
        {"its record on another host", std::nullopt, "10.0.9.9:999", "online", false},
        {"its record on the host, but offline", std::nullopt, "same-host", "offline", false},
        {"registered as another peer", "peer-other", std::nullopt, "", false},
        {"unknown id", std::nullopt, std::nullopt, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        SCOPED_TRACE(c.what);
        const std::string id = "peer-" + std::to_string(n);
        const std::string address = "10.0.5." + std::to_string(n) + ":1000";
        broker_->set_rights(id, {"peers.of-" + id});
        if (c.record) store(id, *c.record == "same-host" ? "10.0.5." + std::to_string(n) + ":999" : *c.record, c.status);
        auto requester = connect(address);
        // "self" stands for the id of this row, which is not known when the table is written.
        const std::string registered = c.registered_as ? (*c.registered_as == "self" ? id : *c.registered_as) : "";
        if (c.registered_as) server_->set_registered_id(addr_of(address), registered);
        // Read after the registration, since the row registered as another peer may already have a
        // label other than its address, and it is this label that must survive.
        const std::string label_before = server_->connection_label(addr_of(address));
        requester->send(punch_request({id, "srv", qrt::NAT, qrt::DEFAULT_CONN, "tok"}));
        ASSERT_TRUE(decoded(tgt->read()).has_punch_hole());

        // For an id that is not believed the store is asked with an empty one, so that peer's
        // rights do not enter the answer.
        EXPECT_EQ(broker_->can_connect_calls().back(), c.bound ? id : "") << "the store is asked for no peer";
        // An unbound requester has an empty set stored, which is different from having none: the
        // request was served, only without the rights of the peer it named.
        EXPECT_EQ(broker_->stored_permissions(addr_of(address)),
                  c.bound ? PermissionSet{"peers.of-" + id} : PermissionSet{});
        EXPECT_EQ(server_->connection_label(addr_of(address)), c.bound ? id : label_before);
        EXPECT_EQ(server_->get_user_id(addr_of(address), id), c.bound ? std::optional<std::int64_t>(5) : std::nullopt);
    }
}

TEST_F(BrokeringTest, OnlyAConnectionRegisteredAsTheInstallationSkipsTheRights) {
    // The target is on Android and the access list refuses the type, so a request that is checked
    // at all is refused. One that reaches the target must have skipped both checks.
    broker_->refuse_acl({"DEFAULT_CONN"});
    auto tgt = target("phone", "10.0.0.2:2000", "Android");
    struct Case {
        const char* what;
        std::optional<std::string> registered_as;
        bool skips;
    };
    // The id in the request is "config-id" in each row; only the registration of the connection
    // differs. Naming the installation therefore counts for nothing by itself.
    const Case cases[] = {
        {"registered as the installation", "config-id", true},
        {"only naming the installation", std::nullopt, false},
        {"registered as another peer, naming the installation", "peer-x", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        SCOPED_TRACE(c.what);
        const std::string address = "10.0.1." + std::to_string(n) + ":1000";
        auto requester = connect(address);
        if (c.registered_as) server_->set_registered_id(addr_of(address), *c.registered_as);
        // The number of times the store was asked before this request. It stays the same when the
        // rights are skipped and grows by one when they are checked.
        const auto asked_before = broker_->can_connect_calls().size();
        requester->send(punch_request({"config-id", "phone"}));
        if (c.skips) {
            EXPECT_TRUE(decoded(tgt->read()).has_punch_hole());
            EXPECT_EQ(broker_->can_connect_calls().size(), asked_before);
            EXPECT_FALSE(broker_->stored_permissions(addr_of(address))) << "no permission set is stored";
        } else {
            const auto answer = decoded(requester->read());
            // The mobile text comes first here although the access list would refuse as well.
            EXPECT_EQ(answer.punch_hole_response().other_failure(), mobile_login_needed);
            EXPECT_EQ(broker_->can_connect_calls().size(), asked_before + 1);
        }
    }
}

TEST_F(BrokeringTest, ThePunchTypeComesFromTheOptionsTheSettingOrTheRequest) {
    // Hole and Relay are told apart by the message the target receives. Ends means that no type
    // could be settled and the requester's connection is closed.
    enum class Outcome { Hole, Relay, Ends };
    struct Case {
        const char* what;
        std::optional<std::string> rendezvous_mode;
        std::optional<std::string> connection_type;
        int requested;
        Outcome outcome;
    };
    // The option comes first: "nat" or "relay" decides, and "auto" passes over the setting to the
    // request's own type. Without the option the setting decides if it is exactly "nat" or
    // "relay"; any other text, "NAT" included, leaves it to the request. So option "auto" with
    // setting "relay" and a request for NAT gives a hole. AUTO left at the end is an error of the
    // requester.
    const Case cases[] = {
        {"nat requested", std::nullopt, std::nullopt, qrt::NAT, Outcome::Hole},
        {"local takes the nat path", std::nullopt, std::nullopt, qrt::LOCAL, Outcome::Hole},
        {"relay requested", std::nullopt, std::nullopt, qrt::RELAY, Outcome::Relay},
        {"a type past the list is relay", std::nullopt, std::nullopt, 9, Outcome::Relay},
        {"auto with the default setting", std::nullopt, std::nullopt, qrt::AUTO, Outcome::Ends},
        {"setting nat", std::nullopt, "nat", qrt::AUTO, Outcome::Hole},
        {"setting relay", std::nullopt, "relay", qrt::NAT, Outcome::Relay},
        {"setting NAT is not nat", std::nullopt, "NAT", qrt::AUTO, Outcome::Ends},
        {"setting NAT leaves the request's", std::nullopt, "NAT", qrt::RELAY, Outcome::Relay},
        {"forced nat over the setting", "nat", "relay", qrt::RELAY, Outcome::Hole},
        {"forced relay", "relay", "nat", qrt::NAT, Outcome::Relay},
        {"forced auto ignores the setting", "auto", "nat", qrt::AUTO, Outcome::Ends},
        {"forced auto takes the request's", "auto", "relay", qrt::NAT, Outcome::Hole},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        SCOPED_TRACE(c.what);
        Options options;
        options.rendezvous_mode = c.rendezvous_mode;
        // The mode is a start option, so each row needs a server started with its own.
        start(options);
        if (c.connection_type) {
            broker_->set_option("CONNECTION_TYPE", *c.connection_type);
        } else {
            // broker_ outlives the restart and would otherwise still hold the setting of the row
            // before.
            broker_->set_option("CONNECTION_TYPE", "Auto");
        }
        const std::string target_addr = "10.0.0." + std::to_string(n) + ":2000";
        const std::string requester_addr = "10.0.1." + std::to_string(n) + ":1000";
        auto tgt = target("srv", target_addr);
        auto requester = connect(requester_addr);
        // FILE_TRANSFER is not the default type, so the relay rows can tell a type that was passed
        // on from one that was not.
        auto request = punch_request({"client-" + std::to_string(n), "srv", c.requested, qrt::FILE_TRANSFER});
        requester->send(request);
        switch (c.outcome) {
            case Outcome::Hole: {
                const auto m = decoded(tgt->read());
                ASSERT_TRUE(m.has_punch_hole()) << m.ShortDebugString();
                // The target needs both of the requester's addresses: the public one is what the
                // server saw, the local one is what the requester reported.
                EXPECT_EQ(m.punch_hole().client_public_addr(), requester_addr);
                EXPECT_EQ(m.punch_hole().client_local_addr(), "192.168.1.20:21118");
                EXPECT_EQ(m.punch_hole().server_public_addr(), target_addr);
                EXPECT_EQ(m.punch_hole().client_id(), "client-" + std::to_string(n));
                EXPECT_TRUE(log_has(requester_addr + ": NAT hole to server ID srv"));
                break;
            }
            case Outcome::Relay: {
                const auto m = decoded(tgt->read());
                ASSERT_TRUE(m.has_request_relay()) << m.ShortDebugString();
                const auto& r = m.request_relay();
                EXPECT_EQ(r.server_id(), "srv");
                // The pattern is that of a random UUID: the third group starts with the version
                // digit 4 and the fourth with 8, 9, a or b.
                EXPECT_TRUE(std::regex_match(
                    r.uuid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
                    << r.uuid();
                // The target repeats this address in its answer, and that is how the server finds
                // the requester again.
                EXPECT_EQ(r.socket_addr(), requester_addr);
                // No relays: this server, under the host the target used.
                EXPECT_EQ(r.relay_server(), "127.0.0.1");
                EXPECT_EQ(r.conn_type(), qrt::DEFAULT_CONN) << "the requester's type is not passed on";
                EXPECT_EQ(r.client_id(), "client-" + std::to_string(n));
                EXPECT_TRUE(log_has(requester_addr + ": RELAY send: 127.0.0.1 public: true"));
                break;
            }
            case Outcome::Ends:
                EXPECT_FALSE(requester->read()) << "the requester's connection ends";
                // Waited for, because the peer may see its connection close before the log line is
                // there.
                EXPECT_TRUE(eventually([&] { return log_has("PunchType::AUTO should not sent by client"); }));
                break;
        }
    }
}

TEST_F(BrokeringTest, EachRelayRequestCarriesItsOwnUuid) {
    auto tgt = target("srv", "10.0.0.2:2000");
    auto requester = connect("10.0.1.1:1000");
    std::set<std::string> uuids;
    for (int i = 0; i < 5; ++i) {
        requester->send(punch_request({"client-1", "srv", qrt::RELAY}));
        // Each request is read at the target before the next is sent, so the set holds one uuid
        // per request, and a repeated one would make it smaller than five.
        uuids.insert(decoded(tgt->read()).request_relay().uuid());
    }
    EXPECT_EQ(uuids.size(), 5u);
}

TEST_F(BrokeringTest, TheRelayNamedToTheTargetIsChosenForTheTarget) {
    broker_->set_relays({{"relay-a.example", 1, 1}, {"relay-b.example", 2, 2}});
    auto tgt = target("srv", "10.0.0.2:2000");
    auto requester = connect("10.0.1.1:1000");
    std::vector<std::string> named;
    for (int i = 0; i < 3; ++i) {
        requester->send(punch_request({"client-1", "srv", qrt::RELAY}));
        named.push_back(decoded(tgt->read()).request_relay().relay_server());
    }
    // The choice goes round the list: the third request gets the first relay again, although
    // target and requester stayed the same.
    EXPECT_EQ(named, (std::vector<std::string>{"relay-a.example", "relay-b.example", "relay-a.example"}));
    EXPECT_TRUE(log_has("10.0.1.1:1000: RELAY send: relay-b.example public: false"));
}

TEST_F(BrokeringTest, AnswersGoToTheRequesterTheyNameWithThatRequestersPermissions) {
    auto tgt = target("srv", "10.0.0.2:2000", "Windows", "srv-secret");
    // The two requesters differ in their rights, so an answer that carried the wrong one's set, or
    // a master key meant for the other, would show.
    broker_->set_rights("alice", {master_key_permission, "peers.a"});
    broker_->set_rights("bob", {"peers.b"});
    auto alice = registered_as("alice", "10.0.1.1:1000");
    auto bob = registered_as("bob", "10.0.1.2:1000");
    alice->send(punch_request({"alice", "srv"}));
    EXPECT_TRUE(decoded(tgt->read()).has_punch_hole());
    bob->send(punch_request({"bob", "srv"}));
    EXPECT_TRUE(decoded(tgt->read()).has_punch_hole());

    const auto lookups_before = broker_->get_server_calls().size();
    // The target answers bob first although alice asked first. Answers are matched by the address
    // they name, not by the order of the requests.
    tgt->send(punch_sent("10.0.1.2:1000", "9.9.9"));
    const auto to_bob = decoded(bob->read());
    ASSERT_TRUE(to_bob.has_punch_hole_response()) << to_bob.ShortDebugString();
    const auto& b = to_bob.punch_hole_response();
    EXPECT_EQ(b.server_public_addr(), "203.0.113.7:21116");
    EXPECT_EQ(b.server_local_addr(), "192.168.7.7:21116");
    EXPECT_EQ(b.client_public_addr(), "10.0.1.2:1000");
    EXPECT_EQ(b.server_version(), "9.9.9");
    EXPECT_EQ(b.failure(), qrt::PunchHoleResponse::ID_NOT_EXIST);
    EXPECT_TRUE(b.other_failure().empty());
    EXPECT_EQ(permissions_of(b.permissions()), PermissionSet{"peers.b"});
    EXPECT_TRUE(b.master_key().empty());
    // The key is looked up only for a requester with the right to it, so answering bob must not
    // touch the database for a record.
    EXPECT_EQ(broker_->get_server_calls().size(), lookups_before) << "no master key right, no lookup";
    EXPECT_TRUE(log_has("Send handshake response permissions: {\"peers.b\"}"));

    tgt->send(punch_sent("10.0.1.1:1000"));
    const auto to_alice = decoded(alice->read());
    ASSERT_TRUE(to_alice.has_punch_hole_response());
    EXPECT_EQ(to_alice.punch_hole_response().client_public_addr(), "10.0.1.1:1000");
    EXPECT_EQ(permissions_of(to_alice.punch_hole_response().permissions()),
              (PermissionSet{master_key_permission, "peers.a"}));
    EXPECT_EQ(to_alice.punch_hole_response().master_key(), "srv-secret");
    // The line is logged with an empty value in place of the key.
    EXPECT_TRUE(log_has("debug kalvero_server::server Send secret: \n"));
    EXPECT_FALSE(log_has("srv-secret")) << "the secret never reaches the log";

    // Each side got exactly its own answer.
    expect_served(*alice, "alice");
    expect_served(*bob, "bob");
}

TEST_F(BrokeringTest, AMasterKeyIsOnlyEverThatOfThePeerRegisteredOnTheAnsweringConnection) {
    auto tgt = target("srv", "10.0.0.2:2000", "Windows", "srv-secret");
    broker_->set_rights("alice", {master_key_permission});
    auto alice = registered_as("alice", "10.0.1.1:1000");
    alice->send(punch_request({"alice", "srv"}));
    EXPECT_TRUE(decoded(tgt->read()).has_punch_hole());

    // Both probes claim the target's id. One has no id of its own, so its answers are dropped; the
    // other is registered as "peer-x", so its answers pass but carry the key of that peer.
    struct Case {
        const char* what;
        std::optional<std::string> registered_as;
        std::optional<std::string> key_through;  // nothing: the answer is dropped
    };
    const Case cases[] = {
        {"not registered, claiming the target's id", std::nullopt, std::nullopt},
        {"registered as another peer, claiming the target's id", "peer-x", "x-secret"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        SCOPED_TRACE(c.what);
        const std::string address = "10.0.2." + std::to_string(n) + ":3000";
        auto probe = connect(address);
        if (c.registered_as) server_->set_registered_id(addr_of(address), *c.registered_as);
        // Naming the target's id in a request of its own gives the probe
        // nothing of the target's, not even its label.
        probe->send(punch_request({"srv", "srv"}));
        EXPECT_TRUE(decoded(tgt->read()).has_punch_hole());
        ASSERT_NE(server_->connection_label(addr_of(address)), "srv");
        if (c.registered_as) {
            // A peer in its own right, asked by alice, so that its answers count.
            store(*c.registered_as, address, "online", "Windows", "x-secret");
            alice->send(punch_request({"alice", *c.registered_as}));
            EXPECT_TRUE(decoded(probe->read()).has_punch_hole());
        }

        // Both kinds of answer are tried, since either can carry a master key.
        probe->send(punch_sent("10.0.1.1:1000", "probe"));
        probe->send(relay_sent("10.0.1.1:1000", "u-" + std::to_string(n)));
        // A connection's messages are handled in order, so when this request is answered, both
        // answers above have been dealt with. It also shows that a dropped answer does not cost
        // the connection.
        expect_served(*probe, "the probe's connection stays");
        if (c.key_through) {
            // Two answers were sent, one of each kind, and the key is read from whichever kind
            // arrives.
            for (int i = 0; i < 2; ++i) {
                const auto got = decoded(alice->read());
                const std::string key = got.has_punch_hole_response() ? got.punch_hole_response().master_key()
                                                                      : got.relay_response().master_key();
                EXPECT_EQ(key, *c.key_through) << got.ShortDebugString();
            }
        } else {
            EXPECT_TRUE(log_has("warning kalvero_server::server " + address + ": Answer dropped: the connection is not "
                                "registered under an id"));
        }
        // The real target's answer is the next thing alice reads.
        tgt->send(punch_sent("10.0.1.1:1000"));
        const auto real = decoded(alice->read());
        ASSERT_TRUE(real.has_punch_hole_response()) << real.ShortDebugString();
        // The probe's answers gave the version "probe", so this one tells the sender apart as
        // well. alice asked for "srv" once, before the loop, and the target's answer is still
        // accepted in both rounds.
        EXPECT_EQ(real.punch_hole_response().server_version(), "1.2.3") << "not the probe's";
        EXPECT_EQ(real.punch_hole_response().master_key(), "srv-secret");
    }
}

TEST_F(BrokeringTest, RelayAnswersNameTheTargetsRelayOrThisServer) {
    struct Case {
        const char* what;
        std::vector<Relay> relays;
        bool use_public_ip;
        std::string relay_server;
        bool is_public;
    };
    // With relays listed, the name given by the target goes through as it is, even though the list
    // holds only relay-a. Without a list, or with the public address forced, this server is the
    // relay and puts in the host the peer reached it by.
    const Case cases[] = {
        {"relays listed", {{"relay-a.example", 1, 1}}, false, "relay-b.example", false},
        {"no relays", {}, false, "127.0.0.1", true},
        {"public address forced", {{"relay-a.example", 1, 1}}, true, "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        options.use_public_ip = c.use_public_ip;
        start(options);
        broker_->set_relays(c.relays);
        // Every row logs a line about the relay for the same label, so the lines of the former row
        // are removed first.
        logs_.clear();
        auto tgt = target("srv", "10.0.0.2:2000", "Windows", "srv-secret");
        broker_->set_rights("alice", {master_key_permission});
        auto alice = registered_as("alice", "10.0.1.1:1000");
        alice->send(punch_request({"alice", "srv", qrt::RELAY}));
        const auto uuid = decoded(tgt->read()).request_relay().uuid();

        tgt->send(relay_sent("10.0.1.1:1000", uuid));
        const auto got = decoded(alice->read());
        ASSERT_TRUE(got.has_relay_response()) << got.ShortDebugString();
        const auto& r = got.relay_response();
        // The uuid must come through unchanged, since it is what ties the two sides' relay
        // connections to one request.
        EXPECT_EQ(r.uuid(), uuid);
        EXPECT_EQ(r.relay_server(), c.relay_server);
        EXPECT_EQ(r.server_version(), "1.2.3");
        EXPECT_EQ(r.master_key(), "srv-secret");
        EXPECT_EQ(permissions_of(r.permissions()), PermissionSet{master_key_permission});
        // relay_sent() filled in all four of these, so empty here means that the server left them
        // out.
        EXPECT_TRUE(r.socket_addr().empty());
        EXPECT_TRUE(r.server_id().empty());
        EXPECT_TRUE(r.refuse_reason().empty());
        EXPECT_TRUE(r.relay_version().empty());
        EXPECT_TRUE(log_has("srv: RELAY forward back: " + c.relay_server +
                            " public: " + (c.is_public ? "true" : "false")));
    }
}

TEST_F(BrokeringTest, APeerOnAnotherInstanceWithoutAHostHereEndsNoConnection) {
    // This server is to be the relay, but the peer whose host it needs is
    // connected elsewhere.
    store("remote", "10.0.0.8:8", "online");
    // This target is not part of the first request; it answers the relayed one further down.
    auto tgt = target("srv", "10.0.0.2:2000");
    auto requester = connect("10.0.1.1:1000");

    requester->send(punch_request({"client-1", "remote", qrt::RELAY}));
    // The relay's name would be the host by which "remote" reached this server, which is known
    // only for a connection held here. The requester is told so instead of being left to wait, and
    // keeps its connection.
    const auto refused = decoded(requester->read());
    ASSERT_TRUE(refused.has_punch_hole_response()) << refused.ShortDebugString();
    EXPECT_EQ(refused.punch_hole_response().other_failure(), "Connection not found");
    EXPECT_TRUE(log_has("warning kalvero_server::server 10.0.1.1:1000: No relay for server ID remote (10.0.0.8:8): "
                        "Connection not found"));
    expect_served(*requester, "the requester");

    // A requester on another instance asked the target, through Redis.
    qrt::RelayedRendezvousMessage relayed;
    // This is what another instance would have published: the target's address outside, and inside
    // a relay request naming a requester that has no connection here. Passing it to
    // handle_pubsub_message() directly takes the place of Redis.
    relayed.set_remote_addr("10.0.0.2:2000");
    relayed.mutable_relayed_message()->mutable_request_relay()->set_socket_addr("10.0.9.9:9");
    run(kalvero_server::handle_pubsub_message(
        *server_, {std::string(kalvero_server::relay_channel), relayed.SerializeAsString()}));
    EXPECT_TRUE(decoded(tgt->read()).has_request_relay());
    // From here on the log holds only what the target's answer causes.
    logs_.clear();
    tgt->send(relay_sent("10.0.9.9:9", "u-1"));
    expect_served(*tgt, "the answering target");
    EXPECT_TRUE(log_has("warning kalvero_server::server srv: No relay for 10.0.9.9:9: Connection not found"));
    EXPECT_TRUE(log_has("warning kalvero_server::server Redis pub_conn is not set!")) << "the refusal goes out";
}

TEST_F(BrokeringTest, AnAnswerNamingNoAddressEndsTheTargetsConnection) {
    // Text that is no address, an address without a port and an empty one: none of them names a
    // requester, so there is nobody to forward to and the connection is closed.
    for (const auto& bad : {std::string("not an address"), std::string("10.0.1.1"), std::string()}) {
        SCOPED_TRACE(bad);
        for (bool relay : {false, true}) {
            // Each kind of answer gets an address of its own, so that the two do not follow each
            // other on the same one.
            auto tgt = target("srv", relay ? "10.0.0.3:3000" : "10.0.0.2:2000");
            tgt->send(relay ? relay_sent(bad, "u") : punch_sent(bad));
            EXPECT_FALSE(tgt->read()) << "the target's connection ends";
            tgt.reset();
            // The address is used again for the next bad value. If the server still held the old
            // connection then, the wait in connect() would be satisfied by it and the id would be
            // bound to a connection that is going away.
            ASSERT_TRUE(eventually([&] {
                return !server_->has_connection(addr_of(relay ? "10.0.0.3:3000" : "10.0.0.2:2000"));
            }));
        }
    }
}

}  // namespace
}  // namespace kalvero_test

#include "scripted_peer_fixture.h"

#include "base/socket_addr.h"
#include "rendezvous/registration.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>

namespace kalvero_test {
namespace {

namespace asio = boost::asio;
using kalvero_server::format_socket_addr;
using kalvero_server::SocketAddr;
using qrt::RegisterPeerResponse;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

const std::string serve = "peers.can_connect_to_server";
const SocketAddr peer_addr{asio::ip::make_address("10.0.0.1"), 5000};
const std::string peer_text = "10.0.0.1:5000";

enum class RequiredId { none, random, hostname, other_peer };

struct RegistrationCase {
    const char* name;
    PeerIdentity who;
    // What the installation holds before the registration.
    std::optional<bool> conflict_option;
    std::optional<bool> hostname_as_id_option;
    std::map<std::string, std::string> settings;
    std::optional<ServerState> stored;
    std::optional<ServerState> by_hostname;
    PermissionSet permissions;
    std::map<std::string, PermissionSet> token_permissions;
    // What the peer is told.
    RegisterPeerResponse::Result result;
    RequiredId required = RequiredId::none;
    bool request_csr = false;
    std::vector<std::string> answered_permissions;
};

PeerIdentity identity(std::string id, std::string hostname, std::string version = "2.8.1705",
                      std::string platform = "Windows", std::string uuid = "uuid-1") {
    PeerIdentity who;
    who.id = std::move(id);
    who.hostname = std::move(hostname);
    who.version = std::move(version);
    who.platform = std::move(platform);
    who.uuid = std::move(uuid);
    return who;
}

PeerIdentity with_token(PeerIdentity who, std::string token) {
    who.access_token = std::move(token);
    return who;
}

const ServerState known = stored_peer("peer-1", "uuid-1", "office-pc");
const ServerState known_with_certificate = stored_peer("peer-1", "uuid-1", "office-pc", true);
const ServerState known_unicode = stored_peer("peer-1", "uuid-1", "ÄRGER-PC");
const ServerState other_peer = stored_peer("peer-7", "uuid-1", "office-pc");

const RegistrationCase registration_cases[] = {
    {"NewPeerIsAskedForACertificate", identity("peer-1", "office-pc"), {}, {}, {}, {}, {}, {}, {},
     RegisterPeerResponse::OK, RequiredId::none, true, {}},
    {"OldClientMayKeepItsHostnameAsId", identity("office-pc", "office-pc", "2.6.1216"), {}, {}, {}, {}, {}, {}, {},
     RegisterPeerResponse::OK, RequiredId::none, true, {}},
    {"OldClientWithUnreadableVersion", identity("office-pc", "office-pc", "beta"), {}, {}, {}, {}, {}, {}, {},
     RegisterPeerResponse::OK, RequiredId::none, true, {}},
    {"NewClientNamedAfterItsHostIsGivenARandomId", identity("office-pc", "office-pc", "2.6.1217"), {}, {}, {}, {},
     {}, {}, {}, RegisterPeerResponse::UUID_MISMATCH, RequiredId::random, false, {}},
    {"HostnameAsIdSettingRequiresTheHostname", identity("peer-1", "office-pc"), {}, {},
     {{"HOSTNAME_AS_ID", "True"}}, {}, {}, {}, {}, RegisterPeerResponse::UUID_MISMATCH, RequiredId::hostname, false,
     {}},
    {"HostnameAsIdComparesExactly", identity("OFFICE-PC", "office-pc"), {}, true, {{"HOSTNAME_AS_ID", "False"}}, {},
     {}, {}, {}, RegisterPeerResponse::UUID_MISMATCH, RequiredId::hostname, false, {}},
    {"HostnameAsIdSettingMustBeExactlyTrue", identity("peer-1", "office-pc"), {}, {}, {{"HOSTNAME_AS_ID", "true"}},
     {}, {}, {}, {}, RegisterPeerResponse::OK, RequiredId::none, true, {}},
    {"HostnameAsIdAcceptsTheHostname", identity("office-pc", "office-pc"), {}, true, {}, {}, {}, {}, {},
     RegisterPeerResponse::OK, RequiredId::none, true, {}},
    {"AndroidIsNeverGivenAnId", identity("office-pc", "office-pc", "2.8.1705", "Android"), {}, {}, {}, {}, {}, {},
     {}, RegisterPeerResponse::OK, RequiredId::none, true, {}},
    {"KnownPeerGetsItsPermissions", identity("peer-1", "office-pc"), {}, {}, {}, known, {},
     {serve, "peers.view"}, {}, RegisterPeerResponse::OK, RequiredId::none, true, {serve, "peers.view"}},
    {"KnownPeerWithCertificateIsNotAskedAgain", identity("peer-1", "office-pc"), {}, {}, {}, known_with_certificate,
     {}, {serve}, {}, RegisterPeerResponse::OK, RequiredId::none, false, {serve}},
    {"TokenAddsPermissions", with_token(identity("peer-1", "office-pc"), "tok"), {}, {}, {}, known, {},
     {"peers.view"}, {{"tok", {serve}}}, RegisterPeerResponse::OK, RequiredId::none, true, {serve, "peers.view"}},
    {"KnownPeerWithoutTheRightIsDenied", identity("peer-1", "office-pc"), {}, {}, {}, known, {}, {"peers.view"}, {},
     RegisterPeerResponse::ACCESS_DENIED, RequiredId::none, false, {}},
    {"KnownPeerWithNoPermissionsIsDenied", identity("peer-1", "office-pc"), {}, {}, {}, known, {}, {}, {},
     RegisterPeerResponse::ACCESS_DENIED, RequiredId::none, false, {}},
    {"ChangedUuidConflictsEvenWithConflictOff", identity("peer-1", "office-pc", "2.8.1705", "Windows", "uuid-2"), {},
     {}, {}, known, {}, {serve}, {}, RegisterPeerResponse::UUID_MISMATCH, RequiredId::none, false, {}},
    {"ConflictFindsTheHostUnderAnotherId", identity("peer-1", "office-pc"), {}, {}, {{"CONFLICT", "True"}}, {},
     other_peer, {serve}, {}, RegisterPeerResponse::UUID_MISMATCH, RequiredId::other_peer, false, {}},
    {"ConflictFindsTheHostUnderItsOwnId", identity("peer-1", "office-pc"), true, {}, {}, {}, known, {serve}, {},
     RegisterPeerResponse::OK, RequiredId::none, true, {serve}},
    {"ConflictOnRenamedHost", identity("peer-1", "home-pc"), true, {}, {}, known, {}, {serve}, {},
     RegisterPeerResponse::UUID_MISMATCH, RequiredId::none, false, {}},
    {"ConflictIgnoresLetterCase", identity("peer-1", "Office-PC"), true, {}, {}, known, {}, {serve}, {},
     RegisterPeerResponse::OK, RequiredId::none, true, {serve}},
    {"ConflictIgnoresUnicodeLetterCase", identity("peer-1", "ärger-pc"), true, {}, {}, known_unicode, {}, {serve}, {},
     RegisterPeerResponse::OK, RequiredId::none, true, {serve}},
    {"ConflictIgnoresMacHostnames", identity("peer-1", "home-pc", "2.8.1705", "Mac OS"), true, {}, {}, known, {},
     {serve}, {}, RegisterPeerResponse::OK, RequiredId::none, true, {serve}},
    {"ConflictIgnoresAnEmptyHostname", identity("peer-1", ""), true, {}, {}, known, {}, {serve}, {},
     RegisterPeerResponse::OK, RequiredId::none, true, {serve}},
};

class RegistrationTable : public ScriptedPeerFixture, public testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationTable, AnswersStoresAndNamesTheConnection) {
    const auto& c = GetParam();
    kalvero_server::Options options;
    options.conflict = c.conflict_option;
    options.hostname_as_id = c.hostname_as_id_option;
    options.version = "3.1.4";
    start(options);
    store_->script([&](ScriptedDatabase::Script& s) {
        s.settings = c.settings;
        if (c.stored) s.servers[c.stored->id] = *c.stored;
        s.by_hostname = c.by_hostname;
        s.server_permissions[c.who.id] = c.permissions;
        s.token_permissions = c.token_permissions;
    });

    PeerClient peer(port_, peer_text);
    const auto answer = register_and_read(peer, c.who);
    EXPECT_EQ(answer.result(), c.result);
    EXPECT_EQ(answer.request_csr(), c.request_csr);
    EXPECT_EQ(std::vector<std::string>(answer.permissions().begin(), answer.permissions().end()),
              c.answered_permissions);
    switch (c.required) {
        case RequiredId::none: EXPECT_FALSE(answer.has_required_id()); break;
        case RequiredId::hostname: EXPECT_EQ(answer.required_id(), c.who.hostname); break;
        case RequiredId::other_peer: EXPECT_EQ(answer.required_id(), "peer-7"); break;
        case RequiredId::random: {
            const std::string id = answer.required_id();
            ASSERT_EQ(id.size(), 9u) << id;
            EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << id;
            EXPECT_NE(id[0], '9');
            EXPECT_NE(id[0], '0');
            break;
        }
    }
    const bool ok = c.result == RegisterPeerResponse::OK;
    EXPECT_EQ(answer.update_url(), ok ? "https://127.0.0.1/package/kalvero-3.1.4" : "");
    EXPECT_TRUE(still_served(peer)) << "a refusal keeps the connection";

    const auto record = store_->record();
    ASSERT_EQ(record.updated.size(), ok ? 1u : 0u);
    EXPECT_EQ(server_->connection_label(peer_addr), ok ? c.who.id : peer_text);
    EXPECT_EQ(server_->registered_id(peer_addr), ok ? std::optional<std::string>(c.who.id) : std::nullopt);
    if (ok) {
        EXPECT_TRUE(eventually([&] {
            const auto n = db_->calls().notified;
            return std::count(n.begin(), n.end(), std::make_pair(c.who.id, SubscriptionAction::OnConnect)) == 1;
        }));
    } else {
        EXPECT_TRUE(db_->calls().notified.empty());
    }
    // The permissions of a known peer go with its connection unless it failed
    // to prove that it is that peer.
    const auto stored_permissions = db_->calls().permissions;
    const bool identity_failed = c.stored && c.result == RegisterPeerResponse::UUID_MISMATCH;
    const bool permissions_expected = (c.stored || (c.by_hostname && c.by_hostname->id == c.who.id)) && !identity_failed;
    ASSERT_EQ(stored_permissions.size(), permissions_expected ? 1u : 0u);
    if (permissions_expected) {
        PermissionSet expected = c.permissions;
        if (c.token_permissions.count(c.who.access_token)) {
            const auto& extra = c.token_permissions.at(c.who.access_token);
            expected.insert(extra.begin(), extra.end());
        }
        EXPECT_EQ(stored_permissions[0].first, peer_addr);
        EXPECT_EQ(stored_permissions[0].second, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationTable, testing::ValuesIn(registration_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class RegistrationTest : public ScriptedPeerFixture {};

TEST_F(RegistrationTest, StoresTheStateAnnouncedByThePeer) {
    PeerClient peer(port_, peer_text);
    auto message = register_peer(identity("peer-1", "office-pc"));
    message.mutable_register_peer()->set_utc_offset(-120);
    message.mutable_register_peer()->set_fqdn("office-pc.branch.corp.example");
    peer.send(message);
    ASSERT_TRUE(read_rendezvous(peer));
    const auto state = store_->server("peer-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->uuid, "uuid-1");
    EXPECT_EQ(state->status, "online");
    EXPECT_EQ(state->addr, peer_addr);
    EXPECT_EQ(state->hostname, "office-pc");
    EXPECT_EQ(state->username, "alice");
    EXPECT_EQ(state->uname, "Linux 6.1");
    EXPECT_EQ(state->platform, "Windows");
    EXPECT_EQ(state->version, "2.8.1705");
    EXPECT_EQ(state->domain, "branch.corp.example");
    EXPECT_EQ(state->utc_offset, -120);
    EXPECT_FALSE(state->relay);
    EXPECT_FALSE(state->has_certifiate);
    EXPECT_TRUE(state->secret.empty());
    EXPECT_TRUE(state->updated);
    EXPECT_TRUE(logs_.text().find("debug kalvero_server::server Register peer: peer-1") != std::string::npos);
}

TEST_F(RegistrationTest, ASecondRegistrationUpdatesButDoesNotNotifyAgain) {
    PeerClient peer(port_, peer_text);
    ASSERT_EQ(register_and_read(peer, identity("peer-1", "office-pc")).result(), RegisterPeerResponse::OK);
    store_->script([](ScriptedDatabase::Script& s) { s.server_permissions["peer-1"] = {serve}; });
    ASSERT_EQ(register_and_read(peer, identity("peer-1", "office-pc")).result(), RegisterPeerResponse::OK);
    EXPECT_EQ(store_->record().updated.size(), 2u);
    ASSERT_TRUE(eventually([&] { return !db_->calls().notified.empty(); }));
    ASSERT_TRUE(still_served(peer));
    EXPECT_THAT(db_->calls().notified, ElementsAre(std::make_pair(std::string("peer-1"), SubscriptionAction::OnConnect)));
}

TEST_F(RegistrationTest, ABlockedPeerIsCutOffWithoutAnswerAndItsTokenStaysHidden) {
    store_->script([](ScriptedDatabase::Script& s) { s.allow_connect = false; });
    {
        PeerClient peer(port_, peer_text);
        peer.send(register_peer(with_token(identity("peer-1", "office-pc"), "secret-token-value")));
        EXPECT_FALSE(peer.read()) << "nothing is answered and the connection ends";
    }
    ASSERT_TRUE(eventually([&] { return left(peer_text); }));
    const std::string text = logs_.text();
    EXPECT_THAT(text, HasSubstr("Rendezvous error: BLOCKED: addr: 10.0.0.1:5000, "));
    EXPECT_THAT(text, HasSubstr("office-pc"));
    EXPECT_THAT(text, Not(HasSubstr("secret-token-value")));
    EXPECT_TRUE(store_->record().updated.empty());
    // It never spoke as the peer, so its end speaks for nobody.
    EXPECT_TRUE(db_->calls().notified.empty());
    EXPECT_FALSE(closed(peer_text));
}

// The id is checked before the store is asked anything: with an address
// filter that blocks everybody, an id of no valid form is still answered
// INVALID_ID_FORMAT (and the connection stays), while every other id reaches
// the filter and is cut off.
TEST_F(RegistrationTest, IdsThatCannotNameAPeerAreRefusedBeforeTheStore) {
    store_->script([](ScriptedDatabase::Script& s) { s.allow_connect = false; });
    struct IdCase {
        const char* name;
        std::string id;
        bool valid;
    };
    const IdCase ids[] = {
        {"empty", "", false},
        {"300 characters", std::string(300, '7'), false},
        {"1 MiB", std::string(1 << 20, '7'), false},
        {"line feed", "peer\n2025-03-01 08:15:02  INFO kalvero_server: forged", false},
        {"tab", "peer\t1", false},
        {"delete", "peer\x7f", false},
        {"256 characters", std::string(256, '7'), true},
        {"space", "office pc", true},
        {"star", "*", true},
        {"unicode", "ÄRGER-PC", true},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.name);
        PeerClient peer(port_, peer_text);
        peer.send(register_peer(identity(c.id, "office-pc")));
        const auto answer = read_rendezvous(peer);
        if (c.valid) {
            EXPECT_FALSE(answer) << "the address filter was asked and said no";
            continue;
        }
        ASSERT_TRUE(answer && answer->has_register_peer_response());
        EXPECT_EQ(answer->register_peer_response().result(), RegisterPeerResponse::INVALID_ID_FORMAT);
        EXPECT_TRUE(still_served(peer));
        EXPECT_EQ(server_->connection_label(peer_addr), peer_text);
    }
    EXPECT_TRUE(store_->record().updated.empty());
    EXPECT_THAT(logs_.text(), Not(HasSubstr("forged")));
}

// A peer that fails the identity check must not be able to act as the real
// peer, neither while connected nor when it leaves.
TEST_F(RegistrationTest, AnImpostorLeavesTheRealPeerAlone) {
    store_->script([](ScriptedDatabase::Script& s) { s.server_permissions["peer-1"] = {serve}; });
    PeerClient real(port_, "10.0.0.2:6000");
    ASSERT_EQ(register_and_read(real, identity("peer-1", "office-pc")).result(), RegisterPeerResponse::OK);
    ASSERT_TRUE(eventually([&] { return db_->calls().notified.size() == 1; }));

    struct Refusal {
        const char* name;
        PeerIdentity who;
        bool conflict;
    };
    const Refusal refusals[] = {
        {"other uuid", identity("peer-1", "office-pc", "2.8.1705", "Windows", "uuid-evil"), false},
        {"other host", identity("peer-1", "evil-pc"), true},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        kalvero_server::Options options;
        options.conflict = r.conflict;
        // The new listener serves the same store; the real peer stays on the old one.
        const auto real_server = server_;
        start(options);
        {
            PeerClient impostor(port_, peer_text);
            EXPECT_EQ(register_and_read(impostor, r.who).result(), RegisterPeerResponse::UUID_MISMATCH);
            qrt::RendezvousMessage subscribe;
            subscribe.mutable_peers_subscribe()->add_peers("peer-9");
            impostor.send(subscribe);
            ASSERT_TRUE(read_rendezvous(impostor));
            EXPECT_EQ(server_->connection_label(peer_addr), peer_text);
            impostor.close();
        }
        ASSERT_TRUE(eventually([&] { return left(peer_text); }));
        server_ = real_server;
    }
    EXPECT_FALSE(closed(peer_text)) << "the impostor's end closes nobody's sessions";
    const auto state = store_->server("peer-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "online");
    EXPECT_EQ(state->addr, (SocketAddr{asio::ip::make_address("10.0.0.2"), 6000}));
    EXPECT_EQ(state->uuid, "uuid-1");
    EXPECT_TRUE(store_->record().subscriptions.empty()) << "a connection that registered as nobody subscribes nobody";
    EXPECT_THAT(db_->calls().notified, ElementsAre(std::make_pair(std::string("peer-1"), SubscriptionAction::OnConnect)));
    for (const auto& p : db_->calls().permissions) {
        // Its clean-up clears the set of its address; nothing else is stored there.
        if (p.first == peer_addr) {
            EXPECT_TRUE(p.second.empty()) << "no permissions for the impostor";
        }
    }
    EXPECT_TRUE(still_served(real));
}

TEST(RandomPeerId, StaysInTheNineDigitRange) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        auto id = kalvero_server::random_peer_id();
        ASSERT_TRUE(id);
        EXPECT_GE(*id, 100000000u);
        EXPECT_LT(*id, 900000000u);
        seen.insert(*id);
    }
    EXPECT_GT(seen.size(), 1990u) << "draws repeat far more often than a uniform generator's would";
}

TEST(SameHostname, ComparesUnicodeLowerCase) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"Office-PC", "office-pc", true},  {"ÄRGER-PC", "ärger-pc", true}, {"ΣΟΦΙΑ", "σοφια", true},
        {"office-pc", "office-pc2", false}, {"straße", "strasse", false},  {"\xff", "\xfe", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(kalvero_server::same_hostname(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kalvero_test

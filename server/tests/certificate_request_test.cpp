#include "csr_builder.h"
#include "scripted_peer_fixture.h"
#include "test_util.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <filesystem>

namespace kalvero_test {
namespace {

using qrt::RegisterPeerResponse;
using testing::HasSubstr;

using qrt_common::testing::CsrSpec;

// A signing request (PEM) for the common name `cn`.
std::string make_request(const std::string& cn) { return qrt_common::testing::make_csr_pem({{{"CN", cn}}, {}}); }

std::string make_der_request(const std::string& cn) {
    const auto der = qrt_common::testing::make_csr_der({{{"CN", cn}}, {}});
    return std::string(der.begin(), der.end());
}

class CertificateRequestTest : public ScriptedPeerFixture {
protected:
    void SetUp() override {
        make_test_pki(dir_.str());
        kalvero_server::Options options;
        options.ca_key = dir_.str("ca.key");
        options.ca_cert = dir_.str("ca.pem");
        start(options);
    }

    // A peer registered as peer-1 (uuid-1) on its own connection; once known,
    // it keeps the right to register.
    std::unique_ptr<PeerClient> registered_peer() {
        store_->script([](ScriptedDatabase::Script& s) { s.server_permissions["peer-1"] = {"peers.can_connect_to_server"}; });
        auto peer = std::make_unique<PeerClient>(port_, "10.0.0.1:5000");
        const auto answer = register_and_read(*peer, PeerIdentity{});
        EXPECT_EQ(answer.result(), RegisterPeerResponse::OK);
        return peer;
    }

    // Whether `certificate` (PEM) verifies against the test CA.
    bool verifies(const std::string& certificate) {
        write_file(dir_.path() / "issued.pem", certificate);
        const std::string issued = dir_.str("issued.pem");
        return run_command(fmt::format("openssl verify -CAfile '{}' '{}' 2>&1", dir_.str("ca.pem"), issued)).out ==
               issued + ": OK\n";
    }

    TempDir dir_;
};

TEST_F(CertificateRequestTest, APemRequestGetsACertificateTheCaVerifiesAndItIsStored) {
    auto peer = registered_peer();
    peer->send(certificate_request("peer-1", "uuid-1", make_request("peer-1")));
    const auto answer = read_rendezvous(*peer);
    ASSERT_TRUE(answer && answer->has_certificate_response());
    const std::string certificate = answer->certificate_response().certificate();
    EXPECT_TRUE(verifies(certificate)) << certificate;
    const auto subject = run_command(fmt::format("openssl x509 -noout -subject -in '{}'", dir_.str("issued.pem")));
    EXPECT_EQ(subject.out, "subject=CN = peer-1\n");

    const auto keys = store_->record().master_keys;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, "peer-1");
    EXPECT_EQ(keys[0].key, "mk-1");
    EXPECT_EQ(keys[0].certificate, certificate);
    EXPECT_TRUE(still_served(*peer));
}

TEST_F(CertificateRequestTest, ADerRequestGetsADerCertificateAndAnEmptyMasterKeyIsStillStored) {
    auto peer = registered_peer();
    peer->send(certificate_request("peer-1", "uuid-1", make_der_request("peer-1"), ""));
    const auto answer = read_rendezvous(*peer);
    ASSERT_TRUE(answer && answer->has_certificate_response());
    write_file(dir_.path() / "issued.der", answer->certificate_response().certificate());
    const auto pem = run_command(fmt::format("openssl x509 -inform DER -in '{}'", dir_.str("issued.der")));
    ASSERT_EQ(pem.status, 0);
    EXPECT_TRUE(verifies(pem.out));
    const auto keys = store_->record().master_keys;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].key, "");
    EXPECT_EQ(keys[0].certificate, pem.out);
}

// A request that also names another peer, in its subject or in the names it
// asks for, still gets a certificate for its sender alone: nothing of what
// the peer answers with or what is stored names peer-2.
TEST_F(CertificateRequestTest, OtherNamesInTheRequestAreNotCertified) {
    struct Case {
        const char* name;
        CsrSpec spec;
    };
    const Case cases[] = {
        {"second common name", {{{"CN", "peer-1"}, {"CN", "peer-2"}}, {}}},
        {"other attributes", {{{"CN", "peer-1"}, {"UID", "peer-2"}, {"O", "peer-2"}}, {}}},
        {"alternative names", {{{"CN", "peer-1"}}, {"DNS:peer-2", "DNS:peer-1"}}},
    };
    auto peer = registered_peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->send(certificate_request("peer-1", "uuid-1", qrt_common::testing::make_csr_pem(c.spec)));
        const auto answer = read_rendezvous(*peer);
        ASSERT_TRUE(answer && answer->has_certificate_response());
        const std::string certificate = answer->certificate_response().certificate();
        EXPECT_TRUE(verifies(certificate)) << certificate;
        const auto names = run_command(fmt::format("openssl x509 -noout -subject -ext subjectAltName -in '{}'",
                                                   dir_.str("issued.pem")));
        EXPECT_EQ(names.out, "subject=CN = peer-1\nX509v3 Subject Alternative Name: \n    DNS:peer-1\n");
        const auto keys = store_->record().master_keys;
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys.back().certificate, certificate);
    }
    EXPECT_TRUE(still_served(*peer));
}

// Every refusal ends the connection without an answer and stores nothing.
TEST_F(CertificateRequestTest, RefusalsEndTheConnectionAndStoreNothing) {
    struct Case {
        const char* name;
        std::string id;
        std::string uuid;
        std::string common_name;
        std::string error;
        bool register_first = true;
    };
    const Case cases[] = {
        {"common name of another peer", "peer-1", "uuid-1", "peer-2",
         "CSR: id: peer-1, common_name: peer-2 or uuid: uuid-1 mismatch"},
        {"uuid that is not the stored one", "peer-1", "uuid-9", "peer-1",
         "CSR: id: peer-1, common_name: peer-1 or uuid: uuid-9 mismatch"},
        {"another peer's id", "peer-2", "uuid-2", "peer-2",
         "CSR: id: peer-2 is not the id this connection registered under"},
        {"no registration on this connection", "peer-1", "uuid-1", "peer-1",
         "CSR: id: peer-1 is not the id this connection registered under", false},
    };
    // peer-2 is known to the store: only the connection decides.
    store_->script([](ScriptedDatabase::Script& s) { s.servers["peer-2"] = stored_peer("peer-2", "uuid-2", "pc-2"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        std::unique_ptr<PeerClient> peer =
            c.register_first ? registered_peer() : std::make_unique<PeerClient>(port_, "10.0.0.3:7000");
        peer->send(certificate_request(c.id, c.uuid, make_request(c.common_name)));
        EXPECT_FALSE(peer->read()) << "no answer, the connection ends";
        EXPECT_TRUE(eventually([&] { return logs_.text().find(c.error) != std::string::npos; })) << logs_.text();
        EXPECT_TRUE(store_->record().master_keys.empty());
    }
}

TEST_F(CertificateRequestTest, StoreAndCaFailuresEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void()> break_it;
        std::string error;
    };
    const Case cases[] = {
        {"peer gone from the store",
         [&] { store_->script([](ScriptedDatabase::Script& s) { s.servers.erase("peer-1"); }); },
         "CSR: Server not found: peer-1"},
        {"CA key deleted", [&] { std::filesystem::remove(dir_.path() / "ca.key"); }, "Open key file"},
        {"CA certificate deleted", [&] { std::filesystem::remove(dir_.path() / "ca.pem"); }, "Open certificate file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_test_pki(dir_.str());
        logs_.clear();
        auto peer = registered_peer();
        c.break_it();
        peer->send(certificate_request("peer-1", "uuid-1", make_request("peer-1")));
        EXPECT_FALSE(peer->read());
        EXPECT_TRUE(eventually([&] { return logs_.text().find(c.error) != std::string::npos; })) << logs_.text();
    }
    EXPECT_TRUE(store_->record().master_keys.empty());
    // Registration does not need the CA.
    auto peer = registered_peer();
    EXPECT_TRUE(still_served(*peer));
}

}  // namespace
}  // namespace kalvero_test

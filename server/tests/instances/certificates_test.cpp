// Certificates of a kalvero-server in master mode: a peer's signing request
// that also names another peer gets a certificate for its sender alone.
#include "instance_fixture.h"

#include "csr_builder.h"

namespace kalvero_test {
namespace {

using qrt::RegisterPeerResponse;
using qrt_common::testing::CsrSpec;
using qrt_common::testing::make_csr_pem;

using CertificateInstance = InstancesTest;

// Peer A asks with requests that name T1 too, which is a peer of the
// installation: every certificate it gets, and the one stored with it, names
// A alone; one that names T1 first gets none, and T1's record is untouched.
TEST_F(CertificateInstance, ARequestNamingAnotherPeerIsCertifiedForItsSenderAlone) {
    sql("INSERT INTO peers_server (id, server_id, addr, uuid, hostname, platform, status, created) VALUES "
        "(20, 'T1', '192.0.2.20:1', 'uuid-t1', 't1-pc', 'Windows', 'offline', NOW())");
    auto& server = start_server();
    auto peer = connect(server, "10.0.0.1:5000");
    PeerIdentity a;
    a.id = "A";
    a.uuid = "uuid-a";
    a.hostname = "a-pc";
    ASSERT_EQ(register_and_read(*peer, a).result(), RegisterPeerResponse::OK);

    struct Case {
        const char* name;
        CsrSpec spec;
    };
    const Case cases[] = {
        {"two common names", {{{"CN", "A"}, {"CN", "T1"}}, {}}},
        {"T1 in the alternative names", {{{"CN", "A"}}, {"DNS:T1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->send(certificate_request("A", "uuid-a", make_csr_pem(c.spec), "key of A"));
        const auto answer = read_rendezvous(*peer);
        ASSERT_TRUE(answer && answer->has_certificate_response()) << server.log();
        const std::string certificate = answer->certificate_response().certificate();
        write_file(dir_.path() / "a.pem", certificate);
        const auto shown = run_command("cd '" + dir_.str() + "' && openssl verify -CAfile ca.pem a.pem && "
                                       "openssl x509 -in a.pem -noout -subject -ext subjectAltName");
        EXPECT_EQ(shown.out, "a.pem: OK\nsubject=CN = A\nX509v3 Subject Alternative Name: \n    DNS:A\n");
        EXPECT_TRUE(eventually([&] {
            return sql("SELECT certificate FROM peers_server WHERE server_id = 'A'") == certificate;
        })) << server.log();
    }

    peer->send(certificate_request("A", "uuid-a", make_csr_pem({{{"CN", "T1"}, {"CN", "A"}}, {}}), "key of A"));
    EXPECT_FALSE(peer->read()) << "a request for T1's name ends the connection without a certificate";
    EXPECT_TRUE(server.log_has("CSR: id: A, common_name: T1 or uuid: uuid-a mismatch")) << server.log();
    EXPECT_EQ(sql("SELECT (certificate IS NULL) FROM peers_server WHERE server_id = 'T1'"), "t");
}

}  // namespace
}  // namespace kalvero_test

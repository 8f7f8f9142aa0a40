#include "crypto.h"

#include "csr_builder.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qrt_common {
namespace {

using testing::CsrSpec;
using testing::make_csr_der;
using testing::read_bytes;
using testing::read_text;
using testing::run_command;
using testing::run_ok;
using testing::TempDir;
using testing::write_bytes;
using Kind = CommonError::Kind;

constexpr std::int64_t lifetime_seconds = 3'110'400'000;

// A CA made with the openssl tool whose notBefore lies years in the past, so
// that a certificate dated from the time of issue would show.
constexpr const char* ca_config = R"([ ca ]
default_ca = test_ca
[ test_ca ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
x509_extensions = ca_ext
[ any_name ]
commonName = supplied
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

class CertificateIssuing : public ::testing::Test {
protected:
    void SetUp() override {
        write_bytes(dir_ / "ca.cnf", std::string(ca_config));
        run_ok(dir_.path(),
               "touch index.txt && echo 01 > serial && "
               "openssl req -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.csr -subj '/CN=Kalvero Test CA' && "
               "openssl ca -batch -config ca.cnf -selfsign -keyfile ca.key -in ca.csr -out ca.pem "
               "-startdate 20150101000000Z -enddate 20450101000000Z -notext");
        ca_key_ = read_bytes(dir_ / "ca.key");
        ca_cert_ = read_bytes(dir_ / "ca.pem");
    }

    // A DER request for `subject`, made by the openssl tool with a new EC key.
    std::vector<std::uint8_t> make_request(const std::string& subject, const std::string& name = "req") {
        run_ok(dir_.path(), "openssl req -new -utf8 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                name + ".key -outform DER -out " + name + ".der -subj '" + subject + "'");
        return read_bytes(dir_ / (name + ".der"));
    }

    // Writes the issued certificate as PEM (converted by the openssl tool) and
    // gives the file name.
    std::string save_issued(const std::vector<std::uint8_t>& der, const std::string& name = "issued") {
        write_bytes(dir_ / (name + ".der"), der);
        run_ok(dir_.path(), "openssl x509 -inform DER -in " + name + ".der -out " + name + ".pem");
        return name + ".pem";
    }

    TempDir dir_;
    std::vector<std::uint8_t> ca_key_;
    std::vector<std::uint8_t> ca_cert_;
};

std::int64_t unix_time(const ASN1_TIME* t) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return static_cast<std::int64_t>(timegm(&tm));
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(CertificateIssuing, IssuedCertificateVerifiesAgainstTheCaAndCarriesTheRequestKey) {
    auto request = make_request("/C=DE/O=Kalvero Peers/CN=peer-42/OU=desk");

    std::int64_t before = now_seconds();
    auto issued = issue_certificate(request, ca_key_, ca_cert_);
    std::int64_t after = now_seconds();
    ASSERT_TRUE(issued) << issued.error().to_string();
    EXPECT_EQ(issued->common_name, "peer-42");

    std::string pem = save_issued(issued->der);
    EXPECT_EQ(run_ok(dir_.path(), "openssl verify -CAfile ca.pem " + pem), pem + ": OK\n");

    std::string text = run_ok(dir_.path(), "openssl x509 -in " + pem + " -noout -text");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 0 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = Kalvero Test CA\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = peer-42\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2015 GMT"), std::string::npos) << text;
    // Exactly one extension, a non-critical subjectAltName with one DNS name.
    auto extensions = text.substr(text.find("X509v3 extensions:"));
    extensions = extensions.substr(0, extensions.find("Signature Algorithm"));
    EXPECT_EQ(extensions,
              "X509v3 extensions:\n"
              "            X509v3 Subject Alternative Name: \n"
              "                DNS:peer-42\n"
              "    ");

    EXPECT_EQ(run_ok(dir_.path(), "openssl x509 -in " + pem + " -noout -pubkey"),
              run_ok(dir_.path(), "openssl req -inform DER -in req.der -noout -pubkey"));

    // notAfter counts from the time of issue, encoded as GeneralizedTime.
    const unsigned char* p = issued->der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(issued->der.size()));
    ASSERT_NE(cert, nullptr);
    const ASN1_TIME* not_after = X509_get0_notAfter(cert);
    EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
    std::int64_t end = unix_time(not_after);
    EXPECT_GE(end, before + lifetime_seconds);
    EXPECT_LE(end, after + lifetime_seconds);
    X509_free(cert);

    // The PEM text is the one the openssl tool makes of the same DER bytes.
    auto text_form = certificate_to_text(issued->der);
    ASSERT_TRUE(text_form) << text_form.error().to_string();
    EXPECT_EQ(std::string(text_form->begin(), text_form->end()), read_text(dir_ / pem));
}

// Whatever else a request names, in its subject or in the names it asks for,
// the certificate names its first common name alone: a caller that checks
// that name against the requester has checked every name of the certificate.
TEST_F(CertificateIssuing, NamesTheFirstCommonNameAndNothingElse) {
    struct Case {
        const char* what;
        CsrSpec spec;
        std::string common_name;
    };
    const Case cases[] = {
        {"a second common name", {{{"CN", "first"}, {"O", "Org"}, {"CN", "second"}}, {}}, "first"},
        {"another peer's name beside the common name",
         {{{"CN", "peer-1"}, {"UID", "peer-2"}, {"emailAddress", "peer-2@example.org"}, {"OU", "peer-2"}}, {}},
         "peer-1"},
        {"alternative names of another peer",
         {{{"CN", "peer-1"}}, {"DNS:peer-2", "DNS:peer-1", "IP:192.0.2.1", "email:peer-2@example.org"}},
         "peer-1"},
        {"a name that is not ASCII", {{{"O", "Zürich AG"}, {"CN", "Zürich-Desk"}}, {"DNS:other"}}, "Zürich-Desk"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto issued = issue_certificate(make_csr_der(c.spec), ca_key_, ca_cert_);
        ASSERT_TRUE(issued) << issued.error().to_string();
        EXPECT_EQ(issued->common_name, c.common_name);
        std::string pem = save_issued(issued->der, "case" + std::to_string(n++));
        EXPECT_EQ(run_ok(dir_.path(), "openssl verify -CAfile ca.pem " + pem), pem + ": OK\n");
        // -nameopt utf8: the name as text, whatever its string type.
        EXPECT_EQ(run_ok(dir_.path(), "openssl x509 -in " + pem + " -noout -subject -nameopt utf8"),
                  "subject=CN=" + c.common_name + "\n");
        EXPECT_EQ(run_ok(dir_.path(), "openssl x509 -in " + pem + " -noout -ext subjectAltName"),
                  "X509v3 Subject Alternative Name: \n    DNS:" + c.common_name + "\n");
    }
}

TEST_F(CertificateIssuing, UsesTheFirstCertificateOfTheCaFile) {
    run_ok(dir_.path(),
           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key "
           "-out other.pem -subj '/CN=Other CA' -days 30");
    auto both = ca_cert_;
    auto other = read_bytes(dir_ / "other.pem");
    both.insert(both.end(), other.begin(), other.end());

    auto issued = issue_certificate(make_request("/CN=peer-7"), ca_key_, both);
    ASSERT_TRUE(issued) << issued.error().to_string();
    std::string pem = save_issued(issued->der);
    EXPECT_EQ(run_ok(dir_.path(), "openssl x509 -in " + pem + " -noout -issuer"), "issuer=CN = Kalvero Test CA\n");
    EXPECT_EQ(run_command(dir_.path(), "openssl verify -CAfile ca.pem " + pem).status, 0);
}

TEST_F(CertificateIssuing, RefusesBadInputs) {
    auto good = make_request("/CN=peer-1", "good");
    auto no_name = make_request("/O=Nameless", "nameless");
    auto forged = good;
    forged.back() ^= 0x01;  // the last byte belongs to the signature
    // The forged request still parses, with its subject intact: only its
    // signature is wrong, so refusing it takes a signature check.
    write_bytes(dir_ / "forged.der", forged);
    EXPECT_EQ(run_ok(dir_.path(), "openssl req -inform DER -in forged.der -noout -subject"), "subject=CN = peer-1\n");
    EXPECT_NE(run_ok(dir_.path(), "openssl req -inform DER -in forged.der -noout -verify").find("verify failure"),
              std::string::npos);
    run_ok(dir_.path(), "openssl req -inform DER -in good.der -out good.pem");
    auto pem_request = read_bytes(dir_ / "good.pem");
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    std::string junk_text = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    std::vector<std::uint8_t> junk(junk_text.begin(), junk_text.end());

    struct Case {
        const char* what;
        std::vector<std::uint8_t> request, key, cert;
        Kind kind;
    };
    const Case cases[] = {
        {"no common name", no_name, ca_key_, ca_cert_, Kind::Common},
        {"broken request signature", forged, ca_key_, ca_cert_, Kind::Certificate},
        {"request in PEM", pem_request, ca_key_, ca_cert_, Kind::Certificate},
        {"truncated request", truncated, ca_key_, ca_cert_, Kind::Certificate},
        {"empty request", {}, ca_key_, ca_cert_, Kind::Certificate},
        {"unreadable CA key", good, junk, ca_cert_, Kind::Certificate},
        {"CA certificate as key", good, ca_cert_, ca_cert_, Kind::Certificate},
        {"no CA certificate", good, ca_key_, {}, Kind::Certificate},
    };
    for (const auto& c : cases) {
        auto issued = issue_certificate(c.request, c.key, c.cert);
        ASSERT_FALSE(issued) << c.what;
        EXPECT_EQ(issued.error().kind(), c.kind) << c.what << ": " << issued.error().to_string();
        EXPECT_FALSE(issued.error().to_string().empty()) << c.what;
    }
    EXPECT_EQ(issue_certificate(no_name, ca_key_, ca_cert_).error().to_string(), "Common name not found");
    // The unbroken request is accepted with the same CA material.
    EXPECT_TRUE(issue_certificate(good, ca_key_, ca_cert_));

    auto not_a_certificate = certificate_to_text(good);
    ASSERT_FALSE(not_a_certificate);
    EXPECT_EQ(not_a_certificate.error().kind(), Kind::Certificate);
}

// An encrypted CA key must fail without asking anyone for a pass phrase: the
// call runs in a child whose controlling terminal is a pseudo-terminal watched
// by the test, with stdin closed.
TEST_F(CertificateIssuing, EncryptedCaKeyFailsWithoutPrompting) {
    run_ok(dir_.path(), "openssl pkey -in ca.key -aes256 -passout pass:secret -out ca-enc.key");
    auto encrypted = read_bytes(dir_ / "ca-enc.key");
    ASSERT_NE(read_text(dir_ / "ca-enc.key").find("ENCRYPTED"), std::string::npos);
    auto request = make_request("/CN=peer-9");

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_name = ptsname(master);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(3);
        close(STDIN_FILENO);
        alarm(30);  // a prompt would block here for ever
        auto issued = issue_certificate(request, encrypted, ca_cert_);
        _exit(issued ? 1 : issued.error().kind() == Kind::Certificate ? 0 : 2);
    }

    std::string terminal_output;
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 600 && !exited; ++i) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) terminal_output.append(buf, static_cast<std::size_t>(n));
            if (!terminal_output.empty()) kill(child, SIGKILL);  // it asked: no need to wait
        }
        exited = waitpid(child, &status, WNOHANG) == child;
    }
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(master);

    EXPECT_EQ(terminal_output, "");
    ASSERT_TRUE(WIFEXITED(status)) << "child did not finish by itself";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: issued anyway, 2: wrong error kind, 3: no terminal";
}

}  // namespace
}  // namespace qrt_common

#include "options/key_files.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kalvero_server {
namespace {

namespace fs = std::filesystem;

// Keys and certificates made by the openssl command in a temporary directory.
class KeyFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("kalvero-keys-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // stdin from /dev/null: a pass phrase prompt would fail, not hang.
        const std::string commands =
            "cd '" + dir_.string() + "' && exec </dev/null 2>openssl.log && "
            "openssl genrsa -traditional -out rsa-traditional.pem 2048 && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-pkcs8.pem && "
            "openssl ecparam -name prime256v1 -genkey -noout -out ec-traditional.pem && "
            "openssl pkcs8 -topk8 -nocrypt -in ec-traditional.pem -out ec-pkcs8.pem && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:pw "
            "-out pkcs8-encrypted.pem && "
            "openssl genrsa -traditional -aes128 -passout pass:pw -out rsa-encrypted.pem 2048 && "
            "for name in leaf middle root; do "
            "openssl req -x509 -new -key rsa-pkcs8.pem -subj /CN=$name -days 2 -out $name.crt; done";
        ASSERT_EQ(std::system(commands.c_str()), 0)
            << "openssl failed, see " << (dir_ / "openssl.log");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string path(const std::string& name) { return (dir_ / name).string(); }
    static std::string contents(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    static std::string prefixed(std::string prefix, const std::string& name) {
        prefix += contents(name);
        return prefix;
    }
    static std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return path(name);
    }
    static std::string common_name(X509* certificate) {
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                                  sizeof name);
        return name;
    }

    static inline fs::path dir_;
};

TEST_F(KeyFilesTest, WholeFileReadsNameTheirStep) {
    EXPECT_EQ(read_key_file(write("empty.pem", "")).value(), "");
    EXPECT_EQ(read_certificate_file(path("leaf.crt")).value(), contents("leaf.crt"));

    struct Case {
        Result<std::string> result;
        const char* message;
        const char* cause;
    };
    const Case cases[] = {
        {read_key_file(path("absent.pem")), "Open key file", "(os error 2)"},
        {read_key_file(dir_.string()), "Open key file", "(os error 21)"},
        {read_certificate_file(path("absent.pem")), "Open certificate file", "(os error 2)"},
        // Opens, but reading it fails.
        {read_key_file("/proc/self/mem"), "Read key file", "(os error 5)"},
        {read_certificate_file("/proc/self/mem"), "Read certificate file", "(os error 5)"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().message(), c.message);
        ASSERT_EQ(c.result.error().causes().size(), 1u);
        EXPECT_NE(c.result.error().causes()[0].find(c.cause), std::string::npos)
            << c.result.error().causes()[0];
    }
}

TEST_F(KeyFilesTest, KeyFormsAcceptedOrRefused) {
    using Kind = qrt_common::CommonError::Kind;
    struct Case {
        std::string key_file;
        std::optional<Kind> failure;  // nothing: the identity is built
        std::string text;             // part of the failure's text
    };
    const Case cases[] = {
        {path("rsa-traditional.pem"), std::nullopt, ""},
        {path("rsa-pkcs8.pem"), std::nullopt, ""},
        {path("ec-pkcs8.pem"), std::nullopt, ""},
        {path("ec-traditional.pem"), Kind::TLS, expected_pkcs8_text},
        {write("empty.key", ""), Kind::TLS, expected_pkcs8_text},
        {write("newline.key", prefixed("\n", "rsa-pkcs8.pem")), Kind::TLS,
         expected_pkcs8_text},
        {write("bom.key", prefixed("\xEF\xBB\xBF", "rsa-pkcs8.pem")), Kind::TLS,
         expected_pkcs8_text},
        {path("pkcs8-encrypted.pem"), Kind::TLS, expected_pkcs8_text},
        // Refused without asking for the pass phrase.
        {path("rsa-encrypted.pem"), Kind::Certificate, "error:"},
        {write("garbled.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         Kind::Certificate, "error:"},
        {write("garbled-rsa.key",
               "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"),
         Kind::Certificate, "error:"},
        // A missing file is told by the system's error alone, naming no path.
        {path("absent.key"), Kind::IO, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto identity = load_private_key(ServerConfig{"0:443", c.key_file, path("leaf.crt"), ""});
        if (!c.failure) {
            ASSERT_TRUE(identity) << c.key_file << ": " << identity.error().readable();
            ASSERT_TRUE(identity->has_value());
            EXPECT_NE((*identity)->private_key, nullptr);
            EXPECT_EQ(common_name((*identity)->certificate.get()), "leaf");
            EXPECT_TRUE((*identity)->chain.empty());
            continue;
        }
        ASSERT_FALSE(identity) << c.key_file;
        EXPECT_EQ(identity.error().kind(), *c.failure) << c.key_file << ": " << identity.error().to_string();
        EXPECT_NE(identity.error().to_string().find(c.text), std::string::npos)
            << c.key_file << ": " << identity.error().to_string();
        EXPECT_EQ(identity.error().to_string().find(dir_.string()), std::string::npos);
    }
}

TEST_F(KeyFilesTest, CertificateFileGivesCertificateAndChainInOrder) {
    using Kind = qrt_common::CommonError::Kind;
    const std::string key = path("rsa-pkcs8.pem");
    const std::string bundle = write("bundle.crt", "issued to leaf\n" + contents("leaf.crt") +
                                                       contents("middle.crt") + contents("root.crt"));
    const std::string with_key = write("with-key.crt", contents("rsa-pkcs8.pem") + contents("leaf.crt"));

    auto chained = load_private_key(ServerConfig{"0:443", key, bundle, ""});
    ASSERT_TRUE(chained && chained->has_value()) << chained.error().readable();
    EXPECT_EQ(common_name((*chained)->certificate.get()), "leaf");
    ASSERT_EQ((*chained)->chain.size(), 2u);
    EXPECT_EQ(common_name((*chained)->chain[0].get()), "middle");
    EXPECT_EQ(common_name((*chained)->chain[1].get()), "root");

    TlsIdentity copy = (*chained)->clone();
    EXPECT_EQ(copy.certificate.get(), (*chained)->certificate.get());
    EXPECT_EQ(copy.chain.size(), 2u);

    auto key_block_first = load_private_key(ServerConfig{"0:443", key, with_key, ""});
    ASSERT_TRUE(key_block_first && key_block_first->has_value());
    EXPECT_EQ(common_name((*key_block_first)->certificate.get()), "leaf");

    auto text_only = load_private_key(ServerConfig{"0:443", key, write("text.crt", "no PEM here\n"), ""});
    ASSERT_FALSE(text_only);
    EXPECT_EQ(text_only.error().kind(), Kind::TLS);
    EXPECT_EQ(text_only.error().to_string(), no_certificate_text);

    auto garbled = load_private_key(ServerConfig{
        "0:443", key,
        write("garbled.crt", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), ""});
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().kind(), Kind::Certificate);
}

TEST_F(KeyFilesTest, EntryWithoutKeyOrCertificateHasNoIdentity) {
    for (const ServerConfig& entry : {ServerConfig{"0:80", std::nullopt, path("leaf.crt"), ""},
                                      ServerConfig{"0:80", path("rsa-pkcs8.pem"), std::nullopt, ""},
                                      ServerConfig{"0:80", std::nullopt, std::nullopt, ""}}) {
        auto identity = load_private_key(entry);
        ASSERT_TRUE(identity);
        EXPECT_FALSE(identity->has_value());
    }
}

}  // namespace
}  // namespace kalvero_server

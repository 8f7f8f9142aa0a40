// Checks our codec against protoc's own reading and writing of the schema
// files: protoc decodes what we encode into the same text that the runtime
// prints for our value, re-encodes that text to the same bytes, and we decode
// those bytes back to the value.

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "wire/message_equality.h"
#include "sample_messages.h"
#include "wire/wire_codec.h"

namespace {

namespace fs = std::filesystem;

class ProtocInterop : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qrt-protoc-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static void write(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }

    // Runs protoc with --decode or --encode on `input`; returns its output.
    std::string protoc(const std::string& mode, const std::string& type, const std::string& file,
                       const std::string& input) {
        write(dir_ / "in", input);
        std::string command = std::string(QRT_PROTOC) + " --proto_path=" + KALVERO_SOURCE_DIR +
                              "/libs/qrt_common --" + mode + "=qrt." + type + " " + file + " < " +
                              (dir_ / "in").string() + " > " + (dir_ / "out").string() + " 2> " +
                              (dir_ / "err").string();
        int status = std::system(command.c_str());
        EXPECT_EQ(status, 0) << command << "\n" << read(dir_ / "err");
        return read(dir_ / "out");
    }

    template <class M>
    void check(const M& message, const std::string& file) {
        const std::string type = M::descriptor()->name();
        std::string ours = qrt_common::encode(message);
        std::string text = protoc("decode", type, file, ours);
        std::string expected_text;
        google::protobuf::TextFormat::PrintToString(message, &expected_text);
        EXPECT_EQ(text, expected_text);

        std::string theirs = protoc("encode", type, file, text);
        EXPECT_EQ(theirs, ours) << text;
        auto decoded = qrt_common::decode<M>(theirs);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_TRUE(*decoded == message) << text;
    }

    fs::path dir_;
};

TEST_F(ProtocInterop, ProtocReadsOurBytesAndWeReadItsBytes) {
    for (const auto& m : qrt_test::every_rendezvous_arm()) {
        check(m, "rendezvous.proto");
        qrt::RelayedRendezvousMessage relayed;
        relayed.set_remote_addr("10.1.2.3:40000");
        *relayed.mutable_relayed_message() = m;
        check(relayed, "rendezvous.proto");
    }
    for (const auto& m : qrt_test::every_server_arm()) check(m, "facade.proto");
}

TEST_F(ProtocInterop, ExtremeValuesFromProtocDecode) {
    std::string bytes = protoc("encode", "RegisterPeer", "rendezvous.proto",
                               "utc_offset: -2147483648 id: \"\\303\\251\\360\\237\\230\\200\"");
    auto peer = qrt_common::decode<qrt::RegisterPeer>(bytes);
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(peer->utc_offset(), INT32_MIN);
    EXPECT_EQ(peer->id(), "é😀");

    bytes = protoc("encode", "SessionStat", "rendezvous.proto",
                   "duration: 18446744073709551615 punch_type: 3");
    auto stat = qrt_common::decode<qrt::SessionStat>(bytes);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->duration(), UINT64_MAX);
    EXPECT_EQ(stat->punch_type(), qrt::LOCAL);
}

}  // namespace

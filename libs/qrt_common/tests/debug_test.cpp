#include "debug.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>

#include "facade.pb.h"
#include "log_target.h"
#include "wire/readable_text.h"
#include "rendezvous.pb.h"
#include "sample_messages.h"
#include "wire/wire_codec.h"

namespace qrt_common::debug {
namespace {

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(MaskedJson, MessagesAsTheTraceShowsThem) {
    qrt::RendezvousMessage punch;
    auto* response = punch.mutable_punch_hole_response();
    response->set_master_key("k3y");
    response->set_failure(qrt::PunchHoleResponse::OFFLINE);
    response->set_server_version("2.6.1216");
    EXPECT_EQ(message_to_masked_json(punch), R"({
  "punchHoleResponse": {
    "failure": "OFFLINE",
    "masterKey": "MASKED",
    "serverVersion": "2.6.1216"
  }
})");

    qrt::ServerMessage traffic;
    auto* c = traffic.mutable_connections_traffic()->add_connections();
    c->set_uuid("abc");
    c->set_active(true);
    c->set_traffic(1024);
    EXPECT_EQ(message_to_masked_json(traffic), R"({
  "connectionsTraffic": {
    "connections": [
      {
        "active": true,
        "traffic": "1024",
        "uuid": "abc"
      }
    ]
  }
})");

    EXPECT_EQ(message_to_masked_json(qrt::RendezvousMessage{}), "{}");

    qrt::RendezvousMessage empty_arm;
    empty_arm.mutable_punch_hole();
    EXPECT_EQ(message_to_masked_json(empty_arm), "{\n  \"punchHole\": {}\n}");

    // Outside arrays a 64-bit number and a string holding a number are read
    // back as numbers; an optional field shows when present, also with 0.
    qrt::RendezvousMessage stat;
    stat.mutable_session_stat()->set_duration(5);
    stat.mutable_session_stat()->set_status_message("42");
    EXPECT_EQ(message_to_masked_json(stat),
              "{\n  \"sessionStat\": {\n    \"duration\": 5,\n    \"statusMessage\": 42\n  }\n}");
    qrt::RendezvousMessage reg;
    reg.mutable_register_peer()->set_utc_offset(0);
    EXPECT_EQ(message_to_masked_json(reg), "{\n  \"registerPeer\": {\n    \"utcOffset\": 0\n  }\n}");
}

TEST(MaskedJson, Texts) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"sorted at every depth", R"({"b":1,"a":{"d":[],"c":{}}})",
         "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}"},
        {"later duplicate wins", R"({"a":1,"a":2})", "{\n  \"a\": 2\n}"},
        {"credentials of any kind", R"({"masterKey":{"x":1},"accessToken":7,"apiKey":null})",
         "{\n  \"accessToken\": \"MASKED\",\n  \"apiKey\": \"MASKED\",\n  \"masterKey\": \"MASKED\"\n}"},
        {"inside arrays only credentials change",
         R"({"x":[{"masterKey":"k","s":"{\"a\":1}","MasterKey":"v","n":"42"}]})",
         "{\n  \"x\": [\n    {\n      \"MasterKey\": \"v\",\n      \"masterKey\": \"MASKED\",\n"
         "      \"n\": \"42\",\n      \"s\": \"{\"a\":1}\"\n    }\n  ]\n}"},
        {"strings read as documents", R"({"a":"42","b":"true","c":"null","d":"2.6.1216"})",
         "{\n  \"a\": 42,\n  \"b\": true,\n  \"c\": null,\n  \"d\": \"2.6.1216\"\n}"},
        {"embedded document is masked and sorted", R"({"s":"{\"z\":1,\"apiKey\":\"k\",\"master_key\":\"m\"}"})",
         "{\n  \"s\": {\n    \"apiKey\": \"MASKED\",\n    \"master_key\": \"MASKED\",\n    \"z\": 1\n  }\n}"},
        {"field names in a peer's own document", R"({"logFileName":"{\"api_key\":\"k\",\"access_token\":\"t\"}"})",
         "{\n  \"logFileName\": {\n    \"access_token\": \"MASKED\",\n    \"api_key\": \"MASKED\"\n  }\n}"},
        {"base64 text", R"({"stdout":"aGVsbG8="})", "{\n  \"stdout\": \"hello\"\n}"},
        {"base64 document",  // {"apiKey":"x","b":1}
         R"({"stderr":"eyJhcGlLZXkiOiJ4IiwiYiI6MX0="})",
         "{\n  \"stderr\": {\n    \"apiKey\": \"MASKED\",\n    \"b\": 1\n  }\n}"},
        {"base64 with white space around", R"({"Ansible.Basic":" aGk= \n"})",
         "{\n  \"Ansible.Basic\": \"hi\"\n}"},
        {"only white space", R"({"stdin":"  \t "})", "{\n  \"stdin\": \"\"\n}"},
        {"length not a multiple of four", R"({"stdout":"abc"})", "{\n  \"stdout\": \"abc\"\n}"},
        {"character outside the alphabet", R"({"stdout":"ab-d"})", "{\n  \"stdout\": \"ab-d\"\n}"},
        {"invalid UTF-8 after decoding", R"({"stdout":"/w=="})", "{\n  \"stdout\": \"\xEF\xBF\xBD\"\n}"},
        {"names compare exactly", R"({"Stdout":"aGVsbG8=","stdout ":"aGVsbG8="})",
         "{\n  \"Stdout\": \"aGVsbG8=\",\n  \"stdout \": \"aGVsbG8=\"\n}"},
        {"no decoding below an object", R"({"stdout":{"a":"aGVsbG8="}})",
         "{\n  \"stdout\": {\n    \"a\": \"aGVsbG8=\"\n  }\n}"},
        {"no decoding inside an array", R"({"stdout":["aGVsbG8="]})",
         "{\n  \"stdout\": [\n    \"aGVsbG8=\"\n  ]\n}"},
        {"line breaks", R"({"a":"x\ny\r\nz"})", "{\n  \"a\": \"x\ny\nz\"\n}"},
        {"quote, backslash, tab", R"({"a":"q\"b\\t\t"})", "{\n  \"a\": \"q\"b\\t\\t\"\n}"},
        {"backslash then n", R"({"a":"x\\ny"})", "{\n  \"a\": \"x\\\ny\"\n}"},
        {"control character", R"({"a":"\u0001"})", "{\n  \"a\": \"\\u0001\"\n}"},
        {"a whole string document", R"("{\"a\":1}")", "{\n  \"a\": 1\n}"},
        {"not JSON", R"(not json \n)", R"(not json \n)"},
        {"trailing text", R"({} x)", R"({} x)"},
        {"white space around", " \t\n{}\r\n ", "{}"},
        {"invalid UTF-8", "{\"a\":\"\xff\\n\"}", "{\"a\":\"\xff\\n\"}"},
        {"128 levels", nested_arrays(128), nested_arrays(128)},
        {"128 levels in a string", "{\"a\":\"" + nested_arrays(128) + "\"}",
         "{\n  \"a\": \"" + nested_arrays(128) + "\"\n}"},
        {"nested document in a string", "{\"a\":\"[[1]]\"}", "{\n  \"a\": [\n    [\n      1\n    ]\n  ]\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(masked_json(c.in), c.out) << c.what;

    // 127 levels are read and written again.
    const std::string deep = masked_json(nested_arrays(127));
    EXPECT_NE(deep, nested_arrays(127));
    EXPECT_EQ(deep.find_first_not_of("[] \n"), std::string::npos);
    const std::string in_string = masked_json("{\"a\":\"" + nested_arrays(127) + "\"}");
    EXPECT_EQ(in_string.find('"', 7), std::string::npos) << "the string was expanded";
}

TEST(MaskedJson, NoCredentialShowsInClear) {
    const std::string secret = "s3cr3t-value";
    auto every = qrt_test::every_rendezvous_arm();
    for (auto& m : every) {
        const auto* d = m.GetReflection()->GetOneofFieldDescriptor(m, m.GetDescriptor()->oneof_decl(0));
        auto* arm = m.GetReflection()->MutableMessage(&m, d);
        for (const char* name : {"master_key", "access_token", "api_key"}) {
            if (const auto* f = arm->GetDescriptor()->FindFieldByName(name)) {
                arm->GetReflection()->SetString(arm, f, secret);
            }
        }
        qrt::RelayedRendezvousMessage relayed;
        *relayed.mutable_relayed_message() = m;
        for (const std::string& text : {message_to_masked_json(m), message_to_masked_json(relayed)}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
    // Also when another field holds bytes that are not UTF-8.
    qrt::RendezvousMessage odd;
    odd.mutable_register_peer()->set_hostname("\xff\xfe");
    odd.mutable_register_peer()->set_access_token(secret);
    EXPECT_EQ(message_to_masked_json(odd).find(secret), std::string::npos);
}

TEST(MaskedJson, PrintingLeavesTheMessageAsItWas) {
    qrt::RendezvousMessage m = qrt_test::every_rendezvous_arm().at(0);
    const std::string without_unknown = message_to_masked_json(m);
    m.GetReflection()->MutableUnknownFields(&m)->AddVarint(13, 5);
    auto* arm = m.mutable_register_peer();
    arm->GetReflection()->MutableUnknownFields(arm)->AddVarint(99, 5);
    for (bool sized : {false, true}) {
        if (sized) compute_size(m);
        const std::string before = readable_text(m);
        EXPECT_EQ(message_to_masked_json(m), without_unknown) << "unknown fields are not printed";
        EXPECT_EQ(readable_text(m), before);
    }
}

TEST(MaskedJson, HostileStrings) {
    qrt::RendezvousMessage m;
    m.mutable_peer_discovery()->set_misc(nested_arrays(100000));
    m.mutable_peer_discovery()->set_cmd(std::string(1 << 20, 'x'));
    const std::string text = message_to_masked_json(m);
    EXPECT_NE(text.find(nested_arrays(100000)), std::string::npos);
    EXPECT_NE(text.find(std::string(1 << 20, 'x')), std::string::npos);
}

class TraceLog : public ::testing::Test {
protected:
    void SetUp() override {
        set_logger_factory([this](const std::string& target) {
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
            sink->set_pattern("%n|%l|%v");
            auto log = std::make_shared<spdlog::logger>(target, sink);
            log->set_level(level_);
            return log;
        });
    }
    void TearDown() override { set_logger_factory(nullptr); }

    void with_level(spdlog::level::level_enum level) {
        level_ = level;
        SetUp();  // loggers are made again at the new level
    }

    std::ostringstream out_;
    spdlog::level::level_enum level_ = spdlog::level::trace;
};

TEST_F(TraceLog, PrefixBlankAndTheMaskedText) {
    qrt::RendezvousMessage m;
    m.mutable_slave_server_login()->set_api_key("k");
    trace_message("-->", m);
    log_message("SLAVE", qrt::ServerMessage{});
    EXPECT_EQ(out_.str(),
              "qrt_common::debug|trace|--> {\n  \"slaveServerLogin\": {\n    \"apiKey\": \"MASKED\"\n  }\n}\n"
              "qrt_common::debug|debug|SLAVE {}\n");
}

TEST_F(TraceLog, NothingBelowTheLevel) {
    with_level(spdlog::level::debug);
    trace_message("-->", qrt::RendezvousMessage{});
    EXPECT_EQ(out_.str(), "");
    log_message("x", qrt::RendezvousMessage{});
    EXPECT_EQ(out_.str(), "qrt_common::debug|debug|x {}\n");

    out_.str("");
    with_level(spdlog::level::info);
    log_message("x", qrt::RendezvousMessage{});
    EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace qrt_common::debug

#include "wire/readable_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "facade.pb.h"
#include "rendezvous.pb.h"
#include "sample_messages.h"
#include "wire/wire_codec.h"

namespace qrt_common {
namespace {

// The special fields of a message without unknown fields that was never sized.
const std::string S =
    "SpecialFields { unknown_fields: UnknownFields { fields: None }, cached_size: CachedSize { "
    "size: 0 } }";

qrt::RendezvousMessage with_unknown(const std::string& wire) {
    auto m = decode<qrt::RendezvousMessage>(wire);
    EXPECT_TRUE(m.has_value());
    return m.has_value() ? *m : qrt::RendezvousMessage{};
}

TEST(ReadableText, CompactFormOfEachKindOfValue) {
    struct Case {
        const char* what;
        std::function<std::string()> text;
        std::string expected;
    };
    const Case cases[] = {
        {"new message", [] { return readable_text(qrt::PeerStatus{}); },
         "PeerStatus { id: \"\", online: false, special_fields: " + S + " }"},
        {"no arm set", [] { return readable_text(qrt::RendezvousMessage{}); },
         "RendezvousMessage { union: None, special_fields: " + S + " }"},
        {"arm word differs from the type name",
         [] {
             qrt::RendezvousMessage m;
             m.mutable_configure_update();
             return readable_text(m);
         },
         "RendezvousMessage { union: Some(ConfigureUpdate(ConfigUpdate { serial: 0, "
         "rendezvous_servers: [], special_fields: " +
             S + " })), special_fields: " + S + " }"},
        {"one-of value alone",
         [] {
             qrt::RendezvousMessage m;
             m.mutable_configure_update();
             return readable_union_text(m);
         },
         "ConfigureUpdate(ConfigUpdate { serial: 0, rendezvous_servers: [], special_fields: " + S +
             " })"},
        {"peer_status_changed",
         [] {
             qrt::RendezvousMessage m;
             m.mutable_peer_status_changed()->set_id("x");
             return readable_union_text(m);
         },
         "PeerStatusChanged(PeerStatus { id: \"x\", online: false, special_fields: " + S + " })"},
        {"certificate_response keeps its type's spelling",
         [] {
             qrt::RendezvousMessage m;
             m.mutable_certificate_response();
             return readable_union_text(m);
         },
         "CertificateResponse(CetificateResponse { certificate: b\"\", special_fields: " + S + " })"},
        {"facade one-of",
         [] {
             qrt::ServerMessage m;
             m.mutable_auth_result()->set_success(true);
             return readable_union_text(m);
         },
         "AuthResult(AuthResult { success: true, error_message: \"\", special_fields: " + S + " })"},
        {"message field absent", [] { return readable_text(qrt::RelayedRendezvousMessage{}); },
         "RelayedRendezvousMessage { remote_addr: \"\", relayed_message: MessageField(None), "
         "special_fields: " +
             S + " }"},
        {"message field present",
         [] {
             qrt::RelayedRendezvousMessage m;
             m.set_remote_addr("1.2.3.4:5");
             m.mutable_relayed_message();
             return readable_text(m);
         },
         "RelayedRendezvousMessage { remote_addr: \"1.2.3.4:5\", relayed_message: "
         "MessageField(Some(RendezvousMessage { union: None, special_fields: " +
             S + " })), special_fields: " + S + " }"},
        {"undeclared and declared enumeration numbers",
         [] {
             qrt::PunchHoleRequest m;
             m.set_punch_type(static_cast<qrt::PunchType>(7));
             m.set_conn_type(qrt::FILE_TRANSFER);
             return readable_text(m);
         },
         "PunchHoleRequest { punch_type: 7, conn_type: FILE_TRANSFER, server_id: \"\", client_id: "
         "\"\", client_local_addr: \"\", client_version: \"\", access_token: EMPTY, special_fields: " +
             S + " }"},
        {"optional fields and a gap in an enumeration",
         [] {
             qrt::RegisterPeerResponse m;
             m.set_result(static_cast<qrt::RegisterPeerResponse::Result>(1));
             m.add_permissions("a");
             m.add_permissions("");
             m.set_required_id("");
             return readable_text(m);
         },
         "RegisterPeerResponse { request_csr: false, update_url: \"\", result: 1, permissions: [\"a\", "
         "\"\"], required_id: Some(\"\"), special_fields: " +
             S + " }"},
        {"negative enumeration number",
         [] {
             qrt::ClientEvent m;
             m.set_event_type(static_cast<qrt::ClientEvent::EventType>(-1));
             return readable_text(m);
         },
         "ClientEvent { event_type: -1, special_fields: " + S + " }"},
        {"bytes",
         [] {
             qrt::CertificateRequest m;
             m.set_csr(std::string("A\n\xff\x7f\x01\0\"\\\t\r", 10));
             m.set_master_key("k");
             return readable_text(m);
         },
         "CertificateRequest { id: \"\", uuid: \"\", csr: b\"A\\n\\xff\\x7f\\x01\\0\\\"\\\\\\t\\r\", "
         "master_key: MASKED, special_fields: " +
             S + " }"},
        {"64-bit numbers",
         [] {
             qrt::SessionStat m;
             m.set_duration(18446744073709551615ull);
             m.set_punch_type(qrt::LOCAL);
             return readable_text(m);
         },
         "SessionStat { server_id: \"\", client_id: \"\", duration: 18446744073709551615, punch_type: "
         "LOCAL, status_message: \"\", uuid: \"\", started: false, special_fields: " +
             S + " }"},
        {"negative int64",
         [] {
             qrt::ConnectionTraffic m;
             m.set_traffic(-1024);
             return readable_text(m);
         },
         "ConnectionTraffic { uuid: \"\", active: false, traffic: -1024, special_fields: " + S + " }"},
        {"unknown varint",
         [] { return readable_text(with_unknown(std::string("\x68\x05", 2))); },
         "RendezvousMessage { union: None, special_fields: SpecialFields { unknown_fields: "
         "UnknownFields { fields: Some({13: UnknownValues { fixed32: [], fixed64: [], varint: [5], "
         "length_delimited: [] }}) }, cached_size: CachedSize { size: 0 } } }"},
        {"unknown values of every wire type",
         [] {
             return readable_text(with_unknown(std::string(
                 "\x6a\x02\x01\x02"                  // 13: bytes 1, 2
                 "\x6d\x01\x00\x00\x00"              // 13: fixed32 1
                 "\x69\x02\x00\x00\x00\x00\x00\x00\x00"  // 13: fixed64 2
                 "\xa8\x1f\x2a",                     // 501: varint 42
                 21)));
         },
         "RendezvousMessage { union: None, special_fields: SpecialFields { unknown_fields: "
         "UnknownFields { fields: Some({13: UnknownValues { fixed32: [1], fixed64: [2], varint: [], "
         "length_delimited: [[1, 2]] }, 501: UnknownValues { fixed32: [], fixed64: [], varint: [42], "
         "length_delimited: [] }}) }, cached_size: CachedSize { size: 0 } } }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text(), c.expected) << c.what;
}

TEST(ReadableText, OptionalInt32) {
    qrt::RegisterPeer m;
    auto utc_offset = [&m] {
        std::string t = readable_text(m);
        auto at = t.find("utc_offset: ");
        return t.substr(at, t.find(", special_fields") - at);
    };
    EXPECT_EQ(utc_offset(), "utc_offset: None");
    m.set_utc_offset(0);
    EXPECT_EQ(utc_offset(), "utc_offset: Some(0)");
    m.set_utc_offset(-60);
    EXPECT_EQ(utc_offset(), "utc_offset: Some(-60)");
}

TEST(ReadableText, StringEscapes) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"\t'\xc3\xa9" "e\xcc\x81", "\"\\t'\xc3\xa9" "e\\u{301}\""},  // tab, quote, é, e + U+0301
        {"a\xe2\x80\x8b" "b", "\"a\\u{200b}b\""},                     // U+200B zero width space
        {"\xc2\xa0", "\"\\u{a0}\""},                                  // U+00A0 no-break space
        {"\x01", "\"\\u{1}\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\"\\\n\r", "\"\\\"\\\\\\n\\r\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\xe2\x80\xa8", "\"\\u{2028}\""},                            // line separator
        {"\xee\x80\x80", "\"\\u{e000}\""},                            // private use
        {"\xf0\x9f\x98\x80 \xe7\x94\xa8", "\"\xf0\x9f\x98\x80 \xe7\x94\xa8\""},  // emoji, CJK, space
    };
    for (const auto& c : cases) {
        qrt::PeerStatus m;
        m.set_id(c.text);
        EXPECT_EQ(readable_text(m),
                  "PeerStatus { id: " + c.shown + ", online: false, special_fields: " + S + " }")
            << c.shown;
    }
}

TEST(ReadableText, CachedSizeIsShownAsItIs) {
    qrt::PeerStatus m;
    m.set_id("a");
    m.set_online(true);
    ASSERT_EQ(compute_size(m), 5u);
    const std::string sized = readable_text(m);
    EXPECT_NE(sized.find("cached_size: CachedSize { size: 5 }"), std::string::npos) << sized;
    EXPECT_EQ(readable_text(m), sized);  // printing changes nothing

    auto decoded = decode<qrt::PeerStatus>(encode(m));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_NE(readable_text(*decoded).find("cached_size: CachedSize { size: 0 }"), std::string::npos);
}

TEST(ReadableText, MultiLineForm) {
    qrt::PeerStatus status;
    status.set_id("a");
    EXPECT_EQ(readable_text(status, true),
              R"(PeerStatus {
    id: "a",
    online: false,
    special_fields: SpecialFields {
        unknown_fields: UnknownFields {
            fields: None,
        },
        cached_size: CachedSize {
            size: 0,
        },
    },
})");

    qrt::PeersStatus peers;
    peers.add_statuses()->set_online(true);
    EXPECT_EQ(readable_text(peers, true),
              R"(PeersStatus {
    statuses: [
        PeerStatus {
            id: "",
            online: true,
            special_fields: SpecialFields {
                unknown_fields: UnknownFields {
                    fields: None,
                },
                cached_size: CachedSize {
                    size: 0,
                },
            },
        },
    ],
    special_fields: SpecialFields {
        unknown_fields: UnknownFields {
            fields: None,
        },
        cached_size: CachedSize {
            size: 0,
        },
    },
})");

    qrt::RelayedRendezvousMessage relayed;
    relayed.mutable_relayed_message()->mutable_peers_subscribe();
    EXPECT_EQ(readable_text(relayed, true),
              R"(RelayedRendezvousMessage {
    remote_addr: "",
    relayed_message: MessageField(
        Some(
            RendezvousMessage {
                union: Some(
                    PeersSubscribe(
                        PeersSubscribe {
                            peers: [],
                            special_fields: SpecialFields {
                                unknown_fields: UnknownFields {
                                    fields: None,
                                },
                                cached_size: CachedSize {
                                    size: 0,
                                },
                            },
                        },
                    ),
                ),
                special_fields: SpecialFields {
                    unknown_fields: UnknownFields {
                        fields: None,
                    },
                    cached_size: CachedSize {
                        size: 0,
                    },
                },
            },
        ),
    ),
    special_fields: SpecialFields {
        unknown_fields: UnknownFields {
            fields: None,
        },
        cached_size: CachedSize {
            size: 0,
        },
    },
})");

    EXPECT_EQ(readable_text(with_unknown(std::string("\x68\x05\x6a\x00", 4)), true),
              R"(RendezvousMessage {
    union: None,
    special_fields: SpecialFields {
        unknown_fields: UnknownFields {
            fields: Some(
                {
                    13: UnknownValues {
                        fixed32: [],
                        fixed64: [],
                        varint: [
                            5,
                        ],
                        length_delimited: [
                            [],
                        ],
                    },
                },
            ),
        },
        cached_size: CachedSize {
            size: 0,
        },
    },
})");
}

TEST(ReadableText, SecretsShowOnlyWhetherTheyAreSet) {
    // Every credential field of the schemas, set to a value that must never show.
    const std::string secret = "s3cr3t-value";
    struct Case {
        const char* field;
        std::function<void(qrt::RendezvousMessage&, const std::string&)> set;
    };
    const Case cases[] = {
        {"access_token", [](auto& m, auto& v) { m.mutable_register_peer()->set_access_token(v); }},
        {"access_token", [](auto& m, auto& v) { m.mutable_punch_hole_request()->set_access_token(v); }},
        {"master_key", [](auto& m, auto& v) { m.mutable_certificate_request()->set_master_key(v); }},
        {"master_key", [](auto& m, auto& v) { m.mutable_punch_hole_response()->set_master_key(v); }},
        {"master_key", [](auto& m, auto& v) { m.mutable_relay_response()->set_master_key(v); }},
        {"api_key", [](auto& m, auto& v) { m.mutable_slave_server_login()->set_api_key(v); }},
    };
    for (const auto& c : cases) {
        for (const std::string& value : {secret, std::string()}) {
            qrt::RelayedRendezvousMessage relayed;
            c.set(*relayed.mutable_relayed_message(), value);
            const std::string shown =
                std::string(c.field) + ": " + (value.empty() ? "EMPTY" : "MASKED");
            const std::string texts[] = {
                readable_text(relayed.relayed_message()),
                readable_union_text(relayed.relayed_message()),
                readable_text(relayed),
                readable_text(relayed, true),
            };
            for (const auto& t : texts) {
                EXPECT_EQ(t.find(secret), std::string::npos) << t;
                EXPECT_NE(t.find(shown), std::string::npos) << t;
            }
        }
    }
}

TEST(ReadableText, EveryMessageListsEveryField) {
    for (const auto& m : qrt_test::every_rendezvous_arm()) {
        const std::string text = readable_union_text(m);
        const auto* arm = m.GetReflection()->GetOneofFieldDescriptor(m, m.GetDescriptor()->oneof_decl(0));
        ASSERT_NE(arm, nullptr);
        const auto& d = *arm->message_type();
        std::size_t at = 0;
        for (int i = 0; i < d.field_count(); ++i) {
            auto found = text.find(d.field(i)->name() + ": ", at);
            ASSERT_NE(found, std::string::npos) << d.field(i)->name() << " in " << text;
            at = found;
        }
        EXPECT_NE(text.find("special_fields: ", at), std::string::npos);
    }
}

TEST(ReadableText, EnumerationNames) {
    EXPECT_EQ(readable_enum(qrt::AUTO), "AUTO");
    EXPECT_EQ(readable_enum(qrt::LOCAL), "LOCAL");
    EXPECT_EQ(readable_enum(qrt::DEFAULT_CONN), "DEFAULT_CONN");
    EXPECT_EQ(readable_enum(qrt::TERMINAL), "TERMINAL");
    EXPECT_EQ(readable_enum(qrt::PunchHoleResponse::OFFLINE), "OFFLINE");
}

// A sink whose writes fail from the n-th on.
class FailingSink final : public TextSink {
public:
    FailingSink(int fail_at, bool multi_line) : TextSink(multi_line), left_(fail_at) {}
    FmtResult write(std::string_view text) override {
        if (--left_ == 0) return SinkError{"sink full"};
        if (left_ < 0) ADD_FAILURE() << "write after a failure: " << text;
        text_ += text;
        return {};
    }
    std::string text_;

private:
    int left_;
};

TEST(ReadableText, FirstFailedWriteStopsThePrinting) {
    qrt::RelayedRendezvousMessage m;
    m.mutable_relayed_message()->mutable_peers_status()->add_statuses()->set_id("a\tb");
    for (bool multi_line : {false, true}) {
        FailingSink second(2, multi_line);
        auto r = fmt_debug(m, second);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "sink full");
        EXPECT_EQ(second.text_, "RelayedRendezvousMessage");

        // Whatever write fails, the failure comes back and nothing follows it.
        const std::string whole = readable_text(m, multi_line);
        for (int n = 1;; ++n) {
            FailingSink sink(n, multi_line);
            auto result = fmt_debug(m, sink);
            if (result.has_value()) {
                EXPECT_EQ(sink.text_, whole);
                break;
            }
            EXPECT_EQ(whole.rfind(sink.text_, 0), 0u) << n;
        }
    }
}

}  // namespace
}  // namespace qrt_common

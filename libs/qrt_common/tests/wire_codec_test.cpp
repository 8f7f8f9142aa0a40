#include "wire/wire_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>

#include "facade.pb.h"
#include "wire/message_equality.h"
#include "rendezvous.pb.h"
#include "sample_messages.h"

namespace {

using google::protobuf::Message;
using qrt_test::bytes;

std::string hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::span<const std::uint8_t> as_span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using Builder = std::function<std::unique_ptr<Message>()>;

template <class M>
Builder build(std::function<void(M&)> fill) {
    return [fill] {
        auto m = std::make_unique<M>();
        fill(*m);
        return m;
    };
}

struct EncodeCase {
    const char* name;
    Builder message;
    std::string expected;
};

TEST(WireCodec, EncodesToTheDocumentedBytes) {
    const std::string invalid_key = "Invalid API key";
    const EncodeCase cases[] = {
        {"no arm set", build<qrt::RendezvousMessage>([](auto&) {}), ""},
        {"empty punch_hole arm", build<qrt::RendezvousMessage>([](auto& m) { m.mutable_punch_hole(); }),
         bytes({0x22, 0x00})},
        {"empty arm 20 takes a two-byte tag",
         build<qrt::RendezvousMessage>([](auto& m) { m.mutable_peer_status_changed(); }),
         bytes({0xA2, 0x01, 0x00})},
        {"optional int32 present with 0",
         build<qrt::RegisterPeer>([](auto& m) { m.set_utc_offset(0); }), bytes({0x50, 0x00})},
        {"optional string present and empty",
         build<qrt::RegisterPeerResponse>([](auto& m) { m.set_required_id(""); }),
         bytes({0x2A, 0x00})},
        {"optionals absent", build<qrt::RegisterPeerResponse>([](auto&) {}), ""},
        {"failure ID_NOT_EXIST writes nothing",
         build<qrt::PunchHoleResponse>(
             [](auto& m) { m.set_failure(qrt::PunchHoleResponse::ID_NOT_EXIST); }),
         ""},
        {"negative int32 takes ten bytes",
         build<qrt::RegisterPeer>([](auto& m) { m.set_utc_offset(-60); }),
         bytes({0x50, 0xC4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"server message without arm", build<qrt::ServerMessage>([](auto&) {}), ""},
        {"empty auth_result", build<qrt::ServerMessage>([](auto& m) { m.mutable_auth_result(); }),
         bytes({0x1A, 0x00})},
        {"auth success",
         build<qrt::ServerMessage>([](auto& m) { m.mutable_auth_result()->set_success(true); }),
         bytes({0x1A, 0x02, 0x08, 0x01})},
        {"auth refused",
         build<qrt::ServerMessage>([&](auto& m) {
             m.mutable_auth_result()->set_success(false);
             m.mutable_auth_result()->set_error_message(invalid_key);
         }),
         bytes({0x1A, 0x11, 0x12, 0x0F}) + invalid_key},
        {"one connection traffic",
         build<qrt::ServerMessage>([](auto& m) {
             auto* c = m.mutable_connections_traffic()->add_connections();
             c->set_uuid("a");
             c->set_active(true);
             c->set_traffic(5);
         }),
         bytes({0x0A, 0x09, 0x0A, 0x07, 0x0A, 0x01, 0x61, 0x10, 0x01, 0x18, 0x05})},
        {"negative traffic", build<qrt::ConnectionTraffic>([](auto& m) { m.set_traffic(-1); }),
         bytes({0x18}) + repeat("\xFF", 9) + bytes({0x01})},
        {"empty list elements are written",
         build<qrt::ConnectionsTraffic>([](auto& m) {
             m.add_connections();
             m.add_connections();
         }),
         bytes({0x0A, 0x00, 0x0A, 0x00})},
    };
    for (const auto& c : cases) {
        auto message = c.message();
        EXPECT_EQ(hex(qrt_common::encode(*message)), hex(c.expected)) << c.name;
        EXPECT_EQ(message->GetCachedSize(), static_cast<int>(c.expected.size())) << c.name;
    }
}

struct DecodeCase {
    const char* name;
    std::string input;
    Builder expected;  // also gives the type to decode into
    std::string reencoded;
};

TEST(WireCodec, DecodesByTheLastOccurrenceAndKeepsUnknownFields) {
    const DecodeCase cases[] = {
        {"empty input", "", build<qrt::RendezvousMessage>([](auto&) {}), ""},
        {"a later arm replaces an earlier one", bytes({0x0A, 0x00, 0x22, 0x00}),
         build<qrt::RendezvousMessage>([](auto& m) { m.mutable_punch_hole(); }),
         bytes({0x22, 0x00})},
        {"the same arm twice keeps only the second, unmerged",
         bytes({0x0A, 0x03, 0x0A, 0x01, 'a', 0x0A, 0x03, 0x12, 0x01, 'b'}),
         build<qrt::RendezvousMessage>([](auto& m) { m.mutable_register_peer()->set_uuid("b"); }),
         bytes({0x0A, 0x03, 0x12, 0x01, 'b'})},
        {"a singular message field twice keeps only the second",
         bytes({0x12, 0x04, 0x0A, 0x02, 0x0A, 0x00, 0x12, 0x02, 0x22, 0x00}),
         build<qrt::RelayedRendezvousMessage>(
             [](auto& m) { m.mutable_relayed_message()->mutable_punch_hole(); }),
         bytes({0x12, 0x02, 0x22, 0x00})},
        {"a known number with another wire type is unknown and written after the known fields",
         bytes({0x08, 0x05, 0x12, 0x01, 'b'}),
         build<qrt::RegisterPeer>([](auto& m) {
             m.set_uuid("b");
             m.GetReflection()->MutableUnknownFields(&m)->AddVarint(1, 5);
         }),
         bytes({0x12, 0x01, 'b', 0x08, 0x05})},
        {"ten-byte negative int32",
         bytes({0x50, 0xC4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         build<qrt::RegisterPeer>([](auto& m) { m.set_utc_offset(-60); }),
         bytes({0x50, 0xC4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"an enumeration number without a name is kept", bytes({0x08, 0x07}),
         build<qrt::PunchHoleRequest>([](auto& m) { m.set_punch_type(static_cast<qrt::PunchType>(7)); }),
         bytes({0x08, 0x07})},
        {"any non-zero varint is true, written back as 1", bytes({0x10, 0x02}),
         build<qrt::PeerStatus>([](auto& m) { m.set_online(true); }), bytes({0x10, 0x01})},
        {"arm number 13 is an unknown field", bytes({0x68, 0x05}),
         build<qrt::RendezvousMessage>(
             [](auto& m) { m.GetReflection()->MutableUnknownFields(&m)->AddVarint(13, 5); }),
         bytes({0x68, 0x05})},
        {"invalid UTF-8 in an unknown payload is kept", bytes({0x5A, 0x02, 0xC3, 0x28}),
         build<qrt::RegisterPeer>([](auto& m) {
             m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(11, "\xC3\x28");
         }),
         bytes({0x5A, 0x02, 0xC3, 0x28})},
        {"unknown values are regrouped by number, then by kind",
         bytes({0x68, 0x01, 0xAD, 0x01, 1, 0, 0, 0, 0x6A, 0x01, 'x', 0x69, 2, 0, 0, 0, 0, 0, 0, 0,
                0x68, 0x03, 0x6D, 4, 0, 0, 0}),
         build<qrt::RendezvousMessage>([](auto& m) {
             auto* u = m.GetReflection()->MutableUnknownFields(&m);
             u->AddFixed32(21, 1);
             u->AddFixed32(13, 4);
             u->AddFixed64(13, 2);
             u->AddVarint(13, 1);
             u->AddVarint(13, 3);
             u->AddLengthDelimited(13, "x");
         }),
         bytes({0x6D, 4, 0, 0, 0, 0x69, 2, 0, 0, 0, 0, 0, 0, 0, 0x68, 0x01, 0x68, 0x03, 0x6A, 0x01,
                'x', 0xAD, 0x01, 1, 0, 0, 0})},
        {"groups are skipped and not kept",
         bytes({0x6B, 0x08, 0x01, 0x73, 0x0A, 0x00, 0x74, 0x6C, 0x22, 0x00}),
         build<qrt::RendezvousMessage>([](auto& m) { m.mutable_punch_hole(); }),
         bytes({0x22, 0x00})},
        {"the deepest nesting of the schemas",
         bytes({0x12, 0x09, 0x82, 0x01, 0x06, 0x0A, 0x04, 0x0A, 0x02, 'p', '1'}),
         build<qrt::RelayedRendezvousMessage>([](auto& m) {
             m.mutable_relayed_message()->mutable_peers_status()->add_statuses()->set_id("p1");
         }),
         bytes({0x12, 0x09, 0x82, 0x01, 0x06, 0x0A, 0x04, 0x0A, 0x02, 'p', '1'})},
        {"server arms: the last one wins", bytes({0x0A, 0x00, 0x1A, 0x00}),
         build<qrt::ServerMessage>([](auto& m) { m.mutable_auth_result(); }), bytes({0x1A, 0x00})},
        {"server arm twice keeps the second", bytes({0x12, 0x03, 0x0A, 0x01, 'x', 0x12, 0x00}),
         build<qrt::ServerMessage>([](auto& m) { m.mutable_connections_close(); }),
         bytes({0x12, 0x00})},
        {"server field 4 is unknown", bytes({0x22, 0x00}),
         build<qrt::ServerMessage>(
             [](auto& m) { m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(4, ""); }),
         bytes({0x22, 0x00})},
        {"negative traffic", bytes({0x18}) + repeat("\xFF", 9) + bytes({0x01}),
         build<qrt::ConnectionTraffic>([](auto& m) { m.set_traffic(-1); }),
         bytes({0x18}) + repeat("\xFF", 9) + bytes({0x01})},
        {"a repeated field keeps every occurrence",
         bytes({0x22, 0x01, 'a', 0x22, 0x00, 0x22, 0x01, 'a'}),
         build<qrt::RegisterPeerResponse>([](auto& m) {
             for (const char* p : {"a", "", "a"}) *m.add_permissions() = p;
         }),
         bytes({0x22, 0x01, 'a', 0x22, 0x00, 0x22, 0x01, 'a'})},
    };
    for (const auto& c : cases) {
        auto expected = c.expected();
        std::unique_ptr<Message> decoded(expected->New());
        auto r = qrt_common::decode_into(*decoded, as_span(c.input));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_TRUE(qrt_common::messages_equal(*decoded, *expected))
            << c.name << "\n got: " << decoded->DebugString() << "\nwant: " << expected->DebugString();
        EXPECT_EQ(hex(qrt_common::encode(*decoded)), hex(c.reencoded)) << c.name;
    }
}

struct ErrorCase {
    const char* name;
    const Message* type;
    std::string input;
    std::string error;
};

TEST(WireCodec, MalformedInputFailsWithItsErrorText) {
    const Message* envelope = &qrt::RendezvousMessage::default_instance();
    const Message* relayed = &qrt::RelayedRendezvousMessage::default_instance();
    const Message* peer = &qrt::RegisterPeer::default_instance();
    const std::string nested_groups_101 = repeat("\x6B", 101) + repeat("\x6C", 101);
    const ErrorCase cases[] = {
        {"field number 0", envelope, bytes({0x00}), "Incorrect tag"},
        {"wire type 6", envelope, bytes({0x0E}), "Incorrect tag"},
        {"wire type 7 inside a nested message", envelope, bytes({0x0A, 0x01, 0x0F}),
         "Incorrect tag"},
        {"eleven-byte varint", peer, bytes({0x50}) + repeat("\xFF", 10) + bytes({0x01}),
         "Incorrect varint"},
        {"tag wider than 32 bits", envelope, bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
         "Incorrect varint"},
        {"lone end-group tag", envelope, bytes({0x0C}), "Unexpected wire type"},
        {"end-group of another number", envelope, bytes({0x6B, 0x74}), "Unexpected wire type"},
        {"invalid UTF-8 in a string", peer, bytes({0x0A, 0x02, 0xC3, 0x28}),
         "Invalid UTF-8 sequence"},
        {"invalid UTF-8 in a list of strings", &qrt::RegisterPeerResponse::default_instance(),
         bytes({0x22, 0x01, 0xFF}), "Invalid UTF-8 sequence"},
        {"UTF-8 surrogate", peer, bytes({0x0A, 0x03, 0xED, 0xA0, 0x80}), "Invalid UTF-8 sequence"},
        {"int32 above the range", peer, bytes({0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
         "Value too large for i32: 4294967295"},
        {"enumeration above the range", &qrt::PunchHoleRequest::default_instance(),
         bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x08}), "Value too large for i32: 2147483648"},
        {"int32 below the range", peer,
         bytes({0x50}) + repeat("\x80", 9) + bytes({0x01}),
         "Value too large for i32: -9223372036854775808"},
        {"groups nested past the limit", envelope, nested_groups_101, "Over recursion limit"},
        {"nested length past its enclosing message", relayed,
         bytes({0x12, 0x04, 0x0A, 0x05, 0x00, 0x00}),
         "New limit must not be greater than current limit"},
        {"string length past its enclosing message", envelope,
         bytes({0x0A, 0x03, 0x0A, 0x05, 'a', 0x00, 0x00, 0x00}), "Truncated message"},
        {"bytes length past its enclosing message", envelope,
         bytes({0x42, 0x02, 0x1A, 0x05, 0x00, 0x00, 0x00}), "Truncated message"},
        {"unknown payload past its enclosing message", envelope,
         bytes({0x0A, 0x02, 0x5A, 0x09, 0x00, 0x00}), "Truncated message"},
        {"tag without a value", peer, bytes({0x50}), "Unexpected EOF"},
        {"top-level string past the input", peer, bytes({0x0A, 0x05, 'a'}), "Unexpected EOF"},
        {"huge length prefix", peer, bytes({0x0A}) + repeat("\xFF", 8) + bytes({0x7F}),
         "Unexpected EOF"},
        {"nested message cut short", envelope, bytes({0x22, 0x05}), "Unexpected EOF"},
        {"fixed32 cut short", envelope, bytes({0x6D, 0x01, 0x02}), "Unexpected EOF"},
        {"fixed64 cut short", envelope, bytes({0x69, 0x01}), "Unexpected EOF"},
        {"unterminated group", envelope, bytes({0x6B, 0x08, 0x01}), "Unexpected EOF"},
        {"varint cut short", peer, bytes({0x50, 0xFF}), "Unexpected EOF"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Message> m(c.type->New());
        auto r = qrt_common::decode_into(*m, as_span(c.input));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST(WireCodec, NestingLimitCountsEveryLevel) {
    // 100 nested groups are the most the whole-buffer decode accepts.
    std::string groups = repeat("\x6B", 100) + repeat("\x6C", 100);
    qrt::RendezvousMessage m;
    EXPECT_TRUE(qrt_common::decode_into(m, as_span(groups)));

    // Known nesting counts alike: three levels below RelayedRendezvousMessage.
    std::string deep = bytes({0x12, 0x05, 0x82, 0x01, 0x02, 0x0A, 0x00});
    for (int limit : {2, 3}) {
        qrt_common::WireReader reader(as_span(deep), limit);
        qrt::RelayedRendezvousMessage relayed;
        auto r = qrt_common::merge_from(relayed, reader);
        EXPECT_EQ(static_cast<bool>(r), limit == 3);
        if (!r) {
            EXPECT_EQ(r.error().message(), "Over recursion limit");
        }
    }
}

template <class M>
void expect_round_trip(const M& original) {
    std::string wire = qrt_common::encode(original);
    auto decoded = qrt_common::decode<M>(wire);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(*decoded == original) << original.DebugString();
    EXPECT_EQ(hex(qrt_common::encode(*decoded)), hex(wire));
}

TEST(WireCodec, EveryMemberRoundTripsByteForByte) {
    for (const auto& m : qrt_test::every_rendezvous_arm()) {
        expect_round_trip(m);
        qrt::RelayedRendezvousMessage relayed;
        relayed.set_remote_addr("[::1]:21116");
        *relayed.mutable_relayed_message() = m;
        expect_round_trip(relayed);
    }
    for (const auto& m : qrt_test::every_server_arm()) expect_round_trip(m);
}

TEST(WireCodec, EqualityIgnoresCachedSizeButNotPresenceOrUnknownFields) {
    auto sized = qrt_test::every_rendezvous_arm()[0];
    auto fresh = sized;
    qrt_common::compute_size(sized);
    EXPECT_NE(sized.GetCachedSize(), fresh.GetCachedSize());
    EXPECT_TRUE(sized == fresh);

    qrt::RendezvousMessage empty, with_unknown, arm_set;
    with_unknown.GetReflection()->MutableUnknownFields(&with_unknown)->AddVarint(13, 5);
    EXPECT_FALSE(empty == with_unknown);
    arm_set.mutable_punch_hole();
    EXPECT_FALSE(empty == arm_set);

    qrt::RegisterPeer unset, zero;
    zero.set_utc_offset(0);
    EXPECT_FALSE(unset == zero);
    qrt::RelayedRendezvousMessage absent, present;
    present.mutable_relayed_message();
    EXPECT_FALSE(absent == present);

    // Unknown values compare per field number; how numbers interleave does not
    // matter, the order within one number does.
    qrt::RendezvousMessage a, b, c;
    auto* ua = a.GetReflection()->MutableUnknownFields(&a);
    ua->AddVarint(13, 1);
    ua->AddVarint(21, 2);
    ua->AddVarint(13, 3);
    auto* ub = b.GetReflection()->MutableUnknownFields(&b);
    ub->AddVarint(21, 2);
    ub->AddVarint(13, 1);
    ub->AddVarint(13, 3);
    auto* uc = c.GetReflection()->MutableUnknownFields(&c);
    uc->AddVarint(13, 3);
    uc->AddVarint(13, 1);
    uc->AddVarint(21, 2);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
}

// Mutated and truncated encodings of real messages must decode or fail with
// one of the documented errors; whatever decodes must encode and decode again
// to the same value.
TEST(WireCodec, CorruptedInputNeverCrashes) {
    const std::set<std::string> texts = {
        "Incorrect tag", "Incorrect varint", "Unexpected wire type", "Invalid UTF-8 sequence",
        "Over recursion limit", "New limit must not be greater than current limit",
        "Truncated message", "Unexpected EOF"};
    std::mt19937 rng(20261231);
    std::vector<std::string> seeds;
    for (const auto& m : qrt_test::every_rendezvous_arm()) {
        qrt::RelayedRendezvousMessage relayed;
        *relayed.mutable_relayed_message() = m;
        seeds.push_back(qrt_common::encode(relayed));
    }
    for (const auto& seed : seeds) {
        for (int round = 0; round < 1500; ++round) {
            std::string input = seed;
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits && !input.empty(); ++e) {
                std::size_t at = rng() % input.size();
                switch (rng() % 3) {
                    case 0: input[at] = static_cast<char>(rng()); break;
                    case 1: input.resize(at); break;
                    default: {
                        // (insert() trips a false g++ 12 -Wrestrict warning)
                        std::string tail = input.substr(at);
                        input.resize(at);
                        input.push_back(static_cast<char>(rng()));
                        input += tail;
                        break;
                    }
                }
            }
            auto decoded = qrt_common::decode<qrt::RelayedRendezvousMessage>(input);
            if (!decoded) {
                const std::string text = decoded.error().message();
                EXPECT_TRUE(texts.count(text) || text.starts_with("Value too large for i32: "))
                    << text;
                continue;
            }
            auto again = qrt_common::decode<qrt::RelayedRendezvousMessage>(
                qrt_common::encode(*decoded));
            ASSERT_TRUE(again);
            EXPECT_TRUE(*again == *decoded) << hex(input);
        }
    }
}

}  // namespace

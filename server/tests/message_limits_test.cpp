#include "rendezvous/message_limits.h"

#include <google/protobuf/descriptor.h>
#include <gmock/gmock.h>

#include <functional>
#include <set>
#include <ostream>
#include <string>

namespace kalvero_server {
namespace {

using google::protobuf::FieldDescriptor;

// The members the dispatcher hands to a handler.
const char* const handled_members[] = {"register_peer",      "punch_hole_request", "punch_hole_sent",
                                       "certificate_request", "request_relay",      "relay_response",
                                       "session_stat",        "peers_subscribe",    "slave_server_login",
                                       "client_event",        "log_event"};

const FieldDescriptor* field_named(std::string_view full_name) {
    qrt::RendezvousMessage::descriptor();
    return google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(std::string(full_name));
}

// A message whose member holds `entries` texts of `bytes` bytes in `field`.
qrt::RendezvousMessage filled(const FieldDescriptor& field, std::size_t bytes, std::size_t entries = 1) {
    qrt::RendezvousMessage message;
    const auto* rendezvous = qrt::RendezvousMessage::descriptor();
    const FieldDescriptor* arm = nullptr;
    for (int i = 0; i < rendezvous->field_count(); ++i) {
        if (rendezvous->field(i)->message_type() == field.containing_type()) arm = rendezvous->field(i);
    }
    if (arm == nullptr) return message;
    auto* member = message.GetReflection()->MutableMessage(&message, arm);
    const auto* reflection = member->GetReflection();
    if (!field.is_repeated()) {
        reflection->SetString(member, &field, std::string(bytes, 'x'));
        return message;
    }
    for (std::size_t i = 0; i < entries; ++i) reflection->AddString(member, &field, std::string(bytes, 'x'));
    return message;
}

TEST(MessageLimits, EveryTextOfEveryHandledMemberHasALimit) {
    std::set<std::string> listed;
    for (const auto& row : field_limits()) {
        const FieldDescriptor* field = field_named(row.field);
        ASSERT_NE(field, nullptr) << row.field << " is no field of the schema";
        EXPECT_EQ(field->cpp_type(), FieldDescriptor::CPPTYPE_STRING) << row.field;
        EXPECT_EQ(row.max_entries > 1, field->is_repeated()) << row.field << ": a list needs a count, a text none";
        EXPECT_TRUE(listed.insert(std::string(row.field)).second) << row.field << " is listed twice";
    }
    for (const char* member : handled_members) {
        const FieldDescriptor* arm = qrt::RendezvousMessage::descriptor()->FindFieldByName(member);
        ASSERT_NE(arm, nullptr) << member;
        const auto* type = arm->message_type();
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor* field = type->field(i);
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
            EXPECT_TRUE(listed.contains(field->full_name())) << field->full_name() << " has no limit";
        }
    }
}

// Every row holds at its limit and refuses one past it, by bytes and, for a
// list, by entries.
TEST(MessageLimits, EachFieldTakesItsLimitAndNotOneMore) {
    for (const auto& row : field_limits()) {
        SCOPED_TRACE(std::string(row.field));
        const FieldDescriptor* field = field_named(row.field);
        ASSERT_NE(field, nullptr);
        EXPECT_FALSE(find_field_over_limit(filled(*field, row.max_bytes, row.max_entries)));

        auto over = find_field_over_limit(filled(*field, row.max_bytes + 1));
        ASSERT_TRUE(over);
        EXPECT_EQ(over->field, field->name());
        EXPECT_EQ(over->size, row.max_bytes + 1);
        EXPECT_EQ(over->limit, row.max_bytes);
        EXPECT_FALSE(over->counts_entries);
        if (!field->is_repeated()) continue;
        over = find_field_over_limit(filled(*field, 1, row.max_entries + 1));
        ASSERT_TRUE(over);
        EXPECT_EQ(over->size, row.max_entries + 1);
        EXPECT_TRUE(over->counts_entries);
    }
}

struct Case {
    const char* name;
    std::function<void(qrt::RendezvousMessage&)> fill;
    std::optional<std::string> refusal;  // FieldOverLimit::text(); nothing: the message passes
};

const Case cases[] = {
    {"AHostPunchedWithAFortyMebibyteAddress",
     [](auto& m) { m.mutable_punch_hole_request()->set_client_local_addr(std::string(40 << 20, 'a')); },
     "punch_hole_request.client_local_addr: 41943040 bytes, limit 1024"},
    {"AnIdOfThreeHundredCharacters", [](auto& m) { m.mutable_register_peer()->set_id(std::string(300, '1')); },
     "register_peer.id: 300 bytes, limit 256"},
    {"TheFirstFieldOverItsLimitIsNamed",
     [](auto& m) {
         m.mutable_register_peer()->set_hostname(std::string(300, 'h'));
         m.mutable_register_peer()->set_uname(std::string(5000, 'u'));
     },
     "register_peer.hostname: 300 bytes, limit 256"},
    {"ASubscriptionToTooManyPeers",
     [](auto& m) {
         for (std::size_t i = 0; i <= max_subscribed_peers; ++i) m.mutable_peers_subscribe()->add_peers(std::string(1, '1'));
     },
     "peers_subscribe.peers: 4097 entries, limit 4096"},
    {"AByteStringCountsLikeAText",
     [](auto& m) { m.mutable_certificate_request()->set_csr(std::string(max_csr_bytes + 1, '\0')); },
     "certificate_request.csr: 8193 bytes, limit 8192"},
    {"AnOrdinaryRegistrationPasses",
     [](auto& m) {
         auto* r = m.mutable_register_peer();
         r->set_id("123456789");
         r->set_uuid("f1e2d3c4-b5a6-4978-8695-a4b3c2d1e0f9");
         r->set_hostname("office-pc");
         r->set_fqdn("office-pc.corp.example");
         r->set_uname("Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 x86_64");
     },
     std::nullopt},
    {"AMessageWithoutMemberPasses", [](auto&) {}, std::nullopt},
    // Skipped members reach no handler, store or other peer.
    {"ASkippedMemberIsNotLookedAt",
     [](auto& m) { m.mutable_peer_discovery()->set_misc(std::string(1 << 20, 'm')); }, std::nullopt},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MessageLimitsCases : public testing::TestWithParam<Case> {};

TEST_P(MessageLimitsCases, RefuseOnlyWhatIsOverALimit) {
    const auto& c = GetParam();
    qrt::RendezvousMessage message;
    c.fill(message);
    const auto over = find_field_over_limit(message);
    ASSERT_EQ(over.has_value(), c.refusal.has_value()) << (over ? over->text() : "passed");
    if (over) {
        EXPECT_EQ(over->text(), *c.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageLimitsCases, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvero_server

#include "wire/schema.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <thread>

#include "facade.pb.h"
#include "rendezvous.pb.h"

namespace {

using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;

std::vector<std::string> message_names(const FileDescriptorProto& file) {
    std::vector<std::string> names;
    for (const auto& m : file.message_type()) names.push_back(m.name());
    return names;
}

TEST(Schema, FileDescriptorsListTheSchemaInDeclarationOrder) {
    FileDescriptorProto rendezvous;
    qrt_common::rendezvous_file().CopyTo(&rendezvous);
    qrt_common::rendezvous_file().CopyJsonNameTo(&rendezvous);
    EXPECT_EQ(rendezvous.name(), "rendezvous.proto");
    EXPECT_EQ(rendezvous.package(), "qrt");
    EXPECT_EQ(rendezvous.syntax(), "proto3");
    EXPECT_EQ(rendezvous.dependency_size(), 0);
    EXPECT_EQ(message_names(rendezvous),
              (std::vector<std::string>{
                  "RegisterPeer", "RegisterPeerResponse", "CertificateRequest",
                  "CetificateResponse", "PunchHoleRequest", "PunchHole", "PunchHoleSent",
                  "PunchHoleResponse", "ConfigUpdate", "RequestRelay", "RelayResponse",
                  "PeerDiscovery", "SessionStat", "PeerStatus", "PeersSubscribe", "PeersStatus",
                  "SlaveServerLogin", "ClientEvent", "LogEvent", "RendezvousMessage",
                  "RelayedRendezvousMessage"}));
    ASSERT_EQ(rendezvous.enum_type_size(), 2);
    EXPECT_EQ(rendezvous.enum_type(0).name(), "ConnType");
    EXPECT_EQ(rendezvous.enum_type(1).name(), "PunchType");

    // The envelope: 19 arms numbered 1 to 20 without 13, all in "union", each
    // with the json_name of its arm rather than of its type.
    const auto& envelope = rendezvous.message_type(19);
    ASSERT_EQ(envelope.field_size(), 19);
    ASSERT_EQ(envelope.oneof_decl_size(), 1);
    EXPECT_EQ(envelope.oneof_decl(0).name(), "union");
    std::vector<int> numbers;
    for (const auto& f : envelope.field()) {
        numbers.push_back(f.number());
        EXPECT_TRUE(f.has_oneof_index());
        EXPECT_EQ(f.type(), FieldDescriptorProto::TYPE_MESSAGE);
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18,
                                         19, 20}));
    EXPECT_EQ(envelope.field(6).json_name(), "configureUpdate");
    EXPECT_EQ(envelope.field(6).type_name(), ".qrt.ConfigUpdate");
    EXPECT_EQ(envelope.field(8).json_name(), "certificateResponse");
    EXPECT_EQ(envelope.field(8).type_name(), ".qrt.CetificateResponse");
    EXPECT_EQ(envelope.field(18).json_name(), "peerStatusChanged");

    // Only the two optional fields are proto3-optional, each in its own
    // synthetic one-of.
    for (const auto& m : rendezvous.message_type()) {
        for (const auto& f : m.field()) {
            bool optional = f.proto3_optional();
            EXPECT_EQ(optional, (m.name() == "RegisterPeer" && f.name() == "utc_offset") ||
                                    (m.name() == "RegisterPeerResponse" && f.name() == "required_id"))
                << m.name() << "." << f.name();
            if (optional) {
                EXPECT_EQ(m.oneof_decl(f.oneof_index()).name(), "_" + f.name());
            }
        }
    }
    EXPECT_EQ(rendezvous.message_type(7).field(5).json_name(), "masterKey");
    EXPECT_EQ(rendezvous.message_type(0).field(6).json_name(), "accessToken");

    FileDescriptorProto facade;
    qrt_common::facade_file().CopyTo(&facade);
    EXPECT_EQ(facade.name(), "facade.proto");
    EXPECT_EQ(message_names(facade),
              (std::vector<std::string>{"ConnectionTraffic", "ConnectionsTraffic",
                                        "ConnectionsClose", "AuthResult", "ServerMessage"}));
    EXPECT_EQ(facade.enum_type_size(), 0);
    EXPECT_EQ(qrt::AuthResult::descriptor()->field(1)->json_name(), "errorMessage");
}

TEST(Schema, TypesAreFoundByPackageRelativeNameInTheirOwnFile) {
    const auto& rendezvous = qrt_common::rendezvous_file();
    EXPECT_EQ(qrt_common::find_message_type(rendezvous, "RendezvousMessage"),
              qrt::RendezvousMessage::descriptor());
    EXPECT_EQ(qrt_common::find_enum_type(rendezvous, "PunchHoleResponse.Failure"),
              qrt::PunchHoleResponse::Failure_descriptor());
    EXPECT_EQ(qrt_common::find_enum_type(rendezvous, "Failure"), nullptr);
    EXPECT_EQ(qrt_common::find_enum_type(rendezvous, "ConnType"), qrt::ConnType_descriptor());
    EXPECT_EQ(qrt_common::find_message_type(qrt_common::facade_file(), "RendezvousMessage"),
              nullptr);

    const auto* result = qrt_common::find_enum_type(rendezvous, "RegisterPeerResponse.Result");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->FindValueByNumber(1), nullptr);
    EXPECT_EQ(result->FindValueByName("ACCESS_DENIED")->number(), 8);
}

// Run in a fresh process, where nothing has asked for a descriptor yet.
TEST(Schema, DescriptorsAreBuiltPerFileOnFirstRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto* pool = google::protobuf::DescriptorPool::generated_pool();
            bool before = pool->InternalIsFileLoaded("facade.proto") ||
                          pool->InternalIsFileLoaded("rendezvous.proto");
            (void)qrt_common::find_message_type(qrt_common::facade_file(), "ServerMessage");
            bool facade = pool->InternalIsFileLoaded("facade.proto");
            bool rendezvous = pool->InternalIsFileLoaded("rendezvous.proto");
            std::exit(!before && facade && !rendezvous ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Schema, ConcurrentFirstRequestsSeeOneDescriptor) {
    const google::protobuf::Descriptor* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] {
            slot = qrt_common::find_message_type(qrt_common::rendezvous_file(), "RendezvousMessage");
        });
    }
    for (auto& t : threads) t.join();
    for (const auto* d : seen) EXPECT_EQ(d, qrt::RendezvousMessage::descriptor());
}

template <class T>
T value_of(const google::protobuf::Message& m, const char* field) {
    auto read = qrt_common::read_field(m, field);
    EXPECT_TRUE(read.has_value()) << field;
    return std::get<T>(read->value);
}

bool present(const google::protobuf::Message& m, const char* field) {
    auto read = qrt_common::read_field(m, field);
    EXPECT_TRUE(read.has_value()) << field;
    return read && read->present;
}

TEST(Schema, FieldsReadByNameWithTheirPresence) {
    qrt::RegisterPeer peer;
    EXPECT_FALSE(present(peer, "utc_offset"));
    EXPECT_FALSE(present(peer, "id"));
    peer.set_utc_offset(0);
    peer.set_id("x");
    EXPECT_TRUE(present(peer, "utc_offset"));
    EXPECT_EQ(value_of<std::int32_t>(peer, "utc_offset"), 0);
    EXPECT_EQ(value_of<std::string>(peer, "id"), "x");
    EXPECT_FALSE(qrt_common::read_field(peer, "no_such_field").has_value());

    qrt::RegisterPeerResponse response;
    response.set_required_id("");
    EXPECT_TRUE(present(response, "required_id"));
    EXPECT_FALSE(present(response, "result"));
    EXPECT_FALSE(present(response, "permissions"));
    response.add_permissions("a");
    EXPECT_EQ(value_of<std::vector<std::string>>(response, "permissions"),
              std::vector<std::string>{"a"});
    response.set_result(static_cast<qrt::RegisterPeerResponse::Result>(1));
    auto result = value_of<qrt_common::EnumNumber>(response, "result");
    EXPECT_EQ(result.number, 1);
    EXPECT_EQ(result.name(), std::nullopt);
    response.set_result(qrt::RegisterPeerResponse::TOO_FREQUENT);
    EXPECT_EQ(value_of<qrt_common::EnumNumber>(response, "result").name(), "TOO_FREQUENT");

    qrt::PeerStatus status;
    EXPECT_FALSE(present(status, "online"));
    status.set_online(true);
    EXPECT_TRUE(present(status, "online"));

    // Arms: only the set arm is present; another arm reads as an empty
    // message and leaves the envelope as it was.
    qrt::RendezvousMessage envelope;
    EXPECT_FALSE(present(envelope, "punch_hole"));
    envelope.mutable_punch_hole();
    EXPECT_TRUE(present(envelope, "punch_hole"));
    EXPECT_FALSE(present(envelope, "register_peer"));
    EXPECT_EQ(value_of<const google::protobuf::Message*>(envelope, "register_peer"),
              &qrt::RegisterPeer::default_instance());
    EXPECT_TRUE(envelope.has_punch_hole());

    qrt::RelayedRendezvousMessage relayed;
    EXPECT_FALSE(present(relayed, "relayed_message"));
    relayed.mutable_relayed_message();
    EXPECT_TRUE(present(relayed, "relayed_message"));

    qrt::ConnectionsTraffic traffic;
    traffic.add_connections()->set_traffic(-3);
    auto list = value_of<std::vector<const google::protobuf::Message*>>(traffic, "connections");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(value_of<std::int64_t>(*list[0], "traffic"), -3);
}

}  // namespace

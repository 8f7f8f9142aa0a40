#include "rendezvous/message_limits.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <unordered_map>
#include <unordered_set>

namespace kalvero_server {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Every text field of every member the dispatcher handles (client_event
// carries none).
constexpr FieldLimit table[] = {
    {"qrt.RegisterPeer.id", max_peer_id_bytes},
    {"qrt.RegisterPeer.uuid", max_label_bytes},
    {"qrt.RegisterPeer.version", max_label_bytes},
    {"qrt.RegisterPeer.hostname", max_peer_id_bytes},
    {"qrt.RegisterPeer.username", max_user_name_bytes},
    {"qrt.RegisterPeer.platform", max_label_bytes},
    {"qrt.RegisterPeer.access_token", max_text_bytes},
    {"qrt.RegisterPeer.uname", max_text_bytes},
    {"qrt.RegisterPeer.fqdn", max_peer_id_bytes},

    {"qrt.PunchHoleRequest.server_id", max_peer_id_bytes},
    {"qrt.PunchHoleRequest.client_id", max_peer_id_bytes},
    {"qrt.PunchHoleRequest.client_local_addr", max_address_bytes},
    {"qrt.PunchHoleRequest.client_version", max_label_bytes},
    {"qrt.PunchHoleRequest.access_token", max_text_bytes},

    {"qrt.PunchHoleSent.server_public_addr", max_address_bytes},
    {"qrt.PunchHoleSent.server_local_addr", max_address_bytes},
    {"qrt.PunchHoleSent.client_public_addr", max_address_bytes},
    {"qrt.PunchHoleSent.server_version", max_label_bytes},

    {"qrt.CertificateRequest.id", max_peer_id_bytes},
    {"qrt.CertificateRequest.uuid", max_label_bytes},
    {"qrt.CertificateRequest.csr", max_csr_bytes},
    {"qrt.CertificateRequest.master_key", max_text_bytes},

    {"qrt.RequestRelay.server_id", max_peer_id_bytes},
    {"qrt.RequestRelay.uuid", max_label_bytes},
    {"qrt.RequestRelay.socket_addr", max_address_bytes},
    {"qrt.RequestRelay.relay_server", max_address_bytes},
    {"qrt.RequestRelay.client_id", max_peer_id_bytes},

    {"qrt.RelayResponse.socket_addr", max_address_bytes},
    {"qrt.RelayResponse.uuid", max_label_bytes},
    {"qrt.RelayResponse.relay_server", max_address_bytes},
    {"qrt.RelayResponse.server_id", max_peer_id_bytes},
    {"qrt.RelayResponse.refuse_reason", max_text_bytes},
    {"qrt.RelayResponse.relay_version", max_label_bytes},
    {"qrt.RelayResponse.master_key", max_text_bytes},
    {"qrt.RelayResponse.permissions", max_label_bytes, max_permission_names},
    {"qrt.RelayResponse.server_version", max_label_bytes},

    {"qrt.SessionStat.server_id", max_peer_id_bytes},
    {"qrt.SessionStat.client_id", max_peer_id_bytes},
    {"qrt.SessionStat.status_message", max_text_bytes},
    {"qrt.SessionStat.uuid", max_label_bytes},

    {"qrt.PeersSubscribe.peers", max_peer_id_bytes, max_subscribed_peers},

    {"qrt.SlaveServerLogin.api_key", max_text_bytes},

    {"qrt.LogEvent.log_file_name", max_text_bytes},
    {"qrt.LogEvent.buffer", max_log_line_bytes, max_log_event_lines},
};

// The table by field descriptor, and the message types it covers; built on
// first use from the generated schema.
struct Index {
    std::unordered_map<const FieldDescriptor*, FieldLimit> limits;
    std::unordered_set<const Descriptor*> checked;
};

const Index& index() {
    static const Index built = [] {
        Index out;
        const auto* pool = google::protobuf::DescriptorPool::generated_pool();
        qrt::RendezvousMessage::descriptor();  // registers the schema's file with the pool
        for (const auto& row : table) {
            const FieldDescriptor* field = pool->FindFieldByName(std::string(row.field));
            if (field == nullptr) continue;  // the table's test names such a row
            out.limits.emplace(field, row);
            out.checked.insert(field->containing_type());
        }
        return out;
    }();
    return built;
}

// A text field that the table does not name yet (one added to the schema
// later) still has a bound: the smallest of the table's.
FieldLimit limit_of(const Index& idx, const FieldDescriptor* field) {
    auto found = idx.limits.find(field);
    if (found != idx.limits.end()) return found->second;
    return FieldLimit{field->full_name(), max_label_bytes, max_subscribed_peers};
}

std::optional<FieldOverLimit> check_field(const Message& member, const Reflection& reflection,
                                          const FieldDescriptor* field, const FieldLimit& limit) {
    auto over = [&](std::size_t size, std::size_t max, bool entries) {
        return FieldOverLimit{std::string(), field->name(), size, max, entries};
    };
    std::string scratch;
    if (!field->is_repeated()) {
        const std::string& text = reflection.GetStringReference(member, field, &scratch);
        if (text.size() > limit.max_bytes) return over(text.size(), limit.max_bytes, false);
        return std::nullopt;
    }
    const auto entries = static_cast<std::size_t>(reflection.FieldSize(member, field));
    if (entries > limit.max_entries) return over(entries, limit.max_entries, true);
    for (int i = 0; i < static_cast<int>(entries); ++i) {
        const std::string& text = reflection.GetRepeatedStringReference(member, field, i, &scratch);
        if (text.size() > limit.max_bytes) return over(text.size(), limit.max_bytes, false);
    }
    return std::nullopt;
}

}  // namespace

std::span<const FieldLimit> field_limits() { return table; }

std::string FieldOverLimit::text() const {
    return fmt::format("{}.{}: {} {}, limit {}", member, field, size, counts_entries ? "entries" : "bytes", limit);
}

std::optional<FieldOverLimit> find_field_over_limit(const qrt::RendezvousMessage& message) {
    if (message.union_case() == qrt::RendezvousMessage::UNION_NOT_SET) return std::nullopt;
    const FieldDescriptor* arm = qrt::RendezvousMessage::descriptor()->FindFieldByNumber(message.union_case());
    if (arm == nullptr || arm->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return std::nullopt;
    const Index& idx = index();
    const Message& member = message.GetReflection()->GetMessage(message, arm);
    const Descriptor* type = member.GetDescriptor();
    if (!idx.checked.contains(type)) return std::nullopt;
    const Reflection& reflection = *member.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
        if (auto over = check_field(member, reflection, field, limit_of(idx, field))) {
            over->member = arm->name();
            return over;
        }
    }
    return std::nullopt;
}

}  // namespace kalvero_server

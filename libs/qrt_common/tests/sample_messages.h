#pragma once

// Messages with every field set to something other than its default, one per
// arm of the envelope, for round-trip and interoperability tests.

#include <string>
#include <vector>

#include "facade.pb.h"
#include "rendezvous.pb.h"

namespace qrt_test {

inline std::vector<qrt::RendezvousMessage> every_rendezvous_arm() {
    std::vector<qrt::RendezvousMessage> all;
    auto add = [&all]() -> qrt::RendezvousMessage& { return all.emplace_back(); };

    auto* rp = add().mutable_register_peer();
    rp->set_id("peer-1");
    rp->set_uuid("6f1c2a7e-uuid");
    rp->set_version("2.6.1216");
    rp->set_hostname("höst");
    rp->set_username("ünïcode 用户");
    rp->set_platform("Linux");
    rp->set_access_token("tok-secret");
    rp->set_uname("Linux 6.1 x86_64");
    rp->set_fqdn("host.example.org");
    rp->set_utc_offset(-60);

    auto* rpr = add().mutable_register_peer_response();
    rpr->set_request_csr(true);
    rpr->set_update_url("https://example.org/update");
    rpr->set_result(qrt::RegisterPeerResponse::ACCESS_DENIED);
    rpr->add_permissions("view");
    rpr->add_permissions("");
    rpr->add_permissions("control");
    rpr->set_required_id("");

    auto* phr = add().mutable_punch_hole_request();
    phr->set_punch_type(qrt::RELAY);
    phr->set_conn_type(qrt::TERMINAL);
    phr->set_server_id("srv");
    phr->set_client_id("cli");
    phr->set_client_local_addr("10.0.0.2:5000");
    phr->set_client_version("1.2.3");
    phr->set_access_token("tok");

    auto* ph = add().mutable_punch_hole();
    ph->set_client_public_addr("1.2.3.4:1");
    ph->set_client_local_addr("10.0.0.2:2");
    ph->set_server_public_addr("5.6.7.8:3");
    ph->set_client_id("cli");

    auto* phs = add().mutable_punch_hole_sent();
    phs->set_server_public_addr("5.6.7.8:3");
    phs->set_server_local_addr("192.168.1.1:4");
    phs->set_client_public_addr("1.2.3.4:1");
    phs->set_server_version("2.6.1216");

    auto* phresp = add().mutable_punch_hole_response();
    phresp->set_server_public_addr("a");
    phresp->set_server_local_addr("b");
    phresp->set_client_public_addr("c");
    phresp->set_failure(qrt::PunchHoleResponse::OFFLINE);
    phresp->set_other_failure("busy");
    phresp->set_master_key("mk");
    phresp->add_permissions("p1");
    phresp->set_server_version("2.6.1216");

    auto* cu = add().mutable_configure_update();
    cu->set_serial(-7);
    cu->add_rendezvous_servers("rs1:21116");
    cu->add_rendezvous_servers("rs2:21116");

    auto* creq = add().mutable_certificate_request();
    creq->set_id("peer-1");
    creq->set_uuid("u");
    creq->set_csr(std::string("\x30\x82\x00\xff\x00\x7f", 6));
    creq->set_master_key("mk");

    add().mutable_certificate_response()->set_certificate(std::string("\x00\x01\xfe", 3));

    auto* rr = add().mutable_request_relay();
    rr->set_server_id("srv");
    rr->set_uuid("session-uuid");
    rr->set_socket_addr("1.2.3.4:5");
    rr->set_relay_server("relay.example.org");
    rr->set_conn_type(qrt::FILE_TRANSFER);
    rr->set_client_id("cli");

    auto* rresp = add().mutable_relay_response();
    rresp->set_socket_addr("1.2.3.4:5");
    rresp->set_uuid("session-uuid");
    rresp->set_relay_server("relay");
    rresp->set_server_id("srv");
    rresp->set_refuse_reason("no");
    rresp->set_relay_version("1");
    rresp->set_master_key("mk");
    rresp->add_permissions("a");
    rresp->add_permissions("b");
    rresp->set_server_version("2");

    auto* pd = add().mutable_peer_discovery();
    pd->set_cmd("ping");
    pd->set_mac("00:11:22:33:44:55");
    pd->set_id("id");
    pd->set_username("u");
    pd->set_hostname("h");
    pd->set_platform("Windows");
    pd->set_misc("{\"x\":1}");

    auto* ss = add().mutable_session_stat();
    ss->set_server_id("srv");
    ss->set_client_id("cli");
    ss->set_duration(UINT64_MAX);
    ss->set_punch_type(qrt::LOCAL);
    ss->set_status_message("done");
    ss->set_uuid("session-uuid");
    ss->set_started(true);

    auto* sub = add().mutable_peers_subscribe();
    sub->add_peers("p1");
    sub->add_peers("p2");

    auto* pst = add().mutable_peers_status();
    auto* st1 = pst->add_statuses();
    st1->set_id("p1");
    st1->set_online(true);
    pst->add_statuses();  // an empty element is still an element

    add().mutable_slave_server_login()->set_api_key("key");
    add().mutable_client_event()->set_event_type(qrt::ClientEvent::SYNC);

    auto* le = add().mutable_log_event();
    le->set_log_file_name("/var/log/x.log");
    le->add_buffer("line 1");
    le->add_buffer("line\t2\n");

    auto* psc = add().mutable_peer_status_changed();
    psc->set_id("p9");
    psc->set_online(true);
    return all;
}

inline std::vector<qrt::ServerMessage> every_server_arm() {
    std::vector<qrt::ServerMessage> all;
    auto* ct = all.emplace_back().mutable_connections_traffic();
    auto* c1 = ct->add_connections();
    c1->set_uuid("abc");
    c1->set_active(true);
    c1->set_traffic(-1);
    ct->add_connections()->set_traffic(INT64_MAX);
    all.emplace_back().mutable_connections_close()->set_addr("1.2.3.4");
    auto* ar = all.emplace_back().mutable_auth_result();
    ar->set_success(false);
    ar->set_error_message("Invalid API key");
    return all;
}

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace qrt_test

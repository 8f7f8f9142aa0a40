#!/usr/bin/python3
"""kalvero_pxe answering PXE clients over a real link.

Two network namespaces joined by a veth pair: the program runs in one and
binds ports 67 and 4011 there; this script sends hand-built DHCP frames
from the other through a packet socket and reads every frame that comes
back on the same socket, so what is checked is what travelled on the wire.

Needs root (namespaces, packet sockets); exits 77 (skipped) without it.
Usage: dhcp_wire_test.py PATH_TO_kalvero_pxe [RUNNER ...]
RUNNER, when given, is the command that starts the program (for the Windows
build: wine64).
"""

import ctypes
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from script_checks import check, clean_env, failures, skip

CLONE_NEWNET = 0x40000000
PACKET_OUTGOING = 4
ETH_P_ALL = 0x0003

SERVER_IP = "192.0.2.1"
TFTP_IP = "192.0.2.2"
CLIENT_IP = "192.0.2.50"
SERVER_MAC = "02:00:5e:00:53:01"
CLIENT_MAC = "02:00:5e:00:53:02"
ROOT_PATH = "tftp://" + SERVER_IP
CLIENT_UUID = bytes(range(0xa0, 0xb0))
# Bounds for a failing run; a passing one never waits this long (the Windows
# build under Wine starts slowest).
START_WAIT = 60.0
REPLY_WAIT = 15.0

def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class Link:
    """The server's and the client's namespaces and the veth between them."""

    def __init__(self):
        tag = "%d-%04x" % (os.getpid(), random.getrandbits(16))
        self.server_ns = "kpxe-s-" + tag
        self.client_ns = "kpxe-c-" + tag
        ip("netns", "add", self.server_ns)
        ip("netns", "add", self.client_ns)
        ip("-n", self.server_ns, "link", "add", "vs", "address", SERVER_MAC, "type", "veth",
           "peer", "name", "vc", "address", CLIENT_MAC, "netns", self.client_ns)
        for ns, dev, addr in ((self.server_ns, "vs", SERVER_IP), (self.client_ns, "vc", CLIENT_IP)):
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", addr + "/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
        # The limited broadcast leaves by the route that covers it.
        ip("-n", self.server_ns, "route", "add", "default", "dev", "vs")
        # Without address resolution a unicast reply leaves at once, in the
        # order the responder sent it, like the broadcasts.
        ip("-n", self.server_ns, "neigh", "add", CLIENT_IP, "lladdr", CLIENT_MAC, "dev", "vs",
           "nud", "permanent")

    def close(self):
        ip("netns", "del", self.server_ns, check=False)
        ip("netns", "del", self.client_ns, check=False)


def in_namespace(name, make):
    """Runs make() with this thread in namespace name; sockets stay there."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return make()
        finally:
            libc.setns(home, CLONE_NEWNET)
    finally:
        os.close(home)
        os.close(target)


# --- DHCP datagrams, built and read byte by byte -----------------------------

COOKIE = bytes([99, 130, 83, 99])


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def addr(text):
    return socket.inet_aton(text)


def options_bytes(options):
    out = b""
    for code, data in options:
        out += bytes([code, len(data)]) + data
    return out + b"\xff"


def datagram(xid, options, ciaddr="0.0.0.0", yiaddr="0.0.0.0", giaddr="0.0.0.0",
             flags=0, mac=CLIENT_MAC, raw_options=None):
    header = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, xid, 4, flags, addr(ciaddr),
                         addr(yiaddr), addr("0.0.0.0"), addr(giaddr),
                         mac_bytes(mac) + bytes(10), b"", b"")
    body = raw_options if raw_options is not None else options_bytes(options)
    return header + COOKIE + body


def client_options(message_type, vendor=None, request_list=None, with_uuid=True):
    options = [(53, bytes([message_type]))]
    if request_list is not None:
        options.append((55, bytes(request_list)))
    if vendor is not None:
        options.append((60, vendor.encode()))
    if with_uuid:
        options.append((97, b"\x00" + CLIENT_UUID))
    return options


def expected_reply(request, message_type, broadcast, yiaddr, siaddr, sname, file, options):
    """The reply bytes for a request datagram, as the responder must send them."""
    xid, = struct.unpack_from("!I", request, 4)
    ciaddr = request[12:16]
    giaddr = request[24:28]
    chaddr = request[28:34] + bytes(10)
    header = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 2, 1, 6, 0, xid, 0,
                         0x8000 if broadcast else 0, ciaddr, addr(yiaddr), addr(siaddr), giaddr,
                         chaddr, sname.encode(), file.encode())
    body = header + COOKIE + options_bytes([(53, bytes([message_type]))] + options)
    return body + bytes(max(0, 272 - len(body)))


def frame(src_ip, dst_ip, dst_port, payload, dst_mac, src_port=68):
    """Ethernet, IPv4 and UDP around payload, checksums by scapy."""
    from scapy.layers.inet import IP, UDP
    from scapy.layers.l2 import Ether
    from scapy.packet import Raw
    return bytes(Ether(src=CLIENT_MAC, dst=dst_mac) / IP(src=src_ip, dst=dst_ip) /
                 UDP(sport=src_port, dport=dst_port) / Raw(payload))


BROADCAST_MAC = "ff:ff:ff:ff:ff:ff"


class Wire:
    """The client end of the link: sends frames and collects the server's."""

    def __init__(self, sock):
        self.sock = sock
        self.replies = {}  # xid -> list of (eth dst, ip dst, sport, dport, payload)
        self.port_unreachable_sent = 0

    def send(self, data):
        self.sock.send(data)

    def broadcast(self, payload, port=67, src_port=68):
        """From an unconfigured client: the kernel takes source 0.0.0.0 only
        with the limited broadcast as destination."""
        self.send(frame("0.0.0.0", "255.255.255.255", port, payload, BROADCAST_MAC, src_port))

    def to_server(self, port, payload, src_ip=CLIENT_IP, src_port=68):
        self.send(frame(src_ip, SERVER_IP, port, payload, SERVER_MAC, src_port))

    def drain(self, until_xid=None, deadline=None):
        from scapy.layers.inet import ICMP, IP, UDP
        from scapy.layers.l2 import Ether
        while True:
            if until_xid is not None and until_xid in self.replies:
                return True
            remaining = (deadline or time.monotonic()) - time.monotonic()
            if remaining <= 0:
                return False
            self.sock.settimeout(remaining)
            try:
                data, where = self.sock.recvfrom(4096)
            except socket.timeout:
                return False
            packet = Ether(data)
            if where[2] == PACKET_OUTGOING:
                if ICMP in packet and packet[ICMP].type == 3 and packet[ICMP].code == 3:
                    self.port_unreachable_sent += 1
                continue
            if IP not in packet or UDP not in packet or packet[IP].src != SERVER_IP:
                continue
            payload = bytes(packet[UDP].payload)
            if len(payload) < 8:
                continue
            xid, = struct.unpack_from("!I", payload, 4)
            self.replies.setdefault(xid, []).append(
                (packet.dst, packet[IP].dst, packet[UDP].sport, packet[UDP].dport, payload))

    def wait_for(self, xid):
        return self.drain(until_xid=xid, deadline=time.monotonic() + REPLY_WAIT)


def wait_for_ports(ns, ports, deadline):
    wanted = {"%04X" % p for p in ports}
    while time.monotonic() < deadline:
        table = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/udp"],
                               capture_output=True, text=True).stdout
        bound = {line.split()[1].split(":")[1] for line in table.splitlines()[1:]}
        if wanted <= bound:
            return True
        time.sleep(0.05)
    return False


# --- the cases ---------------------------------------------------------------

def run_cases(wire):
    xids = iter(range(0x5a000001, 0x5a00ffff))
    answered = []   # (what, xid, request, expected (eth dst, ip dst, sport, dport, bytes))
    unanswered = []  # (what, xid)

    bios = "PXEClient:Arch:00000:UNDI:002001"
    efi = "PXEClient:Arch:00007:UNDI:003016"

    # Discovers on port 67, broadcast from an unconfigured client.
    x = next(xids)
    req = datagram(x, client_options(1, bios))
    wire.broadcast(req)
    answered.append(("BIOS discover without a request list", x, req, (
        BROADCAST_MAC, "255.255.255.255", 67, 68,
        expected_reply(req, 2, True, "0.0.0.0", SERVER_IP, "", "",
                       [(54, addr(SERVER_IP)), (17, ROOT_PATH.encode()),
                        (97, b"\x00" + CLIENT_UUID), (60, b"PXEClient")]))))

    x = next(xids)
    req = datagram(x, client_options(1, efi, [1, 3, 60, 66, 67]), giaddr="192.0.2.9")
    wire.broadcast(req)
    answered.append(("UEFI discover asking for 1, 3, 60, 66, 67", x, req, (
        BROADCAST_MAC, "255.255.255.255", 67, 68,
        expected_reply(req, 2, True, "0.0.0.0", SERVER_IP, "", "",
                       [(54, addr(SERVER_IP)), (60, b"PXEClient")]))))

    x = next(xids)
    req = datagram(x, client_options(1, efi, [97, 17, 60, 54, 53], with_uuid=True))
    wire.broadcast(req, src_port=1068)
    answered.append(("discover from another port, list reorders", x, req, (
        BROADCAST_MAC, "255.255.255.255", 67, 1068,
        expected_reply(req, 2, True, "0.0.0.0", SERVER_IP, "", "",
                       [(54, addr(SERVER_IP)), (97, b"\x00" + CLIENT_UUID),
                        (17, ROOT_PATH.encode()), (60, b"PXEClient")]))))

    for what, options in (
            ("lower-case vendor class", client_options(1, "pxeclient:Arch:00000")),
            ("no vendor class", client_options(1, None)),
            ("request on port 67", client_options(3, bios)),
            ("decline", client_options(4, bios)),
            ("no message type", [(60, b"PXEClient")]),
            ("bad client UUID length", [(53, b"\x01"), (60, b"PXEClient"), (97, b"\x00\x01\x02")]),
    ):
        x = next(xids)
        wire.broadcast(datagram(x, options))
        unanswered.append((what, x))

    # Garbage on both ports; the responders must go on afterwards.
    rng = random.Random(4011)
    for n in (0, 1, 100, 235, 239, 240, 300, 1400):
        junk = bytes(rng.getrandbits(8) for _ in range(n))
        wire.broadcast(junk)
        wire.to_server(4011, junk)
    x = next(xids)
    wire.broadcast(datagram(x, [], raw_options=bytes([53, 1, 1, 12, 40, 65])))
    unanswered.append(("option running past the end", x))
    x = next(xids)
    bad_hlen = bytearray(datagram(x, client_options(1, bios)))
    bad_hlen[2] = 16
    wire.broadcast(bytes(bad_hlen))
    unanswered.append(("hardware address length 16", x))
    x = next(xids)
    wire.broadcast(datagram(x, [(53, b"\x01"), (60, b"PXE\xffClient")]))
    unanswered.append(("vendor class not UTF-8", x))

    # Requests to the boot-server port.
    for what, vendor, request_list, file in (
            ("BIOS request", bios, None, "undionly.kpxe"),
            ("Arch:00005 request", "PXEClient:Arch:00005", None, "undionly.kpxe"),
            ("UEFI request", efi, None, "snponly.efi"),
            ("request without vendor class", None, None, "snponly.efi"),
            ("UEFI request asking for 60 and 17", efi, [60, 17], "snponly.efi"),
    ):
        x = next(xids)
        req = datagram(x, client_options(3, vendor, request_list, with_uuid=False),
                       ciaddr=CLIENT_IP, yiaddr="192.0.2.77")
        wire.to_server(4011, req)
        options = [(54, addr(SERVER_IP)), (17, ROOT_PATH.encode())]
        if vendor is not None:
            options.append((60, b"PXEClient"))
        if request_list == [60, 17]:
            options = [(54, addr(SERVER_IP)), (60, b"PXEClient"), (17, ROOT_PATH.encode())]
        answered.append((what, x, req, (
            CLIENT_MAC, CLIENT_IP, 4011, 68,
            expected_reply(req, 5, False, "192.0.2.77", TFTP_IP, TFTP_IP, file, options))))

    # Nothing listens at the client's port 1069: its kernel answers the Ack
    # with an ICMP port-unreachable, which must not disturb the responder.
    x = next(xids)
    req = datagram(x, client_options(3, efi, with_uuid=False), ciaddr=CLIENT_IP)
    wire.to_server(4011, req, src_port=1069)
    answered.append(("request from a closed port", x, req, (
        CLIENT_MAC, CLIENT_IP, 4011, 1069,
        expected_reply(req, 5, False, "0.0.0.0", TFTP_IP, TFTP_IP, "snponly.efi",
                       [(54, addr(SERVER_IP)), (17, ROOT_PATH.encode()),
                        (60, b"PXEClient")]))))

    x = next(xids)
    req = datagram(x, client_options(3, bios))
    wire.broadcast(req, port=4011)
    answered.append(("request from 0.0.0.0", x, req, (
        BROADCAST_MAC, "255.255.255.255", 4011, 68,
        expected_reply(req, 5, False, "0.0.0.0", TFTP_IP, TFTP_IP, "undionly.kpxe",
                       [(54, addr(SERVER_IP)), (17, ROOT_PATH.encode()),
                        (97, b"\x00" + CLIENT_UUID), (60, b"PXEClient")]))))

    # A discover to 4011 is answered as on 67.
    x = next(xids)
    req = datagram(x, client_options(1, bios, [60]))
    wire.to_server(4011, req)
    answered.append(("discover on port 4011", x, req, (
        BROADCAST_MAC, "255.255.255.255", 4011, 68,
        expected_reply(req, 2, True, "0.0.0.0", SERVER_IP, "", "",
                       [(54, addr(SERVER_IP)), (60, b"PXEClient")]))))

    # Markers last on each port: once they are answered, every earlier datagram
    # of that port has been handled, so a missing reply is a reply not sent.
    markers = []
    for port in (67, 4011):
        x = next(xids)
        req = datagram(x, client_options(1, bios, [53]))
        if port == 67:
            wire.broadcast(req)
        else:
            wire.to_server(4011, req)
        markers.append(x)
        answered.append(("marker after garbage on %d" % port, x, req, (
            BROADCAST_MAC, "255.255.255.255", port, 68,
            expected_reply(req, 2, True, "0.0.0.0", SERVER_IP, "", "",
                           [(54, addr(SERVER_IP))]))))

    for x in markers:
        check(wire.wait_for(x), "marker %#x answered" % x)
    # Anything a broken responder would add still arrives right behind.
    wire.drain(deadline=time.monotonic() + 0.3)

    for what, x, req, want in answered:
        got = wire.replies.get(x, [])
        check(len(got) == 1, "%s: one reply, got %d" % (what, len(got)))
        if got:
            check(got[0][:4] == want[:4], "%s: addressed %s, want %s" % (what, got[0][:4], want[:4]))
            check(got[0][4] == want[4], "%s: reply bytes\n got  %s\n want %s" %
                  (what, got[0][4].hex(), want[4].hex()))
    for what, x in unanswered:
        check(x not in wire.replies, "%s: no reply" % what)
    check(0 not in wire.replies, "garbage: no reply")
    check(wire.port_unreachable_sent >= 1, "the client's kernel refused the reply to a closed port")


def check_outputs(stdout, logfile):
    out = open(stdout, encoding="utf-8", errors="replace").read()
    check("DHCP: Wrong packet\n" in out, "no-type line on standard output")
    check(re.search(r"^Other: Packet \{ reply: false, .*DhcpMessageType\(Decline\)", out, re.M),
          "decline printed as Other")
    check("Bad UUID: [1, 2]\n" in out, "bad UUID line on standard output")

    check(os.path.exists(logfile), "log file " + logfile)
    if not os.path.exists(logfile):
        return
    lines = open(logfile, encoding="utf-8").read().splitlines()
    shape = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] "
                       r"(ERROR|WARN|INFO|DEBUG|TRACE) \[([^\]]+):(\d+)\] (.*)$")
    parsed = []
    for line in lines:
        m = shape.match(line)
        check(m, "log line shape: " + line)
        if m:
            parsed.append((m.group(1), m.group(2), m.group(4)))
    messages = [(level, text) for level, _, text in parsed]
    for port in (67, 4011):
        check(("INFO", "Start DHCP server on 0.0.0.0:%d" % port) in messages,
              "start line for %d" % port)
    check(("ERROR", "DHCP invalid packet") in messages, "invalid packet logged")
    check(not any("receive error" in text for _, text in messages),
          "no receive error (the ICMP answer to a reply included)")
    check(any(level == "DEBUG" and text.startswith("DHCP recv from %s:68: Packet { " % CLIENT_IP)
              for level, text in messages), "receive logged with the peer")
    check(any(level == "DEBUG" and text.startswith("DHCP send to 255.255.255.255:68: Packet { "
                                                   "reply: true")
              for level, text in messages), "send logged with the destination")
    check(all("\\" in source and "/" not in source for _, source, _ in parsed),
          "sources written with backslashes")
    check(any(source == "pxe\\src\\dhcp\\server" for _, source, _ in parsed),
          "source of the responder's lines")


def talk_to(link, server, program, logs, stdout):
    """Runs the cases from the client's end, then reads what the program wrote."""
    sock = in_namespace(link.client_ns, lambda: socket.socket(
        socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL)))
    # Keeps the client's kernel from answering unicast replies with ICMP.
    sink = in_namespace(link.client_ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    sink.bind(("0.0.0.0", 68))
    with sock, sink:
        sock.bind(("vc", 0))
        run_cases(Wire(sock))
    check(server.poll() is None, "server still running")
    base = os.path.splitext(os.path.basename(program))[0]
    check_outputs(stdout, os.path.join(logs, base + "_rCURRENT.log"))


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: dhcp_wire_test.py PATH_TO_kalvero_pxe [RUNNER ...]")
    program = os.path.abspath(sys.argv[1])
    runner = sys.argv[2:]
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    if shutil.which("ip") is None:
        skip("ip (iproute2) not installed")
    try:
        import scapy  # noqa: F401
    except ImportError:
        skip("python3-scapy not installed")
    try:
        link = Link()
    except (subprocess.CalledProcessError, OSError) as error:
        detail = getattr(error, "stderr", "") or str(error)
        skip("cannot make network namespaces: " + detail.strip())

    work = tempfile.mkdtemp(prefix="kpxe-wire-")
    server = None
    try:
        logs = os.path.join(work, "logs")
        stdout = os.path.join(work, "stdout")
        env = clean_env()
        with open(stdout, "wb") as out:
            server = subprocess.Popen(
                ["ip", "netns", "exec", link.server_ns, *runner, program, "-S", SERVER_IP,
                 "-T", TFTP_IP, "-L", logs, "-H", work],
                stdout=out, stderr=subprocess.STDOUT, env=env)
        bound = wait_for_ports(link.server_ns, (67, 4011), time.monotonic() + START_WAIT)
        check(bound, "server bound 67 and 4011")
        if bound:
            talk_to(link, server, program, logs, stdout)
    finally:
        if server is not None:
            server.kill()
            server.wait()
        link.close()
        if failures:
            print("kept for inspection:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The TFTP service driven from outside: real clients (curl, tftp-hpa, atftp)
fetch and store files byte for byte, and a raw UDP client checks the packets
on the wire: option acknowledgements, lock step, resends, refusals.

Usage: tftp_wire_test.py TFTP_TEST_SERVER [TEST_NAME...]
"""
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

SERVER_BIN = sys.argv[1]
SELECTED = sys.argv[2:]  # test names; all when none
HOST = "127.0.0.1"
failures = []


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Server:
    """One tftp_test_server process on a port the system picks."""

    def __init__(self, root, writable=False, timeout_ms=3000, retries=100):
        self.work = tempfile.mkdtemp(prefix="kalvero-tftp-wire-")
        self.log_dir = os.path.join(self.work, "logs")
        port_file = os.path.join(self.work, "port")
        cmd = [SERVER_BIN, "--root", root, "--log-dir", self.log_dir, "--port-file", port_file,
               "--timeout-ms", str(timeout_ms), "--retries", str(retries)]
        if writable:
            cmd.append("--writable")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if self.proc.poll() is not None:
                raise RuntimeError("server ended: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                raise RuntimeError("server did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())
        self.addr = (HOST, self.port)

    def log(self):
        with open(os.path.join(self.log_dir, "tftp_test_server_rCURRENT.log"), encoding="utf-8") as f:
            return f.read()

    def wait_log(self, text, seconds=5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


# --- packets -----------------------------------------------------------------

def opts_bytes(opts):
    return b"".join(k.encode() + b"\0" + str(v).encode() + b"\0" for k, v in opts)


def rrq(name, opts=(), mode=b"octet"):
    return struct.pack("!H", 1) + name.encode() + b"\0" + mode + b"\0" + opts_bytes(opts)


def wrq(name, opts=(), mode=b"octet"):
    return struct.pack("!H", 2) + name.encode() + b"\0" + mode + b"\0" + opts_bytes(opts)


def ack(block):
    return struct.pack("!HH", 4, block)


def data(block, payload):
    return struct.pack("!HH", 3, block) + payload


def error(code, text):
    return struct.pack("!HH", 5, code) + text.encode() + b"\0"


def parse(packet):
    op = struct.unpack("!H", packet[:2])[0]
    if op == 3:
        return ("DATA", struct.unpack("!H", packet[2:4])[0], packet[4:])
    if op == 4:
        return ("ACK", struct.unpack("!H", packet[2:4])[0], b"")
    if op == 5:
        return ("ERROR", struct.unpack("!H", packet[2:4])[0], packet[4:])
    if op == 6:
        return ("OACK", None, packet[2:])
    return ("?", None, packet)


class Client:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.port = self.sock.getsockname()[1]

    def send(self, packet, addr):
        self.sock.sendto(packet, addr)

    def recv(self, timeout=5.0):
        """(kind, block, payload, sender) or None when nothing comes."""
        self.sock.settimeout(timeout)
        try:
            packet, sender = self.sock.recvfrom(70000)
        except socket.timeout:
            return None
        kind, block, payload = parse(packet)
        return kind, block, payload, sender

    def close(self):
        self.sock.close()


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def digest(content):
    return hashlib.sha256(content).hexdigest()


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, **kw)


# --- fixtures ------------------------------------------------------------------

top = tempfile.mkdtemp(prefix="kalvero-tftp-files-")
root = os.path.join(top, "root")
secret = b"SECRET-OUTSIDE-THE-ROOT"
write(os.path.join(top, "secret.txt"), secret)
files = {
    "small.bin": os.urandom(1000),
    "exact.bin": os.urandom(1024),
    "empty.bin": b"",
    "hundred.bin": os.urandom(100000),
    # More than 65535 blocks of 8 bytes: the block number wraps.
    "wrap8.bin": os.urandom(65536 * 8 + 700),
    # More than 65535 blocks of 512 bytes.
    "wrap512.bin": os.urandom(65536 * 512 + 1000),
    "undionly.kpxe": b"#!ipxe\nchain marker\n",
    "boot/x86/pxelinux.0": b"pxelinux bytes",
}
for name, content in files.items():
    write(os.path.join(root, name), content)
os.symlink("boot/x86/pxelinux.0", os.path.join(root, "inside"))
os.symlink(os.path.join(top, "secret.txt"), os.path.join(root, "escape"))
os.symlink(top, os.path.join(root, "outdir"))


def test(fn):
    try:
        fn()
        print("ok  ", fn.__name__)
    except Exception:
        failures.append(fn.__name__)
        print("FAIL", fn.__name__)
        traceback.print_exc()
    return fn


# --- real clients ----------------------------------------------------------------

def fetch_with_real_clients():
    server = Server(root)
    out = tempfile.mkdtemp(prefix="kalvero-tftp-out-")
    try:
        url = "tftp://%s:%d/" % server.addr
        cases = [
            ("curl", "small.bin", []),
            ("curl", "exact.bin", []),
            # curl takes an OACK "tsize" of 0 for an error; without options it
            # fetches the empty file.
            ("curl", "empty.bin", ["--tftp-no-options"]),
            ("curl", "boot/x86/pxelinux.0", []),
            ("curl", "hundred.bin", ["--tftp-blksize", "1428"]),
            ("curl", "wrap8.bin", ["--tftp-blksize", "8"]),
            ("curl", "exact.bin", ["--tftp-no-options"]),
            ("tftp-hpa", "small.bin", []),
            ("tftp-hpa", "empty.bin", []),
            ("tftp-hpa", "wrap512.bin", []),
            ("atftp", "hundred.bin", ["--option", "blksize 1428", "--option", "tsize 0", "--option", "timeout 1"]),
            ("atftp", "exact.bin", []),
            ("atftp", "empty.bin", ["--option", "tsize 0"]),
            ("atftp", "boot/x86/pxelinux.0", ["--option", "blksize 8"]),
        ]
        for i, (client, name, extra) in enumerate(cases):
            target = os.path.join(out, "%d.out" % i)
            if client == "curl":
                r = run(["curl", "-sS", "--max-time", "120", "-o", target] + extra + [url + name])
            elif client == "tftp-hpa":
                r = run(["tftp", "-m", "binary", HOST, str(server.port), "-c", "get", name, target])
            else:
                r = run(["atftp"] + extra + ["-g", "-r", name, "-l", target, HOST, str(server.port)])
            check(r.returncode == 0, "%s %s %s: %s" % (client, name, extra, r.stdout.decode(errors="replace")))
            # curl makes no output file when no byte arrived.
            got = read(target) if os.path.exists(target) or client != "curl" else b""
            check(digest(got) == digest(files[name]),
                  "%s %s %s: %d bytes instead of %d" % (client, name, extra, len(got), len(files[name])))
        # atftp's request with every option is acknowledged with all three.
        check(server.wait_log("opts: Opts { block_size: Some(1428), timeout: Some(1), transfer_size: Some(100000) }"),
              "no OACK line for atftp's options")
    finally:
        server.stop()
        shutil.rmtree(out, ignore_errors=True)


def store_with_real_clients():
    home = tempfile.mkdtemp(prefix="kalvero-tftp-store-")
    src = tempfile.mkdtemp(prefix="kalvero-tftp-src-")
    server = Server(home, writable=True)
    try:
        cases = [
            ("tftp-hpa", "a.bin", os.urandom(1000), []),
            ("tftp-hpa", "b.bin", os.urandom(1024), []),
            ("tftp-hpa", "c.bin", b"", []),
            ("atftp", "d.bin", os.urandom(5000), ["--option", "blksize 1024", "--option", "tsize 5000"]),
            ("atftp", "e.bin", os.urandom(2048), []),
            ("curl", "f.bin", os.urandom(3000), ["--tftp-blksize", "700"]),
        ]
        for client, name, content, extra in cases:
            local = os.path.join(src, name)
            write(local, content)
            if client == "tftp-hpa":
                r = run(["tftp", "-m", "binary", HOST, str(server.port), "-c", "put", local, name])
            elif client == "atftp":
                r = run(["atftp"] + extra + ["-p", "-l", local, "-r", name, HOST, str(server.port)])
            else:
                r = run(["curl", "-sS", "--max-time", "60", "-T", local] + extra +
                        ["tftp://%s:%d/%s" % (HOST, server.port, name)])
            check(r.returncode == 0, "%s put %s: %s" % (client, name, r.stdout.decode(errors="replace")))
            stored = os.path.join(home, name)
            # The last ACK goes out before the last write reaches the file.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and (not os.path.exists(stored) or read(stored) != content):
                time.sleep(0.05)
            check(os.path.exists(stored) and read(stored) == content, "%s put %s: stored file differs" % (client, name))
    finally:
        server.stop()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(src, ignore_errors=True)


# --- requests and refusals -----------------------------------------------------------

def answers_come_from_a_port_of_their_own_and_paths_stay_below_the_root():
    server = Server(root)
    # Open from the start, so that no earlier client had its port.
    probe = Client()
    try:
        served = {
            "undionly.kpxe": files["undionly.kpxe"],
            "/undionly.kpxe": files["undionly.kpxe"],
            "\\undionly.kpxe": files["undionly.kpxe"],
            "./undionly.kpxe": files["undionly.kpxe"],
            "boot/x86/pxelinux.0": files["boot/x86/pxelinux.0"],
            "boot\\x86\\pxelinux.0": files["boot/x86/pxelinux.0"],
            "inside": files["boot/x86/pxelinux.0"],
        }
        ports = set()
        for name, content in served.items():
            c = Client()
            c.send(rrq(name), server.addr)
            got = c.recv()
            check(got and got[:2] == ("DATA", 1), "%r: %r" % (name, got))
            check(got[2] == content, "%r: wrong content" % name)
            check(got[3][1] != server.port, "%r: answered from the request port" % name)
            ports.add(got[3][1])
            c.send(ack(1), got[3])
            c.close()
        check(len(ports) == len(served), "transfers shared a port: %r" % ports)

        refused = [
            ("../secret.txt", 2), ("..\\secret.txt", 2), ("boot/../../secret.txt", 2), ("boot/..", 2),
            ("boot\\..\\..\\secret.txt", 2), ("boot/../undionly.kpxe", 2),
            ("C:\\Windows\\win.ini", 2), ("C:win.ini", 2), ("c:/secret.txt", 2),
            ("\\\\server\\share\\x", 2), ("//server/share/x", 2), ("/" + os.path.join(top, "secret.txt"), 2),
            ("", 2), ("/", 2), ("./", 2), ("\\", 2),
            ("escape", 2), ("outdir/secret.txt", 2),
            ("boot", 1), ("missing.bin", 1), ("boot/missing/x", 1),
        ]
        texts = {1: b"File not found\0", 2: b"Permission denied\0"}
        for name, code in refused:
            c = Client()
            c.send(rrq(name), server.addr)
            got = c.recv()
            check(got and got[0] == "ERROR" and got[1] == code and got[2] == texts[code],
                  "%r: %r instead of ERROR %d" % (name, got, code))
            check(got[3][1] != server.port, "%r: error from the request port" % name)
            check(secret not in got[2], "%r: secret leaked" % name)
            # Never resent, and nothing else follows.
            check(c.recv(0.3) is None, "%r: more than one answer" % name)
            c.close()

        c = probe
        c.send(rrq("missing.bin"), server.addr)
        check(c.recv()[0] == "ERROR", "no error for a missing file")
        line = "Request failed (peer: 127.0.0.1:%d, error: TFTP protocol error: FileNotFound\n" % c.port
        check(server.wait_log(line), "no error line for the missing file")
        lines = [l for l in server.log().splitlines() if l.endswith(line.rstrip("\n"))]
        check(len(lines) == 1 and "] ERROR [pxe\\src\\tftp\\server\\server:" in lines[0],
              "missing file not logged once at error level: %r" % lines)
        c.close()
    finally:
        server.stop()


def writes_are_refused_by_the_read_only_handler():
    server = Server(root)
    try:
        for name in ["new.bin", "../x", "undionly.kpxe"]:
            c = Client()
            c.send(wrq(name, [("tsize", 10)]), server.addr)
            got = c.recv()
            check(got and got[:3] == ("ERROR", 4, b"Illegal operation\0"), "%r: %r" % (name, got))
            check(got[3][1] != server.port, "error from the request port")
            check(c.recv(0.3) is None, "more than one answer")
            check(server.wait_log("WRQ recieved (peer: 127.0.0.1:%d, req: RwReq { filename: " % c.port),
                  "no WRQ line")
            check(server.wait_log("Request failed (peer: 127.0.0.1:%d, error: TFTP protocol error: IllegalOperation\n"
                                  % c.port), "no failure line")
            c.close()
        check(not os.path.exists(os.path.join(root, "new.bin")), "a refused write made a file")
        check(read(os.path.join(root, "undionly.kpxe")) == files["undionly.kpxe"], "a refused write cut a file")
    finally:
        server.stop()


def non_requests_to_the_server_port_get_no_answer():
    server = Server(root)
    try:
        c = Client()
        for junk in [ack(1), data(1, b"xx"), error(1, "x"), struct.pack("!H", 6) + opts_bytes([("tsize", 1)]),
                     b"\x00", b"garbage", rrq("small.bin", mode=b"image"), b"\x00\x01name-without-zero",
                     b"\x00\x01" + b"x" * 5000]:
            c.send(junk, server.addr)
        check(c.recv(0.5) is None, "a non-request was answered")
        c.send(rrq("small.bin"), server.addr)
        got = c.recv()
        check(got and got[:2] == ("DATA", 1), "the loop stopped: %r" % (got,))
        c.close()
        check("recieved (peer: 127.0.0.1:%d" % c.port in server.log(), "request not logged")
        check(server.log().count("recieved (peer: 127.0.0.1:%d" % c.port) == 1, "junk was logged as a request")
    finally:
        server.stop()


# --- read transfers ------------------------------------------------------------------

R = 3  # resends the short-time-out servers make after the first send


def read_transfer_in_lock_step():
    server = Server(root, timeout_ms=200, retries=R)
    try:
        c = Client()
        for _ in range(2):  # the same address and port again once the first ended
            c.send(rrq("exact.bin"), server.addr)
            sizes = []
            for block in (1, 2, 3):
                got = c.recv()
                check(got and got[:2] == ("DATA", block), "block %d: %r" % (block, got))
                sizes.append(len(got[2]))
                c.send(ack(block), got[3])
            check(sizes == [512, 512, 0], "sizes %r" % sizes)
            check(c.recv(0.5) is None, "something after the last ACK")
            check(server.wait_log("RRQ request served (peer: 127.0.0.1:%d)" % c.port), "not served")
            time.sleep(0.1)  # the task leaves the set of active peers after its last log line

        c.send(rrq("empty.bin"), server.addr)
        got = c.recv()
        check(got and got[:3] == ("DATA", 1, b""), "empty file: %r" % (got,))
        c.send(ack(1), got[3])
        c.close()
    finally:
        server.stop()


def option_acknowledgements_on_read():
    server = Server(root, timeout_ms=200, retries=R)
    try:
        cases = [
            ([("blksize", 1428), ("tsize", 0)], opts_bytes([("blksize", 1428), ("tsize", 100000)]), 1428),
            ([("tsize", 0), ("blksize", 1428)], opts_bytes([("blksize", 1428), ("tsize", 100000)]), 1428),
            ([("timeout", 1)], opts_bytes([("timeout", 1)]), 512),
            ([("BlkSize", 1024), ("blksize", 512)], opts_bytes([("blksize", 1024)]), 1024),
            ([("tsize", 5000)], None, 512),
            ([("windowsize", 4)], None, 512),
            ([("blksize", 4), ("tsize", 0)], None, 512),
        ]
        for requested, oack_opts, block_size in cases:
            c = Client()
            c.send(rrq("hundred.bin", requested), server.addr)
            got = c.recv()
            if oack_opts is None:
                check(got and got[:2] == ("DATA", 1) and len(got[2]) == block_size, "%r: %r" % (requested, got))
            else:
                check(got and got[0] == "OACK" and got[2] == oack_opts, "%r: %r" % (requested, got))
                # DATA 1 only after ACK 0: unanswered, the OACK comes again.
                again = c.recv()
                check(again and again[0] == "OACK" and again[2] == oack_opts, "%r: %r" % (requested, again))
                c.send(ack(0), got[3])
                got = c.recv()
                check(got and got[:2] == ("DATA", 1) and len(got[2]) == block_size, "%r: %r" % (requested, got))
            c.send(error(0, "enough"), got[3])
            c.close()
    finally:
        server.stop()


def unanswered_data_is_resent_then_given_up():
    server = Server(root, timeout_ms=200, retries=R)
    try:
        c = Client()
        c.send(rrq("exact.bin"), server.addr)
        got = c.recv()
        c.send(ack(1), got[3])
        kinds = []
        while True:
            got = c.recv(3)
            if got is None:
                break
            kinds.append(got[:2])
            if got[0] == "DATA":
                # A repeated ACK of the block before never makes a resend.
                c.send(ack(1), got[3])
            if got[0] == "ERROR":
                check(got[2] == b"Max retries reached\0", "error text %r" % got[2])
                break
        check(kinds == [("DATA", 2)] * (R + 1) + [("ERROR", 0)], "packets %r" % kinds)
        check(c.recv(0.6) is None, "something after the error")
        check(server.wait_log("RRQ request failed (peer: 127.0.0.1:%d, error: Max send retries reached "
                              "(peer: 127.0.0.1:%d,  block id: 2))" % (c.port, c.port)), "no failure line")
        check(server.wait_log("RRQ (peer: 127.0.0.1:%d, block_id: 2) - Timeout" % c.port), "no time-out line")
        c.close()
    finally:
        server.stop()


def every_ack_wait_gets_its_whole_time_out():
    # ACKs that each come after most of the time-out, together far longer
    # than it, never meet a resend; the silence after them still does.
    server = Server(root, timeout_ms=1000, retries=2)
    try:
        c = Client()
        c.send(rrq("hundred.bin"), server.addr)
        got = c.recv()
        for block in range(1, 5):
            check(got and got[:2] == ("DATA", block), "block %d: %r" % (block, got and got[:2]))
            time.sleep(0.6)
            c.send(ack(block), got[3])
            got = c.recv()
        check(got and got[:2] == ("DATA", 5), "block 5: %r" % (got and got[:2],))
        kinds = []
        while True:
            got = c.recv(3)
            if got is None:
                break
            kinds.append(got[:2])
            if got[0] == "ERROR":
                break
        check(kinds == [("DATA", 5)] * 2 + [("ERROR", 0)], "packets %r" % kinds)
        check(server.wait_log("RRQ (peer: 127.0.0.1:%d, block_id: 5) - Timeout" % c.port), "no time-out line")
        for block in range(1, 5):
            line = "RRQ (peer: 127.0.0.1:%d, block_id: %d) - Timeout" % (c.port, block)
            check(line not in server.log(), "block %d timed out" % block)
        c.close()
    finally:
        server.stop()


def only_the_peer_counts_and_its_error_ends_the_transfer():
    server = Server(root, timeout_ms=200, retries=R)
    try:
        c = Client()
        other = Client()
        c.send(rrq("exact.bin"), server.addr)
        got = c.recv()
        transfer = got[3]
        # An ACK from the same address but another port is not the peer's.
        other.send(ack(1), transfer)
        count = 1
        while True:
            got = c.recv(3)
            check(got is not None, "transfer went silent")
            if got[0] == "ERROR":
                break
            check(got[:2] == ("DATA", 1), "%r" % (got,))
            count += 1
        check(count == R + 1, "DATA 1 sent %d times" % count)
        check(other.recv(0.3) is None, "the other port was answered")

        # The peer's own ERROR ends the transfer at once: no more resends.
        time.sleep(0.2)
        c.send(rrq("exact.bin"), server.addr)
        got = c.recv()
        check(got and got[:2] == ("DATA", 1), "%r" % (got,))
        c.send(error(0, "client gave up"), got[3])
        check(c.recv(1.0) is None, "the transfer went on after the peer's error")
        # And the peer may ask again at once.
        time.sleep(0.1)
        c.send(rrq("small.bin"), server.addr)
        got = c.recv()
        check(got and got[:2] == ("DATA", 1), "%r" % (got,))
        c.send(ack(1), got[3])
        c.close()
        other.close()
    finally:
        server.stop()


def one_transfer_per_peer_address_and_port():
    server = Server(root, timeout_ms=1000, retries=R)
    try:
        a, b = Client(), Client()
        a.send(rrq("exact.bin"), server.addr)
        first = a.recv()
        check(first and first[:2] == ("DATA", 1), "%r" % (first,))
        # Asked again while its transfer runs: dropped.
        a.send(rrq("small.bin"), server.addr)
        b.send(rrq("small.bin"), server.addr)
        other = b.recv()
        check(other and other[:2] == ("DATA", 1) and other[3] != first[3], "parallel peer: %r" % (other,))
        b.send(ack(1), other[3])
        a.send(error(0, "done"), first[3])
        check(a.recv(0.5) is None, "the repeated request was served")
        check(server.log().count("recieved (peer: 127.0.0.1:%d" % a.port) == 1, "the repeat was logged")
        a.close()
        b.close()
    finally:
        server.stop()


def transfers_are_capped():
    server = Server(root, timeout_ms=5000, retries=R)
    clients = []
    try:
        for _ in range(50):
            c = Client()
            c.send(rrq("exact.bin"), server.addr)
            clients.append(c)
        firsts = []
        for c in clients:
            got = c.recv()
            check(got and got[:2] == ("DATA", 1), "%r" % (got,))
            firsts.append(got)
        extra = Client()
        extra.send(rrq("small.bin"), server.addr)
        got = extra.recv()
        check(got and got[0] == "ERROR" and got[1] == 0 and got[2] == b"Too many transfers\0", "%r" % (got,))
        check(got[3][1] != server.port, "refusal from the request port")
        # One ends; a place is free again.
        clients[0].send(error(0, "done"), firsts[0][3])
        time.sleep(0.2)
        extra.send(rrq("small.bin"), server.addr)
        got = extra.recv()
        check(got and got[:2] == ("DATA", 1), "%r" % (got,))
        extra.send(ack(1), got[3])
        extra.close()
    finally:
        for c in clients:
            c.close()
        server.stop()


# --- write transfers -------------------------------------------------------------------

def write_transfer_in_lock_step():
    home = tempfile.mkdtemp(prefix="kalvero-tftp-wr-")
    server = Server(home, writable=True, timeout_ms=200, retries=R)
    try:
        for name, content in [("thousand.bin", os.urandom(1000)), ("exact.bin", os.urandom(1024))]:
            c = Client()
            c.send(wrq(name), server.addr)
            got = c.recv()
            check(got and got[:2] == ("ACK", 0), "%s: %r" % (name, got))
            transfer = got[3]
            check(transfer[1] != server.port, "answer from the request port")
            blocks = [content[i:i + 512] for i in range(0, len(content) + 1, 512)]
            for n, block in enumerate(blocks, start=1):
                c.send(data(n, block), transfer)
                got = c.recv()
                check(got and got[:2] == ("ACK", n), "%s block %d: %r" % (name, n, got))
            check(len(blocks) == (2 if len(content) == 1000 else 3), "block count")
            check(c.recv(0.5) is None, "%s: something after the last ACK" % name)
            check(read(os.path.join(home, name)) == content, "%s: stored file differs" % name)
            c.close()
    finally:
        server.stop()
        shutil.rmtree(home, ignore_errors=True)


def option_acknowledgements_on_write_and_resends():
    home = tempfile.mkdtemp(prefix="kalvero-tftp-wr-")
    server = Server(home, writable=True, timeout_ms=200, retries=R)
    try:
        # "tsize" is echoed whatever it is; the file gets that length at once.
        c = Client()
        c.send(wrq("sized.bin", [("tsize", 0)]), server.addr)
        got = c.recv()
        check(got and got[0] == "OACK" and got[2] == opts_bytes([("tsize", 0)]), "%r" % (got,))
        c.send(data(1, b"abc"), got[3])
        check(c.recv()[:2] == ("ACK", 1), "no ACK 1")
        c.close()

        # After the OACK, DATA 1 is awaited: unanswered, the OACK alone is
        # sent again, R + 1 times, then one ERROR.
        c = Client()
        c.send(wrq("big.bin", [("blksize", 1024)]), server.addr)
        kinds = []
        while True:
            got = c.recv(3)
            check(got is not None, "went silent")
            kinds.append(got[0])
            if got[0] == "OACK":
                check(got[2] == opts_bytes([("blksize", 1024)]), "%r" % (got,))
            if got[0] == "ERROR":
                check(got[2] == b"Max retries reached\0", "%r" % (got,))
                break
        check(kinds == ["OACK"] * (R + 2) + ["ERROR"], "%r" % kinds)
        c.close()

        # A repeated DATA 1 (our ACK 1 was lost) gets no ACK of its own: only
        # the time-outs resend ACK 1.
        c = Client()
        c.send(wrq("lost.bin"), server.addr)
        got = c.recv()
        transfer = got[3]
        c.send(data(1, b"x" * 512), transfer)
        check(c.recv()[:2] == ("ACK", 1), "no ACK 1")
        acks = 0
        while True:
            c.send(data(1, b"x" * 512), transfer)
            got = c.recv(3)
            check(got is not None, "went silent")
            if got[0] == "ERROR":
                break
            check(got[:2] == ("ACK", 1), "%r" % (got,))
            acks += 1
        check(acks == R + 1, "ACK 1 resent %d times" % acks)
        c.close()

        # The peer's ERROR ends a write at once.
        c = Client()
        c.send(wrq("gaveup.bin"), server.addr)
        got = c.recv()
        c.send(error(3, ""), got[3])
        check(c.recv(1.0) is None, "the write went on after the peer's error")
        c.close()
    finally:
        server.stop()
        shutil.rmtree(home, ignore_errors=True)


def writes_stay_below_the_root():
    home = tempfile.mkdtemp(prefix="kalvero-tftp-wr-")
    outside = tempfile.mkdtemp(prefix="kalvero-tftp-outside-")
    write(os.path.join(outside, "keep.txt"), b"keep me")
    os.symlink(os.path.join(outside, "keep.txt"), os.path.join(home, "link"))
    os.symlink(outside, os.path.join(home, "outdir"))
    server = Server(home, writable=True, timeout_ms=200, retries=R)
    try:
        for name in ["link", "outdir/keep.txt", "outdir/new.txt", "../new.txt", "C:new.txt"]:
            c = Client()
            c.send(wrq(name), server.addr)
            got = c.recv()
            check(got and got[:2] == ("ERROR", 2), "%r: %r" % (name, got))
            c.close()
        check(read(os.path.join(outside, "keep.txt")) == b"keep me", "a file outside was cut")
        check(sorted(os.listdir(outside)) == ["keep.txt"], "a file was made outside")
    finally:
        server.stop()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)


ALL = [fetch_with_real_clients, store_with_real_clients,
       answers_come_from_a_port_of_their_own_and_paths_stay_below_the_root,
       writes_are_refused_by_the_read_only_handler, non_requests_to_the_server_port_get_no_answer,
       read_transfer_in_lock_step, option_acknowledgements_on_read, unanswered_data_is_resent_then_given_up,
       every_ack_wait_gets_its_whole_time_out,
       only_the_peer_counts_and_its_error_ends_the_transfer, one_transfer_per_peer_address_and_port,
       transfers_are_capped, write_transfer_in_lock_step, option_acknowledgements_on_write_and_resends,
       writes_stay_below_the_root]
unknown = set(SELECTED) - {fn.__name__ for fn in ALL}
if unknown:
    sys.exit("no such test: " + ", ".join(sorted(unknown)))
for fn in ALL:
    if not SELECTED or fn.__name__ in SELECTED:
        test(fn)

shutil.rmtree(top, ignore_errors=True)
if failures:
    print("failed:", ", ".join(failures))
    sys.exit(1)
print("all passed")

#!/usr/bin/python3
"""kalvero_pxe serving boot files on UDP port 69, as started by a user, and
its fatal stops when the TFTP server cannot start.

Everything runs in a network namespace of its own (unshare) so that ports
67, 69 and 4011 of this machine are never taken; the test is skipped (exit
77) when no namespace can be made. With a runner (wine64 for the Windows
build) the program is started through it.
Usage: tftp_program_test.py PATH_TO_kalvero_pxe [RUNNER...]
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from script_checks import SKIPPED, check, clean_env, failures, namespace_prefix, read_lines

WAIT = 15.0


def wait_for(path, text):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        lines = read_lines(path)
        found = [line for line in lines if text in line]
        if found:
            return found
        time.sleep(0.05)
    return []


def port_bound(port):
    with open("/proc/net/udp") as f:
        return any(line.split()[1].endswith(":%04X" % port) for line in f.read().splitlines()[1:])


def shown_path(path, runner):
    """A path as the program writes it in its log: the final path of the
    system, which on Windows (under Wine) is the long form of drive Z:."""
    path = os.path.realpath(path)
    return "\\\\?\\Z:" + path.replace("/", "\\") if runner else path


def last_line(stderr, runner):
    """The program's message: all of standard error, or under a runner (whose
    own notes may come first) its last line."""
    if not runner:
        return stderr
    lines = stderr.splitlines()
    return lines[-1] if lines else ""


def inner(program, work, runner):
    """Runs inside the namespace: loopback only, ports of our own."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    try:
        serve(program, work, runner)
    finally:
        if runner:
            # Wine's server of this namespace goes with it.
            wineserver = os.path.join(os.path.dirname(os.path.realpath(runner[0])), "wineserver")
            subprocess.run([wineserver, "-k"], capture_output=True)


def serve(program, work, runner):
    base = os.path.splitext(os.path.basename(program))[0]
    command = [*runner, program]
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "boot"))
    boot_file = os.urandom(70000)
    with open(os.path.join(home, "undionly.kpxe"), "wb") as f:
        f.write(boot_file)
    with open(os.path.join(work, "outside.txt"), "wb") as f:
        f.write(b"outside")

    # The home is a file, or missing: fatal stops before any TFTP socket.
    for what, tftp_home, start in [
            ("home is a file", os.path.join(home, "undionly.kpxe"), 'Can\'t set TFTP home: NotDir("'),
            ("home is missing", os.path.join(work, "nowhere"), "Can't set TFTP home: Io(")]:
        r = subprocess.run(command + ["-S", "127.0.0.1", "-H", tftp_home, "-L", os.path.join(work, "l1")],
                           capture_output=True, text=True, timeout=WAIT, env=clean_env())
        check(r.returncode == 1, "%s: status %d" % (what, r.returncode))
        check(last_line(r.stderr, runner).startswith(start), "%s: stderr %r" % (what, r.stderr))

    # Port 69 taken: the server cannot be built.
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", 69))
    r = subprocess.run(command + ["-S", "127.0.0.1", "-H", home, "-L", os.path.join(work, "l2")],
                       capture_output=True, text=True, timeout=WAIT, env=clean_env())
    check(r.returncode == 1, "port taken: status %d" % r.returncode)
    check(last_line(r.stderr, runner).startswith("Can't create TFTP server: Bind("), "port taken: stderr %r" % r.stderr)
    blocker.close()

    logs = os.path.join(work, "logs")
    out = open(os.path.join(work, "serve.out"), "wb")
    process = subprocess.Popen(command + ["-S", "127.0.0.1", "-H", home, "-L", logs], stdout=out,
                               stderr=subprocess.STDOUT, env=clean_env(KALVERO_LOG="debug"),
                               stdin=subprocess.DEVNULL)
    try:
        current = os.path.join(logs, base + "_rCURRENT.log")
        check(wait_for(current, "Start TFTP server"), "no start line")
        deadline = time.monotonic() + WAIT
        while not port_bound(69) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(port_bound(69), "port 69 not bound")
        check(wait_for(current, "TFTP directory: " + shown_path(home, runner)), "no directory line")

        target = os.path.join(work, "got")
        r = subprocess.run(["tftp", "-m", "binary", "127.0.0.1", "-c", "get", "undionly.kpxe", target],
                           capture_output=True, timeout=60)
        check(r.returncode == 0 and open(target, "rb").read() == boot_file, "tftp-hpa fetch: %r" % r.stdout)
        target = os.path.join(work, "got-curl")
        r = subprocess.run(["curl", "-sS", "--tftp-blksize", "1468", "-o", target, "tftp://127.0.0.1/undionly.kpxe"],
                           capture_output=True, timeout=60)
        check(r.returncode == 0 and open(target, "rb").read() == boot_file, "curl fetch: %r" % r.stderr)
        sent = shown_path(home, runner) + ("\\" if runner else "/") + "undionly.kpxe"
        check(wait_for(current, "TFTP sending file: " + sent), "no sending line")
        check(wait_for(current, "RRQ recieved (peer: 127.0.0.1:"), "no request line")

        # Refusals, told once from a port of the transfer's own.
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.bind(("127.0.0.1", 0))
        client.settimeout(5)
        for name, code in [("missing", 1), ("boot", 1), ("../outside.txt", 2), ("C:outside.txt", 2)]:
            client.sendto(struct.pack("!H", 1) + name.encode() + b"\0octet\0", ("127.0.0.1", 69))
            packet, sender = client.recvfrom(1024)
            check(sender[1] != 69, "%s: answered from port 69" % name)
            check(packet[:4] == struct.pack("!HH", 5, code), "%s: %r" % (name, packet))
            time.sleep(0.1)
        client.sendto(struct.pack("!H", 2) + b"new\0octet\0", ("127.0.0.1", 69))
        packet, sender = client.recvfrom(1024)
        check(packet == struct.pack("!HH", 5, 4) + b"Illegal operation\0", "write: %r" % packet)
        check(not os.path.exists(os.path.join(home, "new")), "a refused write made a file")
        peer = "127.0.0.1:%d" % client.getsockname()[1]
        failed = wait_for(current, "Request failed (peer: %s, error: TFTP protocol error: FileNotFound" % peer)
        check(failed and failed[0].endswith("FileNotFound") and " ERROR [pxe\\src\\tftp\\server\\server:" in failed[0],
              "missing file line: %r" % failed)
        check(wait_for(current, "Request failed (peer: %s, error: TFTP protocol error: IllegalOperation" % peer),
              "no refused write line")
        check(process.poll() is None, "the server stopped")
    finally:
        process.kill()
        process.wait()
        out.close()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3], sys.argv[4:])
        sys.exit(1 if failures else 0)
    if len(sys.argv) < 2:
        sys.exit("usage: tftp_program_test.py PATH_TO_kalvero_pxe [RUNNER...]")
    program = os.path.abspath(sys.argv[1])
    runner = sys.argv[2:]
    prefix = namespace_prefix()
    if prefix is None:
        print("SKIP: no network namespace can be made here")
        sys.exit(SKIPPED)
    work = tempfile.mkdtemp(prefix="kpxe-tftp-")
    r = None
    try:
        r = subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), "--inner", program, work, *runner],
                           timeout=240)
    finally:
        if r is not None and r.returncode == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept for inspection:", work)
    if r is None or r.returncode != 0:
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()

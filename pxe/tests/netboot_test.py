#!/usr/bin/python3
"""A real network boot: qemu-system-x86_64 (software emulation, its iPXE
ROM) boots from a tap link in a network namespace. A plain DHCP server of
this test hands out the address; kalvero_pxe answers as proxy, serves
"undionly.kpxe" (here a small iPXE script) over TFTP, and the script's
chained request for a marker file reaches the server.

Needs root (namespaces, tap), qemu and python3-scapy; exits 77 (skipped)
without them.
Usage: netboot_test.py PATH_TO_kalvero_pxe
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from script_checks import skip

BOOT_WAIT = 240.0
SERVER_IP = "10.77.0.1"
DHCP_IP = "10.77.0.2"
CLIENT_IP = "10.77.0.50"
QEMU = "qemu-system-x86_64"


def address_server(tap):
    """The plain DHCP server: an address for every DISCOVER and REQUEST made
    to it, nothing about booting. Runs in the namespace until killed."""
    from scapy.all import BOOTP, DHCP, IP, UDP, Ether, get_if_hwaddr, sendp, sniff

    mac = get_if_hwaddr(tap)

    def option(packet, name):
        for item in packet[DHCP].options:
            if isinstance(item, tuple) and item[0] == name:
                return item[1]
        return None

    def answer(packet):
        if DHCP not in packet or packet[BOOTP].op != 1:
            return
        kind = option(packet, "message-type")
        if kind == 3 and option(packet, "server_id") not in (None, DHCP_IP):
            return
        if kind not in (1, 3):
            return
        reply = (Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") /
                 IP(src=DHCP_IP, dst="255.255.255.255") / UDP(sport=67, dport=68) /
                 BOOTP(op=2, xid=packet[BOOTP].xid, flags=0x8000, yiaddr=CLIENT_IP,
                       chaddr=packet[BOOTP].chaddr) /
                 DHCP(options=[("message-type", 2 if kind == 1 else 5), ("server_id", DHCP_IP),
                               ("subnet_mask", "255.255.255.0"), ("lease_time", 600), "end"]))
        sendp(reply, iface=tap, verbose=False)

    sniff(iface=tap, filter="udp and dst port 67", prn=answer, store=False)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--address-server":
        address_server(sys.argv[2])
        return
    if len(sys.argv) != 2:
        sys.exit("usage: netboot_test.py PATH_TO_kalvero_pxe")
    program = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("needs root for a namespace and a tap device")
    if shutil.which(QEMU) is None or shutil.which("ip") is None:
        skip("qemu-system-x86 or iproute2 not installed")
    try:
        import scapy  # noqa: F401
    except ImportError:
        skip("python3-scapy not installed")

    ns = "kpxe-boot-%d" % os.getpid()
    try:
        ip("netns", "add", ns)
    except subprocess.CalledProcessError as error:
        skip("cannot make a network namespace: " + error.stderr.strip())
    work = tempfile.mkdtemp(prefix="kpxe-boot-")
    processes = []
    ok = False
    try:
        try:
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "tuntap", "add", "dev", "tap0", "mode", "tap")
            ip("-n", ns, "addr", "add", SERVER_IP + "/24", "dev", "tap0")
            ip("-n", ns, "link", "set", "tap0", "up")
            ip("-n", ns, "route", "add", "default", "dev", "tap0")
        except subprocess.CalledProcessError as error:
            skip("cannot make the tap link: " + error.stderr.strip())

        home = os.path.join(work, "home")
        os.makedirs(home)
        with open(os.path.join(home, "undionly.kpxe"), "w") as f:
            f.write("#!ipxe\nchain tftp://%s/marker.txt\n" % SERVER_IP)
        with open(os.path.join(home, "marker.txt"), "w") as f:
            f.write("marker\n")
        logs = os.path.join(work, "logs")

        def start(name, cmd, env=None):
            out = open(os.path.join(work, name + ".out"), "wb")
            p = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, env=env)
            processes.append(p)
            return p

        env = {k: v for k, v in os.environ.items()
               if k not in ("KALVERO_LOG", "SERVER_IP", "TFTP_IP", "TFTP_HOME", "ROOT_PATH", "LOG_DIR")}
        # The root path is a plain path here: iPXE takes a "tftp://" root path
        # (the default) for a SAN device to boot from instead of the file.
        start("pxe", [program, "-S", SERVER_IP, "-H", home, "-L", logs, "-R", "/boot"], env)
        if shutil.which("tcpdump"):
            # Kept with the logs when the boot fails.
            start("tcpdump", ["tcpdump", "-i", "tap0", "-n", "-l", "-vv"])
        start("dhcp", [sys.executable, os.path.abspath(__file__), "--address-server", "tap0"])
        time.sleep(2)  # both listening before the machine asks
        start("qemu", [QEMU, "-machine", "pc", "-accel", "tcg", "-m", "128", "-boot", "n", "-no-reboot",
                       "-display", "none", "-serial", "none", "-monitor", "none",
                       "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no",
                       "-device", "e1000,netdev=n0"])

        log = os.path.join(logs, os.path.splitext(os.path.basename(program))[0] + "_rCURRENT.log")
        deadline = time.monotonic() + BOOT_WAIT
        marker = 'filename: "marker.txt"'
        while time.monotonic() < deadline:
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            if marker in text:
                ok = True
                break
            if any(p.poll() is not None for p in processes):
                break
            time.sleep(0.5)
        if ok:
            check_lines = ['filename: "undionly.kpxe"', "TFTP sending file: " +
                           os.path.join(os.path.realpath(home), "undionly.kpxe")]
            missing = [c for c in check_lines if c not in text]
            if missing:
                ok = False
                print("FAIL: missing log lines", missing)
        else:
            print("FAIL: the marker was never requested")
    finally:
        for p in processes:
            p.kill()
            p.wait()
        ip("netns", "del", ns, check=False)
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept for inspection:", work)
    if not ok:
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()

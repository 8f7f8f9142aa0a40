#!/usr/bin/python3
"""kalvero_pxe started as a user starts it: options, environment, refusals
and the log files it writes.

Runs that get as far as serving are started in a network namespace of their
own (unshare), so that ports 67 and 4011 of this machine are never taken;
those runs are skipped (exit 77) when no namespace can be made.
Usage: startup_cli_test.py PATH_TO_kalvero_pxe
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from script_checks import check, clean_env, failures, namespace_prefix, read_lines

WAIT = 30.0
skipped = []


def run(program, args, env=None):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=WAIT,
                          env=env if env is not None else clean_env(), stdin=subprocess.DEVNULL)


LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}) ([+-]\d\d:\d\d)\] "
                  r"(ERROR|WARN|INFO|DEBUG|TRACE) \[([^\]]+):(\d+)\] (.*)$")


def wait_for_lines(path, wanted):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        lines = read_lines(path)
        if all(any(w in line for line in lines) for w in wanted):
            return lines
        time.sleep(0.05)
    return read_lines(path)


def refusals(program, work):
    """Values the program must refuse before it starts anything."""
    logs = os.path.join(work, "never")
    cases = [
        ("server address with a port", ["-S", "10.1.1.1:67", "-L", logs], {},
         "Wrong Server IP address: invalid IPv4 address syntax"),
        ("server address as a host name", ["--server_ip", "pxe.example", "-L", logs], {},
         "Wrong Server IP address: invalid IPv4 address syntax"),
        ("server address from the environment", ["-L", logs], {"SERVER_IP": "10.1.1"},
         "Wrong Server IP address: invalid IPv4 address syntax"),
        ("TFTP address", ["-S", "10.1.1.1", "-T", "tftp-host", "-L", logs], {},
         "Wrong TFTP IP address: invalid IPv4 address syntax"),
        ("TFTP address from the environment", ["-S", "10.1.1.1", "-L", logs],
         {"TFTP_IP": "10.1.1.2/24"}, "Wrong TFTP IP address: invalid IPv4 address syntax"),
        ("root path longer than one option", ["-S", "10.1.1.1", "-R", "tftp://" + "r" * 250,
                                              "-L", logs], {}, "Wrong TFTP root path: "),
    ]
    for what, args, env, message in cases:
        result = run(program, args, clean_env(**env))
        check(result.returncode == 1, "%s: status %d" % (what, result.returncode))
        check(result.stderr.startswith(message) and result.stderr.count("\n") == 1,
              "%s: stderr %r" % (what, result.stderr))
    check(not os.path.exists(logs), "no log directory made by a refused start")

    # The command line wins over a bad environment value.
    result = run(program, ["-S", "10.1.1.1:67", "-L", logs], clean_env(SERVER_IP="10.1.1.1"))
    check("Wrong Server IP address" in result.stderr, "command line wins over SERVER_IP")

    result = run(program, ["-L", logs])
    check(result.returncode not in (0, 1), "missing server_ip: parser status %d" %
          result.returncode)
    out = result.stdout + result.stderr
    check("server_ip" in out and "required" in out.lower(), "missing server_ip: message %r" % out)
    check("Usage" in out, "missing server_ip: usage shown")

    result = run(program, ["-S", "10.1.1.1", "--no-such-option", "x"])
    check(result.returncode not in (0, 1), "unknown option: status %d" % result.returncode)
    result = run(program, ["-S"])
    check(result.returncode not in (0, 1), "option without value: status %d" % result.returncode)

    result = run(program, ["--help"])
    check(result.returncode == 0, "help: status %d" % result.returncode)
    for text in ("Kalvero PXE server", "proxy", "-S", "--server_ip", "SERVER_IP",
                 "Server IP address", "TFTP IP address", "TFTP home dir", "TFTP root path",
                 "Logs directory", "-T", "-H", "-R", "-L"):
        check(text in result.stdout, "help shows %r" % text)
    result = run(program, ["--version"])
    check(result.returncode == 0 and "1.0.0" in result.stdout,
          "version: %d %r" % (result.returncode, result.stdout))


class Running:
    """The program in a namespace of its own, stopped on leaving."""

    def __init__(self, prefix, program, args, env, work, name):
        self.stdout = os.path.join(work, name + ".out")
        with open(self.stdout, "wb") as out:
            self.process = subprocess.Popen(prefix + [program, *args], stdout=out,
                                            stderr=subprocess.STDOUT, env=env,
                                            stdin=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()

    def output(self):
        with open(self.stdout, encoding="utf-8", errors="replace") as f:
            return f.read()


def wait_for_ports(pid, ports):
    """True once the process (in its own namespace) has bound the UDP ports."""
    wanted = {"%04X" % p for p in ports}
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/net/udp" % pid) as f:
                bound = {line.split()[1].split(":")[1] for line in f.read().splitlines()[1:]}
        except OSError:
            return False
        if wanted <= bound:
            return True
        time.sleep(0.05)
    return False


def check_line_shapes(lines, what):
    parsed = []
    for line in lines:
        m = LINE.match(line)
        check(m, "%s: line shape %r" % (what, line))
        if m:
            parsed.append(m)
    return parsed


def serving_runs(program, work, prefix):
    base = os.path.splitext(os.path.basename(program))[0]
    home = os.path.join(work, "home")
    os.mkdir(home)

    # Only the environment, another TFTP host: both responders start, the
    # main thread idles, no TFTP server.
    logs = os.path.join(work, "env-logs")
    env = clean_env(SERVER_IP="10.1.1.1", TFTP_IP="10.1.1.2", LOG_DIR=logs, TFTP_HOME=home)
    with Running(prefix, program, [], env, work, "env") as running:
        current = os.path.join(logs, base + "_rCURRENT.log")
        lines = wait_for_lines(current, ["Start DHCP server on 0.0.0.0:67",
                                         "Start DHCP server on 0.0.0.0:4011"])
        check(running.process.poll() is None, "environment run still running")
        parsed = check_line_shapes(lines, "environment run")
        starts = [(m.group(3), m.group(4), m.group(6)) for m in parsed]
        for port in (67, 4011):
            check(("INFO", "pxe\\src\\dhcp_server", "Start DHCP server on 0.0.0.0:%d" % port)
                  in starts, "start line of port %d in %s" % (port, starts))
        check(not any("Start TFTP server" in line for line in lines),
              "no TFTP server when another host serves the files")
        check(os.listdir(logs) == [base + "_rCURRENT.log"], "log files %s" % os.listdir(logs))
        # Every record is copied to the console.
        console = running.output()
        for line in lines:
            check(line in console, "console copy of %r" % line)
        for m in parsed:
            offset = time.strftime("%z")
            check(m.group(2) == offset[:3] + ":" + offset[3:], "local UTC offset %s" % m.group(2))

    # This host serves the files: the TFTP start is logged by the entry.
    logs = os.path.join(work, "same-logs")
    args = ["-S", "10.1.1.1", "-T", "10.1.1.1", "-H", home, "-L", logs]
    with Running(prefix, program, args, clean_env(TFTP_IP="10.9.9.9"), work, "same"):
        lines = wait_for_lines(os.path.join(logs, base + "_rCURRENT.log"),
                               ["Start TFTP server", "Start DHCP server on 0.0.0.0:4011"])
        parsed = check_line_shapes(lines, "TFTP run")
        check(any(m.group(3) == "INFO" and m.group(4) == "pxe\\src\\main" and
                  m.group(6) == "Start TFTP server" for m in parsed),
              "TFTP start logged by the entry: %s" % lines)

    # The level filter: at error level the start lines are left out.
    logs = os.path.join(work, "quiet-logs")
    args = ["-S", "10.1.1.1", "-T", "10.1.1.2", "-L", logs]
    with Running(prefix, program, args, clean_env(KALVERO_LOG="error"), work, "quiet") as quiet:
        check(wait_for_ports(quiet.process.pid, (67, 4011)), "quiet run bound its ports")
        current = os.path.join(logs, base + "_rCURRENT.log")
        check(os.path.exists(current), "quiet run opened its log file")
    check(not any("Start DHCP server" in line for line in read_lines(current)),
          "error level leaves out info lines")

    # A log directory that cannot be made: the program serves without logs.
    blocker = os.path.join(work, "a-file")
    open(blocker, "w").close()
    args = ["-S", "10.1.1.1", "-T", "10.1.1.2", "-L", os.path.join(blocker, "logs")]
    with Running(prefix, program, args, clean_env(), work, "nolog") as nolog:
        check(wait_for_ports(nolog.process.pid, (67, 4011)), "run without logs bound its ports")
        check(nolog.output() == "", "nothing printed without logging: %r" % nolog.output())
        check(nolog.process.poll() is None, "runs on without a log directory")

    # Port 4011 already taken in the namespace: that responder reports why
    # and stops; the one on 67 and the program go on.
    holder = ("import os, socket, sys\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('0.0.0.0', 4011))\n"
              "os.set_inheritable(s.fileno(), True)\n"
              "os.execv(sys.argv[1], sys.argv[1:])\n")
    logs = os.path.join(work, "busy-logs")
    args = ["/usr/bin/python3", "-c", holder, program, "-S", "10.1.1.1", "-T", "10.1.1.2",
            "-L", logs]
    with Running(prefix, args[0], args[1:], clean_env(), work, "busy") as busy:
        check(wait_for_ports(busy.process.pid, (67,)), "port 67 bound beside a taken 4011")
        deadline = time.monotonic() + WAIT
        while "4011" not in busy.output() and time.monotonic() < deadline:
            time.sleep(0.05)
        complaint = [line for line in busy.output().splitlines() if "4011" in line and
                     not line.startswith("[")]
        check(len(complaint) == 1 and "Address already in use" in complaint[0],
              "bind failure on the console: %r" % busy.output())
        check(busy.process.poll() is None, "runs on after one responder failed")
        lines = wait_for_lines(os.path.join(logs, base + "_rCURRENT.log"),
                               ["Start DHCP server on 0.0.0.0:67"])
        check(any("Start DHCP server on 0.0.0.0:67" in line for line in lines),
              "responder on 67 started")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: startup_cli_test.py PATH_TO_kalvero_pxe")
    program = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="kpxe-cli-")
    try:
        refusals(program, work)
        prefix = namespace_prefix()
        if prefix is None:
            skipped.append("serving runs: no network namespace can be made here")
        else:
            serving_runs(program, work, prefix)
    finally:
        if failures:
            print("kept for inspection:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    for reason in skipped:
        print("SKIP:", reason)
    print("all checks passed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks what the server's log really writes, through the log_probe program.

Usage: logging_test.py PROBE CASE. Each case runs the probe in a temporary
directory and reads the log file and standard output it leaves behind.
"""
import datetime
import os
import re
import subprocess
import sys
import tempfile
import time

PROBE = sys.argv[1]
LINE = re.compile(r"^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) (TRACE|DEBUG| INFO| WARN|ERROR) ([^ :]+(?:::[^ :]+)*): (.*)$")
ESCAPE = "\x1b["
TARGETS = ["kalvero_server", "kalvero_server::server", "kalvero_server::server::inner",
           "kalvero_server::http_server", "boost::beast", "libpq", "kalvero_serverx"]
LEVELS = ["trace", "debug", "info", "warn", "error"]


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run(args, env_extra=None, drop=(), timeout=60):
    env = dict(os.environ)
    for name in ("NO_COLOR", "KALVERO_LOG") + tuple(drop):
        env.pop(name, None)
    env.update(env_extra or {})
    return subprocess.run([PROBE] + args, env=env, capture_output=True, text=True, timeout=timeout)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def events(directory, level, env_extra=None):
    proc = run(["events", directory, level], env_extra)
    check(proc.returncode == 0, f"events {level}: status {proc.returncode}, stderr {proc.stderr!r}")
    return proc, read(os.path.join(directory, "server.log"))


def passed(log):
    """The (target, level) pairs of the probe's events found in the log."""
    found = set()
    for line in log.splitlines():
        m = LINE.match(line)
        check(m, f"line not in the log format: {line!r}")
        parts = m.group(9).split(" ")
        if len(parts) == 3 and parts[2] == "event" and parts[1] in LEVELS:
            found.add((parts[0], parts[1]))
    return found


def case_format(tmp):
    proc, log = events(tmp, "debug", {"NO_COLOR": "1"})
    check(log == proc.stdout, "the standard-output copy differs from the file")
    check(ESCAPE not in log, "escape sequence in the file")
    lines = log.splitlines()
    check(lines[0].endswith(" DEBUG kalvero_server: Tracing initialized."), f"first line {lines[0]!r}")
    check(any(l.endswith("  INFO kalvero_server: kalvero_server info event") for l in lines), "INFO line layout")
    check(any(l.endswith("  WARN kalvero_server::server: kalvero_server::server warn event") for l in lines),
          "WARN line layout")
    # Library code (named loggers of qrt_common and spdlog's default) reaches the same outputs.
    check(any(l.endswith("  INFO qrt_common::websocket: qrt_common::websocket info event") for l in lines),
          "qrt_common logger missing")
    check(any(l.endswith("  WARN qrt_common::websocket: qrt_common::websocket warn event") for l in lines),
          "spdlog::get of a library target missing")
    check(any(l.endswith("  INFO kalvero_server: default info event") for l in lines), "default logger missing")
    # A logger kept from before the log existed writes through it all the same.
    check(any(l.endswith("  INFO qrt_common::early: qrt_common::early info event") for l in lines),
          "logger taken before init_tracing missing")


def case_utc(tmp):
    # East of UTC, with the local offset in hours; the log must not follow it.
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
    _, log = events(tmp, "info", {"TZ": "KST-9"})
    after = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
    for line in log.splitlines():
        m = LINE.match(line)
        stamp = datetime.datetime(*map(int, m.groups()[:6]))
        check(before <= stamp <= after, f"time {stamp} is not UTC between {before} and {after}")


def case_filter(tmp):
    everything = {(t, l) for t in TARGETS for l in LEVELS}

    def at_least(level, targets=TARGETS):
        return {(t, l) for t in targets for l in LEVELS[LEVELS.index(level):]}

    libraries = ["boost::beast", "libpq"]
    ours = [t for t in TARGETS if t not in libraries]
    cases = [
        # (log_level, KALVERO_LOG, expected)
        ("info", None, at_least("info")),
        ("INFO", None, at_least("info")),
        ("3", None, at_least("info")),
        ("debug", None, at_least("debug", ours) | at_least("info", libraries)),
        ("trace", None, at_least("trace", ours) | at_least("info", libraries)),
        # The variable can quiet a target and everything below it, not a sibling prefix.
        ("info", "kalvero_server::server=warn",
         at_least("info") - {("kalvero_server::server", "info"), ("kalvero_server::server::inner", "info")}),
        # ... but not raise it above the floor.
        ("info", "kalvero_server::server=debug", at_least("info")),
        ("info", "trace,libpq=trace", at_least("info")),
        # The most specific target decides, whatever the order.
        ("debug", "kalvero_server::server::inner=debug,kalvero_server=error",
         at_least("error", ["kalvero_server", "kalvero_server::server", "kalvero_server::http_server"])
         | at_least("debug", ["kalvero_server::server::inner", "kalvero_serverx"])
         | at_least("info", libraries)),
        # A later directive for the same target wins; off stops a target.
        ("debug", "libpq=error,libpq=off,kalvero_server=off,kalvero_server=warn",
         at_least("warn", ours[:-1]) | at_least("debug", ["kalvero_serverx"]) | at_least("info", ["boost::beast"])),
        # A default level in the variable applies to every target without its own directive.
        ("trace", "warn", at_least("warn", ours) | at_least("info", libraries)),
    ]
    for n, (level, variable, expected) in enumerate(cases):
        directory = os.path.join(tmp, str(n))
        os.mkdir(directory)
        env = {"NO_COLOR": "1"} if variable is None else {"NO_COLOR": "1", "KALVERO_LOG": variable}
        proc, log = events(directory, level, env)
        got = passed(log) & everything
        check(got == expected, f"log_level {level!r} KALVERO_LOG {variable!r}: "
              f"missing {sorted(expected - got)}, unexpected {sorted(got - expected)}")
        check(passed(proc.stdout) & everything == expected, "standard output filtered differently")
        # The start-up event follows the same rule as any kalvero_server event.
        check(("Tracing initialized." in log) == (("kalvero_server", "debug") in expected), "Tracing initialized.")

    # Unreadable directives are reported and skipped, the rest still applies.
    directory = os.path.join(tmp, "bad")
    os.mkdir(directory)
    proc, log = events(directory, "info", {"KALVERO_LOG": "libpq=loud,x[y]=info,,kalvero_server=error"})
    check("libpq=loud" in proc.stderr and "x[y]=info" in proc.stderr, f"stderr {proc.stderr!r}")
    check(("kalvero_server", "warn") not in passed(log) and ("libpq", "info") in passed(log), "bad directives")

    # Not a level: start-up stops with status 101 and writes nothing to the log.
    for level in ("off", "verbose", "0", "6"):
        directory = os.path.join(tmp, "stop-" + level)
        os.mkdir(directory)
        proc = run(["events", directory, level])
        check(proc.returncode == 101, f"log_level {level!r}: status {proc.returncode}")
        check(read(os.path.join(directory, "server.log")) == "", f"log_level {level!r} wrote to the log")


def case_colour(tmp):
    levels = {"TRACE": "35", "DEBUG": "34", " INFO": "32", " WARN": "33", "ERROR": "31"}
    for value, coloured in ((None, True), ("", True), ("1", False)):
        directory = os.path.join(tmp, "c" + str(value))
        os.mkdir(directory)
        env = {} if value is None else {"NO_COLOR": value}
        proc, log = events(directory, "trace", env)
        check(ESCAPE not in log, "escape sequence in the file")
        check((ESCAPE in proc.stdout) == coloured, f"NO_COLOR={value!r}: colour {not coloured}")
        if coloured:
            for name, code in levels.items():
                check(f"\x1b[{code}m{name}\x1b[0m" in proc.stdout, f"level {name} not in colour {code}")
            plain = re.sub(r"\x1b\[[0-9;]*m", "", proc.stdout)
            check(plain == log, "coloured line differs from the file line beyond its escapes")


def case_rotation(tmp):
    base = os.path.join(tmp, "server.log")
    line_bytes = len("2025-03-01 08:15:02  INFO kalvero_server: line 000\n")
    # A file already over the limit is rotated before its first new line.
    with open(base, "w") as f:
        f.write("x" * 1000 + "\n")
    proc = run(["rotate", tmp, "1000", "1"])
    check(proc.returncode == 0, f"rotate: status {proc.returncode}")
    check(read(base + ".1") == "x" * 1000 + "\n", "old file not moved to .1")
    check(read(base).endswith("line 000\n") and read(base).count("\n") == 1, "first line not in a fresh file")
    check(oct(os.stat(base).st_mode & 0o777) == oct(0o666 & ~current_umask()), "creation mode")

    # Each file takes lines until it has reached the threshold, then one
    # rotation moves every file one number up; the eleventh drops the oldest.
    for name in os.listdir(tmp):
        os.remove(os.path.join(tmp, name))
    per_file = 3
    threshold = per_file * line_bytes - 5  # passed by the third line of a file
    lines = 12 * per_file
    proc = run(["rotate", tmp, str(threshold), str(lines)])
    check(proc.returncode == 0, f"rotate: status {proc.returncode}")
    names = sorted(os.listdir(tmp))
    check(names == sorted(["server.log"] + [f"server.log.{n}" for n in range(1, 11)]), f"files {names}")

    def numbers(path):
        return [int(l.rsplit(" ", 1)[1]) for l in read(path).splitlines()]

    # 12 files were written: the newest is the log itself, the first is gone,
    # and .10 holds the file rotated out second.
    check(numbers(base) == list(range(11 * per_file, 12 * per_file)), f"log file {numbers(base)}")
    for n in range(1, 11):
        first = (11 - n) * per_file
        check(numbers(f"{base}.{n}") == list(range(first, first + per_file)), f".{n}: {numbers(f'{base}.{n}')}")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def case_flood(tmp):
    # The writer is stalled; a queue of 4 keeps the first 4 lines and drops the
    # rest from the file, while standard output still gets every line.
    proc = run(["flood", tmp, "4", "50"], {"NO_COLOR": "1"})
    check(proc.returncode == 0, f"flood: status {proc.returncode}")
    log = read(os.path.join(tmp, "server.log"))
    got = [l.split(": ", 1)[1] for l in log.splitlines()]
    # "Tracing initialized." is DEBUG and filtered, so the queue holds floods 0-3.
    check(got == [f"flood {i}" for i in range(4)], f"file holds {got}")
    out = [l.split(": ", 1)[1] for l in proc.stdout.splitlines()]
    check(out == [f"flood {i}" for i in range(50)], "standard output lost lines")


def case_open_failure(tmp):
    missing = os.path.join(tmp, "missing", "server.log")
    proc = run(["open-fail", missing])
    check(proc.returncode == 3, f"open-fail: status {proc.returncode}, stderr {proc.stderr!r}")
    check("No such file or directory" in proc.stderr, f"stderr {proc.stderr!r}")
    check(not os.path.exists(os.path.dirname(missing)), "directory was created")
    # Without a log nothing reaches standard output; a failing task still
    # reaches standard error with its text and the place it was started.
    check(proc.stdout == "", f"stdout {proc.stdout!r}")
    check("lost" not in proc.stderr, f"stderr {proc.stderr!r}")
    check(re.search(r"log_probe\.cpp:[1-9]\d*:[1-9]\d*:\nplain failure\n", proc.stderr), f"stderr {proc.stderr!r}")


def case_fatal(tmp):
    # Once the log runs, a fatal stop is written as the two panic events and
    # nothing goes to standard error.
    proc = run(["fatal", tmp], {"NO_COLOR": "1"})
    check(proc.returncode == 101, f"fatal: status {proc.returncode}")
    check(proc.stderr == "", f"stderr {proc.stderr!r}")
    lines = panic_lines(read(os.path.join(tmp, "server.log")))
    check(len(lines) == 2, f"panic lines {lines}")
    check(re.search(r' ERROR kalvero_server: Panic occurred: .*file: "[^"]*log_probe\.cpp", line: [1-9]\d*, col: [1-9]',
                    lines[0]), lines[0])
    check(lines[1].endswith("ERROR kalvero_server: Panic payload: Can't connect to database: connection refused"),
          lines[1])


def panic_lines(log):
    return [l for l in log.splitlines() if ": Panic " in l]


def case_panic_task(tmp):
    proc = run(["panic-task", tmp], {"NO_COLOR": "1"})
    check(proc.returncode == 0, f"panic-task: status {proc.returncode}")
    check(proc.stderr == "", f"stderr {proc.stderr!r}")
    log = read(os.path.join(tmp, "server.log"))
    lines = panic_lines(log)
    check(len(lines) == 4, f"panic lines {lines}")
    for line in lines:
        check(line[20:25] == "ERROR" and " kalvero_server: " in line, f"panic line {line!r}")
    # Failures on two worker threads may interleave their lines; each one's
    # "occurred" line still comes before its own payload line.
    by_payload = {}
    for type_name, payload in (("kalvero_server::PanicError", "task 1 gave up"),
                               ("std::runtime_error", "plain failure")):
        occurred = [i for i, l in enumerate(lines) if 'Panic occurred: ' in l and f'type: "{type_name}"' in l]
        carried = [i for i, l in enumerate(lines) if l.endswith("Panic payload: " + payload)]
        check(len(occurred) == 1 and len(carried) == 1 and occurred[0] < carried[0],
              f"{type_name}: occurred at {occurred}, payload at {carried} in {lines}")
        by_payload[payload] = lines[occurred[0]]
    # panic() brings the place it was called from; another failure names the spawn site.
    check(re.search(r'file: "[^"]*log_probe\.cpp", line: [1-9]\d*, col: [1-9]\d*', by_payload["task 1 gave up"]),
          "location of a panic()")
    check(re.search(r'file: "[^"]*log_probe\.cpp", line: [1-9]\d*, col: [1-9]\d*', by_payload["plain failure"]),
          "location of a failing task")
    check('type: "std::runtime_error"' in by_payload["plain failure"], "type of the failure")
    check("tickers finished: 4" in log and log.count(": tick 9") == 4, "other tasks did not finish")


def case_panic_thread(tmp):
    proc = run(["panic-thread", tmp], {"NO_COLOR": "1"})
    check(proc.returncode == 101, f"panic-thread: status {proc.returncode}")
    check(proc.stderr == "", f"stderr {proc.stderr!r}")
    log = read(os.path.join(tmp, "server.log"))
    lines = panic_lines(log)
    check(len(lines) == 2, f"panic lines {lines}")
    check("Panic occurred: " in lines[0] and "line: " in lines[0] and "col: " in lines[0], lines[0])
    check(lines[1].endswith("ERROR kalvero_server: Panic payload: thread 7 failed"), lines[1])
    check(log.startswith("") and "before the failing thread" in log, "earlier lines lost")


def case_peer_text(tmp):
    proc = run(["peer-text", tmp], {"NO_COLOR": "1"})
    check(proc.returncode == 0, f"peer-text: status {proc.returncode}, stderr {proc.stderr!r}")
    log = read(os.path.join(tmp, "server.log"))
    check(log == proc.stdout, "the standard-output copy differs from the file")
    lines = log.splitlines()
    for line in lines:
        check(LINE.match(line), f"line not in the log format: {line!r}")
    messages = [LINE.match(l).group(9) for l in lines]
    check("forged" not in messages, "a line feed forged an event")
    check(ESCAPE not in log, "a terminal escape reached the log")
    check(messages[0] == "host: pc\\n2025-03-01 08:15:02  INFO kalvero_server: forged\\r\\t\\x1b[31mred\\x7f\\x01",
          f"escaped event {messages[0]!r}")
    # 64 KiB of the host name, then the note of what was cut.
    long_text = "host: " + "h" * (64 * 1024 - len("host: "))
    check(messages[1] == long_text + f" [... {1024 * 1024 - (64 * 1024 - len('host: '))} more bytes]",
          f"cut event of {len(messages[1])} bytes ends {messages[1][-40:]!r}")
    check(messages[2:] == ["after"], f"events after the long one {messages[2:]}")


def case_deadlock(tmp):
    path = os.path.join(tmp, "server.log")
    child = subprocess.Popen([PROBE, "deadlock", tmp, "50"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=dict(os.environ, NO_COLOR="1"))
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            log = read(path) if os.path.exists(path) else ""
            if "Deadlock #0" in log and log.count("Thread Id ") >= 2:
                break
            time.sleep(0.05)
    finally:
        child.kill()
        child.wait()
    workers = re.findall(r" INFO kalvero_server: worker thread (\d+)$", log, re.M)
    check(len(workers) == 2, f"worker lines {workers}")
    events = []  # (level, message) of each event: one line each, backtraces too
    whole_lines = log.splitlines() if log.endswith("\n") else log.splitlines()[:-1]
    for line in whole_lines:
        m = LINE.match(line)
        check(m, f"line not in the log format: {line!r}")
        events.append([m.group(7), m.group(9)])
    report = [e for e in events if e[0] == "ERROR"][:6]
    check([e[1] for e in report[:2]] == ["1 deadlocks detected", "Deadlock #0"], f"report {report[:2]}")
    ids = [report[2][1], report[4][1]]
    check(sorted(ids) == sorted(f"Thread Id {w}" for w in workers), f"thread ids {ids}, workers {workers}")
    for backtrace in (report[3][1], report[5][1]):
        # Its frames are one line, separated by escaped line feeds.
        check("\\n" in backtrace and "#" in backtrace and "\n" not in backtrace, f"backtrace {backtrace!r}")


def case_no_deadlock(tmp):
    proc = run(["busy", tmp, "20"], {"NO_COLOR": "1"}, timeout=300)
    check(proc.returncode == 0, f"busy: status {proc.returncode}")
    log = read(os.path.join(tmp, "server.log"))
    check("busy done" in log, "busy run did not finish")
    check("ERROR" not in log, f"unexpected errors: {[l for l in log.splitlines() if 'ERROR' in l][:5]}")


def main():
    case = globals()["case_" + sys.argv[2]]
    with tempfile.TemporaryDirectory() as tmp:
        case(tmp)
    print("ok")


if __name__ == "__main__":
    main()

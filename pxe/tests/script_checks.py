"""What the kalvero_pxe test scripts share: failed checks gathered rather than
raised so that one run reports them all, the skip status CTest expects, an
environment without the program's option variables, and log files read as
lines."""

import os
import subprocess
import sys

SKIPPED = 77
OPTION_VARIABLES = ("SERVER_IP", "TFTP_IP", "TFTP_HOME", "ROOT_PATH", "LOG_DIR", "KALVERO_LOG")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def skip(reason):
    print("SKIP:", reason, flush=True)
    sys.exit(SKIPPED)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in OPTION_VARIABLES}
    env.update(extra)
    return env


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def namespace_prefix():
    """The unshare command that gives a network namespace here, or None."""
    for prefix in (["unshare", "-rn"], ["unshare", "-n"]):
        try:
            if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
                return prefix
        except FileNotFoundError:
            return None
    return None

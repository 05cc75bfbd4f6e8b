"""What the system tests of the Windows programs share: a Wine prefix of
their own with our stub system tools in its system directory, the stubs'
record of the commands they were run with, and the controller log.

The stubs (testing/tool_stub_windows.cpp) override Wine's built-in netsh.exe
and powershell.exe through DLL overrides; the user's own prefix is never
used.
"""

import os
import re
import shutil
import subprocess
import threading
import traceback

from orvane_e2e import recorded_calls

STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
TIMEOUT = 120
SYSTEM32 = "C:\\windows\\system32\\"
# The gateway query the netsh plan gives powershell.
GATEWAY_EXPR = ("(\n"
                "\t\tGet-NetRoute -DestinationPrefix '0.0.0.0/0' |\n"
                "\t\tWhere-Object { $_.NextHop -and $_.NextHop -ne '0.0.0.0' } |\n"
                "\t\tSort-Object RouteMetric, InterfaceMetric |\n"
                "\t\tSelect-Object -First 1\n"
                "\t).NextHop")


# The program's log line when Wine failed to start a system tool: now and
# then, on a loaded machine, CreateProcessW fails with ERROR_INTERNAL_ERROR
# and the tool never runs. Windows documents no such failure.
WINE_START_FAILURE = re.compile(r'\(exec: "[^"]*": Internal error\.\)$')
ATTEMPTS = 3


class Failure(Exception):
    pass


class WineFault(Exception):
    """Wine, not the program, failed the case: it runs again."""


def check(cond, what):
    if not cond:
        raise Failure(what)


class Wine:
    """Runs Windows programs in the test's own prefix."""

    def __init__(self, build):
        self.build = build
        self.prefix = os.path.join(build, "e2e-wineprefix")
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.update({
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": "-all",
            # No Mono/Gecko installers; our stubs, not Wine's built-ins.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;netsh.exe,route.exe,powershell.exe=n",
            # Wine turns arguments into UTF-16 by the locale's codeset.
            "LC_ALL": "C.UTF-8",
        })

    def prepare(self):
        # Programs a killed earlier run left in this prefix would keep its
        # server, and so finish(), waiting for ever.
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            subprocess.run(["sh", "-c", "wineboot -i && wineserver -w"], env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300, check=True)
        # The helper's hidden window needs a display driver, and there is no
        # X server here: Wine's null driver makes windows without one.
        if '"Graphics"="null"' not in open(os.path.join(self.prefix, "user.reg")).read():
            subprocess.run(["sh", "-c", "wine reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics "
                            "/d null /f && wineserver -w"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
        system32 = os.path.join(self.prefix, "drive_c", "windows", "system32")
        stubs = os.path.join(self.build, "testing", "tool-stubs")
        for name, where in [("netsh.exe", ""), ("route.exe", ""),
                            ("powershell.exe", os.path.join("WindowsPowerShell", "v1.0"))]:
            target = os.path.join(system32, where, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.lexists(target):
                os.remove(target)
            shutil.copyfile(os.path.join(stubs, name), target)
        check(not os.path.exists(os.path.join(system32, "wintun.dll")), "wintun.dll in system32")
        # One server and one session for every case. Wine's own programs
        # (its services, its device host) start with a session and write to
        # the output of the program that started it: a crash of one of them
        # landed in a case's output. Started here, their output goes
        # nowhere, and they do not end and start again between cases.
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT, check=True)
        subprocess.run(["wine", "wineboot"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT, check=True)

    def winpath(self, path):
        out = subprocess.run(["winepath", "-w", path], env=self.env, capture_output=True,
                             timeout=TIMEOUT, check=True)
        return out.stdout.decode("utf-8").strip()

    def run(self, args, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        return subprocess.run(["wine"] + args, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)

    def start(self, args, extra_env, output=None):
        """A program left running; its output goes to `output` (a file),
        or to pipes nobody reads, for programs that say little."""
        out = output if output is not None else subprocess.PIPE
        return subprocess.Popen(["wine"] + args, env=dict(self.env, **extra_env),
                                stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT if output is not None else subprocess.PIPE)

    def finish(self):
        # Every case has ended its programs; what is left is Wine's own.
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=TIMEOUT)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=TIMEOUT)


def wait_for_line(path, text, count=1):
    """Blocks until the file holds `text` `count` times (tail -F follows it as
    it is written, also before it exists); False after TIMEOUT seconds."""
    tail = subprocess.Popen(["tail", "-F", "-c", "+1", path], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    timer = threading.Timer(TIMEOUT, tail.kill)
    timer.start()
    found = False
    seen = b""
    want = text.encode("utf-8")
    try:
        while True:
            chunk = os.read(tail.stdout.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
            if seen.count(want) >= count:
                found = True
                break
    finally:
        timer.cancel()
        timer.join()
        tail.kill()
        tail.wait()
    return found


def stub_calls(stub_dir):
    """The stubs' record: [program, args...] per run."""
    return recorded_calls(os.path.join(stub_dir, "calls"))


def log_messages(text):
    lines = text.splitlines()
    for line in lines:
        check(STAMP.match(line), "log line without its time stamp: %r" % line)
        if WINE_START_FAILURE.search(line):
            raise WineFault(line)
    return [STAMP.sub("", line) for line in lines]


def run_cases(cases, *args):
    """Runs each (name, case) with `args`, a case that Wine failed up to
    ATTEMPTS times; prints PASS/FAIL per case and returns the failures."""
    failed = 0
    for name, case in cases:
        for attempt in range(1, ATTEMPTS + 1):
            try:
                case(*args)
                print("PASS", name, flush=True)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                if isinstance(e, WineFault) and attempt < ATTEMPTS:
                    print("AGAIN %s: Wine failed to start a tool: %s" % (name, e), flush=True)
                    continue
                failed += 1
                print("FAIL", name)
                traceback.print_exc()
            break
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return failed



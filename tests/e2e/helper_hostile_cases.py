"""System test of orvane-tunnel against a hostile runtime directory: what
someone who can write the directory (the desktop application's user) could
plant there, and what the elevated helper must do about it. Each row runs
the real helper with its system tools recorded (TracedHelper) and checks
that nothing but the run's own route removals ran, nothing hung, and the
host's routes ended as they began.
"""

import os
import re
import shutil
import signal
import subprocess

import orvane_e2e as o
from helper_cases import (ADAPTER, CLIENT_TUN, GATEWAY, IPV6_HALVES, SERVER_TUN, Failure, Helper, check,
                          routes, start_server, wait_up)


def routes_all(t):
    """Every IPv4 route of b, all tables, as `ip` prints them."""
    return t.exec("b", "ip", "-4", "route", "show", "table", "all", capture=True).stdout.splitlines()


class TracedHelper(Helper):
    """A Helper whose system tools record every call before they run. In a
    mount namespace of the helper's own, a recording wrapper is bind-mounted
    over each tool where the helper would find it; the host is untouched.
    Its runtime directory is `sub` inside t.tmp (or `dir`, which may be
    missing), its output and the record in a directory beside it."""

    TOOLS = ("ip", "sysctl", "resolvectl")
    SYSTEM_DIRS = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")

    STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

    def __init__(self, t, sub, dir=None):
        super().__init__(t, sub)
        self.sub = sub
        self.leftovers = []
        if dir is not None:
            os.rmdir(self.dir)
            self.dir = dir
            self.conf = self.path("Orvane.conf")
        self.trace = os.path.join(t.tmp, "trace-" + sub)
        os.makedirs(self.trace)
        self.out = os.path.join(self.trace, "stdout")
        self.mounts = []
        for tool in self.TOOLS:
            found = next((os.path.join(d, tool) for d in self.SYSTEM_DIRS
                          if os.access(os.path.join(d, tool), os.X_OK)), None)
            if found is None:
                continue
            real = os.path.join(self.trace, tool + ".real")
            shutil.copy2(os.path.realpath(found), real)
            wrapper = os.path.join(self.trace, tool)
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nprintf '%%s\\0' \"$#\" %s \"$@\" >> '%s/calls'\nexec '%s' \"$@\"\n"
                        % (tool, self.trace, real))
            os.chmod(wrapper, 0o755)
            self.mounts.append((wrapper, found))
        self.ip_real = os.path.join(self.trace, "ip.real")

    def start(self, setup=""):
        """`setup`: shell lines run in the helper's mount namespace first."""
        script = "set -e\n" + "".join("mount --bind '%s' '%s'\n" % m for m in self.mounts) + setup + \
            'exec "$@"\n'
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                          self.ip_real, "netns", "exec", self.t.ns["b"], self.bin, "-dir", self.dir],
                                         stdout=out, stderr=subprocess.STDOUT)
        self.t.procs.append(self.proc)

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def calls(self):
        """[tool, args...] per call, in order."""
        return o.recorded_calls(os.path.join(self.trace, "calls"))

    def check_calls(self, leftovers=()):
        """Every call is one the plan makes, and every route removal removes
        a route this helper added or one of `leftovers` (removal argument
        lists an earlier process recorded)."""
        added, removed = set(), []
        own = {("ip", "-4", "route", "show", "default"), ("ip", "-o", "link", "show", "dev", ADAPTER),
               ("ip", "-4", "address", "replace", CLIENT_TUN + "/32", "dev", ADAPTER),
               ("ip", "link", "set", "dev", ADAPTER, "up"),
               ("sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % ADAPTER),
               ("resolvectl", "dns", ADAPTER, "192.0.2.53")}
        unreachable = {("ip", "-6", "route", "add", "unreachable", half, "metric", "1") for half in IPV6_HALVES}
        for call in self.calls():
            c = tuple(call)
            route = c[:2] + c[4:]  # without the verb
            if (c[:4] == ("ip", "-4", "route", "add") and c[-2:] == ("metric", "1") and len(c) == 9) or \
                    c in unreachable:
                added.add(route)
            elif c[:2] in (("ip", "-4"), ("ip", "-6")) and c[2:4] == ("route", "del"):
                check(route in added or list(c[1:]) in [list(l) for l in leftovers],
                      "%s: a removal of nothing this helper added: %r" % (self.sub, c))
                added.discard(route)
                removed.append(c)
            else:
                check(c in own, "%s: a call the plan never makes: %r" % (self.sub, c))
        return removed

    def log_text(self):
        """The controller log: its file, or standard error when a link at the
        file's name kept the helper from opening it (never read through)."""
        path = self.path("orvane-tunnel.log")
        if os.path.islink(path):
            return "".join(l + "\n" for l in self.output().splitlines() if self.STAMP.match(l))
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log(self):
        return [l[20:] for l in self.log_text().splitlines()]


CANARY = "ORVANE-CANARY-7f3a"


def case_helper_hostile_runtime_dirs(build):
    """A table of runtime directories as an attacker who can write them would
    leave them. For each: only the plan's own commands run (recorded by the
    tools themselves), nothing hangs, nothing planted is followed or reaches
    the log, and b's routes end as they began."""
    with o.Testbed(build) as t:
        start_server(t)
        # A root-only file the planted links point at.
        secret = os.path.join(t.tmp, "secret")
        with open(secret, "w") as f:
            f.write("undo\tip\t-4\troute\tdel\t%s\n[Interface]\nAddress = %s\n" % (CANARY, CANARY))
        os.chmod(secret, 0o600)
        secret_text = open(secret).read()
        # A bpf object `ip` would open: a FIFO, so an open would hang there.
        bpf = os.path.join(t.tmp, "bpf.o")
        os.mkfifo(bpf)

        def up_and_quit(h, setup=""):
            h.write_conf()
            h.start(setup)
            wait_up(h, 1)
            t.wait_ping("b", SERVER_TUN, timeout=10)
            h.quit()

        def undo_lines(h):
            # A route a killed helper left: removed. Another interface's
            # route: must stay.
            t.exec("b", "ip", "route", "add", "198.51.100.7/32", "via", GATEWAY, "metric", "1")
            h.leftovers = [("-4", "route", "del", "198.51.100.7/32", "via", GATEWAY, "metric", "1")]
            hostile = [
                ["ip", "-4", "route", "del", "default"],
                ["ip", "-4", "route", "del", "10.123.0.0/16", "encap", "bpf", "in", "obj", bpf, "section", "foo"],
                ["ip", "-4", "route", "del", "0.0.0.0/0", "via", GATEWAY, "metric", "1"],
                ["ip", "-4", "route", "del", "10.88.0.0/16", "dev", "vb", "metric", "1"],
                ["ip", "-4", "route", "del", "-batch", secret],
                ["ip", "-4", "route", "del", "*", "dev", ADAPTER, "metric", "1"],
                ["ip", "\uff0d4", "route", "del", "10.88.0.0/16", "dev", ADAPTER, "metric", "1"],
                ["ip", "-4", "route", "del", "10.88.0.0\uff0f16", "dev", ADAPTER, "metric", "1"],
                ["ip", "-4", "route", "del", "010.0.0.1/32", "via", GATEWAY, "metric", "1"],
                ["ip", "-4", "route", "del", "10.0.0.1/8", "dev", ADAPTER, "metric", "1"],
                ["ip", "-4", "route", "del", "10.88.0.0/16\0dev", "vb", "metric", "1"],
                ["ip", "-4", "route", "del", "10.88.0.0/16", "dev", "vb" + "x" * 200000, "metric", "1"],
                ["route", "delete", "*"],
                ["sh", "-c", "reboot"],
            ]
            lines = ["undo\tip\t" + "\t".join(h.leftovers[0]) + "\n"]
            lines += ["undo\t" + "\t".join(c) + "\n" for c in hostile]
            lines.append("\0" * 100 + "\n")
            with open(h.path("orvane-tunnel.undo"), "w") as f:
                f.write("".join(lines))
            h.start()
            o.wait_until(lambda: not h.exists("undo") or h.proc.poll() is not None, 20, "the record to be handled")
            h.quit()
            log = h.log_text()
            check(log.count("undo record: not a route removal, not run: ") == len(hostile), "refused: %s" % log)
            check("undo record: unreadable line " in log, "the NUL line was not refused: %s" % log)
            check("undo left by an earlier run: ip [-4 route del 198.51.100.7/32 via %s metric 1]" % GATEWAY in log,
                  "the leftover was not removed: %s" % log)
            check(all(len(l) < 700 and "\0" not in l for l in log.splitlines()), "a long or raw line in the log")

        def link_at(name):
            def row(h):
                os.symlink(secret, h.path(name))
                up_and_quit(h)
                if os.path.lexists(h.path(name)):
                    check(os.path.islink(h.path(name)), "%s was replaced by a file" % name)
                out = h.output()
                if name == "orvane-tunnel.log":
                    check("tunnel up" in out, "the log did not go to standard error: %s" % out)
            return row

        def link_at_conf(h):
            os.symlink(secret, h.conf)
            h.start()
            want = "tunnel: open %s: a symbolic link, not followed" % h.conf
            h.wait_log(want)
            check("tun " + ADAPTER not in h.log(), "a run started: %s" % h.log())
            os.unlink(h.conf)
            h.write_conf()
            wait_up(h, 1)
            h.quit()

        def fifo_at_undo(h):
            os.mkfifo(h.path("orvane-tunnel.undo"))
            h.write_conf()
            h.start()
            wait_up(h, 1)
            check("undo record: open %s: not a regular file" % h.path("orvane-tunnel.undo") in h.log(),
                  "log: %s" % h.log())
            h.quit()

        def fifo_at_conf(h):
            os.mkfifo(h.conf)
            h.start()
            h.wait_log("tunnel: open %s: not a regular file" % h.conf)
            h.quit()

        def sparse(name, want):
            def row(h):
                with open(h.path(name), "wb") as f:
                    f.truncate(2 << 30)
                if name != "Orvane.conf":
                    h.write_conf()
                h.start()
                h.wait_log(want % h.path(name), timeout=10)
                if name != "Orvane.conf":
                    wait_up(h, 1)
                h.quit()
            return row

        def refused_at_start(want, setup=lambda h: ""):
            def row(h):
                h.start(setup(h))
                h.proc.wait(10)
                check(h.proc.returncode == 1, "exit status %d" % h.proc.returncode)
                check(h.output() == want % h.dir + "\n", "printed %r" % h.output())
                check(h.calls() == [], "tools ran: %r" % h.calls())
            return row

        def two_helpers(h):
            h.write_conf()
            h.start()
            wait_up(h, 1)
            snapshot = {n: open(h.path(n), "rb").read() for n in sorted(os.listdir(h.dir))}
            second = TracedHelper(t, h.sub + "-second", dir=h.dir)
            second.start()
            second.proc.wait(10)
            check(second.proc.returncode == 1, "second helper: exit status %d" % second.proc.returncode)
            check(second.output() == "runtime directory in use by process %d\n" % h.proc.pid,
                  "second helper printed %r" % second.output())
            check(second.calls() == [], "the second helper ran tools: %r" % second.calls())
            now = {n: open(h.path(n), "rb").read() for n in sorted(os.listdir(h.dir))}
            check(now == snapshot, "the second helper changed the first one's files")
            t.wait_ping("b", SERVER_TUN, timeout=10)
            h.quit()

        def signal_while(phase, sig, last):
            def row(h):
                if phase == "up":
                    h.write_conf()
                elif phase == "handshake":
                    h.write_conf(server_key=o.pubkey(o.genkey()))
                h.start()
                if phase == "up":
                    wait_up(h, 1)
                elif phase == "handshake":
                    h.wait_log("tun " + ADAPTER)
                else:
                    o.wait_until(lambda: h.exists("running"), 10, "the helper to start")
                h.proc.send_signal(sig)
                h.exited()
                check(h.log()[-1] == last, "log ends %r" % h.log()[-1:])
            return row

        rows = [
            ("crafted undo lines", undo_lines),
            ("a link at the undo record", link_at("orvane-tunnel.undo")),
            ("a link at the log", link_at("orvane-tunnel.log")),
            ("a link at the running file", link_at("orvane-tunnel.running")),
            ("a link at the ready marker", link_at("orvane-tunnel.ready")),
            ("a link at the configuration", link_at_conf),
            ("a FIFO at the undo record", fifo_at_undo),
            ("a FIFO at the configuration", fifo_at_conf),
            ("a 2 GiB sparse undo record", sparse("orvane-tunnel.undo", "undo record: read %s: larger than 1048576 bytes")),
            ("a 2 GiB sparse configuration", sparse("Orvane.conf", "tunnel: read %s: larger than 1048576 bytes")),
            ("a missing directory", refused_at_start("runtime directory %s: No such file or directory")),
            # Root writes whatever the modes say: a read-only file system it is.
            ("a read-only directory",
             refused_at_start("runtime directory %s: not writable: Read-only file system",
                              lambda h: "mount -t tmpfs -o ro,size=64k tmpfs '%s'\n" % h.dir)),
            ("two helpers on one directory", two_helpers),
            ("SIGTERM while up", signal_while("up", signal.SIGTERM, "stop")),
            ("SIGHUP during the handshake wait", signal_while("handshake", signal.SIGHUP, "tunnel: stopped")),
            ("SIGINT while waiting for a configuration", signal_while("idle", signal.SIGINT, "quit")),
        ]
        t.exec("b", "ip", "route", "add", "10.88.0.0/16", "dev", "vb", "metric", "1")
        failed = []
        for n, (what, row) in enumerate(rows):
            before = routes_all(t)
            sub = "hostile%d" % n
            if what == "a missing directory":
                h = TracedHelper(t, sub, dir=os.path.join(t.tmp, "no-such-dir"))
            else:
                h = TracedHelper(t, sub)
            try:
                row(h)
                h.check_calls(h.leftovers)
                after = routes_all(t)
                check(after == before, "routes changed:\n%s\nbefore:\n%s" % ("\n".join(after), "\n".join(before)))
                check(open(secret).read() == secret_text, "the secret file changed")
                for text in (h.log_text(), h.output()):
                    check(CANARY not in text, "the secret reached the log: %s" % text)
            except (Failure, TimeoutError) as e:
                failed.append("%s: %s" % (what, e))
            except subprocess.TimeoutExpired as e:
                failed.append("%s: still running after %s s" % (what, e.timeout))
            finally:
                if h.proc.poll() is None:
                    h.proc.kill()
                    h.proc.wait()
                try:  # an `ip` stuck opening the FIFO gets its end of file
                    os.close(os.open(bpf, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
            # Whatever a failed row did to b's routes, the next starts clean.
            if routes_all(t) != before:
                t.exec("b", "ip", "route", "flush", "table", "main")
                for line in before:
                    if " table " not in line and not line.startswith(("local ", "broadcast ")):
                        t.exec("b", "ip", "route", "add", *line.split(), check=False)
        check(not failed, "%d of %d rows failed:\n%s" % (len(failed), len(rows), "\n".join(failed)))
        check(os.path.exists(bpf), "the bpf FIFO went")


CASES = [
    ("helper: hostile runtime directories (links, FIFOs, huge files, crafted undo lines, no or a read-only "
     "directory, two helpers, stop signals)", case_helper_hostile_runtime_dirs),
]

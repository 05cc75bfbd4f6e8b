#!/usr/bin/env python3
"""The two demonstrations, on the system tests' test bed (tests/e2e): two
network namespaces joined by veth, removed with everything in them on the
way out, also on failure, Ctrl-C or SIGTERM.

Usage: scripts/demo.py helper|engine BUILD_DIR   (as root, after scripts/setup;
scripts/demo and scripts/demo-engine run it)

Builds what the demonstration needs in BUILD_DIR (configuring it first if
it is new), then:
  helper  orvane-engine as the server in namespace a, the real orvane-tunnel
          as the client in namespace b, driven only through its runtime
          directory: configuration, ready marker, runtime files, controller
          log, the client's routes, ping through the tunnel, stop (the routes
          go back), quit;
  engine  one orvane-engine in each namespace with the obfuscation on, ping
          both ways over IPv4 and IPv6, each side's configuration output with
          its handshake time and byte counters.
"""

import datetime
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import helper_cases as hc  # noqa: E402
import orvane_e2e as o  # noqa: E402

OBFUSCATION = ["jc=4", "jmin=40", "jmax=70", "s1=17", "s2=23",
               "h1=1173450102", "h2=2147483651", "h3=305419896", "h4=3735928559"]


def heading(text):
    print("== " + text, flush=True)


def note(text):
    print("-- " + text, flush=True)


def indented(text):
    for line in text.splitlines():
        print("   " + line if line else "")
    sys.stdout.flush()


def shown(*args):
    """Runs a command with its output on the terminal; fails with it."""
    sys.stdout.flush()
    subprocess.run(list(args), check=True)


def build(build_dir, targets):
    heading("building %s in %s" % (" and ".join(targets), build_dir))
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL)
    # The build's own output stays visible, errors included.
    shown("cmake", "--build", build_dir, "--target", *targets, "-j", "2")


# --- the tunnel helper ---------------------------------------------------------


def show_runtime(h):
    note("runtime directory " + h.dir)
    shown("ls", "-l", h.dir)
    for name in ("running", "ready"):
        note("orvane-tunnel.%s: %s" % (name, h.read(name) if h.exists(name) else "(absent)"))
    if h.exists("undo"):
        note("orvane-tunnel.undo: the removals the next start runs if this helper dies")
        indented(h.read("undo").replace("\t", " "))
    note("orvane-tunnel.log")
    with open(h.path("orvane-tunnel.log")) as f:
        indented(f.read())


def show_client_routes(t):
    shown("ip", "-n", t.ns["b"], "-4", "route")


def demo_helper(build_dir):
    with o.Testbed(build_dir) as t:
        heading("namespaces: server %s (%s), client %s (%s, gateway %s)"
                % (t.ns["a"], o.UNDERLAY["a"], t.ns["b"], o.UNDERLAY["b"], hc.GATEWAY))
        heading("orvane-engine as the server, tunnel address " + hc.SERVER_TUN)
        hc.start_server(t)

        heading("client routes before the helper runs")
        show_client_routes(t)
        before = hc.routes(t)

        h = hc.Helper(t)
        h.write_conf()
        # As the desktop application leaves it: it holds a private key.
        os.chmod(h.conf, 0o600)
        heading("the configuration file (full tunnel), then orvane-tunnel -dir " + h.dir)
        with open(h.conf) as f:
            indented("".join("PrivateKey = (hidden)\n" if l.startswith("PrivateKey = ") else l for l in f))
        h.start()
        hc.wait_up(h, 1)

        heading("the tunnel is up")
        show_runtime(h)
        note("client routes now")
        show_client_routes(t)
        note("ping the server's tunnel address")
        shown("ip", "netns", "exec", t.ns["b"], "ip", "-4", "route", "get", hc.SERVER_TUN)
        shown("ip", "netns", "exec", t.ns["b"], "ping", "-n", "-c", "3", "-i", "0.2", hc.SERVER_TUN)

        heading("stop marker: the run ends and its routes go")
        h.marker("stop")
        o.wait_until(lambda: not h.exists("ready"), 10, "the ready marker to go")
        # The marker goes first; the routes are removed right after it.
        o.wait_until(lambda: hc.routes(t) == before, 10, "the run's routes to go")
        show_runtime(h)
        note("client routes now")
        show_client_routes(t)

        heading("quit marker: the helper exits")
        h.quit()
        note("exit status 0")
        show_runtime(h)
        with open(h.out) as f:
            lines = f.read().splitlines()
        note("engine log lines (the helper's standard output): %d" % len(lines))
        wanted = [l for l in lines if any(w in l for w in ("Starting", "handshake", "Stopping"))]
        indented("\n".join(wanted[:8]))
        heading("the helper works")


# --- two engines -----------------------------------------------------------------


def show_engine(t, side):
    e = t.engines[side]
    heading("%s: get=1 on %s" % (t.ns[side], e.sock))
    text = e.get()
    indented("".join("private_key=(hidden)\n" if l.startswith("private_key=") else l + "\n"
                     for l in text.splitlines()))
    sec = t.handshake_time(side)
    if sec:
        when = datetime.datetime.fromtimestamp(sec).strftime("%Y-%m-%d %H:%M:%S")
        print("   last handshake: %s (%d s ago)" % (when, int(time.time()) - sec), flush=True)


def demo_engine(build_dir):
    with o.Testbed(build_dir) as t:
        heading("two namespaces joined by veth: %s (%s) and %s (%s)"
                % (t.ns["a"], o.UNDERLAY["a"], t.ns["b"], o.UNDERLAY["b"]))
        heading("one orvane-engine in each, configured through its socket (with the obfuscation on)")
        t.start("a", obfuscation=OBFUSCATION, endpoint=False)
        t.start("b", obfuscation=OBFUSCATION, keepalive=25)
        for side in "ab":
            note("%s: %s, tunnel addresses %s and %s" % (side, t.engines[side].iface, o.INNER[side], o.INNER6[side]))

        heading("ping through the tunnel")
        for side, dst in (("b", o.INNER["a"]), ("a", o.INNER["b"]), ("b", o.INNER6["a"])):
            shown("ip", "netns", "exec", t.ns[side], "ping", "-n", "-c", "3", "-i", "0.2", dst)

        show_engine(t, "a")
        show_engine(t, "b")
        heading("the tunnel works")


DEMOS = {
    "helper": (["orvane-tunnel", "orvane-engine"], demo_helper),
    "engine": (["orvane-engine"], demo_engine),
}


def main(argv):
    if len(argv) != 3 or argv[1] not in DEMOS:
        sys.stderr.write(__doc__)
        return 2
    targets, demo = DEMOS[argv[1]]
    build_dir = os.path.abspath(argv[2])

    # A stop signal unwinds like Ctrl-C, through every cleanup.
    def stop(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, stop)

    name = "demo" if argv[1] == "helper" else "demo-engine"
    reason = o.skip_reason()
    if reason:
        sys.stderr.write("%s: %s\n" % (name, reason))
        return 1
    try:
        build(build_dir, targets)
        try:
            demo(build_dir)
        finally:
            heading("cleaned up: namespaces, processes, sockets and runtime directory removed")
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % name)
        return 130
    except subprocess.CalledProcessError as e:
        sys.stderr.write("%s: %s failed with exit status %d\n" % (name, " ".join(e.cmd), e.returncode))
        return 1
    except Exception as e:  # noqa: BLE001 - one line for the user, the logs are above
        sys.stderr.write("%s: failed: %s\n" % (name, e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

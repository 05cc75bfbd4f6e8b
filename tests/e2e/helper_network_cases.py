"""System test of orvane-tunnel on a host whose network changes under the
tunnel: the client (namespace b) has two uplinks to a router (namespace r)
that reaches the server (namespace a). The default route moves between
them, loses its carrier and its link while iperf3 runs through the tunnel;
after each change the tunnel must carry traffic again within seconds, the
tunnel's own datagrams must never enter the adapter, and the server must
never take the client's tunnel address for its endpoint.

Addresses: server 10.216.0.1 (r is 10.216.0.2), uplinks 10.215.1.0/24 and
10.215.2.0/24 (r is .1, b is .2), tunnel 100.64.0.0/24.
"""

import json
import subprocess
import threading
import time

import orvane_e2e as o
from helper_cases import (ADAPTER, CLIENT_TUN, SERVER_TUN, Helper, check, routes, start_server, transferred,
                          wait_up)

SERVER = "10.216.0.1"
ROUTER_TO_SERVER = "10.216.0.2"
UPLINKS = {"u1": ("10.215.1.1", "10.215.1.2"), "u2": ("10.215.2.1", "10.215.2.2")}
METRIC = {"u1": "100", "u2": "200"}
# Resuming after a change: the helper's settle time, its re-plan and the
# first datagrams; the bound is generous for a loaded host, the figures are
# printed.
RESUME_BOUND = 15.0

# Counts, on one interface, the IPv4 UDP packets to one address and port,
# until SIGTERM; prints the count.
COUNTER = r"""
import signal, socket, struct, sys
iface, dst, port = sys.argv[1], socket.inet_aton(sys.argv[2]), int(sys.argv[3])
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))
s.bind((iface, 0))
s.settimeout(0.2)
print("counting", flush=True)
n = 0
while not stop:
    try:
        p = s.recv(65536)
    except (socket.timeout, InterruptedError):
        continue
    if len(p) >= 24 and p[0] >> 4 == 4 and p[9] == 17 and p[16:20] == dst:
        ihl = (p[0] & 15) * 4
        if len(p) >= ihl + 4 and struct.unpack("!H", p[ihl + 2:ihl + 4])[0] == port:
            n += 1
print(n, flush=True)
"""


def add_router(t):
    """Namespace r between a and b: one link to a, two uplinks from b."""
    r = t.ns["a"].replace("orv-e2e-a-", "orv-e2e-r-")
    o.run("ip", "netns", "add", r)
    t.made_ns.append(r)
    a, b = t.ns["a"], t.ns["b"]
    o.run("ip", "-n", r, "link", "set", "lo", "up")
    # b reaches a only through r.
    o.run("ip", "-n", a, "link", "del", "va")
    o.run("ip", "-n", a, "link", "add", "sa", "type", "veth", "peer", "name", "ra", "netns", r)
    o.run("ip", "-n", a, "addr", "add", SERVER + "/24", "dev", "sa")
    o.run("ip", "-n", a, "link", "set", "sa", "up")
    o.run("ip", "-n", a, "route", "add", "10.215.0.0/16", "via", ROUTER_TO_SERVER)
    o.run("ip", "-n", r, "addr", "add", ROUTER_TO_SERVER + "/24", "dev", "ra")
    o.run("ip", "-n", r, "link", "set", "ra", "up")
    for up, (gw, mine) in UPLINKS.items():
        o.run("ip", "-n", b, "link", "add", up, "type", "veth", "peer", "name", "r" + up[1], "netns", r)
        o.run("ip", "-n", b, "addr", "add", mine + "/24", "dev", up)
        o.run("ip", "-n", r, "addr", "add", gw + "/24", "dev", "r" + up[1])
        o.run("ip", "-n", b, "link", "set", up, "up")
        o.run("ip", "-n", r, "link", "set", "r" + up[1], "up")
    o.run("ip", "netns", "exec", r, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
    for up in UPLINKS:
        default(t, "add", up)
    return r


def default(t, verb, up):
    o.run("ip", "-n", t.ns["b"], "route", verb, "default", "via", UPLINKS[up][0], "dev", up, "metric", METRIC[up])


def moved(old, new):
    return "network changed: gateway %s via %s -> gateway %s via %s" % (UPLINKS[old][0], old, UPLINKS[new][0], new)


class EndpointWatch(threading.Thread):
    """Every endpoint the server holds for the client, polled until stopped."""

    def __init__(self, t):
        super().__init__(daemon=True)
        self.t, self.seen, self.done = t, set(), threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                peer = o.peers_of(self.t.engines["a"].get()).get(self.t.pub["b"], {})
                self.seen.update(ep.rsplit(":", 1)[0] for ep in peer.get("endpoint", []))
            except OSError:
                pass
            self.done.wait(0.05)


def time_to_resume(t, since):
    """Seconds from `since` until a ping through the tunnel is answered."""
    r = t.exec("b", "ping", "-n", "-q", "-c", "1", "-i", "0.1", "-w", str(int(RESUME_BOUND)), SERVER_TUN,
               check=False, capture=True, timeout=RESUME_BOUND + 10)
    check(r.returncode == 0, "no ping through the tunnel within %.0f s" % RESUME_BOUND)
    return time.monotonic() - since


def case_helper_network_changes(build):
    with o.Testbed(build) as t:
        add_router(t)
        start_server(t, lan=False)
        h = Helper(t)
        before = routes(t)
        h.write_conf(endpoint="%s:%d" % (SERVER, o.PORT))
        h.start()
        wait_up(h, 1)
        t.wait_ping("b", SERVER_TUN, timeout=10)
        check("via 10.215.1.1 dev u1 " in t.exec("b", "ip", "-4", "route", "get", SERVER, capture=True).stdout,
              "the endpoint is not reached through u1")

        counter = subprocess.Popen(["ip", "netns", "exec", t.ns["b"], "python3", "-c", COUNTER, ADAPTER, SERVER,
                                    str(o.PORT)], stdout=subprocess.PIPE, text=True)
        t.procs.append(counter)
        check(counter.stdout.readline().strip() == "counting", "the packet counter did not start")
        watch = EndpointWatch(t)
        watch.start()

        srv = subprocess.Popen(["ip", "netns", "exec", t.ns["a"], "iperf3", "-s", "-1", "-B", SERVER_TUN],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t.procs.append(srv)
        o.wait_until(lambda: ":5201 " in t.exec("a", "ss", "-Hltn", capture=True).stdout, 10, "iperf3 server")
        cli = subprocess.Popen(["ip", "netns", "exec", t.ns["b"], "iperf3", "-c", SERVER_TUN, "-t", "30", "-b", "16M",
                                "-J"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        t.procs.append(cli)
        started = time.monotonic()

        r = t.ns["a"].replace("orv-e2e-a-", "orv-e2e-r-")
        changes = [
            ("default route moved to u2", lambda: default(t, "del", "u1"), moved("u1", "u2")),
            ("default route back on u1", lambda: default(t, "add", "u1"), moved("u2", "u1")),
            ("u1 lost its carrier", lambda: o.run("ip", "-n", r, "link", "set", "r1", "down"), moved("u1", "u2")),
            ("u1 carrier back", lambda: o.run("ip", "-n", r, "link", "set", "r1", "up"), moved("u2", "u1")),
            ("u1 down", lambda: o.run("ip", "-n", t.ns["b"], "link", "set", "u1", "down"), moved("u1", "u2")),
            ("u1 up with its default route", lambda: (o.run("ip", "-n", t.ns["b"], "link", "set", "u1", "up"),
                                                      default(t, "add", "u1")), moved("u2", "u1")),
        ]
        figures = []
        for what, change, line in changes:
            # Traffic on the current path first.
            start = transferred(t, "a")
            o.wait_until(lambda: transferred(t, "a") > start + 256 * 1024, 10, "iperf3 traffic")
            seen = h.log().count(line)
            at = time.monotonic()
            change()
            h.wait_log(line, seen + 1, timeout=RESUME_BOUND)
            took = time_to_resume(t, at)
            figures.append((what, took))
            print("  %s: tunnel resumed after %.2f s" % (what, took), flush=True)
            check(took <= RESUME_BOUND, "%s: %.1f s to resume" % (what, took))

        out, _ = cli.communicate(timeout=60)
        result = json.loads(out)
        check("error" not in result, "iperf3: %s" % result.get("error"))
        got = result["end"]["sum_received"]["bytes"]
        check(got > 4 * 1024 * 1024, "iperf3 moved only %d bytes" % got)
        watch.done.set()
        watch.join()
        counter.terminate()
        looped = int(counter.communicate(timeout=10)[0].strip())
        check(looped == 0, "%d datagrams to the endpoint entered the adapter" % looped)
        check(CLIENT_TUN not in watch.seen, "the server took the tunnel address for the endpoint: %s" % watch.seen)
        check(watch.seen <= {UPLINKS["u1"][1], UPLINKS["u2"][1]}, "endpoints seen: %s" % watch.seen)
        log = h.log()
        check(log.count("tunnel up") == 1 and not any(l.startswith("tunnel:") for l in log),
              "the run did not go on: %s" % log)

        h.marker("stop")
        h.wait_log("stop")
        # The routes of b that the test did not change since: as before.
        o.wait_until(lambda: routes(t) == before, 10, "routes back to before the run")
        h.quit()
        check(routes(t) == before, "routes after quit: %s" % routes(t))
        return ", ".join("%s %.2f s" % f for f in figures) + ", %.0f s in all" % (time.monotonic() - started)


CASES = [
    ("helper: the default route moves, loses its carrier and its link under iperf3; the tunnel follows",
     case_helper_network_changes),
]

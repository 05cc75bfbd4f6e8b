"""System tests of orvane-tunnel, the tunnel helper: the real helper in
namespace b as the client, orvane-engine in namespace a as the server, the
helper driven only through its runtime directory as the desktop application
drives it. scripts/demo shows the same run step by step with these pieces.

Addresses: underlay 10.213.0.0/24 (a is also b's LAN gateway), tunnel
100.64.0.0/24, outside the prefixes that stay on the gateway in full-tunnel
mode, so a ping to the server's tunnel address must go through the tunnel.
"""

import base64
import contextlib
import json
import os
import shutil
import subprocess

import orvane_e2e as o

SERVER_TUN = "100.64.0.1"
CLIENT_TUN = "100.64.0.2"
GATEWAY = o.UNDERLAY["a"]
ADAPTER = "Orvane"
SERVER_NAME = "orvane-server.test"

# What a full tunnel makes unreachable for IPv6.
IPV6_HALVES = ("::/1", "8000::/1")

# Stay on the LAN gateway in full-tunnel mode, as the helper's plan says.
DIRECT = ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "5.45.192.0/18",
          "5.255.192.0/18", "77.88.0.0/18", "87.250.224.0/19", "93.158.128.0/18", "95.108.128.0/17",
          "213.180.192.0/19", "5.61.0.0/16", "79.137.128.0/17", "87.240.128.0/18", "89.208.0.0/16",
          "95.163.0.0/16", "217.69.128.0/17", "213.59.252.0/22", "109.207.0.0/20", "212.193.152.0/21",
          "46.235.184.0/21", "217.107.64.0/18", "193.162.30.0/24", "195.208.64.0/20"]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def b64(hex_key):
    return base64.b64encode(bytes.fromhex(hex_key)).decode()


def start_server(t, lan=True):
    """orvane-engine in a with the tunnel address and b's key as its peer;
    with `lan`, also b's default route through a, its LAN gateway."""
    e = o.Engine(t, "a")
    t.engines["a"] = e
    n = e.ns
    o.run("ip", "-n", n, "addr", "add", SERVER_TUN + "/24", "dev", e.iface)
    o.run("ip", "-n", n, "link", "set", e.iface, "up")
    errno = e.set(["private_key=" + t.keys["a"], "listen_port=%d" % o.PORT,
                   "public_key=" + t.pub["b"], "allowed_ip=%s/32" % CLIENT_TUN])
    check(errno == 0, "configuring the server failed: errno=%d" % errno)
    if lan:
        o.run("ip", "-n", t.ns["b"], "route", "add", "default", "via", GATEWAY)
    return e


def routes(t):
    """b's main IPv4 table: destination -> the rest of the line."""
    out = t.exec("b", "ip", "-4", "route", "show", "table", "main", capture=True).stdout
    table = {}
    for line in out.splitlines():
        dest, _, rest = line.strip().partition(" ")
        table[dest] = rest
    return table


def routes6(t):
    """b's main IPv6 table, a line per route."""
    return t.exec("b", "ip", "-6", "route", "show", "table", "main", capture=True).stdout.splitlines()


def check_full_tunnel_routes(before, now):
    added = {d: r for d, r in now.items() if d not in before}
    want = {"0.0.0.0/1": "dev " + ADAPTER, "128.0.0.0/1": "dev " + ADAPTER,
            GATEWAY: "via " + GATEWAY}
    want.update({p: "via " + GATEWAY for p in DIRECT})
    check(set(added) == set(want), "routes added %s, want %s" % (sorted(added), sorted(want)))
    for dest, hop in want.items():
        check(added[dest].startswith(hop + " ") and "metric 1" in added[dest],
              "route %s %s, want %s metric 1" % (dest, added[dest], hop))
    check(all(now[d] == r for d, r in before.items()), "routes before the run changed")


def check_through_tunnel(t):
    # a owns the tunnel address too, so only the route shows the way.
    got = t.exec("b", "ip", "-4", "route", "get", SERVER_TUN, capture=True).stdout
    check(" dev %s " % ADAPTER in got, "route to %s: %s" % (SERVER_TUN, got.strip()))


class Helper:
    """orvane-tunnel in namespace b with the runtime directory t.tmp, or a
    directory `sub` inside it."""

    def __init__(self, t, sub=None):
        self.t = t
        self.dir = t.tmp if sub is None else os.path.join(t.tmp, sub)
        os.makedirs(self.dir, exist_ok=True)
        self.bin = os.path.normpath(os.path.join(os.path.dirname(t.engine_bin), "../desktop/helper/orvane-tunnel"))
        check(os.access(self.bin, os.X_OK), "%s is not built" % self.bin)
        self.conf = self.path("Orvane.conf")
        self.out = self.path("helper-stdout.log")
        self.writes = 0

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_conf(self, server_key=None, endpoint=None, allowed="0.0.0.0/0", address=CLIENT_TUN + "/32",
                   dns="192.0.2.53", interface_extra="", peer_extra=""):
        self.write_text("[Interface]\nPrivateKey = %s\nAddress = %s\nDNS = %s\n%s"
                        "[Peer]\nPublicKey = %s\nEndpoint = %s\nAllowedIPs = %s\nPersistentKeepalive = 25\n%s"
                        % (b64(self.t.keys["b"]), address, dns, interface_extra, b64(server_key or self.t.pub["a"]),
                           endpoint or "%s:%d" % (GATEWAY, o.PORT), allowed, peer_extra))

    def write_text(self, text, encoding="utf-8"):
        # Each version differs in size, so the helper sees a change even
        # within one clock tick.
        self.writes += 1
        tmp = self.conf + ".new"
        with open(tmp, "wb") as f:
            f.write((text + "#\n" * self.writes).encode(encoding))
        os.replace(tmp, self.conf)

    def start(self):
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen(["ip", "netns", "exec", self.t.ns["b"], self.bin, "-dir", self.dir],
                                         stdout=out, stderr=subprocess.STDOUT)
        self.t.procs.append(self.proc)

    def log(self):
        try:
            with open(self.path("orvane-tunnel.log")) as f:
                # Without "YYYY/MM/DD hh:mm:ss ".
                return [l[20:] for l in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def wait_log(self, line, count=1, timeout=20):
        o.wait_until(lambda: self.log().count(line) >= count or self.proc.poll() is not None, timeout,
                     "%r in the helper log" % line)
        check(self.proc.poll() is None, "the helper exited; log: %s" % self.log())

    def marker(self, name):
        with open(self.path("orvane-tunnel." + name), "w"):
            pass

    def exists(self, name):
        return os.path.exists(self.path("orvane-tunnel." + name))

    def read(self, name):
        with open(self.path("orvane-tunnel." + name)) as f:
            return f.read()

    def quit(self):
        self.marker("quit")
        self.exited()

    def exited(self):
        # Undoing a full tunnel runs some thirty commands: slow on a busy host.
        self.proc.wait(30)
        check(self.proc.returncode == 0, "exit status %d" % self.proc.returncode)
        check(not self.exists("running"), "running file left after quit")
        check(not self.exists("ready"), "ready marker left after quit")
        check(not self.exists("undo"), "undo record left after quit")


def wait_up(h, ups):
    """Until the helper has logged its `ups`-th "tunnel up"."""
    h.wait_log("tunnel up", ups)
    check(h.read("ready") == "1", "ready marker %r" % h.read("ready"))


def case_helper_full_tunnel(build):
    with o.Testbed(build) as t:
        start_server(t)
        h = Helper(t)
        before = routes(t)
        h.write_conf()
        h.start()
        wait_up(h, 1)
        check(h.read("running") == str(h.proc.pid), "running file %r, pid %d" % (h.read("running"), h.proc.pid))
        log = h.log()
        for line in ("lan gateway %s endpoint %s" % (GATEWAY, GATEWAY), "tun " + ADAPTER, "handshake ok",
                     "tunnel up"):
            check(line in log, "log lacks %r: %s" % (line, log))
        check(log.index("tun " + ADAPTER) < log.index("handshake ok") < log.index("tunnel up"), "log order")
        t.wait_ping("b", SERVER_TUN, timeout=10)
        check_through_tunnel(t)
        check_full_tunnel_routes(before, routes(t))
        with open(h.path("orvane-tunnel.log")) as f:
            text = f.read()
        check(b64(t.keys["b"]) not in text and t.keys["b"] not in text, "the private key is in the log")

        # Stop: the run ends, everything it did is undone, no new run.
        h.marker("stop")
        h.wait_log("stop")
        o.wait_until(lambda: not h.exists("ready"), 5, "ready marker to go")
        o.wait_until(lambda: routes(t) == before, 5, "routes back to before the run")
        check(not h.exists("stop"), "stop marker left")

        # A new configuration starts a new run.
        h.write_conf()
        wait_up(h, 2)
        t.wait_ping("b", SERVER_TUN, timeout=10)
        check_full_tunnel_routes(before, routes(t))

        # Quit while up: "stop", then the process ends.
        h.quit()
        check(h.log().count("stop") == 2 and "quit" not in h.log(), "log: %s" % h.log())
        check(routes(t) == before, "routes left after quit")


def case_helper_failed_runs(build):
    with o.Testbed(build) as t:
        start_server(t)
        h = Helper(t)
        before = routes(t)
        # A key the server does not have: no handshake can complete.
        wrong = o.pubkey(o.genkey())
        h.write_conf(server_key=wrong)
        h.start()
        # Once the adapter exists the run is past its marker clean-up, so
        # this stop marker reaches the handshake wait.
        h.wait_log("tun " + ADAPTER)
        h.marker("stop")
        h.wait_log("tunnel: stopped")
        check(not h.exists("ready"), "ready marker after a stopped run")
        o.wait_until(lambda: routes(t) == before, 5, "routes back after the stopped run")

        h.write_conf(server_key=wrong)
        h.wait_log("tunnel: handshake timeout", timeout=30)
        check(not h.exists("ready"), "ready marker after a timed-out run")
        check(routes(t) == before, "routes left after the timed-out run")
        log = h.log()
        check("handshake ok" not in log and "tunnel up" not in log, "log: %s" % log)
        h.quit()


@contextlib.contextmanager
def netns_etc(t, files):
    """`files` (name: text) in /etc/netns/NAME of b, which `ip netns exec`
    shows in /etc to what it starts there; removed on the way out."""
    etc = os.path.join("/etc/netns", t.ns["b"])
    made_parent = not os.path.isdir("/etc/netns")
    os.makedirs(etc)
    try:
        for name, text in files.items():
            with open(os.path.join(etc, name), "w") as f:
                f.write(text)
        yield
    finally:
        shutil.rmtree(etc, ignore_errors=True)
        if made_parent:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass


def case_helper_host_name(build):
    with o.Testbed(build) as t:
        with netns_etc(t, {"hosts": "127.0.0.1 localhost\n%s %s\n" % (GATEWAY, SERVER_NAME)}):
            start_server(t)
            h = Helper(t)
            h.write_conf(endpoint="%s:%d" % (SERVER_NAME, o.PORT), allowed="100.64.0.0/24")
            before = routes(t)
            h.start()
            wait_up(h, 1)
            check("lan gateway %s endpoint %s" % (GATEWAY, GATEWAY) in h.log(), "log: %s" % h.log())
            t.wait_ping("b", SERVER_TUN, timeout=10)
            check_through_tunnel(t)
            now = routes(t)
            check(now.get("100.64.0.0/24", "").startswith("dev " + ADAPTER), "tunnel route: %s" % now)
            check(now.get(GATEWAY, "").startswith("via " + GATEWAY), "endpoint route: %s" % now)
            h.quit()
            check(routes(t) == before, "routes left after quit")


def case_helper_killed_while_up(build):
    with o.Testbed(build) as t:
        start_server(t)
        h = Helper(t)
        before = routes(t)
        before6 = routes6(t)
        h.write_conf()
        h.start()
        wait_up(h, 1)
        check_full_tunnel_routes(before, routes(t))
        check(h.exists("undo"), "no undo record while up")

        # kill -9: no cleanup runs. The adapter goes with the process, and its
        # routes with it; the routes through the LAN gateway and the IPv6
        # block stay.
        h.proc.kill()
        h.proc.wait()
        left = routes(t)
        check(set(DIRECT + [GATEWAY]) <= set(left), "the killed helper left no routes: %s" % sorted(left))
        check(all(any(l.startswith("unreachable %s " % half) for l in routes6(t)) for half in IPV6_HALVES),
              "the killed helper left no IPv6 block: %s" % routes6(t))

        # Started again with another configuration: the leftovers go first.
        h.write_conf(allowed="100.64.0.0/24")
        h.start()
        wait_up(h, 2)
        check(h.read("running") == str(h.proc.pid), "running file %r" % h.read("running"))
        undone = [l for l in h.log() if l.startswith("undo left by an earlier run: ")]
        check(len(undone) == 2 + 2 + len(DIRECT) + 1, "undone at start: %s" % undone)
        check(routes6(t) == before6, "IPv6 routes after the leftovers went: %s" % routes6(t))
        check(undone[0] == "undo left by an earlier run: ip [-4 route del 195.208.64.0/20 via %s metric 1]"
              % GATEWAY and undone[-1] == "undo left by an earlier run: ip [-4 route del %s/32 via %s metric 1]"
              % (GATEWAY, GATEWAY), "undone at start, newest first: %s" % undone)
        now = routes(t)
        added = {d: r for d, r in now.items() if d not in before}
        check(set(added) == {"100.64.0.0/24", GATEWAY}, "routes added by the second run: %s" % added)
        t.wait_ping("b", SERVER_TUN, timeout=10)

        h.marker("stop")
        h.wait_log("stop")
        o.wait_until(lambda: routes(t) == before, 5, "routes back to before the first run")
        h.quit()
        check(routes(t) == before, "routes changed by the quit")


def transferred(t, side):
    """Bytes the engine of `side` received from its peer."""
    peer = o.peers_of(t.engines[side].get()).get(t.pub["b" if side == "a" else "a"], {})
    return int(peer.get("rx_bytes", ["0"])[0])


def case_helper_link_down_during_traffic(build):
    with o.Testbed(build) as t:
        start_server(t)
        h = Helper(t)
        before = routes(t)
        h.write_conf()
        h.start()
        wait_up(h, 1)
        t.wait_ping("b", SERVER_TUN, timeout=10)

        srv = subprocess.Popen(["ip", "netns", "exec", t.ns["a"], "iperf3", "-s", "-1", "-B", SERVER_TUN],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t.procs.append(srv)
        o.wait_until(lambda: ":5201 " in t.exec("a", "ss", "-Hltn", capture=True).stdout, 10, "iperf3 server")
        # A fixed amount at a capped rate: the transfer ends only once all of
        # it went through, so it must outlast the outage.
        size = 24 * 1024 * 1024
        cli = subprocess.Popen(["ip", "netns", "exec", t.ns["b"], "iperf3", "-c", SERVER_TUN, "-n", str(size),
                                "-b", "32M", "-J"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        t.procs.append(cli)
        start = transferred(t, "a")
        o.wait_until(lambda: transferred(t, "a") > start + 2 * 1024 * 1024, 20, "iperf3 traffic")

        # The client's underlay link loses its carrier (the far end of its
        # cable goes down); its routes stay, so nothing it sends can take
        # another way meanwhile.
        t.exec("a", "ip", "link", "set", "va", "down")
        o.wait_until(lambda: not t.ping_ok("b", SERVER_TUN), 10, "the tunnel to stop carrying traffic")
        check("NO-CARRIER" in t.exec("b", "ip", "link", "show", "vb", capture=True).stdout, "vb kept its carrier")
        check(cli.poll() is None, "iperf3 finished before the link went down")
        t.exec("a", "ip", "link", "set", "va", "up")
        resumed = transferred(t, "a")

        out, _ = cli.communicate(timeout=120)
        result = json.loads(out)
        check("error" not in result, "iperf3: %s" % result.get("error"))
        sent = result["end"]["sum_sent"]["bytes"]
        check(sent >= size, "iperf3 sent %d of %d bytes" % (sent, size))
        after = transferred(t, "a") - resumed
        check(after > 1024 * 1024, "only %d bytes through the tunnel after the link came back" % after)
        t.wait_ping("b", SERVER_TUN, timeout=10)
        check(h.log().count("tunnel up") == 1 and not any(l.startswith("tunnel:") for l in h.log()),
              "the run did not go on: %s" % h.log())
        h.quit()
        check(routes(t) == before, "routes after quit: %s" % routes(t))


def case_helper_server_restart_during_rekey(build):
    with o.Testbed(build) as t:
        start_server(t)
        h = Helper(t)
        h.write_conf()
        h.start()
        wait_up(h, 1)
        t.wait_ping("b", SERVER_TUN, timeout=10)

        # The server starts a new handshake at once: it forgets the session
        # and greets the client at the address it learned...
        a = t.engines["a"]
        client = o.peers_of(a.get())[t.pub["b"]]["endpoint"][0]
        check(a.set(["public_key=" + t.pub["b"], "remove=true"]) == 0, "removing the client")
        check(a.set(["public_key=" + t.pub["b"], "allowed_ip=%s/32" % CLIENT_TUN, "endpoint=" + client,
                     "persistent_keepalive_interval=1"]) == 0, "greeting the client")
        # ...and restarts mid-handshake; the new one knows nothing of it.
        check(a.stop() == 0, "the server did not exit cleanly")
        start_server(t, lan=False)
        # The client finds its session dead and makes a new one by itself.
        t.wait_ping("b", SERVER_TUN, timeout=45)
        check(t.handshake_time("a") > 0, "no handshake with the restarted server")
        log = h.log()
        check(log.count("tunnel up") == 1 and not any(l.startswith("tunnel:") for l in log),
              "the run did not go on: %s" % log)
        check(h.read("ready") == "1", "ready marker gone")
        h.quit()


def case_helper_stop_and_quit_at_every_phase(build):
    """Each marker in each phase of a run, one helper per row."""
    with o.Testbed(build) as t:
        start_server(t)
        before = routes(t)
        wrong = o.pubkey(o.genkey())  # no handshake can complete

        def before_run(h, marker):
            h.start()
            o.wait_until(lambda: h.exists("running"), 10, "the helper to start")
            h.marker(marker)
            h.write_conf()

        def handshake_wait(h, marker):
            h.write_conf(server_key=wrong)
            h.start()
            # Past the run's own marker clean-up, before any handshake.
            h.wait_log("tun " + ADAPTER)
            h.marker(marker)

        def up(h, marker):
            h.write_conf()
            h.start()
            wait_up(h, 1)
            h.marker(marker)

        # phase, marker, the run's last log line, whether the process goes on.
        rows = [
            (before_run, "stop", "tunnel up", True),  # a stop from before the run is dropped
            (before_run, "quit", "quit", False),
            (handshake_wait, "stop", "tunnel: stopped", True),
            (handshake_wait, "quit", "tunnel: stopped", False),
            (up, "stop", "stop", True),
            (up, "quit", "stop", False),
        ]
        for n, (phase, marker, last, goes_on) in enumerate(rows):
            what = "%s during %s" % (marker, phase.__name__)
            h = Helper(t, "row%d" % n)
            phase(h, marker)
            if goes_on:
                h.wait_log(last)
                if last == "tunnel up":
                    check(not h.exists("stop"), "%s: marker left" % what)
                    check(h.read("ready") == "1", "%s: not up" % what)
                else:
                    o.wait_until(lambda: not h.exists("ready"), 5, "%s: ready marker to go" % what)
                h.quit()
            else:
                o.wait_until(lambda: h.proc.poll() is not None, 20, what + ": the helper to exit")
                h.exited()
                check(h.log()[-1] == last, "%s: log ends %r" % (what, h.log()[-1:]))
                if last == "quit":
                    check(not any(l.startswith("tun ") for l in h.log()), "%s: a run started" % what)
            check(routes(t) == before, "%s: routes %s" % (what, routes(t)))


def case_helper_conf_rewritten_during_wait(build):
    with o.Testbed(build) as t:
        start_server(t)
        h = Helper(t)
        before = routes(t)
        h.write_conf(server_key=o.pubkey(o.genkey()))
        h.start()
        h.wait_log("tun " + ADAPTER)
        # The desktop application fixes the configuration while the run waits
        # for a handshake that cannot come: the run goes on with what it
        # read, and the new file starts a run as soon as it ends.
        h.write_conf(allowed="100.64.0.0/24")
        wait_up(h, 1)
        log = h.log()
        check(log.index("tunnel: handshake timeout") < log.index("tunnel up"), "log: %s" % log)
        check(log.count("tun " + ADAPTER) == 2, "log: %s" % log)
        now = routes(t)
        check(now.get("100.64.0.0/24", "").startswith("dev " + ADAPTER) and "0.0.0.0/1" not in now,
              "routes of the new configuration: %s" % now)
        t.wait_ping("b", SERVER_TUN, timeout=10)
        h.quit()
        check(routes(t) == before, "routes left after quit")


def case_helper_keeps_a_host_route(build):
    with o.Testbed(build) as t:
        start_server(t)
        # The host's own route to the tunnel's prefix, with the metric the
        # run's route would have: the run's add fails and is not undone.
        t.exec("b", "ip", "-4", "route", "add", "100.64.0.0/24", "dev", "vb", "metric", "1")
        before = routes(t)
        h = Helper(t)
        h.write_conf(allowed="100.64.0.0/24")
        h.start()
        wait_up(h, 1)
        check(routes(t)["100.64.0.0/24"] == before["100.64.0.0/24"], "the host's route was replaced: %s"
              % routes(t)["100.64.0.0/24"])
        failed = "ip [-4 route add 100.64.0.0/24 dev %s metric 1]: " % ADAPTER
        check(any(l.startswith(failed) for l in h.log()), "no failed add in the log: %s" % h.log())
        h.marker("stop")
        h.wait_log("stop")
        o.wait_until(lambda: not h.exists("ready"), 5, "ready marker to go")
        check(routes(t) == before, "routes after stop: %s" % routes(t))
        h.quit()
        check(routes(t) == before, "routes after quit: %s" % routes(t))


# A tunnel whose own network and DNS server lie inside direct prefixes
# (10.0.0.0/8, 172.16.0.0/12), and an address in a direct prefix that is
# neither: it stays on the LAN.
INNER_SERVER = "10.77.0.1"
INNER_CLIENT = "10.77.0.2"
INNER_DNS = "172.16.5.53"
LAN_ONLY = "10.1.2.3"
FAR6 = "2001:db8::1"


def route_get(t, family, dest):
    """`ip route get` in b: the route, or the error when there is none."""
    r = t.exec("b", "ip", family, "route", "get", dest, check=False, capture=True)
    return (r.stdout if r.returncode == 0 else r.stderr).strip()


def case_helper_full_tunnel_no_leaks(build):
    with o.Testbed(build) as t:
        e = start_server(t)
        # The server's side of the tunnel network, and the tunnel's DNS server.
        o.run("ip", "-n", e.ns, "addr", "add", INNER_SERVER + "/24", "dev", e.iface)
        o.run("ip", "-n", e.ns, "addr", "add", INNER_DNS + "/32", "dev", e.iface)
        check(e.set(["public_key=" + t.pub["b"], "allowed_ip=%s/32" % INNER_CLIENT]) == 0, "server peer")
        o.run("ip", "-n", t.ns["b"], "-6", "route", "add", "default", "via", o.UNDERLAY6["a"])
        # Until the link-local address exists (the kernel adds it once the
        # link has its carrier) and its duplicate-address check ends, it is
        # not a source yet and fe80::1 would be reached from another one.
        def link_local_ready():
            out = t.exec("b", "ip", "-6", "addr", "show", "dev", "vb", capture=True).stdout
            return "inet6 fe80:" in out and "tentative" not in out
        o.wait_until(link_local_ready, 10, "vb's IPv6 addresses, link-local included, past their duplicate check")
        before, before6 = routes(t), routes6(t)

        def ways():
            way = {d: route_get(t, "-4", d) for d in (INNER_SERVER, INNER_DNS, LAN_ONLY)}
            way.update({d: route_get(t, "-6", d) for d in (FAR6, o.UNDERLAY6["a"], "fe80::1")})
            return way
        was = ways()
        lan4, lan6 = "via %s dev vb " % GATEWAY, "via %s dev vb " % o.UNDERLAY6["a"]
        for d in (INNER_SERVER, INNER_DNS, LAN_ONLY):
            check(lan4 in was[d], "before the run, %s: %s" % (d, was[d]))
        check(lan6 in was[FAR6], "before the run, %s: %s" % (FAR6, was[FAR6]))

        h = Helper(t)
        h.write_conf(address=INNER_CLIENT + "/24", dns=INNER_DNS, interface_extra="MTU = 1280\n")
        h.start()
        wait_up(h, 1)
        now = ways()
        for d in (INNER_SERVER, INNER_DNS):
            check(" dev %s " % ADAPTER in now[d], "while up, %s: %s" % (d, now[d]))
        check(lan4 in now[LAN_ONLY], "while up, %s: %s" % (LAN_ONLY, now[LAN_ONLY]))
        check("No route to host" in now[FAR6], "while up, %s: %s" % (FAR6, now[FAR6]))
        # The LAN's own IPv6 neighbours and link-local addresses stay reachable.
        for d in (o.UNDERLAY6["a"], "fe80::1"):
            check(now[d] == was[d], "while up, %s: %s, before: %s" % (d, now[d], was[d]))
        check(t.exec("b", "ping", "-6", "-n", "-c", "1", "-W", "1", FAR6, check=False).returncode != 0,
              "an IPv6 ping got out")
        # Through the tunnel indeed: the server counts what it receives.
        for d in (INNER_SERVER, INNER_DNS):
            start = transferred(t, "a")
            t.wait_ping("b", d, timeout=10)
            check(transferred(t, "a") > start, "the ping to %s did not come through the tunnel" % d)
        log = h.log()
        check("config: line 5: \"MTU\" ignored: the adapter's MTU is 1420" in log, "log: %s" % log)
        check(not any(l.startswith(("ip [", "sysctl [")) for l in log), "a command failed: %s" % log)

        h.marker("stop")
        h.wait_log("stop")
        o.wait_until(lambda: routes(t) == before and routes6(t) == before6, 5, "routes back to before the run")
        check(ways() == was, "after the run: %s, before: %s" % (ways(), was))
        h.quit()
        check(routes(t) == before and routes6(t) == before6, "routes changed by the quit")


def case_helper_preshared_key(build):
    with o.Testbed(build) as t:
        e = start_server(t)
        psk = o.genkey()  # any 32 random bytes
        check(e.set(["public_key=" + t.pub["b"], "preshared_key=" + psk]) == 0, "server preshared key")
        h = Helper(t)
        h.write_conf(allowed="100.64.0.0/24", peer_extra="PresharedKey = %s\n" % b64(psk))
        h.start()
        wait_up(h, 1)
        t.wait_ping("b", SERVER_TUN, timeout=10)
        with open(h.path("orvane-tunnel.log")) as f:
            text = f.read()
        check(b64(psk) not in text and psk not in text, "the preshared key is in the log")
        h.quit()


def case_helper_configuration_notes(build):
    """A table of configurations the desktop application might write: each
    row's log lines, in order, from the real helper."""
    with o.Testbed(build) as t:
        # Names resolve through a server that is not there: a lookup fails at once.
        with netns_etc(t, {"resolv.conf": "nameserver 127.0.0.1\n"}):
            start_server(t)
            h = Helper(t)
            good = ("[Interface]\nPrivateKey = %s\nAddress = %s/32\n[Peer]\nPublicKey = %s\nEndpoint = %s:%d\n"
                    "AllowedIPs = 100.64.0.0/24\n" % (b64(t.keys["b"]), CLIENT_TUN, b64(t.pub["a"]), GATEWAY, o.PORT))
            lan = "lan gateway %s endpoint %s" % (GATEWAY, GATEWAY)
            no_sections = ["config: no PrivateKey in [Interface]: the file has no [Interface] section",
                           "config: no Address in [Interface]: the file has no [Interface] section",
                           "config: no PublicKey in [Peer]: the file has no [Peer] section",
                           "config: no Endpoint in [Peer]: the file has no [Peer] section"]
            # name, text, encoding, the run's log lines ("..." ends a prefix)
            rows = [
                ("a key in the wrong case", good.replace("PrivateKey", "privatekey"), "utf-8",
                 ["config: line 2: \"privatekey\" ignored: key names are case-sensitive (PrivateKey)",
                  "config: no PrivateKey in [Interface]: line 2 has \"privatekey\"; key names are case-sensitive",
                  "tunnel: incomplete config"]),
                ("a misspelt section", good.replace("[Interface]", "[Interfce]"), "utf-8",
                 ["config: line 1: section \"[Interfce]\" ignored: only [Interface] and [Peer] are read",
                  "config: no PrivateKey in [Interface]: line 2 has it in section \"[Interfce]\"",
                  "config: no Address in [Interface]: line 3 has it in section \"[Interfce]\"",
                  "tunnel: incomplete config"]),
                ("UTF-16", good, "utf-16",
                 ["config: the file is UTF-16 text; only UTF-8 is read"] + no_sections +
                 ["tunnel: incomplete config"]),
                ("a line over 65535 bytes", "#" + "x" * 70000 + "\n" + good, "utf-8",
                 ["config: line 1 is longer than 65535 bytes: reading stopped there"] + no_sections +
                 ["tunnel: incomplete config"]),
                # Found before the adapter is made: no "tun" line.
                ("a public key that is not base-64", good.replace(b64(t.pub["a"]), "A" * 40 + "!!!="), "utf-8",
                 ["config: PublicKey: illegal base64 data at input byte 40", lan,
                  "tunnel: illegal base64 data at input byte 40"]),
                ("an endpoint name that does not resolve", good.replace(GATEWAY + ":", "nosuch.invalid:"), "utf-8",
                 ["lookup \"nosuch.invalid\": ...", "lan gateway %s endpoint nosuch.invalid" % GATEWAY,
                  "tunnel: IpcSet: IPC error -22: ..."]),
                ("an obfuscation value out of range", good.replace("Address", "S1 = 1868\nAddress"), "utf-8",
                 [lan, "tunnel: IpcSet: IPC error -22: init header size(148) + junkSize:1868; "
                  "should be smaller than maxSegmentSize: 2016"]),
                ("a byte-order mark, keys other clients use, IPv6 entries, a second peer",
                 "\ufeff" + good.replace("/32\n", "/32, fd00::2/128\nMTU = 1280\n").replace(
                     "/24\n", "/24, ::/0\n[Peer]\nPublicKey = %s\n" % b64(o.pubkey(o.genkey()))), "utf-8",
                 ["config: line 3: Address \"fd00::2/128\" ignored: IPv6 is off on the adapter",
                  "config: line 4: \"MTU\" ignored: the adapter's MTU is 1420",
                  "config: line 8: AllowedIPs \"::/0\" ignored: IPv6 is off on the adapter",
                  "config: line 9: a second [Peer] section ignored: the helper has one peer",
                  lan, "tun " + ADAPTER, "handshake ok", "tunnel up"]),
            ]
            h.start()
            o.wait_until(lambda: h.exists("running"), 10, "the helper to start")
            def log():
                # Without the line a host lacking resolvectl adds.
                return [l for l in h.log() if not l.startswith("dns ")]
            failed = []
            for name, text, encoding, want in rows:
                mark = len(log())
                h.write_text(text, encoding)
                try:
                    o.wait_until(lambda: len(log()) >= mark + len(want) or h.proc.poll() is not None, 30,
                                 "%d log lines" % len(want))
                except TimeoutError:
                    pass
                got = log()[mark:mark + len(want)]
                ok = len(got) == len(want) and all(
                    g.startswith(w[:-3]) if w.endswith("...") else g == w for g, w in zip(got, want))
                if not ok:
                    failed.append("%s:\n  got  %s\n  want %s" % (name, got, want))
                if want[-1] == "tunnel up":
                    h.marker("stop")
                    h.wait_log("stop")
            check(not failed, "%d of %d rows failed:\n%s" % (len(failed), len(rows), "\n".join(failed)))
            h.quit()


CASES = [
    ("helper: full tunnel up with gateway, stop, new configuration, quit", case_helper_full_tunnel),
    ("helper: stop during the handshake wait, wrong server key times out", case_helper_failed_runs),
    ("helper: endpoint given as a host name", case_helper_host_name),
    ("helper: killed while up, started with another configuration, stopped: routes as before",
     case_helper_killed_while_up),
    ("helper: underlay link down and up during iperf3, the tunnel resumes", case_helper_link_down_during_traffic),
    ("helper: server restarts during a rekey, the tunnel resumes", case_helper_server_restart_during_rekey),
    ("helper: stop and quit before the run, during the handshake wait and while up",
     case_helper_stop_and_quit_at_every_phase),
    ("helper: configuration rewritten during the handshake wait", case_helper_conf_rewritten_during_wait),
    ("helper: a host route with the tunnel route's destination and metric survives the run",
     case_helper_keeps_a_host_route),
    ("helper: full tunnel keeps its DNS server and network off the LAN and IPv6 nowhere; all back after stop",
     case_helper_full_tunnel_no_leaks),
    ("helper: a preshared key reaches the engine", case_helper_preshared_key),
    ("helper: configuration mistakes explained in the log, a bad key before any adapter",
     case_helper_configuration_notes),
]

"""System tests of orvane-tunnel, the tunnel helper: the real helper in
namespace b as the client, orvane-engine in namespace a as the server, the
helper driven only through its runtime directory as the desktop application
drives it. scripts/demo shows the same run step by step with these pieces.

Addresses: underlay 10.213.0.0/24 (a is also b's LAN gateway), tunnel
100.64.0.0/24, outside the prefixes that stay on the gateway in full-tunnel
mode, so a ping to the server's tunnel address must go through the tunnel.
"""

import base64
import os
import shutil
import subprocess

import orvane_e2e as o

SERVER_TUN = "100.64.0.1"
CLIENT_TUN = "100.64.0.2"
GATEWAY = o.UNDERLAY["a"]
ADAPTER = "Orvane"
SERVER_NAME = "orvane-server.test"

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


def start_server(t):
    """orvane-engine in a with the tunnel address and b's key as its peer."""
    e = o.Engine(t, "a")
    t.engines["a"] = e
    n = e.ns
    o.run("ip", "-n", n, "addr", "add", SERVER_TUN + "/24", "dev", e.iface)
    o.run("ip", "-n", n, "link", "set", e.iface, "up")
    errno = e.set(["private_key=" + t.keys["a"], "listen_port=%d" % o.PORT,
                   "public_key=" + t.pub["b"], "allowed_ip=%s/32" % CLIENT_TUN])
    check(errno == 0, "configuring the server failed: errno=%d" % errno)
    # The client's LAN gateway.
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
    """orvane-tunnel in namespace b with the runtime directory t.tmp."""

    def __init__(self, t):
        self.t = t
        self.dir = t.tmp
        self.bin = os.path.normpath(os.path.join(os.path.dirname(t.engine_bin), "../desktop/helper/orvane-tunnel"))
        check(os.access(self.bin, os.X_OK), "%s is not built" % self.bin)
        self.conf = self.path("Orvane.conf")
        self.out = self.path("helper-stdout.log")
        self.writes = 0

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_conf(self, server_key=None, endpoint=None, allowed="0.0.0.0/0"):
        # Each version differs in size, so the helper sees a change even
        # within one clock tick.
        self.writes += 1
        text = ("[Interface]\nPrivateKey = %s\nAddress = %s/32\nDNS = 192.0.2.53\n"
                "[Peer]\nPublicKey = %s\nEndpoint = %s\nAllowedIPs = %s\nPersistentKeepalive = 25\n%s"
                % (b64(self.t.keys["b"]), CLIENT_TUN, b64(server_key or self.t.pub["a"]),
                   endpoint or "%s:%d" % (GATEWAY, o.PORT), allowed, "#\n" * self.writes))
        tmp = self.conf + ".new"
        with open(tmp, "w") as f:
            f.write(text)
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
        self.proc.wait(10)
        check(self.proc.returncode == 0, "exit status %d" % self.proc.returncode)
        check(not self.exists("running"), "running file left after quit")
        check(not self.exists("ready"), "ready marker left after quit")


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


def case_helper_host_name(build):
    with o.Testbed(build) as t:
        # `ip netns exec` shows /etc/netns/NAME/hosts as /etc/hosts.
        etc = os.path.join("/etc/netns", t.ns["b"])
        made_parent = not os.path.isdir("/etc/netns")
        os.makedirs(etc)
        try:
            with open(os.path.join(etc, "hosts"), "w") as f:
                f.write("127.0.0.1 localhost\n%s %s\n" % (GATEWAY, SERVER_NAME))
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
        finally:
            shutil.rmtree(etc, ignore_errors=True)
            if made_parent:
                try:
                    os.rmdir("/etc/netns")
                except OSError:
                    pass


CASES = [
    ("helper: full tunnel up with gateway, stop, new configuration, quit", case_helper_full_tunnel),
    ("helper: stop during the handshake wait, wrong server key times out", case_helper_failed_runs),
    ("helper: endpoint given as a host name", case_helper_host_name),
]

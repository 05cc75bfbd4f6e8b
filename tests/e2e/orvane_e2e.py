"""The test bed that the system tests (run, helper_cases.py), the throughput
script (bench/tunnel-throughput) and the demos (scripts/demo.py) share:
X25519 keys, a client for the engine's configuration socket, and a pair of
network namespaces joined by veth with one orvane-engine in each, torn down
whatever happens.

Also a small command line, for trying an engine by hand from a shell:
    orvane_e2e.py genkey            a new private key, hex
    orvane_e2e.py pubkey KEY        its public key, hex
    orvane_e2e.py uapi SOCKET       sends standard input, prints the reply
"""

import json
import os
import re
import secrets
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

SOCKET_DIR = "/var/run/wireguard"

# --- X25519 (RFC 7748), only to make test keys -----------------------------

_P = 2**255 - 19
_A24 = 121665


def x25519(k: bytes, u: bytes) -> bytes:
    k = bytearray(k)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    n = int.from_bytes(k, "little")
    x1 = int.from_bytes(u, "little") & ((1 << 255) - 1)
    x2, z2, x3, z3 = 1, 0, x1, 1
    swap = 0
    for t in reversed(range(255)):
        bit = (n >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = x2 + z2, x2 - z2
        aa, bb = a * a, b * b
        e = aa - bb
        c, d = x3 + z3, x3 - z3
        da, cb = d * a, c * b
        x3 = (da + cb) ** 2 % _P
        z3 = x1 * (da - cb) ** 2 % _P
        x2 = aa * bb % _P
        z2 = e * (aa + _A24 * e) % _P
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, _P - 2, _P) % _P).to_bytes(32, "little")


def genkey() -> str:
    k = bytearray(secrets.token_bytes(32))
    k[0] &= 248
    k[31] = (k[31] & 127) | 64
    return k.hex()


def pubkey(private_hex: str) -> str:
    return x25519(bytes.fromhex(private_hex), (9).to_bytes(32, "little")).hex()


# --- configuration socket ---------------------------------------------------


def socket_path(iface: str) -> str:
    return os.path.join(SOCKET_DIR, iface + ".sock")


def uapi(path: str, request: str, timeout: float = 10.0) -> str:
    """Sends one request and returns the whole reply, errno line included."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(request.encode())
        data = b""
        while not (b"errno=" in data and data.endswith(b"\n\n")):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")


def reply_errno(reply: str) -> int:
    for line in reply.splitlines():
        if line.startswith("errno="):
            return int(line[6:])
    raise ValueError("no errno in reply %r" % reply)


def uapi_get(path: str) -> str:
    reply = uapi(path, "get=1\n\n")
    if reply_errno(reply) != 0:
        raise RuntimeError("get failed: %r" % reply)
    return reply


def uapi_set(path: str, lines) -> int:
    return reply_errno(uapi(path, "set=1\n" + "".join(l + "\n" for l in lines) + "\n"))


def peers_of(get_reply: str):
    """public_key -> {key: [values]} from a get reply."""
    peers, cur = {}, None
    for line in get_reply.splitlines():
        if "=" not in line:
            continue
        k, v = line.split("=", 1)
        if k == "public_key":
            cur = peers.setdefault(v, {})
        elif cur is not None:
            cur.setdefault(k, []).append(v)
    return peers


# --- processes and waiting ---------------------------------------------------


def run(*args, check=True, capture=False, timeout=60):
    r = subprocess.run(list(args), stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr.strip()))
    return r


def wait_until(cond, timeout, what, step=0.05):
    """Polls `cond` until it is true; raises after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(step)


def stop_process(p, timeout=5.0):
    """SIGTERM, then SIGKILL; returns the exit status."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return p.returncode


def recorded_calls(path):
    """The calls a recording tool wrote to `path` ("<argc>\\0<program>\\0<arg>\\0"
    per call, as testing/tool_stub_windows.cpp and the helper tests' wrappers
    write them): [program, args...] per call, in order."""
    if not os.path.exists(path):
        return []
    fields = open(path, "rb").read().decode("utf-8").split("\0")[:-1]
    calls, i = [], 0
    while i < len(fields):
        argc = int(fields[i])
        calls.append(fields[i + 1:i + 2 + argc])
        i += 2 + argc
    return calls


def skip_reason():
    if os.geteuid() != 0:
        return "needs root"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    for tool in ("ip", "ping"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":")):
            return "needs %s" % tool
    return None


# --- leftovers of killed runs --------------------------------------------------

# Test bed namespaces (a, b and a router r) carry the pid of the test process
# that made them.
_BED_NS = re.compile(r"^orv-e2e-[abr]-(\d+)-\d+$")
_BED_SOCKET = re.compile(r"^orv[ab]\d+\.sock$")


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def sweep_leftovers():
    """Removes what a killed earlier run of the system tests left behind, so
    that it cannot break this one: namespaces of test beds whose test
    process is gone (with whatever still runs in them; veth ends elsewhere
    go with their peers), their /etc/netns entries, and configuration
    sockets named like ours that nobody serves. Test beds of live test
    processes (another checkout's run) are left alone. Returns what went."""
    swept = []
    for line in run("ip", "netns", "list", check=False, capture=True).stdout.splitlines():
        name = line.split(" ", 1)[0]
        m = _BED_NS.match(name)
        if not m or _alive(int(m.group(1))):
            continue
        for pid in run("ip", "netns", "pids", name, check=False, capture=True).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run("ip", "netns", "del", name, check=False)
        swept.append("namespace " + name)
    if os.path.isdir("/etc/netns"):
        for name in os.listdir("/etc/netns"):
            m = _BED_NS.match(name)
            if m and not _alive(int(m.group(1))):
                subprocess.run(["rm", "-rf", os.path.join("/etc/netns", name)])
                swept.append("/etc/netns/" + name)
    if os.path.isdir(SOCKET_DIR):
        for name in os.listdir(SOCKET_DIR):
            path = os.path.join(SOCKET_DIR, name)
            if not _BED_SOCKET.match(name):
                continue
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                try:
                    s.connect(path)
                    continue
                except ConnectionRefusedError:
                    pass
                except OSError:
                    continue
            os.unlink(path)
            swept.append("socket " + path)
    return swept


# --- the two-namespace testbed -------------------------------------------------

UNDERLAY = {"a": "10.213.0.1", "b": "10.213.0.2"}
UNDERLAY6 = {"a": "fd13::1", "b": "fd13::2"}
INNER = {"a": "10.214.0.1", "b": "10.214.0.2"}
INNER6 = {"a": "fd14::1", "b": "fd14::2"}
PORT = 51820

_counter = 0


class Engine:
    def __init__(self, bed, side, args=(), wait=True):
        self.bed, self.side = bed, side
        self.ns = bed.ns[side]
        self.iface = bed.iface[side]
        self.sock = socket_path(self.iface)
        self.log = os.path.join(bed.tmp, "engine-%s-%d.log" % (side, bed.starts))
        bed.starts += 1
        self.private = bed.keys[side]
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, bed.engine_bin, "-f", "-v"] + list(args) +
                                         [self.iface], stdout=out, stderr=subprocess.STDOUT)
        bed.procs.append(self.proc)
        if not wait:
            return
        wait_until(lambda: os.path.exists(self.sock) or self.proc.poll() is not None, 10, "engine socket")
        if self.proc.poll() is not None:
            raise RuntimeError("engine %s exited at start:\n%s" % (self.iface, self.log_text()))

    def log_text(self):
        with open(self.log) as f:
            return f.read()

    def up(self):
        n = self.ns
        run("ip", "-n", n, "addr", "add", INNER[self.side] + "/24", "dev", self.iface)
        run("ip", "-n", n, "addr", "add", INNER6[self.side] + "/64", "dev", self.iface, "nodad")
        run("ip", "-n", n, "link", "set", self.iface, "up")

    def set(self, lines):
        return uapi_set(self.sock, lines)

    def get(self):
        return uapi_get(self.sock)

    def stop(self):
        return stop_process(self.proc)


class Testbed:
    """Two namespaces a and b joined by veth. Use as a context manager:
    everything it made is removed on the way out, also on failure."""

    def __init__(self, build_dir):
        global _counter
        _counter += 1
        tag = "%d-%d" % (os.getpid(), _counter)
        short = "%d%d" % (os.getpid() % 100000, _counter % 100)
        self.ns = {"a": "orv-e2e-a-" + tag, "b": "orv-e2e-b-" + tag}
        self.iface = {"a": "orva" + short, "b": "orvb" + short}
        self.veth = {"a": "va", "b": "vb"}
        self.engine_bin = os.path.join(os.path.abspath(build_dir), "apps/engine/orvane-engine")
        self.keys = {"a": genkey(), "b": genkey()}
        self.pub = {s: pubkey(k) for s, k in self.keys.items()}
        self.procs = []
        self.starts = 0
        self.engines = {}
        self.tmp = None
        self.made_ns = []

    def __enter__(self):
        try:
            self.tmp = tempfile.mkdtemp(prefix="orv-e2e-")
            for side in "ab":
                run("ip", "netns", "add", self.ns[side])
                self.made_ns.append(self.ns[side])
                run("ip", "-n", self.ns[side], "link", "set", "lo", "up")
            run("ip", "-n", self.ns["a"], "link", "add", "va", "type", "veth", "peer", "name", "vb",
                "netns", self.ns["b"])
            for side in "ab":
                n, v = self.ns[side], self.veth[side]
                run("ip", "-n", n, "addr", "add", UNDERLAY[side] + "/24", "dev", v)
                run("ip", "-n", n, "addr", "add", UNDERLAY6[side] + "/64", "dev", v, "nodad")
                run("ip", "-n", n, "link", "set", v, "up")
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is not None and self.tmp:
            # The logs only: configuration files hold private keys.
            for name in sorted(n for n in os.listdir(self.tmp) if n.endswith(".log")):
                with open(os.path.join(self.tmp, name), errors="replace") as f:
                    tail = f.readlines()[-40:]
                sys.stderr.write("--- last lines of %s\n%s" % (name, "".join(tail)))
        self.close()
        return False

    def close(self):
        for p in self.procs:
            try:
                stop_process(p)
            except Exception:
                pass
        for n in self.made_ns:
            # Anything still running in it (iperf3, ping) goes with it.
            pids = run("ip", "netns", "pids", n, check=False, capture=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run("ip", "netns", "del", n, check=False)
        self.made_ns = []
        for side in "ab":
            try:
                os.unlink(socket_path(self.iface[side]))
            except FileNotFoundError:
                pass
        if self.tmp:
            subprocess.run(["rm", "-rf", self.tmp])
            self.tmp = None

    # -- engines and the tunnel --

    def start(self, side, obfuscation=(), endpoint=True, keepalive=0, up=True):
        """Starts (or restarts) the engine of `side` and configures it: own
        key and port, the other side as its peer with its inner addresses."""
        e = Engine(self, side)
        self.engines[side] = e
        if up:
            e.up()
        other = "b" if side == "a" else "a"
        lines = ["private_key=" + self.keys[side], "listen_port=%d" % PORT] + list(obfuscation)
        lines += ["public_key=" + self.pub[other],
                  "allowed_ip=%s/32" % INNER[other], "allowed_ip=%s/128" % INNER6[other]]
        if endpoint:
            lines.append("endpoint=%s:%d" % (UNDERLAY[other], PORT))
        if keepalive:
            lines.append("persistent_keepalive_interval=%d" % keepalive)
        errno = e.set(lines)
        if errno != 0:
            raise RuntimeError("configuring %s failed: errno=%d\n%s" % (side, errno, e.log_text()))
        return e

    def exec(self, side, *args, **kw):
        return run("ip", "netns", "exec", self.ns[side], *args, **kw)

    def ping_ok(self, side, dst, count=1, wait=1):
        r = self.exec(side, "ping", "-n", "-q", "-c", str(count), "-W", str(wait), dst, check=False,
                      capture=True)
        return r.returncode == 0

    def wait_ping(self, side, dst, timeout=15):
        wait_until(lambda: self.ping_ok(side, dst), timeout, "ping %s -> %s" % (side, dst), step=0)

    def ping_rtt(self, side, dst, count=20):
        """Average round trip in milliseconds."""
        r = self.exec(side, "ping", "-n", "-q", "-c", str(count), "-i", "0.05", dst, capture=True)
        for line in r.stdout.splitlines():
            if "min/avg/max" in line:
                return float(line.split("=")[1].split("/")[1])
        raise RuntimeError("no rtt in ping output: " + r.stdout)

    def handshake_time(self, side):
        peer = peers_of(self.engines[side].get()).get(self.pub["b" if side == "a" else "a"], {})
        return int(peer.get("last_handshake_time_sec", ["0"])[0])

    def iperf(self, client, server_addr, seconds, reverse=False, streams=1):
        """TCP throughput in bits per second over `streams` parallel
        streams, server on the other side."""
        server = "a" if client == "b" else "b"
        srv = subprocess.Popen(["ip", "netns", "exec", self.ns[server], "iperf3", "-s", "-1", "-B", server_addr],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(srv)
        args = ["iperf3", "-c", server_addr, "-t", str(seconds), "-J", "-P", str(streams)] + \
            (["-R"] if reverse else [])

        def attempt():
            r = self.exec(client, *args, check=False, capture=True, timeout=seconds + 30)
            try:
                result = json.loads(r.stdout)
            except ValueError:
                result = {"error": r.stdout[-300:] + r.stderr[-300:]}
            if "error" not in result and "sum_received" in result.get("end", {}):
                return result
            # Until the server listens, the client cannot connect: try again.
            if "connect" in result.get("error", "") and srv.poll() is None:
                return None
            raise RuntimeError("iperf3: %s" % result.get("error", "no result"))

        result = wait_until(attempt, 10, "iperf3 server", step=0.05)
        stop_process(srv)
        return result["end"]["sum_received"]["bits_per_second"]


def main(argv):
    if len(argv) == 2 and argv[1] == "genkey":
        print(genkey())
    elif len(argv) == 3 and argv[1] == "pubkey":
        print(pubkey(argv[2]))
    elif len(argv) == 3 and argv[1] == "uapi":
        sys.stdout.write(uapi(argv[2], sys.stdin.read()))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

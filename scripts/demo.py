#!/usr/bin/python3
"""Runs the agent against the bundled local peers and shows, once a second, what it does.

Peers: the fake DocumentDB (driven through its control port with a load that changes over
time), the recording monitoring service (HTTPS with a certificate made for this run, which
the agent is told to trust) and the UDP aggregator listener. Everything listens on 127.0.0.1
with ports the system picks, every file lives in one temporary directory that is removed at
the end, and every process started here is ended here.

The agent and the peers run in sessions of their own, so a Ctrl-C from the terminal reaches
only this script, which then stops them in order: the agent first (it still reports its
shutdown to the service), the peers after it. Should this script die without cleaning up,
the kernel sends them SIGTERM.

Usage: demo.py --agent BINARY --peers DIR [--seconds N]
Exit status 0 when the agent started and stopped cleanly, 1 otherwise.
"""
import argparse
import ctypes
import json
import math
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST_ID = 42
AGENT_NAME = "bp-docdb-metrics"
PASSWORD = "demo-password"
CYCLE = 60.0          # the load repeats every minute
CONN_LIMIT = 1000     # connections.current + connections.available
STATUS_STEP = 0.25    # how often the fake server's numbers are moved on

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


class DemoError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Output: one refreshed block on a terminal, plain blocks one after another otherwise.

class Screen:
    def __init__(self):
        self.tty = sys.stdout.isatty()
        self.broken = False

    def width(self):
        return shutil.get_terminal_size((120, 40)).columns if self.tty else 160

    def height(self):
        return shutil.get_terminal_size((120, 40)).lines if self.tty else 0

    def write(self, text):
        if self.broken:
            return
        try:
            sys.stdout.write(text)
            sys.stdout.flush()
        except OSError:
            # The reader went away ("| head", a closed terminal); keep running the clean-up silently.
            self.broken = True
            try:
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            except OSError:
                pass

    def block(self, lines):
        w = self.width()
        lines = [line if len(line) <= w else line[:w - 1] + "~" for line in lines]
        if self.tty:
            # Home, then every line cleared to its end, then the rest of the screen: no flicker.
            self.write("\x1b[H" + "".join(line + "\x1b[K\n" for line in lines) + "\x1b[J")
        else:
            self.write("\n".join(lines) + "\n\n")

    def say(self, text):
        self.write(text + "\n")


# ---------------------------------------------------------------------------------------------
# Processes

def _child_setup():
    # Own session: the terminal's Ctrl-C goes to the demo only. Parent-death signal: nothing
    # outlives a demo that was killed before it could clean up.
    os.setsid()
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class Proc:
    """One child process, its standard error kept in a file for when it fails."""

    def __init__(self, name, argv, work, env=None, stdout=subprocess.PIPE):
        self.name = name
        self.err_path = os.path.join(work, name.replace(" ", "-") + ".err")
        self.err = open(self.err_path, "w")
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout,
                                  stderr=subprocess.STDOUT if stdout is not subprocess.PIPE else self.err,
                                  env=env, preexec_fn=_child_setup)

    def read_ports(self, count, limit=15.0):
        """The first `count` lines of standard output, each a port number."""
        buf = b""
        fd = self.p.stdout.fileno()
        deadline = time.monotonic() + limit
        while buf.count(b"\n") < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise DemoError("%s did not start within %.0f s%s" % (self.name, limit, self.why()))
            chunk = os.read(fd, 4096)
            if not chunk:
                self.p.wait()
                raise DemoError("%s ended at start (exit %s)%s" % (self.name, self.p.returncode, self.why()))
            buf += chunk
        try:
            return [int(line) for line in buf.split(b"\n")[:count]]
        except ValueError:
            raise DemoError("%s printed %r where its ports belong" % (self.name, buf[:200]))

    def why(self):
        self.err.flush()
        try:
            with open(self.err_path, errors="replace") as f:
                text = f.read().strip().splitlines()[-5:]
        except OSError:
            text = []
        return "".join("\n   " + line for line in text)

    def running(self):
        return self.p.poll() is None

    def end(self, sig=signal.SIGTERM, limit=3.0):
        """Ends the process (sig, then SIGKILL after limit); returns how it ended."""
        if self.p.poll() is None:
            try:
                self.p.send_signal(sig)
                self.p.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.err.close()
        if self.p.stdout:
            self.p.stdout.close()
        return self.p.returncode


def control(port, msg):
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        s.sendall((json.dumps(msg) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            buf += chunk
    return json.loads(buf or b"{}")


def make_certificates(work):
    """A CA made for this run and a server certificate for 127.0.0.1 signed by it."""
    ca_key, ca, key, csr, cert = (os.path.join(work, n) for n in ("ca.key", "ca.pem", "server.key",
                                                                   "server.csr", "server.pem"))
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    steps = [
        ["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=bp-docdb-metrics demo CA",
                                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"],
        ["req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=localhost"],
        ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "1",
         "-extfile", ext],
    ]
    for argv in steps:
        r = subprocess.run(["/usr/bin/openssl"] + argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:
            raise DemoError("openssl %s failed: %s" % (argv[0], r.stderr.strip()[-300:]))
    return ca, cert, key


# ---------------------------------------------------------------------------------------------
# The fake server's load: a steady spell, a burst that comes close to the connection limit
# (the agent raises "Approaching Max Connections"), a slow spell in which serverStatus takes
# 1.5 s to answer (the agent misses ticks), and the steady load again; once a minute.

PHASES = [
    (0, "steady", "a steady load, about 260 operations a second"),
    (15, "burst", "6x the load, connections climbing to 97%% of the limit of %d" % CONN_LIMIT),
    (25, "slow", "the server answers serverStatus after 1.5 s, throughput collapses"),
    (35, "steady", "back to the steady load"),
]
RATES = {"insert": 40, "query": 120, "update": 25, "delete": 5, "getmore": 10, "command": 60}


def phase_at(t):
    c = t % CYCLE
    current = PHASES[0]
    for p in PHASES:
        if c >= p[0]:
            current = p
    return current, c


class Workload:
    def __init__(self):
        self.t = 0.0
        self.ops = {k: 0.0 for k in RATES}
        self.docs = {"inserted": 0.0, "returned": 0.0, "updated": 0.0, "deleted": 0.0}
        self.total_created = 50.0
        self.conns = 20.0
        self.tx = 0.0
        self.aborted = 0.0
        self.timed_out = 0.0
        self.ttl_passes = 0
        self.ttl_deleted = 0.0

    def advance(self, t):
        dt, self.t = max(0.0, t - self.t), t
        (_, name, _), c = phase_at(t)
        wave = 1 + 0.2 * math.sin(t / 3.0)
        factor = {"steady": 1.0, "burst": 6.0, "slow": 0.08}[name] * wave
        for k, r in RATES.items():
            self.ops[k] += r * factor * dt
        self.docs["inserted"] += RATES["insert"] * 3 * factor * dt
        self.docs["returned"] += RATES["query"] * 8 * factor * dt
        self.docs["updated"] += RATES["update"] * factor * dt
        self.docs["deleted"] += RATES["delete"] * factor * dt
        self.tx += 4 * factor * dt
        self.aborted += 0.1 * factor * dt
        self.timed_out += 0.02 * dt
        if name == "burst":
            target = CONN_LIMIT * 0.97
        elif name == "slow":
            target = 60 + 5 * math.sin(t)
        else:
            target = 20 + 3 * math.sin(t / 2.0)
        before = self.conns
        self.conns += (target - self.conns) * min(1.0, dt * 1.2)
        self.total_created += max(0.0, self.conns - before) + 0.5 * dt
        ttl_passes = int(t // 60) + 1
        if ttl_passes != self.ttl_passes:
            self.ttl_passes = ttl_passes
            self.ttl_deleted += 37
        return name

    def reply(self, name):
        n = lambda v: {"$numberLong": str(int(v))}  # noqa: E731 - a BSON Int64 in the fake's JSON form
        cur = int(self.conns)
        reply = {
            "host": "fake-docdb", "version": "5.0.0", "process": "mongod",
            "uptime": n(3 * 86400 + self.t),
            "connections": {"current": cur, "available": CONN_LIMIT - cur, "totalCreated": n(self.total_created)},
            "opcounters": {k: n(v) for k, v in self.ops.items()},
            "metrics": {
                "cursor": {"timedOut": n(self.timed_out),
                           "open": {"noTimeout": 0, "pinned": 1, "total": n(4 + cur // 10)}},
                "document": {k: n(v) for k, v in self.docs.items()},
                "ttl": {"deletedDocuments": n(self.ttl_deleted), "passes": n(self.ttl_passes)},
            },
            "transactions": {"currentActive": cur // 8, "currentInactive": 1, "currentOpen": cur // 8 + 1,
                             "totalAborted": n(self.aborted), "totalCommitted": n(self.tx - self.aborted),
                             "totalStarted": n(self.tx)},
        }
        if name == "slow":
            reply["$sleep"] = 1.5
        return reply


def db_scenario(db_port):
    member = "127.0.0.1:%d" % db_port
    return {
        "users": {"monitor": {"pwd": PASSWORD, "mechanisms": ["SCRAM-SHA-1", "SCRAM-SHA-256"],
                              "roles": [{"role": "clusterMonitor", "db": "admin"},
                                        {"role": "readAnyDatabase", "db": "admin"}]}},
        "replies": {
            "buildInfo": {"version": "5.0.0", "versionArray": [5, 0, 0, 0], "bits": 64,
                          "maxBsonObjectSize": 16777216},
            "replSetGetStatus": {"set": "rs0", "myState": 1, "term": {"$numberLong": "3"},
                                 "heartbeatIntervalMillis": {"$numberLong": "2000"},
                                 "members": [{"_id": 0, "name": member, "health": 1, "state": 1,
                                              "stateStr": "PRIMARY", "uptime": 259200, "self": True}]},
            "replSetGetConfig": {"config": {"_id": "rs0", "version": 1, "protocolVersion": 1,
                                            "members": [{"_id": 0, "host": member, "priority": 1, "votes": 1}]}},
        },
    }


def service_scenario():
    agent = "/api/v2/hosts/%d/agents/%s" % (HOST_ID, AGENT_NAME)
    return [
        {"path": agent + "/config", "method": "GET", "exact": True, "body": "{}"},
        {"path": "/api/v2/hosts", "method": "GET", "exact": True,
         "body": json.dumps({"data": [{"id": HOST_ID, "description": ""}]})},
    ]


# ---------------------------------------------------------------------------------------------
# What reaches the peers

class Seen:
    def __init__(self, requests_log, aggr_ctl):
        self.requests_log = requests_log
        self.aggr_ctl = aggr_ctl
        self.offset = 0
        self.partial = ""
        self.requests = 0
        self.kinds = {}
        self.events = []
        self.checkins = []
        self.last = {}          # kind -> decoded body of the latest request of that kind
        self.metrics = {}       # name -> [value, type, ts, rate]
        self.datagrams = 0
        self.points = 0
        self.bad = 0
        self.latest_ts = 0

    def poll(self):
        self._poll_requests()
        self._poll_metrics()

    def _poll_requests(self):
        try:
            with open(self.requests_log, errors="replace") as f:
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except FileNotFoundError:
            return
        data = self.partial + data
        lines = data.split("\n")
        self.partial = lines.pop()
        for line in lines:
            if line.strip():
                try:
                    self._request(json.loads(line))
                except ValueError:
                    pass

    def _request(self, r):
        self.requests += 1
        path = r["path"]
        kind = "%s %s" % (r["method"], path)
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        try:
            body = json.loads(r.get("body_gunzipped", r.get("body", "")) or "null")
        except ValueError:
            body = None
        self.last[kind] = body
        if r["method"] == "POST" and path == "/api/v2/events" and isinstance(body, dict):
            self.events.append(body)
        elif path.endswith("/checkin") and isinstance(body, dict):
            self.checkins.append(body)

    def _poll_metrics(self):
        try:
            recs = control(self.aggr_ctl, {"op": "take"}).get("records", [])
        except (OSError, ValueError):
            return
        for r in recs:
            self.datagrams += 1
            if r.get("kind") == "bad":
                self.bad += 1
            ts = r.get("ts", 0)
            self.latest_ts = max(self.latest_ts, ts)
            for p in r.get("points", []):
                self.points += 1
                old = self.metrics.get(p["name"])
                rate = None
                if old and isinstance(p["value"], float) and isinstance(old[0], float) and ts > old[2]:
                    rate = (p["value"] - old[0]) / (ts - old[2])
                elif old and ts == old[2]:
                    rate = old[3]
                self.metrics[p["name"]] = [p["value"], p["type"], ts, rate]


def number(v):
    if not isinstance(v, float):
        return str(v)
    if v == int(v) and abs(v) < 1e15:
        return "%d" % v
    return "%.2f" % v


def hms(ts):
    try:
        return time.strftime("%H:%M:%S", time.localtime(int(ts)))
    except (TypeError, ValueError, OverflowError):
        return "--:--:--"


def metric_lines(seen, width):
    items = sorted(seen.metrics.items())
    cells = []
    for name, (value, kind, _, rate) in items:
        change = ""
        if kind == "d" and rate is not None:
            change = "%+.0f/s" % rate
        cells.append("%-48s %13s %s %8s" % (name, number(value), kind, change))
    cols = 2 if width >= 2 * 76 + 3 else 1
    rows = (len(cells) + cols - 1) // cols
    out = []
    for i in range(rows):
        row = [cells[i + j * rows] for j in range(cols) if i + j * rows < len(cells)]
        out.append("   " + "   ".join("%-76s" % c for c in row).rstrip())
    return out


def service_lines(seen):
    out = []
    agent = "/api/v2/hosts/%d/agents/%s" % (HOST_ID, AGENT_NAME)
    checkin_kind = "POST %s/checkin" % agent
    if seen.checkins:
        last = seen.checkins[-1]
        tasks = ", ".join("%s=%s" % (t.get("name", "?"), t.get("status", "?"))
                          for t in sorted(last.get("tasks") or [], key=lambda t: str(t.get("name"))))
        out.append("   check-ins %d, latest at %s: %s" % (len(seen.checkins), hms(last.get("ts")), tasks or "no tasks"))
    else:
        out.append("   check-ins 0")
    out.append("   events %d%s" % (len(seen.events), ":" if seen.events else ""))
    for e in seen.events[-6:]:
        out.append("     %s %-5s %-28s %s" % (hms(e.get("start")), e.get("level", ""), e.get("type", ""),
                                            e.get("message", "")))
    features = seen.last.get("POST %s/features" % agent)
    if isinstance(features, list):
        out.append("   features: " + ", ".join("%s=%s" % (f.get("name", "?"), f.get("state", f.get("status", "?")))
                                            for f in features if isinstance(f, dict)))
    variables = seen.last.get("PUT /api/v2/hosts/%d/variables" % HOST_ID)
    if isinstance(variables, dict):
        out.append("   variables: " + ", ".join("%s=%s" % kv for kv in sorted(variables.items())))
    role = seen.last.get("PUT /api/v2/hosts/%d/config" % HOST_ID)
    if isinstance(role, dict):
        out.append("   host config: " + json.dumps(role, sort_keys=True))
    shown = {checkin_kind, "POST /api/v2/events"}
    others = ["%s x%d" % (k, n) for k, n in sorted(seen.kinds.items()) if k not in shown]
    if others:
        out.append("   other requests:")
        out.extend("     " + o for o in others)
    return out


def tail(path, n):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()[-n:]
    except FileNotFoundError:
        return []


# ---------------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description="Run the agent against the bundled local peers and show what it does.")
    ap.add_argument("--agent", required=True, help="the agent binary")
    ap.add_argument("--peers", required=True, help="the folder of the bundled peers")
    ap.add_argument("--seconds", type=float, default=60, help="stop after this many seconds (default 60)")
    a = ap.parse_args()
    if not a.seconds > 0:
        ap.error("--seconds must be above 0")
    agent_bin = os.path.abspath(a.agent)
    if not os.access(agent_bin, os.X_OK):
        print("demo: no agent binary at %s (build it first)" % agent_bin, file=sys.stderr)
        return 1

    screen = Screen()
    stop = {"why": None, "sig": None, "count": 0}

    def on_signal(sig, _frame):
        stop["count"] += 1
        if stop["why"] is None:
            stop["why"] = "interrupted" if sig == signal.SIGINT else "signal %s" % signal.Signals(sig).name
            stop["sig"] = sig
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    work = tempfile.mkdtemp(prefix="bp-demo-")
    peers = []
    agent = None
    ok = False
    try:
        screen.say("== bp-docdb-metrics demo: starting the local peers in %s" % work)
        ca, cert, key = make_certificates(work)
        py = "/usr/bin/python3"

        requests_log = os.path.join(work, "requests.jsonl")
        svc_rules = os.path.join(work, "service.json")
        with open(svc_rules, "w") as f:
            json.dump(service_scenario(), f)
        svc = Proc("recording service", [py, os.path.join(a.peers, "recording_service.py"), "--record", requests_log,
                                         "--scenario", svc_rules, "--cert", cert, "--key", key], work)
        peers.append(svc)
        (svc_port,) = svc.read_ports(1)

        db = Proc("fake DocumentDB", [py, os.path.join(a.peers, "fake_docdb.py")], work)
        peers.append(db)
        db_port, db_ctl = db.read_ports(2)
        control(db_ctl, {"op": "update", "scenario": db_scenario(db_port)})
        load = Workload()
        control(db_ctl, {"op": "reply", "name": "serverStatus", "value": load.reply(load.advance(0.0))})

        ag = Proc("aggregator listener", [py, os.path.join(a.peers, "aggregator_listener.py")], work)
        peers.append(ag)
        aggr_port, aggr_ctl = ag.read_ports(2)

        creds = os.path.join(work, "credentials.json")
        fd = os.open(creds, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"127.0.0.1:%d" % db_port: {"user": "monitor", "pass": PASSWORD}}, f)
        agent_log = os.path.join(work, "agent.log")
        api = "https://127.0.0.1:%d/api" % svc_port
        args = [agent_bin, "-config-file=", "-host-id=%d" % HOST_ID, "-api-uri=" + api, "-log-type=stderr",
                "-lock-dir=" + os.path.join(work, "lock"), "-log-dir=" + os.path.join(work, "log"),
                "-run-dir=" + os.path.join(work, "run"), "-aggr-uri=127.0.0.1:%d" % aggr_port,
                "-binding=127.0.0.1:%d" % db_port, "-credentials-file=" + creds, "-enable-cloudwatch=false"]
        # The token goes in the environment, not on the command line that ps shows. The agent
        # trusts the run's own CA through SSL_CERT_FILE; the driver's shared-memory counters
        # would leave a file in /dev/shm behind.
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "BP_API_TOKEN": "demo-token", "SSL_CERT_FILE": ca,
               "MONGOC_DISABLE_SHM": "1"}
        os.makedirs(os.path.join(work, "log"))
        if stop["why"] is None:
            logf = open(agent_log, "w")
            agent = Proc("agent", args, work, env=env, stdout=logf)
            logf.close()
        seen = Seen(requests_log, aggr_ctl)

        started = time.monotonic()
        next_view = started
        while stop["why"] is None:
            now = time.monotonic()
            elapsed = now - started
            if elapsed >= a.seconds:
                stop["why"] = "time is up (%.0f s)" % a.seconds
                break
            if not agent.running():
                stop["why"] = "the agent ended by itself"
                break
            phase = load.advance(elapsed)
            try:
                control(db_ctl, {"op": "reply", "name": "serverStatus", "value": load.reply(phase)})
            except OSError as e:
                raise DemoError("the fake DocumentDB stopped answering its control port: %s" % e)
            if now >= next_view:
                next_view += 1.0
                seen.poll()
                screen.block(view(seen, agent_log, elapsed, a.seconds, api, aggr_port, db_port, screen.width(),
                                  screen.height()))
            time.sleep(max(0.0, min(STATUS_STEP, next_view - time.monotonic())))

        ok = finish(screen, agent, seen, agent_log, stop, started, api, aggr_port, db_port)
    except DemoError as e:
        screen.say("demo: %s" % e)
    finally:
        if agent is not None and agent.running():
            agent.end(signal.SIGKILL)
        for p in reversed(peers):
            p.end()
        left = [p.name for p in peers if p.running()]
        shutil.rmtree(work, ignore_errors=True)
        screen.say("== peers ended%s; %s removed" % (" except " + ", ".join(left) if left else "", work))
    return 0 if ok else 1


def view(seen, agent_log, elapsed, limit, api, aggr_port, db_port, width, height=0):
    (_, name, what), c = phase_at(elapsed)
    nxt = next((p for p in PHASES if p[0] > c), None)
    until = "until %.0f s" % (elapsed - c + (nxt[0] if nxt else CYCLE))
    head = "%.0f of %.0f s, Ctrl-C stops" % (elapsed, limit) if limit else "stopped after %.0f s" % elapsed
    out = ["== bp-docdb-metrics demo: " + head,
           "   fake DocumentDB 127.0.0.1:%d now %s (%s): %s" % (db_port, name, until, what),
           "-- metrics at the aggregator (UDP 127.0.0.1:%d): %d names, %d points in %d datagrams%s, latest %s" % (
               aggr_port, len(seen.metrics), seen.points, seen.datagrams,
               ", %d undecodable" % seen.bad if seen.bad else "", hms(seen.latest_ts) if seen.latest_ts else "none")]
    out.extend(metric_lines(seen, width))
    out.append("-- at the service (%s): %d requests" % (api, seen.requests))
    out.extend(service_lines(seen))
    # On a short terminal the log gives way first, down to three lines.
    room = height - len(out) - 2 if height else 8
    out.append("-- agent log")
    out.extend("   " + line for line in tail(agent_log, max(3, min(8, room))))
    return out


def finish(screen, agent, seen, agent_log, stop, started, api, aggr_port, db_port):
    """Stops the agent, shows its exit line and a summary; True when it stopped cleanly."""
    elapsed = time.monotonic() - started
    if agent is None:
        screen.say("== stopped before the agent started (%s)" % stop["why"])
        return stop["sig"] is not None
    by_itself = not agent.running()
    sig = signal.SIGINT if stop["sig"] == signal.SIGINT else signal.SIGTERM
    t0 = time.monotonic()
    if not by_itself:
        # A signal before the agent's own handling is set up would end it at once; give the
        # start-up a moment to get there.
        while time.monotonic() - t0 < 3 and not any(" starting (binding " in line for line in tail(agent_log, 400)):
            time.sleep(0.05)
        time.sleep(0.2)
        t0 = time.monotonic()
        agent.p.send_signal(sig)
        forced = False
        while agent.running():
            if time.monotonic() - t0 > 10 or stop["count"] > 1 and not forced:
                agent.p.kill()
                forced = True
            time.sleep(0.05)
            if forced:
                agent.p.wait()
    took = time.monotonic() - t0
    rc = agent.end()
    seen.poll()
    screen.block(view(seen, agent_log, elapsed, 0, api, aggr_port, db_port, screen.width()))
    screen.say("== stopping: %s" % stop["why"])
    if by_itself:
        screen.say("   the agent had already ended, exit status %s" % rc)
    else:
        screen.say("   sent %s to the agent; it ended %.1f s later with exit status %s" % (
            signal.Signals(sig).name, took, rc if rc >= 0 else "-%d (killed by %s)" % (-rc, signal.Signals(-rc).name)))
    lines = tail(agent_log, 2000)
    exit_lines = [line for line in lines if "exiting on" in line]
    for line in exit_lines:
        screen.say("   " + line)
    if not exit_lines:
        screen.say("   the agent wrote no exit line; the end of its log:")
        for line in lines[-10:]:
            screen.say("     " + line)
    screen.say("== the service received %d requests:" % seen.requests)
    for k, n in sorted(seen.kinds.items()):
        screen.say("   %4d  %s" % (n, k))
    screen.say("== events: " + (", ".join(e.get("type", "?") for e in seen.events) or "none"))
    screen.say("== the aggregator received %d points of %d metric names in %d datagrams" % (
        seen.points, len(seen.metrics), seen.datagrams))
    return rc == 0 and bool(exit_lines) and not by_itself


if __name__ == "__main__":
    sys.exit(main())

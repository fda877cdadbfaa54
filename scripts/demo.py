#!/usr/bin/python3
"""Runs the agent against the bundled local peers and shows, once a second, what it does.

Peers: the fake DocumentDB (driven through its control port with a load, operations in
progress and collection sizes that change over time; it explains queries and lists indexes),
the recording monitoring service (HTTPS with a certificate made for this run, which the agent
is told to trust), the UDP aggregator listener and a stand-in for the capture agent (the Go gob
writer of the tests, fed query samples here) on the agent's local link, an abstract-namespace
Unix socket. Everything listens on 127.0.0.1 with ports the system picks, every file lives in
one temporary directory that is removed at the end, and every process started here is ended
here.

The agent and the peers run in sessions of their own, so a Ctrl-C from the terminal reaches
only this script, which then stops them in order: the agent first (it still reports its
shutdown to the service), the peers after it. Should this script die without cleaning up,
the kernel sends them SIGTERM.

Usage: demo.py --agent BINARY --peers DIR [--gob-writer BINARY] [--seconds N]
Without --gob-writer (no Go toolchain) no samples reach the link; everything else runs.
Exit status 0 when the agent started and stopped cleanly, 1 otherwise.
"""
import argparse
import base64
import ctypes
import errno
import fcntl
import hashlib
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

import bson  # Debian's python3-bson, which the fake DocumentDB needs as well

HOST_ID = 42
AGENT_NAME = "bp-docdb-metrics"
PASSWORD = "demo-password"
CYCLE = 60.0          # the load repeats every minute
CONN_LIMIT = 1000     # connections.current + connections.available
STATUS_STEP = 0.25    # how often the fake server's numbers are moved on
LONG_RUNNING = 5      # seconds: an operation running longer raises "Long Running Query"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")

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

    def __init__(self, name, argv, work, env=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
        self.name = name
        self.err_path = os.path.join(work, name.replace(" ", "-") + ".err")
        self.err = open(self.err_path, "w")
        self.p = subprocess.Popen(argv, stdin=stdin, stdout=stdout,
                                  stderr=subprocess.STDOUT if stdout is not subprocess.PIPE else self.err,
                                  env=env, preexec_fn=_child_setup)
        if self.p.stdin:
            # Fed without waiting: what the child cannot take at once is dropped (feed's answer).
            fd = self.p.stdin.fileno()
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)

    def feed(self, line):
        """Writes one line to the child's standard input; False when it cannot take it now."""
        data = line.encode() + b"\n"
        try:
            # Lines are far below the pipe's atomic size: all or nothing.
            return os.write(self.p.stdin.fileno(), data) == len(data)
        except BlockingIOError:
            return False
        except OSError as e:
            if e.errno in (errno.EPIPE, errno.EBADF):
                return False
            raise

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
        for f in (self.p.stdout, self.p.stdin):
            if f:
                try:
                    f.close()
                except OSError:
                    pass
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


# ---------------------------------------------------------------------------------------------
# The query half: the operations the fake server has in progress (its answer to "currentOp"),
# the query samples the capture agent stand-in writes to the agent's link, and the collections
# whose sizes it reports. The same query shapes appear in all three, so a sample's query ID is
# that of a digest the survey sends (the capture agent's ID is that of the digest text).

APP = {"client": "10.0.1.15", "user": "app_user", "app": "checkout-service"}
REPORTS = {"client": "10.0.2.30", "user": "reporting", "app": "nightly-report"}
WRITE_LOCKS = {"Global": "w", "Database": "w", "Collection": "w"}
READ_LOCKS = {"Global": "r", "Database": "r", "Collection": "r"}

# Each shape: its digest text (as the agent writes it), the namespace, the command with a
# changing value, how the fake database plans it, who runs it, and how often a second it is
# sampled in the steady load.
SHAPES = [
    {"digest": "orders.find(filter:{status:?}, sort:{created:?})", "ns": "shop.orders", "op": "query",
     "type": "find", "who": APP, "rate": 1.0,
     "command": lambda i: {"find": "orders", "filter": {"status": ("open", "paid", "shipped")[i % 3]},
                           "sort": {"created": -1}}},
    {"digest": "orders.find(filter:{customer:?})", "ns": "shop.orders", "op": "query", "type": "find",
     "who": APP, "rate": 1.5,
     "command": lambda i: {"find": "orders", "filter": {"customer": 1000 + i % 97}}},
    {"digest": "users.find(filter:{email:?})", "ns": "shop.users", "op": "query", "type": "find", "who": APP,
     "rate": 1.0,
     "command": lambda i: {"find": "users", "filter": {"email": "user%d@example.com" % (i % 50)}}},
    {"digest": "users.find(filter:{age:{$gt:?}, country:?})", "ns": "shop.users", "op": "query",
     "type": "find", "who": REPORTS, "rate": 0.3,
     "command": lambda i: {"find": "users", "filter": {"country": ("NZ", "DE", "BR")[i % 3],
                                                        "age": {"$gt": 20 + i % 30}}}},
    {"digest": "events.aggregate(pipeline:{$match:{type:?}}, {$group:{_id:?, n:{$sum:?}}}, cursor:{})",
     "ns": "analytics.events", "op": "command", "type": "aggregate", "who": REPORTS, "rate": 0.3,
     "command": lambda i: {"aggregate": "events",
                           "pipeline": [{"$match": {"type": ("click", "view")[i % 2]}},
                                        {"$group": {"_id": "$page", "n": {"$sum": 1}}}],
                           "cursor": {}}},
]
# Fields with an index on the fake server (its explain plans an IXSCAN for a filter on them) and
# the indexes it lists per collection; the other filters scan the collection, so index advice
# follows.
INDEXED = ["_id", "customer", "email"]
INDEXES = {
    "orders": [{"v": 2, "key": {"_id": 1}, "name": "_id_"}, {"v": 2, "key": {"customer": 1}, "name": "customer_1"}],
    "users": [{"v": 2, "key": {"_id": 1}, "name": "_id_"}, {"v": 2, "key": {"email": 1}, "name": "email_1"}],
    "events": [{"v": 2, "key": {"_id": 1}, "name": "_id_"}],
}
# Long operations, one cycle apart: (shape, start in the cycle, seconds it runs, waits for a lock).
LONG_OPS = [(0, 5, 12, False), (4, 20, 9, False), (3, 40, 7, True)]


def query_id(digest):
    """The agent's ID of a digest text: the first 8 bytes of its MD5, big-endian."""
    return int.from_bytes(hashlib.md5(digest.encode()).digest()[:8], "big")


def _op(shape, i, conn, secs, micros, active=True, waiting=False):
    who = shape["who"]
    cmd = shape["command"](i)
    if shape["type"] == "aggregate" or cmd.get("find"):
        cmd = dict(cmd, **{"$db": shape["ns"].split(".")[0]})
    writes = shape["op"] in ("insert", "update", "remove")
    op = {"opid": 7000 + conn, "active": active, "connectionId": conn, "op": shape["op"], "ns": shape["ns"],
          "secs_running": secs, "microsecs_running": {"$numberLong": str(micros)}, "command": cmd,
          "client": "%s:%d" % (who["client"], 40000 + conn), "appName": who["app"],
          "effectiveUsers": [{"user": who["user"], "db": "admin"}],
          "locks": WRITE_LOCKS if writes else READ_LOCKS, "waitingForLock": waiting,
          "lockStats": {"Global": {"acquireCount": {"r": 1 + secs},
                                   "timeAcquiringMicros": {"r": 1500 if waiting else 0}}}}
    if ("filter" in cmd and not any(k in INDEXED for k in cmd["filter"])) or shape["type"] == "aggregate":
        op["planSummary"] = "COLLSCAN"
    elif "filter" in cmd:
        op["planSummary"] = "IXSCAN { %s: 1 }" % next(iter(cmd["filter"]))
    return op


def operations(t, phase):
    """The fake server's "currentOp" table at t seconds: {operation type filter: [operation, ...]}."""
    table = {}

    def add(kind, op):
        table.setdefault(kind, []).append(op)

    c = t % CYCLE
    for n, (shape, start, runs, waiting) in enumerate(LONG_OPS):
        if start <= c < start + runs:
            sh = SHAPES[shape]
            run = c - start
            add(sh["type"], _op(sh, int(t // CYCLE), 900 + n, int(run), int(run * 1e6), waiting=waiting))
    # Short operations come and go: more of them in the burst, few in the slow spell.
    busy = {"steady": 3, "burst": 9, "slow": 1}[phase]
    step = int(t / STATUS_STEP)
    for k in range(busy):
        sh = SHAPES[(step + k) % len(SHAPES)]
        micros = 800 + (step * 37 + k * 211) % 40000
        add(sh["type"], _op(sh, step + k, 100 + (step + k) % 60, 0, micros))
    # Writes, which the samples do not cover: an insert, and now and then a delete.
    orders = {"digest": "", "ns": "shop.orders", "op": "insert", "type": "insert", "who": APP,
              "command": lambda i: {"insert": "orders", "documents": [{"customer": 1000 + i % 97, "status": "open"}],
                                    "ordered": True, "$db": "shop"}}
    add("insert", _op(orders, step, 200 + step % 20, 0, 2500))
    if step % 8 < 3:
        remove = dict(orders, op="remove", type="delete",
                      command=lambda i: {"q": {"status": "cancelled"}, "limit": 0})
        add("delete", _op(remove, step, 230, 0, 9000))
    # An idle connection of the reporting job, and the server's own TTL pass (no client).
    add("none", {"active": False, "connectionId": 300, "op": "none", "ns": "", "client": "10.0.2.30:40300",
                 "effectiveUsers": [{"user": "reporting", "db": "admin"}], "secs_running": 0})
    if int(c) % 20 < 2:
        add("none", {"active": True, "op": "none", "ns": "shop.sessions", "desc": "TTLMonitor", "secs_running": 1})
    return table


class Sampler:
    """The query samples the capture agent stand-in writes, as JSON lines of its record's fields."""

    def __init__(self):
        self.t = 0.0
        self.due = [0.0] * len(SHAPES)
        self.made = 0

    def advance(self, t, phase):
        dt, self.t = max(0.0, t - self.t), t
        factor = {"steady": 1.0, "burst": 2.5, "slow": 0.3}[phase]
        out = []
        for n, sh in enumerate(SHAPES):
            self.due[n] += sh["rate"] * factor * dt
            while self.due[n] >= 1.0:
                self.due[n] -= 1.0
                self.made += 1
                out.append(self.record(sh, self.made))
        return out

    @staticmethod
    def record(sh, i):
        db, coll = sh["ns"].split(".", 1)
        cmd = sh["command"](i)
        internal = {"collection": coll, "bson": bson.encode(cmd)}
        if "find" in cmd:
            internal["find"] = b"1"
        who = sh["who"]
        b64 = lambda v: base64.b64encode(v if isinstance(v, bytes) else v.encode()).decode()  # noqa: E731
        return json.dumps({
            "Query": query_id(sh["digest"]), "Database": db, "User": who["user"],
            "Origin": "%s:%d" % (who["client"], 41000 + i % 500), "ApplicationName": who["app"], "Host": HOST_ID,
            "Ts": int(time.time()), "Latency": 0.0004 + (i * 7919 % 1000) / 20000.0,
            "Text": b64(json.dumps(cmd, separators=(",", ":"))), "ConnectionId": "conn%d" % (100 + i % 60),
            "Internal": {k: b64(v) for k, v in internal.items()}})


def sizes(t):
    """The fake server's databases and collections at t seconds; the orders grow with the inserts."""
    def coll(count, avg, nindexes):
        return {"count": count, "size": count * avg, "avgObjSize": avg, "storageSize": int(count * avg * 1.3),
                "nindexes": nindexes, "totalIndexSize": nindexes * count * 24}
    orders = 120000 + int(t * 40)
    return {"databases": {
        "shop": {"collections": {"orders": coll(orders, 410, 2), "users": coll(8200, 730, 2),
                                 "sessions": coll(2300 + int(t) % 60 * 10, 180, 2)},
                 "views": ["open_orders"]},
        "analytics": {"collections": {"events": coll(2400000 + int(t * 300), 220, 1)}},
    }}


def link_address(run_dir):
    """The agent's link: the abstract socket named after its path (Go's spelling, "@" first)."""
    path = os.path.normpath(os.path.join(run_dir, "%s_%d" % (AGENT_NAME, HOST_ID), "ipc")).strip()
    scrubbed = ""
    for ch in path:
        if ch.isascii() and (ch.isdigit() or ch.islower() or ch == "?"):
            scrubbed += ch
        elif ch.isascii() and ch.isupper():
            scrubbed += ch.lower()
        elif scrubbed and scrubbed[-1] != "_":
            scrubbed += "_"
    return "@\\\\.\\pipe\\" + scrubbed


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
        self.counted = {}       # name -> the sum of its counter ('c') points
        self.datagrams = 0
        self.points = 0
        self.bad = 0
        self.latest_ts = 0
        self.digests = {}       # query ID (decimal text) -> digest text, in arrival order
        self.digest_requests = 0
        self.samples = {}       # query ID -> the latest sample of that query
        self.sample_count = 0
        self.sample_requests = 0
        self.explained = 0
        self.advised = 0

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
        elif r["method"] == "PUT" and path == "/api/v2/queries" and isinstance(body, list):
            self.digest_requests += 1
            for q in body:
                if isinstance(q, dict):
                    self.digests[str(q.get("id"))] = q.get("digest", "")
        elif r["method"] == "POST" and path == "/api/v2/queries/samples" and isinstance(body, list):
            self.sample_requests += 1
            for q in body:
                if isinstance(q, dict):
                    self._sample(q)
        elif path.endswith("/checkin") and isinstance(body, dict):
            self.checkins.append(body)

    def _sample(self, q):
        self.sample_count += 1
        try:
            plan = json.loads(q.get("plan") or "null")
        except ValueError:
            plan = None
        q["plan"] = plan if isinstance(plan, dict) else None
        if q["plan"]:
            self.explained += 1
            if (q["plan"].get("ExplainHints") or {}).get("Hints"):
                self.advised += 1
        q.pop("text", None)
        self.samples.pop(str(q.get("query")), None)
        self.samples[str(q.get("query"))] = q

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
                if p["type"] == "c" and isinstance(p["value"], float):
                    self.counted[p["name"]] = self.counted.get(p["name"], 0.0) + p["value"]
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


# Shown in sections of their own rather than in the list of metrics.
QUERY_HALF = ("mongo.processlist.", "mongo.totals.processlist.", "host.queries.", "host.totals.queries.")
SIZE_METRICS = ("host.tables.", "host.dbs.")


def metric_lines(seen, width):
    items = sorted((k, v) for k, v in seen.metrics.items() if not k.startswith(QUERY_HALF + SIZE_METRICS))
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


def service_blocks(seen, width):
    """The service's section as blocks: (name, lines, the shorter lines for a short terminal)."""
    blocks = []
    agent = "/api/v2/hosts/%d/agents/%s" % (HOST_ID, AGENT_NAME)
    checkin_kind = "POST %s/checkin" % agent
    if seen.checkins:
        last = seen.checkins[-1]
        tasks = sorted(last.get("tasks") or [], key=lambda t: str(t.get("name")))
        head = "   check-ins %d, latest at %s: " % (len(seen.checkins), hms(last.get("ts")))
        states = {}
        for t in tasks:
            states[t.get("status", "?")] = states.get(t.get("status", "?"), 0) + 1
        blocks.append(("checkins",
                       wrapped(head, ["%s=%s" % (t.get("name", "?"), t.get("status", "?")) for t in tasks] or
                               ["no tasks"], width),
                       [head + "%d tasks: " % len(tasks) +
                        ", ".join("%d %s" % (n, k) for k, n in sorted(states.items()))]))
    else:
        blocks.append(("checkins", ["   check-ins 0"], ["   check-ins 0"]))
    events = ["   events %d%s" % (len(seen.events), ":" if seen.events else "")]
    for e in seen.events[-6:]:
        events.append("     %s %-5s %-28s %s" % (hms(e.get("start")), e.get("level", ""), e.get("type", ""),
                                               e.get("message", "")))
    blocks.append(("events", events, events[:1] + events[-3:] if len(events) > 4 else events))
    features = seen.last.get("POST %s/features" % agent)
    if isinstance(features, list):
        line = "   features: " + ", ".join("%s=%s" % (f.get("name", "?"), f.get("state", f.get("status", "?")))
                                        for f in features if isinstance(f, dict))
        blocks.append(("features", [line], [line]))
    more = []
    variables = seen.last.get("PUT /api/v2/hosts/%d/variables" % HOST_ID)
    if isinstance(variables, dict):
        more.append("   variables: " + ", ".join("%s=%s" % kv for kv in sorted(variables.items())))
    role = seen.last.get("PUT /api/v2/hosts/%d/config" % HOST_ID)
    if isinstance(role, dict):
        more.append("   host config: " + json.dumps(role, sort_keys=True))
    blocks.append(("variables", more, []))
    shown = {checkin_kind, "POST /api/v2/events", "PUT /api/v2/queries", "POST /api/v2/queries/samples"}
    others = ["%s x%d" % (k, n) for k, n in sorted(seen.kinds.items()) if k not in shown]
    if others:
        blocks.append(("others", wrapped("   other requests: ", others, width),
                       ["   other requests: %d in %d kinds" % (sum(seen.kinds[k] for k in seen.kinds if k not in shown),
                                                            len(others))]))
    return blocks


def wrapped(first, items, width):
    """items joined by ", " over as many lines as the width needs, the first one after `first`."""
    lines, line = [], first
    for n, item in enumerate(items):
        text = item + ("," if n + 1 < len(items) else "")
        if len(line) + len(text) + 1 > width and line.strip() and line != first:
            lines.append(line.rstrip())
            line = " " * 5
        line += text + " "
    lines.append(line.rstrip())
    return lines


def size_text(v):
    if not isinstance(v, float):
        return str(v)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(v) < 1024 or unit == "GiB":
            return ("%.0f %s" if unit == "B" else "%.1f %s") % (v, unit)
        v /= 1024.0


def size_blocks(seen):
    lines = size_lines(seen)
    return [("sizes", lines, lines[:3] + ["   ... %d more" % (len(lines) - 3)] if len(lines) > 4 else lines)]


def size_lines(seen):
    found = {"collection": {}, "database": {}}
    for name, (value, _, _, _) in seen.metrics.items():
        for prefix, kind in (("host.tables.", "collection"), ("host.dbs.", "database")):
            if name.startswith(prefix):
                key, _, suffix = name[len(prefix):].rpartition(".")
                found[kind].setdefault(key, {})[suffix] = value
    if not found["collection"]:
        return ["   none yet: the size tasks list the databases and collections every 5 s and measure one "
                "collection a second"]
    out = []
    for kind, entries in found.items():
        for key in sorted(entries, key=lambda k: -entries[k].get("total_length", 0)):
            e = entries[key]
            out.append("   %-10s %-18s %10s rows %10s data %10s in %s indexes, %s a document" % (
                kind, key, number(e.get("row_count", "?")), size_text(e.get("data_length", "?")),
                size_text(e.get("index_length", "?")), number(e.get("index_count", "?")),
                size_text(e.get("avg_obj_length", "?"))))
    if not found["database"]:
        out.append("   (the databases follow once every collection was measured)")
    return out


def plan_stages(p):
    out = []
    while isinstance(p, dict) and p.get("stage") and len(out) < 20:
        out.append(p["stage"] + (" " + p["indexName"] if p.get("indexName") else ""))
        p = p.get("inputStage")
    return " > ".join(out) or "?"


def plan_summary(plan):
    """The winning plan's stages, top first; for an aggregation the pipeline's stages."""
    explain = plan.get("Explain")
    if not isinstance(explain, list):
        return plan_stages(explain)
    parts = []
    for stage in explain:
        if isinstance(stage, dict) and stage:
            name = next(iter(stage))
            if name == "$cursor" and isinstance(stage[name], dict):
                winning = (stage[name].get("queryPlanner") or {}).get("winningPlan")
                parts.append("$cursor(%s)" % plan_stages(winning))
            else:
                parts.append(name)
    return "aggregation " + " > ".join(parts)


def index_advice(plan):
    internal = plan.get("Internal") or {}
    hints = (plan.get("ExplainHints") or {}).get("Hints") or []
    fields = internal.get("suggestedIndex")
    if hints:
        return "suggested index: " + hints[0]
    if fields and internal.get("suggestedIndexExists"):
        return "an index on %s exists" % ", ".join(fields)
    if internal.get("Indexes"):
        return "indexes: " + ", ".join(str(i.get("name")) for i in internal["Indexes"] if isinstance(i, dict))
    return ""


def current_gauges(seen):
    """The survey's gauges of its latest tick: name -> value, and that tick's time."""
    latest = seen.metrics.get("mongo.processlist.total_inprog")
    if latest is None:
        return {}, None
    gauges = {k: v[0] for k, v in seen.metrics.items() if k.startswith("mongo.processlist.") and v[2] == latest[2]}
    return gauges, latest[2]


def family(gauges, fam, suffix="count"):
    prefix = "mongo.processlist.%s." % fam
    out = {}
    for name, value in gauges.items():
        if name.startswith(prefix) and name.endswith("." + suffix):
            out[name[len(prefix):-len(suffix) - 1]] = value
    return sorted(out.items(), key=lambda kv: (-kv[1] if isinstance(kv[1], float) else 0, kv[0]))


def query_blocks(seen, width):
    """The query half's section as blocks, as service_blocks."""
    out = []
    gauges, ts = current_gauges(seen)
    if ts is None:
        out.append("   survey gauges at the aggregator: none yet")
    else:
        totals = ", ".join("%s %s" % (number(gauges.get("mongo.processlist.total_" + k, 0.0)), k)
                           for k in ("inprog", "active", "inactive", "internal", "blocked", "collscan", "unknown"))
        names = sum(1 for k in seen.metrics if k.startswith(("mongo.processlist.", "mongo.totals.processlist.")))
        out.append("   survey at the aggregator (%d gauges), %s: %s" % (names, hms(ts), totals))
        cells = []
        for fam, label in (("callers", "callers"), ("users", "users"), ("op", "ops")):
            entries = family(gauges, fam)
            if entries:
                cells.append("%s %s" % (label, ", ".join("%s=%s" % (k, number(v)) for k, v in entries)))
        if cells:
            out.append("     " + ";  ".join(cells))
        running = []
        for key, us in family(gauges, "query", "time_us"):
            try:
                text = seen.digests.get(str(int(key, 16)), "query %s" % key)
            except ValueError:
                text = key
            if isinstance(us, float) and us >= 1e6:
                running.append("%.0f s %s" % (us / 1e6, text))
        if running:
            out.extend(wrapped("     running over a second: ", running[:3], width))
    digests = ["   digests at the service (PUT /api/v2/queries): %d in %d requests%s" % (
        len(seen.digests), seen.digest_requests, ", the latest:" if seen.digests else "")]
    for qid, text in list(seen.digests.items())[-6:]:
        digests.append("     %20s %s" % (qid, text))
    blocks = [("survey", out, out), ("digests", digests, digests[:1] + digests[-2:] if len(digests) > 3 else digests)]
    out = []
    no_index = seen.counted.get("host.totals.queries.no_index.tput")
    out.append("   samples at the service (POST /api/v2/queries/samples): %d in %d requests, %d with a plan, "
               "%d with index advice; no-index scans at the aggregator: %s" % (
                   seen.sample_count, seen.sample_requests, seen.explained, seen.advised,
                   number(no_index) if no_index else "none"))
    for qid, q in sorted(list(seen.samples.items())[-6:], key=lambda kv: seen.digests.get(kv[0], "~")):
        text = seen.digests.get(qid)
        if text is None:
            try:
                text = base64.b64decode(q.get("text") or "").decode(errors="replace")
            except ValueError:
                text = "?"
        if len(text) > 48:
            text = text[:47] + "~"
        plan = q.get("plan")
        how = "%s; %s" % (plan_summary(plan), index_advice(plan)) if plan else "no plan"
        out.append("     %s %-9s %-48s %s" % (hms(q.get("ts")), q.get("db", ""), text, how.rstrip("; ")))
    blocks.append(("samples", out, out))
    return blocks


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
    ap.add_argument("--gob-writer", help="the Go gob writer of the tests, the capture agent's stand-in")
    ap.add_argument("--seconds", type=float, default=60, help="stop after this many seconds (default 60)")
    a = ap.parse_args()
    if not a.seconds > 0:
        ap.error("--seconds must be above 0")
    agent_bin = os.path.abspath(a.agent)
    if not os.access(agent_bin, os.X_OK):
        print("demo: no agent binary at %s (build it first)" % agent_bin, file=sys.stderr)
        return 1
    gob_bin = os.path.abspath(a.gob_writer) if a.gob_writer else None
    if gob_bin and not os.access(gob_bin, os.X_OK):
        print("demo: no gob writer at %s (build it first)" % gob_bin, file=sys.stderr)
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
        scenario = db_scenario(db_port)
        scenario.update({"currentop": operations(0.0, "steady"), "sizes": sizes(0.0),
                         "explain": {"indexed": INDEXED, "indexes": INDEXES}})
        control(db_ctl, {"op": "update", "scenario": scenario})
        load = Workload()
        sampler = Sampler()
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
                "-binding=127.0.0.1:%d" % db_port, "-credentials-file=" + creds, "-enable-cloudwatch=false",
                "-enable-explains=true", "-long-running-event-threshold=%ds" % LONG_RUNNING]
        # The token goes in the environment, not on the command line that ps shows. The agent
        # trusts the run's own CA through SSL_CERT_FILE; the driver's shared-memory counters
        # would leave a file in /dev/shm behind.
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "BP_API_TOKEN": "demo-token", "SSL_CERT_FILE": ca,
               "MONGOC_DISABLE_SHM": "1"}
        # A sanitizer build of the agent (the tests run the demo with one) keeps the run's settings.
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
        os.makedirs(os.path.join(work, "log"))
        if stop["why"] is None:
            logf = open(agent_log, "w")
            agent = Proc("agent", args, work, env=env, stdout=logf)
            logf.close()
        capture = None
        if gob_bin and stop["why"] is None:
            # It dials the link whenever it has a sample and drops what comes while nobody listens,
            # as the capture agent does. It is ended after the agent, like a capture agent that
            # outlives it.
            capture = Proc("capture agent", [gob_bin, "-mode", "stream", "-connect",
                                             link_address(os.path.join(work, "run"))],
                           work, env={"PATH": "/usr/bin:/bin"}, stdin=subprocess.PIPE)
            peers.append(capture)
        seen = Seen(requests_log, aggr_ctl)
        fed = {"samples": 0, "dropped": 0}
        ops = scenario["currentop"]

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
                ops = operations(elapsed, phase)
                moved = {"currentop": ops}
                if int(elapsed / 5) != int((elapsed - STATUS_STEP) / 5):
                    moved["sizes"] = sizes(elapsed)
                control(db_ctl, {"op": "update", "scenario": moved})
            except OSError as e:
                raise DemoError("the fake DocumentDB stopped answering its control port: %s" % e)
            for line in sampler.advance(elapsed, phase):
                if capture is None:
                    break
                fed["samples" if capture.running() and capture.feed(line) else "dropped"] += 1
            if now >= next_view:
                next_view += 1.0
                seen.poll()
                screen.block(view(seen, agent_log, elapsed, a.seconds, api, aggr_port, db_port, screen.width(),
                                  screen.height(), feed_line(ops, capture, fed)))
            time.sleep(max(0.0, min(STATUS_STEP, next_view - time.monotonic())))

        ok = finish(screen, agent, seen, agent_log, stop, started, api, aggr_port, db_port,
                    lambda: feed_line(ops, capture, fed))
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


def feed_line(ops, capture, fed):
    listed = [op for kind in ops.values() for op in kind]
    long_ones = sum(1 for op in listed if op.get("secs_running", 0) >= LONG_RUNNING)
    text = "it has %d operations in progress (%d over %d s); " % (len(listed), long_ones, LONG_RUNNING)
    if capture is None:
        return text + "no capture agent stand-in (no gob writer given): no samples"
    return text + "the capture agent stand-in was fed %d samples for the link%s" % (
        fed["samples"], ", %d more dropped (it could not take them)" % fed["dropped"] if fed["dropped"] else "")


def view(seen, agent_log, elapsed, limit, api, aggr_port, db_port, width, height=0, feed=""):
    (_, name, what), c = phase_at(elapsed)
    nxt = next((p for p in PHASES if p[0] > c), None)
    until = "until %.0f s" % (elapsed - c + (nxt[0] if nxt else CYCLE))
    head = "%.0f of %.0f s, Ctrl-C stops" % (elapsed, limit) if limit else "stopped after %.0f s" % elapsed
    out = ["== bp-docdb-metrics demo: " + head,
           "   fake DocumentDB 127.0.0.1:%d now %s (%s): %s" % (db_port, name, until, what),
           "   " + feed,
           "-- metrics at the aggregator (UDP 127.0.0.1:%d): %d names, %d points in %d datagrams%s, latest %s" % (
               aggr_port, len(seen.metrics), seen.points, seen.datagrams,
               ", %d undecodable" % seen.bad if seen.bad else "", hms(seen.latest_ts) if seen.latest_ts else "none")]
    grid = metric_lines(seen, width)
    blocks = [("grid", grid, grid[:2] + ["   ... %d more lines (a taller or wider terminal shows them)" % (
        len(grid) - 2)] if len(grid) > 3 else grid)]
    blocks.append(("", ["-- sizes at the aggregator"], None))
    blocks.extend(size_blocks(seen))
    blocks.append(("", ["-- the query half: the survey of operations in progress, samples from the capture agent"],
                   None))
    blocks.extend(query_blocks(seen, width))
    blocks.append(("", ["-- at the service (%s): %d requests" % (api, seen.requests)], None))
    blocks.extend(service_blocks(seen, width))
    # On a short terminal the blocks give way in this order, then the log, down to three lines.
    shown = {name: lines for name, lines, _ in blocks if name}
    for name in ("grid", "others", "checkins", "variables", "events", "digests", "sizes"):
        if not height or len(out) + sum(len(shown[n] if n else lines) for n, lines, _ in blocks) + 4 <= height:
            break
        shown[name] = next((short for n, _, short in blocks if n == name), shown.get(name, []))
    for name, lines, _ in blocks:
        out.extend(shown[name] if name else lines)
    room = height - len(out) - 2 if height else 8
    out.append("-- agent log")
    out.extend("   " + line for line in tail(agent_log, max(3, min(8, room))))
    return out


def finish(screen, agent, seen, agent_log, stop, started, api, aggr_port, db_port, feed):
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
    screen.block(view(seen, agent_log, elapsed, 0, api, aggr_port, db_port, screen.width(), feed=feed()))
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
    screen.say("== the query half: %d digests, %d samples (%d with a plan, %d with index advice)" % (
        len(seen.digests), seen.sample_count, seen.explained, seen.advised))
    return rc == 0 and bool(exit_lines) and not by_itself


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Runs the agent against the bundled local peers and shows, once a second, what it does.

Everything listens on 127.0.0.1 with ports the system picks, and every file lives in one
temporary directory that is removed at the end. Every process started here is ended here.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def start_peer(argv, lines):
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ports = [int(p.stdout.readline()) for _ in range(lines)]
    return p, ports


def control(port, msg):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall((json.dumps(msg) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    return json.loads(buf or b"{}")


def read_requests(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                if line.strip():
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def tail(path, n):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()[-n:]
    except FileNotFoundError:
        return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--peers", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bp-demo-")
    procs = []
    agent = None
    stop = {"now": False}
    signal.signal(signal.SIGINT, lambda *_: stop.update(now=True))
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    try:
        host_id = 42
        scenario = os.path.join(work, "service.json")
        with open(scenario, "w") as f:
            json.dump([{"path": "/api/v2/hosts/%d/agents/bp-docdb-metrics/config" % host_id, "method": "GET",
                        "body": "{}"}], f)
        requests_log = os.path.join(work, "requests.jsonl")
        svc, (svc_port,) = start_peer(["/usr/bin/python3", os.path.join(a.peers, "recording_service.py"),
                                       "--record", requests_log, "--scenario", scenario], 1)
        procs.append(svc)

        db_scenario = os.path.join(work, "docdb.json")
        with open(db_scenario, "w") as f:
            json.dump({"users": {"monitor": {"pwd": "demo-password", "mechanisms": ["SCRAM-SHA-1", "SCRAM-SHA-256"],
                                             "roles": [{"role": "clusterMonitor", "db": "admin"},
                                                       {"role": "readAnyDatabase", "db": "admin"}]}}}, f)
        db, (db_port, db_ctl) = start_peer(["/usr/bin/python3", os.path.join(a.peers, "fake_docdb.py"),
                                            "--scenario", db_scenario], 2)
        procs.append(db)

        aggr_port, aggr_ctl = 9, None
        listener = os.path.join(a.peers, "aggregator_listener.py")
        if os.path.exists(listener):
            ag, (aggr_port, aggr_ctl) = start_peer(["/usr/bin/python3", listener], 2)
            procs.append(ag)

        creds = os.path.join(work, "credentials.json")
        with open(creds, "w") as f:
            json.dump({"127.0.0.1:%d" % db_port: {"user": "monitor", "pass": "demo-password"}}, f)
        os.chmod(creds, 0o600)
        agent_log = os.path.join(work, "agent.log")
        os.makedirs(os.path.join(work, "log"))
        args = [a.agent, "-config-file=", "-host-id=%d" % host_id, "-api-token=demo-token",
                "-api-uri=http://127.0.0.1:%d/api" % svc_port, "-log-type=stderr",
                "-lock-dir=" + os.path.join(work, "lock"), "-log-dir=" + os.path.join(work, "log"),
                "-run-dir=" + os.path.join(work, "run"), "-aggr-uri=127.0.0.1:%d" % aggr_port,
                "-binding=127.0.0.1:%d" % db_port, "-credentials-file=" + creds, "-enable-cloudwatch=false"]
        env = {"PATH": "/usr/bin:/bin", "HOME": work}
        with open(agent_log, "w") as logf:
            agent = subprocess.Popen(args, stdout=logf, stderr=subprocess.STDOUT, env=env)

        started = time.time()
        while not stop["now"] and time.time() - started < a.seconds and agent.poll() is None:
            time.sleep(1)
            show(work, requests_log, agent_log, aggr_ctl, time.time() - started, a.seconds)

        if agent.poll() is None:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(timeout=10)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        print("\n== the agent ended with exit status %d" % agent.returncode)
        for line in tail(agent_log, 200):
            if "exiting on" in line:
                print("   " + line)
        summary(requests_log, aggr_ctl)
    finally:
        if agent is not None and agent.poll() is None:
            agent.kill()
            agent.wait()
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def metrics(aggr_ctl):
    if aggr_ctl is None:
        return []
    try:
        recs = control(aggr_ctl, {"op": "records"}).get("records", [])
    except OSError:
        return []
    latest = {}
    for r in recs:
        for p in r.get("points", []):
            latest[p["name"]] = (p["value"], p["type"])
    return sorted(latest.items())


def show(work, requests_log, agent_log, aggr_ctl, elapsed, limit):
    out = ["\x1b[2J\x1b[H== bp-docdb-metrics demo: %.0f of %.0f s (Ctrl-C stops)" % (elapsed, limit)]
    m = metrics(aggr_ctl)
    out.append("-- metrics at the aggregator (%d names)%s" % (len(m), "" if aggr_ctl else ": no listener bundled"))
    for name, (value, kind) in m[-15:]:
        out.append("   %-60s %14s %s" % (name, value, kind))
    reqs = read_requests(requests_log)
    out.append("-- requests to the service (%d)" % len(reqs))
    for r in reqs[-8:]:
        out.append("   %s %s" % (r["method"], r["path"]))
    out.append("-- agent log")
    for line in tail(agent_log, 8):
        out.append("   " + line[:160])
    print("\n".join(out), flush=True)


def summary(requests_log, aggr_ctl):
    reqs = read_requests(requests_log)
    kinds = {}
    for r in reqs:
        key = "%s %s" % (r["method"], r["path"])
        kinds[key] = kinds.get(key, 0) + 1
    print("== the service received %d requests" % len(reqs))
    for k, n in sorted(kinds.items()):
        print("   %4d  %s" % (n, k))
    print("== the aggregator received %d metric names" % len(metrics(aggr_ctl)))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A stand-in for the monitoring service: records every request and answers from a scenario.

Usage: recording_service.py --record FILE [--scenario FILE] [--cert PEM --key PEM]
Prints the port it listens on (127.0.0.1, chosen by the system) as its first stdout line.

Each request is appended to the record file as one JSON line: method, path, query, headers
(list of [name, value]), body (latin-1 text of the raw bytes), body_gunzipped (when the request
says Content-Encoding: gzip), client_port, connection (a number per TCP connection).

The scenario is a JSON list of rules, tried in order; the first whose "path" is a prefix of the
request path (and whose "method" matches, when given) answers. A rule has "status" (200),
"reason" (the standard one), "body" (text), "headers" ({name: value}), "delay_ms", "times"
(how many requests it answers; unlimited when absent), "exact" (the path must be equal), "chunked" (send the body without a
declared length), "gzip" (gzip the body and say so). Without a matching rule: 200 with no body.
"""
import argparse
import gzip
import http.server
import itertools
import json
import socketserver
import ssl
import sys
import threading
import time

lock = threading.Lock()
connection_ids = itertools.count(1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.connection_id = next(connection_ids)

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        rec = {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "client_port": self.client_address[1],
            "connection": self.connection_id,
        }
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            try:
                rec["body_gunzipped"] = gzip.decompress(body).decode("latin-1")
            except Exception as e:  # recorded, so the test sees a broken stream
                rec["gunzip_error"] = str(e)
        rule = self.server.pick(self.command, path)
        with lock:
            with open(self.server.record, "a") as f:
                f.write(json.dumps(rec) + "\n")
        status = rule.get("status", 200) if rule else 200
        out = (rule.get("body", "") if rule else "").encode("utf-8")
        if rule and rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        headers = dict(rule.get("headers", {})) if rule else {}
        if rule and rule.get("gzip"):
            out = gzip.compress(out)
            headers["Content-Encoding"] = "gzip"
        reply = bytearray()
        reason = rule.get("reason") if rule and "reason" in rule else self.responses.get(status, ("",))[0]
        reply += ("HTTP/1.1 %d %s\r\n" % (status, reason)).encode()
        for k, v in headers.items():
            reply += ("%s: %s\r\n" % (k, v)).encode()
        chunked = bool(rule and rule.get("chunked"))
        if chunked:
            reply += b"Transfer-Encoding: chunked\r\n\r\n"
            if out:
                reply += b"%x\r\n" % len(out) + out + b"\r\n"
            reply += b"0\r\n\r\n"
        else:
            reply += b"Content-Length: %d\r\n\r\n" % len(out)
            if self.command != "HEAD":
                reply += out
        self.wfile.write(bytes(reply))  # one write: no Nagle and delayed-ACK stalls
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, record, rules):
        super().__init__(addr, handler)
        self.record = record
        self.rules = rules
        self.used = [0] * len(rules)

    def pick(self, method, path):
        with lock:
            for i, r in enumerate(self.rules):
                if not path.startswith(r.get("path", "")):
                    continue
                if r.get("exact") and path != r["path"]:
                    continue
                if r.get("method") and r["method"] != method:
                    continue
                if "times" in r and self.used[i] >= r["times"]:
                    continue
                self.used[i] += 1
                return r
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--scenario")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    rules = []
    if a.scenario:
        with open(a.scenario) as f:
            rules = json.load(f)
    srv = Server(("127.0.0.1", 0), Handler, a.record, rules)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

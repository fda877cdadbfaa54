#!/usr/bin/python3
"""An HTTP proxy peer: CONNECT tunnels and absolute-form forwarding of plain http.

Usage: connect_proxy.py --record FILE
Prints its port (127.0.0.1) as the first stdout line. Every request line and its headers are
appended to the record file as one JSON line: {"line": ..., "headers": [[k, v], ...]}. Every
destination is reached on 127.0.0.1 at the port asked for, so tests may use names only the
proxy knows.
"""
import argparse
import json
import socket
import threading

from byte_relay import relay, serve_loopback

lock = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        d = conn.recv(1)
        if not d:
            return None, b""
        data += d
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def serve(conn, record):
    head, _ = read_head(conn)
    if head is None:
        conn.close()
        return
    lines = head.split("\r\n")
    headers = [l.split(":", 1) for l in lines[1:] if ":" in l]
    headers = [[k.strip(), v.strip()] for k, v in headers]
    with lock:
        with open(record, "a") as f:
            f.write(json.dumps({"line": lines[0], "headers": headers}) + "\n")
    method, target, _ = lines[0].split(" ", 2)
    if method == "CONNECT":
        port = int(target.rsplit(":", 1)[1])
        try:
            up = socket.create_connection(("127.0.0.1", port))
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(conn, up)
        return
    # Absolute form: http://host:port/path
    rest = target.split("://", 1)[1]
    hostport, _, path = rest.partition("/")
    port = int(hostport.rsplit(":", 1)[1]) if ":" in hostport else 80
    up = socket.create_connection(("127.0.0.1", port))
    out = "%s /%s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % (k, v) for k, v in headers
                                                          if k.lower() != "proxy-connection")
    up.sendall(out.encode("latin-1") + b"\r\n")
    relay(conn, up)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    a = ap.parse_args()
    serve_loopback(serve, a.record)


if __name__ == "__main__":
    main()

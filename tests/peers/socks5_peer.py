#!/usr/bin/python3
"""A SOCKS5 peer that logs the bytes of each exchange and scripts its answers.

Usage: socks5_peer.py --record FILE [--user U --password P] [--method N] [--reply N]
Prints its port (127.0.0.1) as the first stdout line. For each connection one JSON line is
appended to the record file: greeting, auth and request as hex, host and port asked for. The
line is written before any answer that ends the exchange, so a client that has its answer finds
the record complete.
--method forces the chosen method byte (255 refuses); otherwise 2 when a user is configured
and offered, else 0. --reply sends that reply code instead of connecting. Every destination,
name or address, is reached on 127.0.0.1.
"""
import argparse
import json
import socket
import struct
import threading

from byte_relay import relay, serve_loopback

lock = threading.Lock()


def recv_exact(c, n):
    data = b""
    while len(data) < n:
        d = c.recv(n - len(data))
        if not d:
            raise EOFError
        data += d
    return data


def serve(c, args):
    rec = {}
    written = [False]

    def flush_record():
        if not written[0]:
            written[0] = True
            with lock:
                with open(args.record, "a") as f:
                    f.write(json.dumps(rec) + "\n")

    try:
        head = recv_exact(c, 2)
        methods = recv_exact(c, head[1])
        rec["greeting"] = (head + methods).hex()
        if args.method is not None:
            method = args.method
        elif args.user is not None and 2 in methods:
            method = 2
        elif args.user is None and 0 in methods:
            method = 0
        else:
            method = 255
        if method == 255:
            # Recorded before the refusal, so a client that has seen it can read the record.
            flush_record()
        c.sendall(bytes([5, method]))
        if method == 255:
            return
        if method == 2:
            ver, ulen = recv_exact(c, 2)
            user = recv_exact(c, ulen)
            plen = recv_exact(c, 1)[0]
            pw = recv_exact(c, plen)
            rec["auth"] = (bytes([ver, ulen]) + user + bytes([plen]) + pw).hex()
            ok = user.decode() == args.user and pw.decode() == args.password
            if not ok:
                flush_record()
            c.sendall(bytes([1, 0 if ok else 1]))
            if not ok:
                return
        req = recv_exact(c, 4)
        atyp = req[3]
        if atyp == 1:
            addr = recv_exact(c, 4)
            host = socket.inet_ntop(socket.AF_INET, addr)
        elif atyp == 4:
            addr = recv_exact(c, 16)
            host = socket.inet_ntop(socket.AF_INET6, addr)
        else:
            n = recv_exact(c, 1)
            addr = n + recv_exact(c, n[0])
            host = addr[1:].decode()
        port_bytes = recv_exact(c, 2)
        rec["request"] = (req + addr + port_bytes).hex()
        rec["host"] = host
        rec["port"] = struct.unpack(">H", port_bytes)[0]
        flush_record()  # the tunnel may stay open for a long time
        if args.reply:
            c.sendall(bytes([5, args.reply, 0, 1, 0, 0, 0, 0, 0, 0]))
            return
        try:
            up = socket.create_connection(("127.0.0.1", rec["port"]))
        except OSError:
            c.sendall(bytes([5, 5, 0, 1, 0, 0, 0, 0, 0, 0]))
            return
        c.sendall(bytes([5, 0, 0, 1, 127, 0, 0, 1, 0, 0]))
        relay(c, up)
    except (EOFError, OSError):
        pass
    finally:
        flush_record()
        try:
            c.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password", default="")
    ap.add_argument("--method", type=int)
    ap.add_argument("--reply", type=int, default=0)
    a = ap.parse_args()
    serve_loopback(serve, a)


if __name__ == "__main__":
    main()

"""Pieces shared by the proxy peers: the two-way byte relay of an open tunnel, and the loopback
listener that hands each connection to its own thread.
"""
import socket
import threading


def pipe(a, b):
    """Copies a to b until a ends or either fails, then shuts both down so the other way ends too."""
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(client, upstream):
    """Relays both ways between client and upstream; returns when the tunnel is closed."""
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def serve_loopback(handle, *args):
    """Binds 127.0.0.1 port 0, prints the port as the first stdout line, then runs
    handle(conn, *args) on a thread of its own for every connection, for ever."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print(srv.getsockname()[1], flush=True)
    while True:
        c, _ = srv.accept()
        threading.Thread(target=handle, args=(c,) + args, daemon=True).start()

#!/usr/bin/python3
"""A UDP listener standing in for the local aggregator agent.

Prints two lines on stdout: the UDP port, then the control port (both on 127.0.0.1).
Every datagram is recorded with its arrival time (Unix nanoseconds) and decoded on its own,
independently of the agent's encoder:
  - a binary frame (big-endian): u16 total length, u16 point count, u64 host, u32 time stamp,
    then per point f64 value, u8 type letter, u8 name length, the name;
  - otherwise text: one point per line, "[host ]name value type".
The control port takes one JSON object per line and answers one JSON object per line:
  {"op": "records"}  -> {"ok": true, "records": [...]}
  {"op": "count"}    -> {"ok": true, "count": n}
  {"op": "clear"}    -> {"ok": true}
  {"op": "take"}     -> {"ok": true, "records": [...]}, then forgets them (nothing is lost between)
A record: {"t": ns, "size": n, "kind": "frame"|"text"|"empty"|"bad", "error": text,
           "host": h, "ts": s, "points": [{"name", "value", "type"}], "lines": [...]}
Values that are not finite are sent as the texts "NaN", "+Inf", "-Inf".
"""
import asyncio
import json
import math
import struct
import sys
import time

RECORDS = []


def number(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "+Inf" if v > 0 else "-Inf"
    return v


def decode_frame(data):
    total, count, host, ts = struct.unpack_from(">HHQI", data, 0)
    if total != len(data):
        raise ValueError("length field %d, datagram %d bytes" % (total, len(data)))
    off = 16
    points = []
    for _ in range(count):
        if off + 10 > len(data):
            raise ValueError("point header past the end")
        value, typ, nlen = struct.unpack_from(">dBB", data, off)
        off += 10
        if off + nlen > len(data):
            raise ValueError("name past the end")
        name = data[off:off + nlen].decode("utf-8")
        off += nlen
        points.append({"name": name, "value": number(value), "type": chr(typ)})
    if off != len(data):
        raise ValueError("%d bytes after the last point" % (len(data) - off))
    return host, ts, points


def decode_text(data):
    text = data.decode("utf-8")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    points = []
    for line in lines:
        parts = line.split(" ")
        if len(parts) == 4:
            host = int(parts[0])
            parts = parts[1:]
        elif len(parts) == 3:
            host = 0
        else:
            raise ValueError("line %r has %d fields" % (line, len(parts)))
        name, value, typ = parts
        points.append({"host": host, "name": name, "value": value, "type": typ})
    return lines, points


def looks_like_frame(data):
    return len(data) >= 16 and struct.unpack_from(">H", data, 0)[0] == len(data)


class Listener(asyncio.DatagramProtocol):
    def __init__(self, mode):
        self.mode = mode

    def datagram_received(self, data, addr):
        rec = {"t": time.time_ns(), "size": len(data), "error": ""}
        try:
            if not data:
                rec["kind"] = "empty"
            elif self.mode == "frames" or (self.mode == "auto" and looks_like_frame(data)):
                rec["kind"] = "frame"
                rec["host"], rec["ts"], rec["points"] = decode_frame(data)
            else:
                rec["kind"] = "text"
                rec["lines"], rec["points"] = decode_text(data)
        except Exception as e:  # a malformed datagram is recorded, never fatal
            rec["kind"] = "bad"
            rec["error"] = str(e)
            rec["hex"] = data.hex()
        RECORDS.append(rec)


async def serve_control(reader, writer):
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            msg = json.loads(line)
            op = msg.get("op")
            if op == "records":
                ans = {"ok": True, "records": RECORDS}
            elif op == "count":
                ans = {"ok": True, "count": len(RECORDS)}
            elif op == "clear":
                RECORDS.clear()
                ans = {"ok": True}
            elif op == "take":
                ans = {"ok": True, "records": RECORDS[:]}
                RECORDS.clear()
            else:
                ans = {"ok": False, "error": "unknown op %r" % op}
            writer.write((json.dumps(ans) + "\n").encode())
            await writer.drain()
    finally:
        writer.close()


async def main():
    mode = "auto"
    if len(sys.argv) > 2 and sys.argv[1] == "--mode":
        mode = sys.argv[2]
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(lambda: Listener(mode), local_addr=("127.0.0.1", 0))
    control = await asyncio.start_server(serve_control, "127.0.0.1", 0)
    print(transport.get_extra_info("sockname")[1], flush=True)
    print(control.sockets[0].getsockname()[1], flush=True)
    await control.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())

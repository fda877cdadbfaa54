"""The fake DocumentDB's "currentOp": operations in progress scripted per operation type.

Scenario key "currentop": {type: [operation, ...] | {"$error": {...}}, "$all": ...}
  - a list is the "inprog" of the reply to {currentOp: 1, op: type}; a type not named has none;
  - {"$error": {"code": n, "codeName": text or null, "errmsg": text}} answers ok: 0 instead
    (a null or missing codeName leaves it out of the reply, as some servers do);
  - "$all" stands for every type at once.
Without the key the command is unknown, as on a server without it. In operations,
{"$numberLong": "n"} is an int64, {"$binary": base64} bytes and {"$ordered": [[key, value], ...]}
a document whose keys keep that order (for callers whose JSON sorts keys), {"$nested": {"levels": n,
"arrays": bool}} a document {"a": ...} nested n levels deep (as documents or as arrays, written as
bytes: neither JSON nor this BSON library nests that far); JSON integers are int32 when
they fit, JSON fractions doubles and JSON texts strings, so a scenario chooses each number's type.
"""
import base64
import copy
import struct

import bson
from bson.raw_bson import RawBSONDocument


def nested(spec):
    """{"a": ...} nested spec["levels"] levels deep, the innermost holding the int32 1."""
    levels, arrays = int(spec["levels"]), bool(spec.get("arrays"))
    kind, key = (b"\x04", b"0") if arrays else (b"\x03", b"a")

    def wrap(t, k, payload):
        body = t + k + b"\x00" + payload + b"\x00"
        return struct.pack("<i", len(body) + 4) + body

    inner = wrap(b"\x10", key, struct.pack("<i", 1))
    for _ in range(levels - 2):
        inner = wrap(kind, key, inner)
    return RawBSONDocument(wrap(kind, b"a", inner) if levels > 1 else inner)


def _ext(v):
    if isinstance(v, dict):
        if set(v) == {"$numberLong"}:
            return bson.Int64(int(v["$numberLong"]))
        if set(v) == {"$binary"}:
            return base64.b64decode(v["$binary"])
        if set(v) == {"$ordered"}:
            return {k: _ext(x) for k, x in v["$ordered"]}
        if set(v) == {"$nested"}:
            return nested(v["$nested"])
        return {k: _ext(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_ext(x) for x in v]
    return v


def answer(conn, name, lname, cmd, scenario):
    """Returns (reply, sleep seconds, close) for "currentOp", or None for any other command."""
    del conn, name
    if lname != "currentop":
        return None
    table = scenario.get("currentop")
    if table is None:
        return None
    op = cmd.get("op")
    entry = table.get("$all", table.get(op if isinstance(op, str) else "", []))
    entry = copy.deepcopy(entry)
    if isinstance(entry, dict) and "$error" in entry:
        e = entry["$error"]
        reply = {"ok": 0.0, "errmsg": e.get("errmsg", "error"), "code": e.get("code", 8000)}
        if e.get("codeName") is not None:
            reply["codeName"] = e["codeName"]
        return reply, 0, False
    return {"inprog": _ext(entry), "ok": 1.0}, 0, False

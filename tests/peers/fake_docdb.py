#!/usr/bin/python3
"""A fake DocumentDB: a real MongoDB wire-protocol server for tests, driven by the real driver.

Usage: fake_docdb.py [--scenario FILE] [--tls-cert PEM --tls-key PEM [--tls-ca PEM]]

Prints two lines on stdout: the database port, then the control port (both on 127.0.0.1).
The database port speaks the legacy OP_QUERY/OP_REPLY handshake and OP_MSG, authenticates
SCRAM-SHA-1 and SCRAM-SHA-256 against the scenario's users, optionally over TLS (client
certificates required when --tls-ca is given), and answers commands from the scenario.

The control port takes one JSON object per line and answers one JSON object per line:
  {"op": "update", "scenario": {...}}   replace the named top-level scenario keys
  {"op": "reply", "name": "cmd", "value": {...} | null}   script (or unscript) one command's reply
  {"op": "commands"}                    the record of commands received so far
  {"op": "connections"}                 the number of accepted database connections
  {"op": "clear"}                       forget the record
Scenario keys:
  users: {name: {"pwd": text, "mechanisms": [..], "roles": [{"role":..,"db":..}] or [text]}}
  hello: fields merged into every hello/isMaster reply (setName, hosts, secondary, ismaster...)
  replies: {command name: reply document}; a reply may hold "$error": {code, codeName, errmsg},
           "$sleep": seconds before answering, "$close": true to drop the connection
  never_answer: true to accept connections and read requests but never answer
  require_auth: false to let unauthenticated connections run every command
In documents, {"$numberLong": "n"} is an Int64 and {"$binary": base64} bytes.
"""
import argparse
import asyncio
import base64
import copy
import datetime
import hashlib
import hmac
import json
import os
import ssl
import struct
import sys
import unicodedata

import bson

import docdb_currentop
import docdb_explain
import docdb_sizes

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013

SCENARIO = {
    "users": {},
    "hello": {},
    "replies": {},
    "never_answer": False,
    "require_auth": True,
}
RECORD = []
CONNECTIONS = 0
# Commands that a server answers before (or without) authentication.
OPEN_COMMANDS = {"ismaster", "hello", "saslstart", "saslcontinue", "ping", "buildinfo", "endsessions",
                 "getnonce", "connectionstatus", "sleep"}


def from_ext(v):
    """Turns the JSON scenario forms into BSON values."""
    if isinstance(v, dict):
        if set(v) == {"$numberLong"}:
            return bson.Int64(int(v["$numberLong"]))
        if set(v) == {"$binary"}:
            return base64.b64decode(v["$binary"])
        if set(v) == {"$nested"}:
            return docdb_currentop.nested(v["$nested"])
        return {k: from_ext(x) for k, x in v.items()}
    if isinstance(v, list):
        return [from_ext(x) for x in v]
    return v


def to_ext(v):
    """Turns BSON values into something json.dumps can write."""
    if isinstance(v, dict):
        return {k: to_ext(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [to_ext(x) for x in v]
    if isinstance(v, bytes):
        return {"$binary": base64.b64encode(v).decode()}
    if isinstance(v, (bool, int, float, str)) or v is None:
        return v
    if isinstance(v, bson.regex.Regex):
        return {"$regularExpression": {"pattern": v.pattern, "options": regex_options(v)}}
    if isinstance(v, bson.decimal128.Decimal128):
        return {"$numberDecimal": str(v)}
    if isinstance(v, bson.timestamp.Timestamp):
        return {"$timestamp": {"t": v.time, "i": v.inc}}
    return str(v)


def regex_options(r):
    """The option letters of a BSON regular expression, as it was sent."""
    if isinstance(r.flags, str):
        return r.flags
    import re
    letters = [(re.I, "i"), (re.L, "l"), (re.M, "m"), (re.S, "s"), (re.U, "u"), (re.X, "x")]
    return "".join(c for f, c in letters if int(r.flags) & int(f))


def err(code, code_name, msg):
    reply = {"ok": 0.0, "errmsg": msg, "code": code}
    if code_name is not None:
        reply["codeName"] = code_name
    return reply


def user_roles(user):
    out = []
    for r in user.get("roles", []):
        out.append({"role": r, "db": "admin"} if isinstance(r, str) else dict(r))
    return out


def saslprep(s):
    return unicodedata.normalize("NFKC", s)


class Scram:
    """The server side of one SCRAM conversation (RFC 5802 with MongoDB's SHA-1 password digest)."""

    def __init__(self, mechanism, user_name, user):
        self.mechanism = mechanism
        self.user_name = user_name
        self.user = user
        self.h = hashlib.sha256 if mechanism == "SCRAM-SHA-256" else hashlib.sha1
        self.hname = "sha256" if mechanism == "SCRAM-SHA-256" else "sha1"
        self.salt = os.urandom(28 if mechanism == "SCRAM-SHA-256" else 16)
        self.iterations = 4096 if mechanism == "SCRAM-SHA-1" else 15000
        self.nonce = None
        self.client_first_bare = None
        self.server_first = None

    def salted_password(self):
        pwd = self.user.get("pwd", "")
        if self.mechanism == "SCRAM-SHA-1":
            secret = hashlib.md5(f"{self.user_name}:mongo:{pwd}".encode()).hexdigest().encode()
        else:
            secret = saslprep(pwd).encode()
        return hashlib.pbkdf2_hmac(self.hname, secret, self.salt, self.iterations)

    def start(self, payload):
        text = payload.decode()
        if not text.startswith("n,,"):
            return None
        self.client_first_bare = text[3:]
        attrs = dict(p.split("=", 1) for p in self.client_first_bare.split(","))
        self.nonce = attrs["r"] + base64.b64encode(os.urandom(18)).decode()
        self.server_first = f"r={self.nonce},s={base64.b64encode(self.salt).decode()},i={self.iterations}"
        return self.server_first.encode()

    def finish(self, payload):
        text = payload.decode()
        without_proof, _, proof = text.rpartition(",p=")
        attrs = dict(p.split("=", 1) for p in without_proof.split(","))
        if attrs.get("r") != self.nonce:
            return None
        auth_message = ",".join([self.client_first_bare, self.server_first, without_proof]).encode()
        salted = self.salted_password()
        client_key = hmac.new(salted, b"Client Key", self.h).digest()
        stored_key = self.h(client_key).digest()
        client_sig = hmac.new(stored_key, auth_message, self.h).digest()
        try:
            given = base64.b64decode(proof)
        except ValueError:
            return None
        if len(given) != len(client_sig):
            return None
        recovered = bytes(a ^ b for a, b in zip(given, client_sig))
        if not hmac.compare_digest(self.h(recovered).digest(), stored_key):
            return None
        server_key = hmac.new(salted, b"Server Key", self.h).digest()
        server_sig = hmac.new(server_key, auth_message, self.h).digest()
        return ("v=" + base64.b64encode(server_sig).decode()).encode()


class Conn:
    def __init__(self, cid, tls_peer):
        self.id = cid
        self.user = None
        self.scram = None
        self.tls_peer = tls_peer

    def hello(self, cmd):
        reply = {
            "ismaster": True,
            "isWritablePrimary": True,
            "maxBsonObjectSize": 16 * 1024 * 1024,
            "maxMessageSizeBytes": 48000000,
            "maxWriteBatchSize": 100000,
            "localTime": datetime.datetime.now(datetime.timezone.utc),
            "minWireVersion": 0,
            "maxWireVersion": 13,
            "connectionId": self.id,
            "readOnly": False,
        }
        if cmd.get("helloOk"):
            reply["helloOk"] = True
        mechs = cmd.get("saslSupportedMechs")
        if isinstance(mechs, str) and "." in mechs:
            name = mechs.split(".", 1)[1]
            user = SCENARIO["users"].get(name)
            if user is not None:
                reply["saslSupportedMechs"] = list(user.get("mechanisms", ["SCRAM-SHA-1", "SCRAM-SHA-256"]))
        reply.update(from_ext(SCENARIO.get("hello", {})))
        if reply.get("secondary"):
            reply["ismaster"] = False
            reply["isWritablePrimary"] = False
        reply["ok"] = 1.0
        return reply

    def sasl_start(self, cmd):
        mech = cmd.get("mechanism")
        if mech not in ("SCRAM-SHA-1", "SCRAM-SHA-256"):
            return err(2, "BadValue", f"Received authentication for mechanism {mech} which is unknown or not enabled")
        payload = bytes(cmd.get("payload", b""))
        try:
            bare = payload.decode()[3:]
            attrs = dict(p.split("=", 1) for p in bare.split(","))
            name = attrs["n"].replace("=2C", ",").replace("=3D", "=")
        except (ValueError, KeyError, UnicodeDecodeError):
            return err(17, "ProtocolError", "invalid SCRAM client-first message")
        user = SCENARIO["users"].get(name)
        if user is None or mech not in user.get("mechanisms", ["SCRAM-SHA-1", "SCRAM-SHA-256"]):
            # A real server does not tell an unknown user from a wrong password.
            return err(18, "AuthenticationFailed", "Authentication failed.")
        self.scram = Scram(mech, name, user)
        first = self.scram.start(payload)
        if first is None:
            return err(17, "ProtocolError", "invalid SCRAM client-first message")
        return {"conversationId": 1, "done": False, "payload": first, "ok": 1.0}

    def sasl_continue(self, cmd):
        if self.scram is None:
            return err(17, "ProtocolError", "No SASL session state found")
        if self.scram.server_first is None:
            return err(17, "ProtocolError", "No SASL session state found")
        final = self.scram.finish(bytes(cmd.get("payload", b"")))
        if final is None:
            self.scram = None
            return err(18, "AuthenticationFailed", "Authentication failed.")
        self.user = self.scram.user_name
        self.scram = None
        return {"conversationId": 1, "done": True, "payload": final, "ok": 1.0}

    def connection_status(self):
        users, roles = [], []
        if self.user is not None:
            users.append({"user": self.user, "db": "admin"})
            roles = user_roles(SCENARIO["users"].get(self.user, {}))
        return {"authInfo": {"authenticatedUsers": users, "authenticatedUserRoles": roles}, "ok": 1.0}

    def create_user(self, cmd):
        name = cmd.get("createUser")
        if not isinstance(name, str) or not name:
            return err(2, "BadValue", "User name must be a non-empty string")
        if name in SCENARIO["users"]:
            return err(51003, "Location51003", f"User \"{name}@admin\" already exists")
        roles = []
        for r in cmd.get("roles", []):
            roles.append(r if isinstance(r, str) else {"role": r.get("role"), "db": r.get("db", "admin")})
        SCENARIO["users"][name] = {"pwd": cmd.get("pwd", ""), "mechanisms": ["SCRAM-SHA-1", "SCRAM-SHA-256"],
                                   "roles": roles}
        return {"ok": 1.0}

    def dispatch(self, cmd, op="msg"):
        """Returns (reply, sleep seconds, close)."""
        if not cmd:
            return err(59, "CommandNotFound", "no command"), 0, False
        name = next(iter(cmd))
        lname = name.lower()
        # The handshake and the monitors' hellos (OP_QUERY) are never scripted: a scripted
        # "isMaster" is the command a task runs, not the connection's own hello.
        handshake = op == "query" and lname in ("ismaster", "hello")
        scripted = None if handshake else SCENARIO["replies"].get(name)
        if scripted is not None:
            scripted = from_ext(copy.deepcopy(scripted))
            delay = scripted.pop("$sleep", 0)
            close = scripted.pop("$close", False)
            if "$error" in scripted:
                e = scripted["$error"]
                return err(e.get("code", 8000), e.get("codeName", "AtlasError"), e.get("errmsg", "error")), delay, close
            scripted.setdefault("ok", 1.0)
            return scripted, delay, close
        if lname in ("ismaster", "hello"):
            return self.hello(cmd), 0, False
        if lname == "saslstart":
            return self.sasl_start(cmd), 0, False
        if lname == "saslcontinue":
            return self.sasl_continue(cmd), 0, False
        if (SCENARIO.get("require_auth", True) and self.user is None and lname not in OPEN_COMMANDS
                and SCENARIO["users"]):
            return err(13, "Unauthorized", f"command {name} requires authentication"), 0, False
        if lname == "ping":
            return {"ok": 1.0}, 0, False
        if lname == "sleep":
            return {"ok": 1.0}, float(cmd.get("secs", 1)), False
        if lname == "connectionstatus":
            return self.connection_status(), 0, False
        if lname == "createuser":
            return self.create_user(cmd), 0, False
        if lname == "buildinfo":
            return {"version": "5.0.0", "versionArray": [5, 0, 0, 0], "ok": 1.0}, 0, False
        if lname == "serverstatus":
            return {"host": "fake-docdb", "version": "5.0.0", "process": "mongod", "uptime": 100.0,
                    "connections": {"current": CONNECTIONS, "available": 1000000}, "ok": 1.0}, 0, False
        if lname == "endsessions":
            return {"ok": 1.0}, 0, False
        answered = docdb_currentop.answer(self, name, lname, cmd, SCENARIO)
        if answered is not None:
            return answered
        answered = docdb_explain.answer(self, name, lname, cmd, SCENARIO, from_ext)
        if answered is not None:
            return answered
        sized = docdb_sizes.answer(self, name, lname, cmd, SCENARIO)
        if sized is not None:
            return sized
        return err(59, "CommandNotFound", f"no such command: '{name}'"), 0, False


def record(conn, op, db, cmd):
    entry = {"conn": conn.id, "op": op, "db": db, "name": next(iter(cmd), ""), "user": conn.user,
             "doc": to_ext(cmd)}
    RECORD.append(entry)


def frame(request_id, response_to, opcode, body):
    return struct.pack("<iiii", 16 + len(body), request_id, response_to, opcode) + body


def read_cstring(buf, pos):
    end = buf.index(b"\x00", pos)
    return buf[pos:end].decode(), end + 1


async def serve_db(reader, writer):
    global CONNECTIONS
    CONNECTIONS += 1
    sslobj = writer.get_extra_info("ssl_object")
    conn = Conn(CONNECTIONS, sslobj.getpeercert() if sslobj else None)
    next_id = 1
    try:
        while True:
            header = await reader.readexactly(16)
            length, request_id, _, opcode = struct.unpack("<iiii", header)
            if length < 16 or length > 48 * 1024 * 1024:
                return
            body = await reader.readexactly(length - 16)
            if SCENARIO.get("never_answer"):
                continue
            if opcode == OP_QUERY:
                pos = 4
                full_name, pos = read_cstring(body, pos)
                pos += 8
                (doc_len,) = struct.unpack_from("<i", body, pos)
                query = bson.decode(body[pos:pos + doc_len])
                if "$query" in query:
                    query = query["$query"]
                db = full_name.split(".", 1)[0]
                record(conn, "query", db, query)
                reply, delay, close = conn.dispatch(query, "query")
                if delay:
                    await asyncio.sleep(delay)
                if close:
                    return
                out = struct.pack("<iqii", 0, 0, 0, 1) + bson.encode(reply)
                writer.write(frame(next_id, request_id, OP_REPLY, out))
            elif opcode == OP_MSG:
                (flags,) = struct.unpack_from("<I", body, 0)
                end = len(body) - (4 if flags & 1 else 0)
                pos = 4
                cmd = None
                sequences = {}
                while pos < end:
                    kind = body[pos]
                    pos += 1
                    (size,) = struct.unpack_from("<i", body, pos)
                    if kind == 0:
                        cmd = bson.decode(body[pos:pos + size])
                        pos += size
                    else:
                        seq_end = pos + size
                        ident, p = read_cstring(body, pos + 4)
                        docs = []
                        while p < seq_end:
                            (dl,) = struct.unpack_from("<i", body, p)
                            docs.append(bson.decode(body[p:p + dl]))
                            p += dl
                        sequences[ident] = docs
                        pos = seq_end
                if cmd is None:
                    return
                cmd.update(sequences)
                db = cmd.get("$db", "admin")
                record(conn, "msg", db, cmd)
                reply, delay, close = conn.dispatch(cmd)
                if delay:
                    await asyncio.sleep(delay)
                if close:
                    return
                if flags & 2:  # moreToCome: the client wants no answer
                    continue
                out = struct.pack("<IB", 0, 0) + bson.encode(reply)
                writer.write(frame(next_id, request_id, OP_MSG, out))
            else:
                return
            next_id += 1
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            writer.close()
        except Exception:  # noqa: BLE001 - the peer is going away either way
            pass


async def serve_control(reader, writer):
    try:
        while True:
            line = await reader.readline()
            if not line:
                return
            try:
                msg = json.loads(line)
                op = msg.get("op")
                if op == "update":
                    for k, v in msg.get("scenario", {}).items():
                        SCENARIO[k] = v
                    answer = {"ok": True}
                elif op == "reply":
                    if msg.get("value") is None:
                        SCENARIO["replies"].pop(msg["name"], None)
                    else:
                        SCENARIO["replies"][msg["name"]] = msg["value"]
                    answer = {"ok": True}
                elif op == "commands":
                    answer = {"ok": True, "commands": RECORD}
                elif op == "connections":
                    answer = {"ok": True, "connections": CONNECTIONS}
                elif op == "clear":
                    RECORD.clear()
                    answer = {"ok": True}
                elif op == "scenario":
                    answer = {"ok": True, "scenario": to_ext(SCENARIO)}
                else:
                    answer = {"ok": False, "error": f"unknown op {op!r}"}
            except (ValueError, KeyError, TypeError) as e:
                answer = {"ok": False, "error": str(e)}
            writer.write((json.dumps(answer) + "\n").encode())
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--tls-ca")
    args = ap.parse_args()
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            SCENARIO.update(json.load(f))
    ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        if args.tls_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.tls_ca)
    db = await asyncio.start_server(serve_db, "127.0.0.1", 0, ssl=ctx)
    control = await asyncio.start_server(serve_control, "127.0.0.1", 0)
    print(db.sockets[0].getsockname()[1], flush=True)
    print(control.sockets[0].getsockname()[1], flush=True)
    # TLS handshakes that the client aborts are expected in tests; keep stderr quiet about them.
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: None)
    await asyncio.gather(db.serve_forever(), control.serve_forever())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

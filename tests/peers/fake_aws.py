#!/usr/bin/python3
"""A loopback stand-in for the AWS endpoints the agent calls.

Usage: fake_aws.py SCENARIO.json RECORD.jsonl

It binds 127.0.0.1 on a free port and prints the port as its first line. Every request is
appended to RECORD.jsonl (method, path, headers, body, whether its signature checked out).
Signed requests are verified with this file's own SigV4 implementation against the keys the
scenario names plus every temporary key this fake has handed out; a bad signature gets 403.

Scenario keys (all optional):
  keys              {access key id: secret}
  ssm               {path: [page, page, ...]}, a page being a list of parameter objects (or null)
  ssm_repeat_token  [paths]: the last page of such a path repeats the token it was asked with
  ssm_error         {"status", "type", "message"}: every GetParametersByPath fails this way
  ssm_empty_reply   true: GetParametersByPath answers 200 with an empty body
  sts               {"token": expected web identity token, "access_key", "secret", "session_token", "expiration"}
  imds              {"role", "access_key", "secret", "token", "expiration"}
  container         {"authorization", "access_key", "secret", "token", "expiration"}
  query             {Action: {"status", "body"}}   canned query-protocol answers
  json              {X-Amz-Target: {"status", "body"}}   canned JSON 1.1 answers
  cloud             CloudWatch, RDS and CloudWatch Logs (see aws_cloud.py)
  assume_role       STS AssumeRole (see aws_sts.py)
"""
import hashlib
import hmac
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import aws_cloud
import aws_sts

SCENARIO = json.load(open(sys.argv[1]))
RECORD = sys.argv[2]
LOCK = threading.Lock()
KEYS = dict(SCENARIO.get("keys", {}))  # access key -> (secret, token or None)
KEYS = {k: (v, None) for k, v in KEYS.items()}
IMDS_TOKEN = "imds-session-token-1"


def remember(creds):
    if creds and creds.get("access_key"):
        KEYS[creds["access_key"]] = (creds["secret"], creds.get("session_token") or creds.get("token"))


for section in ("sts", "imds", "container"):
    remember(SCENARIO.get(section))
for issued in aws_sts.issued(SCENARIO):
    remember(issued)


def enc(s, keep_slash):
    safe = "-._~" + ("/" if keep_slash else "")
    return urllib.parse.quote(s, safe=safe)


def canonical_query(q):
    pairs = []
    for piece in q.split("&"):
        if not piece:
            continue
        k, _, v = piece.partition("=")
        pairs.append((enc(urllib.parse.unquote(k), False), enc(urllib.parse.unquote(v), False)))
    return "&".join(f"{k}={v}" for k, v in sorted(pairs))


def check_signature(method, raw_path, headers, body):
    """Returns (ok, access key, reason)."""
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False, "", "no SigV4 authorization"
    fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    akid, date, region, service, term = fields["Credential"].split("/")
    if akid not in KEYS:
        return False, akid, "unknown access key"
    secret, token = KEYS[akid]
    if token is not None and headers.get("x-amz-security-token") != token:
        return False, akid, "missing or wrong security token"
    signed = fields["SignedHeaders"].split(";")
    for must in ("host", "x-amz-date"):
        if must not in signed:
            return False, akid, must + " not signed"
    if "x-amz-security-token" in headers and "x-amz-security-token" not in signed:
        return False, akid, "security token not signed"
    if "x-amz-target" in headers and "x-amz-target" not in signed:
        return False, akid, "target not signed"
    amz_date = headers.get("x-amz-date", "")
    if amz_date[:8] != date:
        return False, akid, "date mismatch"
    path, _, query = raw_path.partition("?")
    canon_headers = "".join(f"{h}:{' '.join(headers.get(h, '').split())}\n" for h in signed)
    creq = "\n".join([method, enc(path, True), canonical_query(query), canon_headers,
                      ";".join(signed), hashlib.sha256(body).hexdigest()])
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, f"{date}/{region}/{service}/{term}",
                     hashlib.sha256(creq.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (date, region, service, term):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    want = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, fields["Signature"]):
        return False, akid, "signature mismatch"
    return True, akid, ""


def creds_json(c, token_key):
    out = {"AccessKeyId": c["access_key"], "SecretAccessKey": c["secret"],
           "Expiration": c.get("expiration", "2099-01-01T00:00:00Z")}
    tok = c.get("session_token") or c.get("token")
    if tok:
        out[token_key] = tok
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json", delay=0):
        time.sleep(delay)
        # The record is on disk before the client can see the answer.
        with LOCK, open(RECORD, "a") as f:
            f.write(json.dumps(self.rec) + "\n")
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", "req-1")
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        rec = {"method": self.command, "path": self.path, "headers": headers,
               "body": body.decode("utf-8", "replace")}
        self.rec = rec
        self.route(rec, headers, body)

    do_GET = do_POST = do_PUT = handle_any

    def route(self, rec, headers, body):
        path = self.path
        if path == "/latest/api/token":
            if self.command != "PUT" or "x-aws-ec2-metadata-token-ttl-seconds" not in headers:
                return self.reply(400, "bad token request", "text/plain")
            return self.reply(200, IMDS_TOKEN, "text/plain")
        if path.startswith("/latest/meta-data/"):
            if headers.get("x-aws-ec2-metadata-token") != IMDS_TOKEN:
                return self.reply(401, "", "text/plain")
            imds = SCENARIO.get("imds")
            base = "/latest/meta-data/iam/security-credentials/"
            if not imds:
                return self.reply(404, "", "text/plain")
            if path == base:
                return self.reply(200, imds["role"] + "\n", "text/plain")
            if path == base + imds["role"]:
                doc = creds_json(imds, "Token")
                doc.update({"Code": "Success", "Type": "AWS-HMAC"})
                return self.reply(200, json.dumps(doc))
            return self.reply(404, "", "text/plain")
        if path.startswith("/container/"):
            c = SCENARIO.get("container")
            if not c:
                return self.reply(404, "{}")
            if c.get("authorization") and headers.get("authorization") != c["authorization"]:
                return self.reply(403, '{"message":"bad authorization"}')
            return self.reply(200, json.dumps(creds_json(c, "Token")))

        target = headers.get("x-amz-target")
        if target is None:
            form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
            rec["form"] = form
            action = form.get("Action", "")
            if action == "AssumeRoleWithWebIdentity":
                return self.sts(rec, headers, form)
            ok, akid, why = check_signature(self.command, self.path, headers, body)
            rec.update(signed_ok=ok, access_key=akid, reason=why)
            if not ok:
                return self.reply(403, "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>" + why +
                                  "</Message></Error><RequestId>req-1</RequestId></ErrorResponse>", "text/xml")
            got = aws_sts.answer(action, form, rec, SCENARIO)
            if got:
                return self.reply(*got)
            got = aws_cloud.answer("query", action, form, SCENARIO)
            if got:
                return self.reply(*got[:3], delay=got[3])
            canned = SCENARIO.get("query", {}).get(action)
            if not canned:
                return self.reply(400, "<ErrorResponse><Error><Code>InvalidAction</Code><Message>unknown " + action +
                                  "</Message></Error></ErrorResponse>", "text/xml")
            return self.reply(canned.get("status", 200), canned["body"], "text/xml")

        ok, akid, why = check_signature(self.command, self.path, headers, body)
        rec.update(signed_ok=ok, access_key=akid, reason=why)
        if not ok:
            return self.reply(400, json.dumps({"__type": "com.amazon.coral.service#InvalidSignatureException",
                                               "message": why}), "application/x-amz-json-1.1")
        if target == "AmazonSSM.GetParametersByPath":
            return self.ssm(json.loads(body or b"{}"))
        got = aws_cloud.answer("json", target, json.loads(body or b"{}"), SCENARIO)
        if got:
            return self.reply(*got[:3], delay=got[3])
        canned = SCENARIO.get("json", {}).get(target)
        if not canned:
            return self.reply(400, json.dumps({"__type": "UnknownOperationException", "message": target}))
        return self.reply(canned.get("status", 200), canned["body"], "application/x-amz-json-1.1")

    def sts(self, rec, headers, form):
        cfg = SCENARIO.get("sts")
        rec["signed_ok"] = "authorization" in headers
        if not cfg or form.get("WebIdentityToken") != cfg["token"]:
            return self.reply(400, "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>token refused"
                              "</Message></Error><RequestId>req-1</RequestId></ErrorResponse>", "text/xml")
        c = creds_json(cfg, "SessionToken")
        xml = ("<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
               "<AssumeRoleWithWebIdentityResult><Credentials>"
               f"<AccessKeyId>{c['AccessKeyId']}</AccessKeyId><SecretAccessKey>{c['SecretAccessKey']}</SecretAccessKey>"
               f"<SessionToken>{c.get('SessionToken', '')}</SessionToken><Expiration>{c['Expiration']}</Expiration>"
               "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>")
        return self.reply(200, xml, "text/xml")

    def ssm(self, req):
        err = SCENARIO.get("ssm_error")
        if err:
            return self.reply(err.get("status", 400), json.dumps({"__type": err["type"], "message": err["message"]}),
                              "application/x-amz-json-1.1")
        if SCENARIO.get("ssm_empty_reply"):
            return self.reply(200, "", "application/x-amz-json-1.1")
        pages = SCENARIO.get("ssm", {}).get(req.get("Path"), [[]])
        token = req.get("NextToken", "")
        index = int(token.split("-")[1]) if token.startswith("page-") else 0
        index = min(index, len(pages) - 1)
        out = {"Parameters": pages[index]}
        if index + 1 < len(pages):
            out["NextToken"] = f"page-{index + 1}"
        elif token and req.get("Path") in SCENARIO.get("ssm_repeat_token", []):
            out["NextToken"] = token
        return self.reply(200, json.dumps(out), "application/x-amz-json-1.1")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

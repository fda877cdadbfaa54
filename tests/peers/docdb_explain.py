"""Explain and index listing for the fake DocumentDB (imported by fake_docdb.py).

Scenario key "explain":
  plans:   {collection: reply or rule}; a rule may hold "$error": {code, codeName, errmsg} (an ok:0
           reply; "code" may be a float such as 13.0, "codeName" null to leave it out), "$raw":
           a whole reply sent as given (e.g. without "ok"), "$sleep": seconds before answering.
           Without an entry the reply is the plan this database gives for the command: a
           COLLSCAN (an IXSCAN under FETCH when the filter's field is in "indexed"), a SORT on
           top when the find has a sort, numbers in the statistics as strings.
  indexes: {collection: [index documents] or {"$error": {...}} or "$missing"}; default: the _id
           index only.
  indexed: [field names that have an index]
Answers (reply, sleep, close) for "explain", "aggregate" with explain: true, and "listIndexes".
"""
import copy

import bson


def _err(e):
    reply = {"ok": 0.0, "errmsg": e.get("errmsg", "error"), "code": e.get("code", 8000)}
    if e.get("codeName", "AtlasError") is not None:
        reply["codeName"] = e.get("codeName", "AtlasError")
    return reply


def _parsed(filter_doc):
    """The parsed query of a filter: {f: v} becomes {f: {"$eq": v}}; several fields an $and."""
    if not isinstance(filter_doc, dict):
        return {}
    parts = []
    for k, v in filter_doc.items():
        if k.startswith("$") or (isinstance(v, dict) and v and next(iter(v)).startswith("$")):
            parts.append({k: v})
        elif isinstance(v, bson.regex.Regex):  # as a server parses /re/: an operator, no equality
            parts.append({k: {"$regex": v.pattern}})
        else:
            parts.append({k: {"$eq": v}})
    if len(parts) == 1:
        return parts[0]
    return {"$and": parts} if parts else {}


def _plan_for(db, coll, filter_doc, sort, indexed):
    fields = list(filter_doc) if isinstance(filter_doc, dict) else []
    if fields and fields[0] in indexed:
        plan = {"stage": "FETCH", "inputStage": {"stage": "IXSCAN", "indexName": fields[0] + "_1"}}
    else:
        plan = {"stage": "COLLSCAN"}
    if sort:
        plan = {"stage": "SORT", "inputStage": plan}
    return {
        "queryPlanner": {"plannerVersion": 1, "namespace": f"{db}.{coll}",
                         "parsedQuery": _parsed(filter_doc), "winningPlan": plan},
        "executionStats": {"executionSuccess": True, "executionTimeMillis": "0.042", "nReturned": "0"},
        "serverInfo": {"host": "fake-docdb", "port": 27017, "version": "5.0.0"},
        "ok": 1.0,
    }


def _scripted(rule, from_ext):
    rule = from_ext(copy.deepcopy(rule))
    delay = rule.pop("$sleep", 0) if isinstance(rule, dict) else 0
    if isinstance(rule, dict) and "$error" in rule:
        return _err(rule["$error"]), delay, False
    if isinstance(rule, dict) and "$raw" in rule:
        return rule["$raw"], delay, False
    rule.setdefault("ok", 1.0)
    return rule, delay, False


def answer(conn, name, lname, cmd, scenario, from_ext=lambda v: v):
    cfg = scenario.get("explain") or {}
    db = cmd.get("$db", "admin")
    indexed = cfg.get("indexed", [])
    if lname == "explain":
        inner = cmd.get("explain")
        if not isinstance(inner, dict) or not inner:
            return _err({"code": 9, "codeName": "FailedToParse", "errmsg": "explain needs a command"}), 0, False
        kind = next(iter(inner))
        coll = inner.get(kind)
        if kind != "find" or not isinstance(coll, str):
            return _err({"code": 59, "codeName": "CommandNotFound",
                         "errmsg": f"explain of '{kind}' is not supported"}), 0, False
        rule = cfg.get("plans", {}).get(coll)
        if rule is not None:
            return _scripted(rule, from_ext)
        return _plan_for(db, coll, inner.get("filter"), inner.get("sort"), indexed), 0, False
    if lname == "aggregate" and cmd.get("explain") is True:
        coll = cmd.get("aggregate")
        rule = cfg.get("plans", {}).get(coll)
        if rule is not None:
            return _scripted(rule, from_ext)
        match = {}
        for stage in cmd.get("pipeline") or []:
            if isinstance(stage, dict) and "$match" in stage:
                match = stage["$match"]
                break
        inner = _plan_for(db, coll, match, None, indexed)
        return {"stages": [{"$cursor": {"queryPlanner": inner["queryPlanner"]}}], "ok": 1.0}, 0, False
    if lname == "listindexes":
        coll = cmd.get("listIndexes")
        spec = cfg.get("indexes", {}).get(coll)
        if spec == "$missing":
            return _err({"code": 26, "codeName": "NamespaceNotFound", "errmsg": f"ns does not exist: {db}.{coll}"}), 0, False
        if isinstance(spec, dict) and "$error" in spec:
            return _err(spec["$error"]), 0, False
        if spec is None:
            spec = [{"v": 2, "key": {"_id": 1}, "name": "_id_"}]
        return {"cursor": {"id": bson.Int64(0), "ns": f"{db}.{coll}", "firstBatch": from_ext(copy.deepcopy(spec))},
                "ok": 1.0}, 0, False
    return None

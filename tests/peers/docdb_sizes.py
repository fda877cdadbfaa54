"""Databases, collections and their sizes for the fake DocumentDB (listDatabases,
listCollections, collStats), under the scenario key "sizes":

  databases: {db: {"collections": {coll: {count, size, avgObjSize, storageSize, nindexes,
              totalIndexSize}}, "views": [name, ...]}}       collections declared one by one
  generate:  [{"db_prefix": "gen", "databases": 3, "coll_prefix": "c", "collections": 20000}]
             databases gen0..gen2 with collections c0..c19999; collection i of database j has
             count i+1, size 10*(i+1), avgObjSize 10, storageSize 4096*(j+1), nindexes 1,
             totalIndexSize 4096
  slow:      {command: seconds}                              answer that command late
  errors:    {command: {code, codeName, errmsg}}             refuse that command (default: code 13)
  stats_errors: {"db.coll": {code, codeName, errmsg}}        refuse collStats of one collection

"admin", "config" and "local" are always listed, as a real server lists them.
"""
import bson

STAT_KEYS = ("count", "size", "avgObjSize", "storageSize", "nindexes", "totalIndexSize")


def _error(e):
    reply = {"ok": 0.0, "code": e.get("code", 13),
             "errmsg": e.get("errmsg", "not authorized to execute command")}
    name = e.get("codeName", "Unauthorized" if reply["code"] == 13 else None)
    if name is not None:
        reply["codeName"] = name
    return reply


def _generated(sizes):
    for g in sizes.get("generate", []):
        for j in range(int(g.get("databases", 1))):
            yield f'{g.get("db_prefix", "gen")}{j}', j, g


def _database_names(sizes):
    names = ["admin", "config", "local"] + list(sizes.get("databases", {}))
    names += [name for name, _, _ in _generated(sizes)]
    return names


def _collections(sizes, db):
    """[(name, type)] of one database."""
    declared = sizes.get("databases", {}).get(db)
    if declared is not None:
        out = [(c, "collection") for c in declared.get("collections", {})]
        return out + [(v, "view") for v in declared.get("views", [])]
    for name, _, g in _generated(sizes):
        if name == db:
            prefix = g.get("coll_prefix", "c")
            return [(f"{prefix}{i}", "collection") for i in range(int(g.get("collections", 0)))]
    return []


def _stats(sizes, db, coll):
    declared = sizes.get("databases", {}).get(db)
    if declared is not None:
        s = declared.get("collections", {}).get(coll)
        return None if s is None else {k: float(s.get(k, 0)) for k in STAT_KEYS}
    for name, j, g in _generated(sizes):
        prefix = g.get("coll_prefix", "c")
        if name == db and coll.startswith(prefix) and coll[len(prefix):].isdigit():
            i = int(coll[len(prefix):])
            if i < int(g.get("collections", 0)):
                return {"count": float(i + 1), "size": float(10 * (i + 1)), "avgObjSize": 10.0,
                        "storageSize": float(4096 * (j + 1)), "nindexes": 1.0, "totalIndexSize": 4096.0}
    return None


def answer(conn, name, lname, cmd, scenario):
    """(reply, sleep seconds, close) for the size commands, else None."""
    if lname not in ("listdatabases", "listcollections", "collstats"):
        return None
    sizes = scenario.get("sizes", {})
    delay = float(sizes.get("slow", {}).get(name, 0))
    refusal = sizes.get("errors", {}).get(name)
    if refusal is not None:
        return _error(refusal), delay, False
    db = cmd.get("$db", "admin")
    if lname == "listdatabases":
        dbs = [{"name": n, "sizeOnDisk": 0.0, "empty": False} for n in _database_names(sizes)]
        return {"databases": dbs, "totalSize": 0.0, "ok": 1.0}, delay, False
    if lname == "listcollections":
        wanted = (cmd.get("filter") or {}).get("type")
        batch = [{"name": c, "type": t} for c, t in _collections(sizes, db) if wanted is None or t == wanted]
        cursor = {"id": bson.Int64(0), "ns": f"{db}.$cmd.listCollections", "firstBatch": batch}
        return {"cursor": cursor, "ok": 1.0}, delay, False
    coll = cmd.get(name)
    failure = sizes.get("stats_errors", {}).get(f"{db}.{coll}")
    if failure is not None:
        return _error(failure), delay, False
    stats = _stats(sizes, db, coll) if isinstance(coll, str) else None
    if stats is None:
        return _error({"code": 26, "codeName": "NamespaceNotFound", "errmsg": f"ns not found: {db}.{coll}"}), \
            delay, False
    return dict(stats, ns=f"{db}.{coll}", ok=1.0), delay, False

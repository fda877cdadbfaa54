"""CloudWatch, RDS and CloudWatch Logs answers for fake_aws.py (scenario key "cloud").

answer(kind, op, req, scenario): kind "query" (op the Action, req the form) or "json" (op the
X-Amz-Target, req the decoded body). Returns (status, body, content type, delay seconds) or
None when the operation is not one of these.

Scenario "cloud" (all optional):
  metrics      [{"Namespace", "MetricName", "Dimensions": [{"Name", "Value"}]}]; ListMetrics
               answers those of the namespace whose dimensions hold the filter exactly
  page_size    metrics per ListMetrics page (default 500)
  datapoints   {MetricName: [{"Timestamp", "SampleCount", "Sum", "Minimum", "Maximum"}]}; a
               metric not named gets one point (5, 10, 1, 3) stamped at the request's EndTime
  clusters     {DBClusterIdentifier: {"Engine", "EngineVersion", "MultiAZ"}}
  instances    {DBInstanceIdentifier: {"DBInstanceClass", "Engine", "EngineVersion",
                "MonitoringInterval", "EnhancedMonitoringResourceArn"}}
  log_events   {stream: [{"timestamp", "message"}]}; GetLogEvents answers the newest event at
               or after startTime; a timestamp "now" is the time of each request (ms), for
               tests on the real clock
  errors       {op: [error or null, ...]}: the n-th call of op fails with the n-th entry
               ({"status", "code", "message"}; null answers normally); later calls answer normally
  always_fail  {op: error}: every call of op fails
  delay        {op: seconds}: every answer of op waits that long; {op: [seconds, ...]}: the
               n-th call waits the n-th entry, later calls none
"""
import json
import threading
import time
from xml.sax.saxutils import escape

LOCK = threading.Lock()
CALLS = {}

CW_NS = "http://monitoring.amazonaws.com/doc/2010-08-01/"
RDS_NS = "http://rds.amazonaws.com/doc/2014-10-31/"
OPS = {"ListMetrics", "GetMetricStatistics", "DescribeDBClusters", "DescribeDBInstances",
       "Logs_20140328.GetLogEvents"}


def xml_error(ns, err):
    return (err.get("status", 400),
            f'<ErrorResponse xmlns="{ns}"><Error><Type>Sender</Type><Code>{escape(err["code"])}</Code>'
            f'<Message>{escape(err.get("message", ""))}</Message></Error><RequestId>req-1</RequestId>'
            '</ErrorResponse>', "text/xml")


def json_error(err):
    return (err.get("status", 400),
            json.dumps({"__type": "com.amazonaws.logs#" + err["code"], "message": err.get("message", "")}),
            "application/x-amz-json-1.1")


def scripted(op, cfg):
    """The call's (error or None, delay)."""
    with LOCK:
        n = CALLS.get(op, 0)
        CALLS[op] = n + 1
    delay = cfg.get("delay", {}).get(op, 0)
    if isinstance(delay, list):
        delay = delay[n] if n < len(delay) else 0
    if op in cfg.get("always_fail", {}):
        return cfg["always_fail"][op], delay
    script = cfg.get("errors", {}).get(op, [])
    return (script[n] if n < len(script) else None), delay


def members(items):
    return "".join(f"<member>{i}</member>" for i in items)


def dims_from(form, prefix="Dimensions.member."):
    out, i = [], 1
    while f"{prefix}{i}.Name" in form:
        out.append({"Name": form[f"{prefix}{i}.Name"], "Value": form.get(f"{prefix}{i}.Value", "")})
        i += 1
    return out


def list_metrics(cfg, form):
    want = dims_from(form)
    found = [m for m in cfg.get("metrics", []) if m.get("Namespace") == form.get("Namespace")
             and all(d in m.get("Dimensions", []) for d in want)]
    size = cfg.get("page_size", 500)
    token = form.get("NextToken", "")
    index = int(token.split("-")[1]) if token.startswith("page-") else 0
    page = found[index * size:(index + 1) * size]
    items = []
    for m in page:
        d = members(f"<Name>{escape(x['Name'])}</Name><Value>{escape(x['Value'])}</Value>" for x in m["Dimensions"])
        items.append(f"<Dimensions>{d}</Dimensions><MetricName>{escape(m['MetricName'])}</MetricName>"
                     f"<Namespace>{escape(m['Namespace'])}</Namespace>")
    next_token = f"<NextToken>page-{index + 1}</NextToken>" if (index + 1) * size < len(found) else ""
    return (200, f'<ListMetricsResponse xmlns="{CW_NS}"><ListMetricsResult><Metrics>{members(items)}</Metrics>'
            f'{next_token}</ListMetricsResult></ListMetricsResponse>', "text/xml")


def metric_statistics(cfg, form):
    points = cfg.get("datapoints", {}).get(form.get("MetricName"))
    if points is None:
        points = [{"Timestamp": form.get("EndTime"), "SampleCount": 5, "Sum": 10, "Minimum": 1, "Maximum": 3}]
    items = []
    for p in points:
        items.append("".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in p.items()) + "<Unit>Percent</Unit>")
    return (200, f'<GetMetricStatisticsResponse xmlns="{CW_NS}"><GetMetricStatisticsResult>'
            f'<Label>{escape(form.get("MetricName", ""))}</Label><Datapoints>{members(items)}</Datapoints>'
            '</GetMetricStatisticsResult></GetMetricStatisticsResponse>', "text/xml")


def describe(cfg, action, key, collection, element, ident):
    found = cfg.get(collection, {}).get(ident)
    if found is None:
        code = "DBClusterNotFoundFault" if element == "DBCluster" else "DBInstanceNotFound"
        return xml_error(RDS_NS, {"status": 404, "code": code, "message": f"{ident} not found"})
    fields = "".join(f"<{k}>{escape(str(v).lower() if isinstance(v, bool) else str(v))}</{k}>"
                     for k, v in found.items())
    return (200, f'<{action}Response xmlns="{RDS_NS}"><{action}Result><{collection_tag(element)}>'
            f'<{element}><{key}>{escape(ident)}</{key}>{fields}</{element}></{collection_tag(element)}>'
            f'</{action}Result></{action}Response>', "text/xml")


def collection_tag(element):
    return element + "s"


def log_events(cfg, req):
    now = int(time.time() * 1000)
    events = [dict(e, timestamp=now) if e.get("timestamp") == "now" else e
              for e in cfg.get("log_events", {}).get(req.get("logStreamName"), [])]
    start = req.get("startTime", 0)
    after = [e for e in events if e["timestamp"] >= start]
    chosen = after[-1:] if after else []
    out = [{"timestamp": e["timestamp"], "message": e["message"], "ingestionTime": e["timestamp"]} for e in chosen]
    return (200, json.dumps({"events": out, "nextForwardToken": "f/1", "nextBackwardToken": "b/1"}),
            "application/x-amz-json-1.1")


def answer(kind, op, req, scenario):
    if op not in OPS or "cloud" not in scenario:
        return None  # scenarios without the key keep their canned answers
    cfg = scenario.get("cloud", {})
    err, delay = scripted(op, cfg)
    if err:
        got = json_error(err) if kind == "json" else xml_error(RDS_NS if op.startswith("Describe") else CW_NS, err)
        return got + (delay,)
    if op == "ListMetrics":
        got = list_metrics(cfg, req)
    elif op == "GetMetricStatistics":
        got = metric_statistics(cfg, req)
    elif op == "DescribeDBClusters":
        got = describe(cfg, op, "DBClusterIdentifier", "clusters", "DBCluster", req.get("DBClusterIdentifier", ""))
    elif op == "DescribeDBInstances":
        got = describe(cfg, op, "DBInstanceIdentifier", "instances", "DBInstance", req.get("DBInstanceIdentifier", ""))
    else:
        got = log_events(cfg, req)
    return got + (delay,)

#!/usr/bin/env python3
"""The three forms of one html.fcgi status, read with real parsers: the
OpenMetrics answer with prometheus_client's OpenMetrics parser (which refuses
what the format does not allow), the JSON with json, the plain text line by
line. They must hold the same fields with the same values; the plain text's
fields are printed, one "name: value" a line, for the test that asked.

Usage: status_formats.py TEXT_FILE OPENMETRICS_FILE JSON_FILE
Exit status 77 when prometheus_client is not installed (python3-prometheus-client).
"""
import calendar
import json
import sys
import time

try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed")
    sys.exit(77)

text_file, metrics_file, json_file = sys.argv[1:4]
text = {}
for line in open(text_file, encoding="utf-8").read().splitlines():
    name, _, value = line.partition(": ")
    text[name] = value

families = {f.name: f for f in text_string_to_metric_families(open(metrics_file, encoding="utf-8").read())}
status = json.load(open(json_file, encoding="utf-8"))


def metric(name, **labels):
    for sample in families[name].samples:
        if sample.labels == labels and not sample.name.endswith("_created"):
            return int(sample.value)
    raise KeyError(f"{name}{labels}")


STATES = ["fresh", "idle", "reading", "refused", "ready", "answering", "finishing"]
RULES = {"request_deadline": "at the request deadline", "pace": "at the answer's pace",
         "idle_deadline": "at the idle deadline", "reclaimed": "for a new connection",
         "stray_records": "for stray records", "protocol_error": "for a protocol error",
         "failed_allocation": "for a failed allocation", "over_budget": "over the budget"}
# (plain text name, OpenMetrics family and labels, JSON path): the counts and
# limits, which do not change between the three answers of the test.
FIELDS = [("loops", ("html_fcgi_loops", {}), ["loops"]),
          ("requests answered", ("html_fcgi_requests_answered", {}), ["requests_answered"]),
          ("requests refused", ("html_fcgi_requests_refused", {}), ["requests_refused"]),
          *[(f"closed {how}", ("html_fcgi_connections_closed", {"rule": rule}), ["closed", rule])
            for rule, how in RULES.items()],
          ("budget peak", ("html_fcgi_budget_peak_bytes", {}), ["budget", "peak"]),
          ("budget limit", ("html_fcgi_budget_limit_bytes", {}), ["budget", "limit"]),
          ("descriptors limit", ("html_fcgi_descriptors_limit", {}), ["descriptors", "limit"])]
# What may move between them: the asking connection's state, the budget held,
# the descriptors open.
MOVING = [*[(f"connections {s}", ("html_fcgi_connections", {"state": s}), ["connections", s]) for s in STATES],
          ("budget held", ("html_fcgi_budget_held_bytes", {}), ["budget", "held"]),
          ("descriptors open", ("html_fcgi_descriptors", {}), ["descriptors", "open"])]

problems = []
for name, (family, labels), path in FIELDS + MOVING:
    value = status
    for key in path:
        value = value[key]
    values = {int(text[name]), metric(family, **labels), value}
    if len(values) != 1 and (name, (family, labels), path) in FIELDS:
        problems.append(f"{name}: {sorted(values)}")
# Each answer was asked for on a connection of its own, in this order.
accepted = [int(text["accepted connections"]), metric("html_fcgi_connections_accepted"),
            status["accepted_connections"]]
if accepted != [accepted[0], accepted[0] + 1, accepted[0] + 2]:
    problems.append(f"accepted connections: {accepted}")
started = calendar.timegm(time.strptime(text["start time"], "%Y-%m-%dT%H:%M:%SZ"))
if not started == metric("html_fcgi_start_time_seconds") == status["start_time"]:
    problems.append(f"start time: {text['start time']}, {metric('html_fcgi_start_time_seconds')}, "
                    f"{status['start_time']}")
if len({int(text["start since"]) // 2, metric("html_fcgi_uptime_seconds") // 2, status["start_since"] // 2}) > 2:
    problems.append("start since differs")
if len(text) != len(FIELDS) + len(MOVING) + 3:
    problems.append(f"{len(text)} plain text fields")
for problem in problems:
    print("DIFFERENT:", problem)
if problems:
    sys.exit(1)
for name, value in text.items():
    print(f"{name}: {value}")

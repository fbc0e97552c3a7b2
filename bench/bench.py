#!/usr/bin/env python3
"""Cost of one html.cgi request against the floor of a CGI process, spawned
and under lighttpd, the item page under nginx from html.fcgi and others, and
html.fcgi against event-driven floors over FastCGI and over HTTP.
docs/performance.md tells how; run through scripts/bench, which builds what
this needs."""

import argparse
import concurrent.futures
import dataclasses
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import event_floor
import http_floor
import report
from lighttpd import throughput
from nginx import ITEM_QUERY, side_by_side
from plots import plot, plot_backends
from settings import FULL, SMOKE
from spawning import COUNTED, NAME_LENGTHS, Programs, answer, fresh_copy, instructions, make_floor, \
    measure_request, named_copies, requests, run_env


# The requests whose floors are loaded under lighttpd beside html.cgi.
SERVED = ("empty query", "item, six fields")
LAST_RUN = ("<!-- last run: begin -->", "<!-- last run: end -->")
FLOOR_RUN = ("<!-- floor run: begin -->", "<!-- floor run: end -->")
AIMS = ("<!-- aims: begin -->", "<!-- aims: end -->")
HOSTILE_RUN = ("<!-- hostile run: begin -->", "<!-- hostile run: end -->")
HTTP_RUN = ("<!-- http run: begin -->", "<!-- http run: end -->")


def prepare(static, dynamic, work, smoke):
    """For each request its copies of the programs ({name length: Programs}),
    with a floor built for it; and the floors to serve, {name: (floor, query)}."""
    todo, floors = [], {}
    for number, request in enumerate(requests(smoke)):
        built = work / f"floor-{number:02}"
        make_floor(answer(static, request.query), built, work)
        copies = named_copies(Programs(floor=built, html=static, copy=built, dynamic=dynamic),
                              work / "programs" / f"{number:02}")
        if request.name in SERVED:
            floors[request.name] = (built, request.query)
        todo.append((request, copies))
    return todo, floors


def spawned(todo, settings):
    """RequestFigures for each request of todo."""
    # Instruction counts do not depend on what else runs: count them all at once.
    print("counting instructions", file=sys.stderr)
    with concurrent.futures.ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
        counted = {(number, key): pool.submit(instructions, getattr(copies[NAME_LENGTHS[0]], key),
                                              run_env(request.query))
                   for number, (request, copies) in enumerate(todo) for key in COUNTED}
    rows = []
    for number, (request, copies) in enumerate(todo):
        print(f"measuring {request.name}", file=sys.stderr)
        row = measure_request(request, copies, settings)
        for key in COUNTED:
            getattr(row, key).instr = counted[number, key].result()
        rows.append(row)
    return rows


def between(page, marks, text):
    """page with what stands between the two marks replaced by text."""
    old = page.read_text()
    begin, end = marks
    page.write_text(old[:old.index(begin) + len(begin)] + "\n" + text + old[old.index(end):])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--static", required=True, help="html.cgi linked statically")
    parser.add_argument("--dynamic", required=True, help="html.cgi linked dynamically")
    parser.add_argument("--spawn", required=True, help="the spawn driver")
    parser.add_argument("--work", required=True, help="a folder for floors and scratch files")
    parser.add_argument("--smoke", action="store_true", help="few rounds, short wrk runs")
    parser.add_argument("--docs", help="write the tables into DOCS/performance.md and the plots there")
    parser.add_argument("--fcgi", help="html.fcgi, for its row under nginx")
    parser.add_argument("--floor", help="the event-driven FastCGI floor, to load html.fcgi against")
    parser.add_argument("--paced", help="the client that asks each of them one request at a time")
    parser.add_argument("--hostile", help="the soak of html.fcgi against hostile peers")
    parser.add_argument("--http-floor", help="the HTTP floor, to load html.fcgi's HTTP listener against")
    args = parser.parse_args()

    work = Path(args.work)
    shutil.rmtree(work / "programs", ignore_errors=True)
    work.mkdir(parents=True, exist_ok=True)
    settings = (SMOKE if args.smoke else FULL)._replace(spawn=fresh_copy(args.spawn, work / "spawn-driver"))
    todo, floors = prepare(args.static, args.dynamic, work, args.smoke)
    rows = spawned(todo, settings)
    wrk_rows, findings = throughput(args.static, floors, settings)
    nginx = side_by_side(args.static, args.fcgi, answer(args.static, ITEM_QUERY), settings)
    findings += nginx.findings
    text = report.report(rows, wrk_rows, nginx, findings, settings)
    floor_text = ""
    if args.fcgi and args.floor and args.paced:
        floor_text = "\n".join(report.floor_tables(event_floor.against_floor(
            args.fcgi, args.floor, args.paced, answer(args.static, ITEM_QUERY), settings))) + "\n"
    http_run, http_text = None, ""
    if args.fcgi and args.http_floor:
        print("html.fcgi's HTTP listener against the HTTP floor and nginx", file=sys.stderr)
        response = answer(args.static, ITEM_QUERY)
        http_run = http_floor.against_floor(args.fcgi, args.http_floor, response[response.index(b"\n\n") + 2:],
                                            settings)
        http_text = "\n".join(report.http_tables(http_run)) + "\n"
    hostile_text = ""
    if args.fcgi and args.hostile:
        print("soak against hostile peers", file=sys.stderr)
        hostile_text = subprocess.run([args.hostile, args.fcgi, str(settings.hostile_seconds)], check=True,
                                      capture_output=True, text=True, timeout=600).stdout
    print(text + floor_text + http_text + hostile_text)
    (work / "last-run.md").write_text(text + floor_text + http_text + hostile_text)
    (work / "last-run.json").write_text(json.dumps(
        {"requests": [dataclasses.asdict(r) for r in rows], "lighttpd": [dataclasses.asdict(r) for r in wrk_rows],
         "nginx": [dataclasses.asdict(r) for r in nginx.rows], "findings": findings,
         "http": dataclasses.asdict(http_run) if http_run else None}, indent=1))
    if args.docs:
        docs = Path(args.docs)
        plot(rows, docs / "time-per-request.png", work)
        if nginx.rows:
            plot_backends(nginx.rows, docs / "requests-per-second.png", work)
        between(docs / "performance.md", AIMS, "\n".join(report.aims_summary(rows, nginx, http_run)) + "\n")
        between(docs / "performance.md", LAST_RUN, text)
        if floor_text:
            between(docs / "performance.md", FLOOR_RUN, floor_text)
        if http_text:
            between(docs / "performance.md", HTTP_RUN, http_text)
        if hostile_text:
            between(docs / "robustness.md", HOSTILE_RUN, hostile_text)


if __name__ == "__main__":
    main()

"""The report of a run in Markdown: the figures' tables, each aim beside its
figure. How they are measured is told once, in docs/performance.md; the report
names only what a run chose (rounds, seconds, connections)."""

import os
import statistics
import subprocess
from pathlib import Path

import aims
from nginx import ITEM_QUERY, KEEPALIVE, NGINX_WORKERS


def machine():
    cpu = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    gxx = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return f"{os.cpu_count()} cores ({cpu}), Linux {os.uname().release}, {gxx}"


def table(header, rows):
    """A Markdown table; header cells ending in ">" are right-aligned."""
    names = [h.rstrip(">") for h in header]
    rule = ["---:" if h.endswith(">") else "---" for h in header]
    return ["| " + " | ".join(names) + " |", "|" + "|".join(rule) + "|"] + [
        "| " + " | ".join(str(c) for c in row) + " |" for row in rows]


def count(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def aims_summary(rows, nginx, http=None):
    """The table of docs/performance.md's "Against the figures set for it"."""
    results = (aims.request_results(rows) + (aims.nginx_results(nginx) if nginx else [])
               + (aims.http_results(http) if http else []))
    return table(["figure", "aim", "last run", "met"], aims.summary(results))


def spawn_tables(rows, settings):
    lines = ["", f"Time per request: {settings.runs} spawns of each program a round "
             f"({settings.runs // 2} of the dynamic build), {count(settings.rounds, 'round')} for each "
             f"name length; ± is half the range of the lengths' ratios.", ""]
    lines += table(["request", "query bytes>", "html.cgi µs>", "floor µs>", "ratio>",
                    "floor against itself>", "dynamic µs>", "dynamic ratio>"],
                   [[r.request.name, r.query_bytes, f"{r.html.us:.0f}", f"{r.floor.us:.0f}",
                     f"{r.html.ratio:.3f} ± {r.html.ratio_spread:.1f}%",
                     f"{r.copy.ratio:.3f} ± {r.copy.ratio_spread:.1f}%",
                     f"{r.dynamic.us:.0f}", f"{r.dynamic.ratio:.2f}"] for r in rows])
    lines += ["", "User-space instructions, peak and private memory:", ""]
    lines += table(["request", "html.cgi instructions>", "floor>", "ratio>", "dynamic>",
                    "html.cgi peak KiB>", "floor KiB>", "difference>", "dynamic KiB>",
                    "html.cgi private KiB>", "floor KiB>"],
                   [[r.request.name, f"{r.html.instr:,}", f"{r.floor.instr:,}",
                     f"{r.html.instr / r.floor.instr:.2f}", f"{r.dynamic.instr:,}",
                     f"{r.html.rss:.0f}", f"{r.floor.rss:.0f}",
                     f"{r.html.rss - r.floor.rss:+.0f}", f"{r.dynamic.rss:.0f}",
                     f"{r.html.private:.0f}", f"{r.floor.private:.0f}"] for r in rows])
    return lines


def lighttpd_table(wrk_rows, settings):
    lines = ["", f"Under lighttpd: wrk, {settings.wrk_seconds} s per run, "
             f"{count(settings.wrk_rounds, 'round')} of html.cgi and floor back to back.", ""]
    lines += table(["request", "connections>", "html.cgi req/s>", "floor req/s>", "ratio>",
                    "html.cgi p50 / p99 ms>", "floor p50 / p99 ms>", "non-2xx>", "socket errors>"],
                   [[r.request, r.connections, f"{r.html.rps:.0f}", f"{r.floor.rps:.0f}", f"{r.ratio:.3f}",
                     f"{r.html.p50:.2f} / {r.html.p99:.2f}", f"{r.floor.p50:.2f} / {r.floor.p99:.2f}",
                     r.html.non2xx + r.floor.non2xx, r.html.errors + r.floor.errors] for r in wrk_rows])
    return lines


def nginx_tables(nginx, settings):
    fcgi = any(r.backend == "html.fcgi" for r in nginx.rows)
    threads = os.environ.get("HTML_FCGI_THREADS", "unset")
    lines = ["", f"Under nginx ({NGINX_WORKERS} workers), the item page `{ITEM_QUERY}`: wrk, "
             f"{settings.nginx_seconds} s per run, {count(settings.nginx_rounds, 'round')} of the backends. "
             + (f"html.fcgi with `keepalive {KEEPALIVE}` and HTML_FCGI_THREADS {threads}. " if fcgi else
                "html.fcgi not measured: no --fcgi given and none built beside html.cgi. ")
             + f"fcgiwrap and PHP-FPM with {os.cpu_count()} children each.", ""]
    lines += table(["backend", "connections>", "req/s>", "p50 ms>", "p99 ms>", "non-2xx>", "socket errors>",
                    "CPU µs / request>"],
                   [[r.backend, r.connections, f"{r.figures.rps:.0f}", f"{r.figures.p50:.2f}",
                     f"{r.figures.p99:.2f}", r.figures.non2xx, r.figures.socket_errors(),
                     "" if r.cpu_us is None else f"{r.cpu_us:.1f}"] for r in nginx.rows])
    if fcgi:
        lines += [""] + table(["figure", "connections>", "aim>", "measured>", "met"],
                              aims.lines(aims.nginx_results(nginx)))
    return lines


def report(rows, wrk_rows, nginx, findings, settings):
    lines = [f"Machine: {machine()}.", "",
             "Each figure is reported against its aim; none is judged: a run never fails on one.", ""]
    lines += table(["figure", "request", "aim>", "measured>", "met"], aims.lines(aims.request_results(rows)))
    lines += spawn_tables(rows, settings)
    if wrk_rows:
        lines += lighttpd_table(wrk_rows, settings)
    if nginx:
        lines += nginx_tables(nginx, settings)
    lines += ["", "Servers' logs: " + ("nothing but their start and stop notices." if not findings else
                                       f"{count(len(findings), 'line')} more:")]
    lines += [f"- `{line}`" for line in findings[:20]]
    return "\n".join(lines) + "\n"


def floor_tables(run):
    """The tables of html.fcgi against the event-driven floor (event_floor.FloorRun)."""
    lines = ["", f"html.fcgi against the event-driven floor under nginx (keepalive {KEEPALIVE}): "
             f"medians of {run.pairs[0].pairs if run.pairs else 0} alternating pairs of runs; "
             "CPU time per request is the growth of the process's CPU-time clock over the requests answered; "
             f"the machine's load average was {run.load:.1f} at the start.", ""]
    lines += table(["nginx workers>", "connections>", "html.fcgi req/s>", "floor req/s>", "ratio>",
                    "html.fcgi p99 ms>", "floor p99 ms>", "html.fcgi CPU µs>", "floor CPU µs>", "errors>"],
                   [[p.workers, p.connections, f"{p.fcgi.rps:,.0f}", f"{p.floor.rps:,.0f}", f"{p.ratio:.3f}",
                     f"{p.fcgi.p99:.2f}", f"{p.floor.p99:.2f}", f"{p.fcgi_cpu_us:.1f}", f"{p.floor_cpu_us:.1f}",
                     p.fcgi.errors + p.fcgi.non2xx] for p in run.pairs])
    if run.second:
        lines += ["", "256 kept connections, and 8 at the same time on a second location without kept "
                  "connections, on the same backend:", ""]
        lines += table(["backend", "kept req/s>", "kept p99 ms>", "second location req/s>",
                        "second location p99 ms>", "errors>"],
                       [[s.backend, f"{s.kept.rps:,.0f}", f"{s.kept.p99:.2f}", f"{s.unkept.rps:,.0f}",
                         f"{s.unkept.p99:.2f}", s.kept.errors + s.kept.non2xx + s.unkept.errors + s.unkept.non2xx]
                        for s in run.second])
    if run.paced:
        lines += ["", f"Requests one at a time on one kept connection straight to each backend's socket, "
                  f"{run.paced[0].requests:,} each, in alternating rounds: CPU time per request, with its "
                  f"user and system parts (the split in /proc's ticks), without nginx.", ""]
        lines += table(["backend", "CPU µs>", "user µs>", "system µs>"],
                       [[p.backend, f"{p.cpu_us:.2f}", f"{p.user_us:.2f}", f"{p.system_us:.2f}"]
                        for p in run.paced])
    if run.idle_fresh_ms:
        lines += ["", f"{run.idle_connections:,} idle kept connections open at once: a fresh request answered "
                  f"in {statistics.median(run.idle_fresh_ms):.2f} ms (median of {len(run.idle_fresh_ms)}), "
                  f"at most {max(run.idle_fresh_ms):.2f} ms; html.fcgi resident with them "
                  f"{run.idle_rss_kib:,} KiB."]
    if run.rss_samples:
        lows = [kib for _, kib in run.rss_samples]
        lines += ["", f"Resident memory over {run.rss_samples[-1][0]:,} requests through nginx: "
                  f"{run.rss_before_kib:,} KiB after the first ten, {lows[0]:,} KiB after the first "
                  f"{run.rss_samples[0][0]:,}, {lows[-1]:,} KiB at the end, at most {max(lows):,} KiB."]
    if run.findings:
        lines += ["", "Findings:"] + [f"- {f}" for f in run.findings]
    return lines


def http_tables(run):
    """The tables of html.fcgi's HTTP listener against the HTTP floor and
    nginx's static file (http_floor.HttpRun)."""
    names = {"floor": "floor", "nginx, static file": "nginx, static file"}
    names.update({loops: f"html.fcgi, {loops} ({n})" for loops, n in run.loops.items()})
    sizes = ", ".join(f"{names[n]} {b:,}" for n, b in run.answer_bytes.items())
    lines = ["", f"html.fcgi's HTTP listener, the floor and nginx's static file, each on cores {run.cores}, "
             f"wrk with {len(run.load_cores.split(','))} threads on cores {run.load_cores}"
             + (" (fewer than 8 cores: shared with the servers)" if run.shared else "")
             + f": medians of {run.pairs} alternating pairs of {run.seconds} s runs of each server beside the "
             f"floor; the ratios the medians of the pairs'; CPU time per request the growth of the server's "
             f"CPU-time clocks (nginx's master and workers together) over the requests answered; the machine's "
             f"load average {run.load:.1f} at the start, {run.load_after:.1f} at the end. The whole answers, "
             f"in bytes: {sizes}.", ""]
    lines += table(["server", "connections>", "req/s>", "/ floor>", "p50 ms>", "p99 ms>", "p99 / floor's>",
                    "CPU µs / request>", "errors>"],
                   [[names[r.server], r.connections, f"{r.figures.rps:,.0f}",
                     "" if r.server == "floor" else f"{r.ratio:.3f}", f"{r.figures.p50:.2f}",
                     f"{r.figures.p99:.2f}", "" if r.server == "floor" else f"{r.p99_ratio:.2f}",
                     f"{r.cpu_us:.2f}", r.figures.errors + r.figures.non2xx] for r in run.rows])
    results = aims.http_results(run)
    if results:
        lines += [""] + table(["figure", "server", "connections>", "aim>", "measured>", "met"],
                              [[aim.figure, names[aim.scope], scope, aim.text, format(value, aim.shown),
                                aims.met(aim.ok(value))] for aim, scope, value in results])
    for idle in run.idle:
        lines += ["", f"{idle.connections:,} idle kept connections to html.fcgi, {idle.server} ({idle.loops}): "
                  f"resident {idle.rss_before_kib:,} KiB before them, {idle.rss_kib:,} KiB with them "
                  f"({1024 * (idle.rss_kib - idle.rss_before_kib) / max(1, idle.connections):,.0f} bytes each); "
                  f"a fresh request beside them answered in {statistics.median(idle.fresh_ms):.2f} ms "
                  f"(median of {len(idle.fresh_ms)}), at most {max(idle.fresh_ms):.2f} ms."]
    lines += access_log_lines(run)
    if run.by_cores:
        lines += ["", f"html.fcgi with a loop per core beside the floor on the first cores of {run.cores}, "
                  f"64 connections: medians of {run.core_pairs} alternating pairs of {run.seconds} s runs.", ""]
        lines += table(["cores>", "html.fcgi req/s>", "floor req/s>", "/ floor>", "html.fcgi p99 ms>",
                        "html.fcgi CPU µs / request>", "floor CPU µs / request>", "errors>"],
                       [[n, f"{fcgi.figures.rps:,.0f}", f"{floor.figures.rps:,.0f}", f"{fcgi.ratio:.3f}",
                         f"{fcgi.figures.p99:.2f}", f"{fcgi.cpu_us:.2f}", f"{floor.cpu_us:.2f}",
                         fcgi.figures.errors + fcgi.figures.non2xx] for n, floor, fcgi in run.by_cores])
    if run.findings:
        lines += ["", "Findings:"] + [f"- {f}" for f in run.findings]
    return lines


def access_log_lines(run):
    """What the access log costs: html.fcgi with it to a file against the same
    loops without it, each through its ratio to the floor beside it."""
    lines = []
    for connections in sorted({r.connections for r in run.rows}):
        found = {r.server: r for r in run.rows if r.connections == connections}
        logged, plain = found.get("a loop per core, access log"), found.get("a loop per core")
        if logged and plain:
            lines += [f"- {connections} connections: {logged.ratio / plain.ratio:.3f} of the requests per second "
                      f"without it, {logged.cpu_us - plain.cpu_us:+.2f} µs of CPU time per request, "
                      f"{logged.log_bytes:.0f} bytes of log per request"]
    return ["", "The access log to a file (HTML_FCGI_ACCESS_LOG), a loop per core, against none:", ""] + lines \
        if lines else []

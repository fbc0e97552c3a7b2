#!/usr/bin/env python3
"""Cost of one html.cgi request against the floor of a CGI process.

The floor for a request is a statically linked C program that writes the very
bytes html.cgi answers that request with, in one write(2). Both are run with
the same environment and their output read through a pipe, so the difference
is what html.cgi itself costs. Run through scripts/bench, which builds what
this needs."""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def sized(prefix, filler, size, tail=""):
    """prefix, then filler repeated and cut, then tail: size bytes in all."""
    room = size - len(prefix) - len(tail)
    return prefix + (filler * (room // len(filler) + 1))[:room] + tail


def requests(smoke):
    typical = [
        ("empty query", ""),
        ("item, six fields",
         "command=AddItem&Title=Abbey+Road&Type=CD&Artist=The+Beatles&Owner=Zeb&Price=12.50"
         "&Availability=yes"),
        ("student, nine fields",
         "command=AddStudent&studentName=Ann+Lee&studentNumber=555-0100"
         "&studentEmail=ann%40example.org&studentStreet1=1+Main+St&studentStreet2=Apt+2"
         "&studentCity=Springfield&studentState=IL&studentZipCode=62701&studentOther=none"),
        ("Quit", "command=Quit"),
    ]
    sizes = [8] if smoke else [1, 8, 32, 64, 120]
    large = []
    for kib in sizes:
        # Many short pairs: every lookup of the student page has the whole
        # query to search, and the one field it finds stands at the end.
        large.append((f"{kib} KiB, short pairs",
                      sized("command=AddStudent&", "a=1&", kib * 1024, "&studentOther=last"), kib))
        # One long value, echoed escaped.
        large.append((f"{kib} KiB, one value",
                      sized("command=AddItem&Title=", "word+<b>bold</b>%20", kib * 1024), kib))
    return [(n, q, None) for n, q in typical] + large


def run_env(query):
    """The environment lighttpd gives a CGI program for a browser's GET."""
    return {
        "GATEWAY_INTERFACE": "CGI/1.1", "REMOTE_ADDR": "127.0.0.1", "QUERY_STRING": query,
        "DOCUMENT_ROOT": "/usr/lib/cgi-bin/html.cgi", "REMOTE_PORT": "52792",
        "HTTP_USER_AGENT": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                           "Chrome/156.0 Safari/537.36",
        "HTTP_ACCEPT": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "CONTENT_LENGTH": "0", "SCRIPT_FILENAME": "/usr/lib/cgi-bin/html.cgi",
        "HTTP_HOST": "127.0.0.1:8080", "REQUEST_URI": "/cgi-bin/html.cgi" + ("?" + query if query else ""),
        "SERVER_SOFTWARE": "lighttpd/1.4.69", "REQUEST_SCHEME": "http",
        "HTTP_ACCEPT_LANGUAGE": "en-US,en;q=0.9", "SERVER_PROTOCOL": "HTTP/1.1",
        "HTTP_ACCEPT_ENCODING": "gzip, deflate", "REDIRECT_STATUS": "200", "REQUEST_METHOD": "GET",
        "SERVER_ADDR": "127.0.0.1", "PWD": "/usr/lib/cgi-bin", "SERVER_PORT": "8080",
        "SCRIPT_NAME": "/cgi-bin/html.cgi", "SERVER_NAME": "127.0.0.1",
    }


def make_floor(response, path, work):
    source = work / (path.name + ".c")
    body = ",".join(str(b) for b in response)
    source.write_text(
        "#include <unistd.h>\n"
        f"static const unsigned char response[{len(response)}] = {{{body}}};\n"
        "int main(void) { (void)!write(1, response, sizeof response); return 1; }\n")
    subprocess.run(["gcc", "-O2", "-static", "-o", str(path), str(source)], check=True)


def fresh_copy(source, target):
    target = Path(target)
    target.unlink(missing_ok=True)
    shutil.copyfile(source, target)
    target.chmod(0o755)
    return target


def hyperfine_median(program, env, runs, warmup, work):
    out = work / "hyperfine.json"
    subprocess.run(["hyperfine", "-N", "-i", "--output=pipe", "--style=none", "--warmup", str(warmup),
                    "--runs", str(runs), "--export-json", str(out), str(program)],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = json.loads(out.read_text())["results"][0]["times"]
    return statistics.median(times) * 1e6


def instructions(program, env):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", str(program)],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1))


def interleaved(spawn, programs, env, cycles):
    """The spawn driver's figures for programs run in turn, the first the base:
    per program the median time, the median ratio to the base, the peak memory."""
    out = subprocess.run([str(spawn), str(cycles)] + [str(p) for p in programs], env=env, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return [tuple(float(x) for x in line.split()) for line in out]


def spread(values):
    m = statistics.median(values)
    return 100 * (max(values) - min(values)) / (2 * m) if m else 0


def measure_request(name, query, programs, args, work):
    env = run_env(query)
    keys = list(programs)  # the floor first
    times = {key: [] for key in keys}
    ratios = {key: [] for key in keys}
    driver = {key: [] for key in keys}
    rss = {key: [] for key in keys}
    private = {key: [] for key in keys}
    for r in range(args.rounds):
        # hyperfine times each program on its own; turn the order each round
        # so that drift hits all alike.
        for key in keys[r % len(keys):] + keys[:r % len(keys)]:
            times[key].append(hyperfine_median(programs[key], env, args.runs, args.warmup, work))
        # The driver runs them in turn, spawn by spawn, for the ratios.
        for key, (us, ratio, peak, anon) in zip(keys, interleaved(args.spawn, programs.values(), env,
                                                                  args.runs)):
            driver[key].append(us)
            ratios[key].append(ratio)
            rss[key].append(peak)
            private[key].append(anon)
    row = {"name": name, "query_bytes": len(query)}
    for key in keys:
        row[f"{key}_us"] = statistics.median(times[key])
        row[f"{key}_spread"] = spread(times[key])
        row[f"{key}_ratio"] = statistics.median(ratios[key])
        row[f"{key}_ratio_spread"] = spread(ratios[key])
        row[f"{key}_driver_us"] = statistics.median(driver[key])
        row[f"{key}_instr"] = instructions(programs[key], env)
        row[f"{key}_rss"] = statistics.median(rss[key])
        row[f"{key}_private"] = statistics.median(private[key])
    return row


# Throughput under lighttpd ---------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_lighttpd(state, floors):
    """lighttpd with deploy/lighttpd.conf, plus each floor as a CGI of its own. The
    rules that answer every other URL with 404 are left out, for both alike."""
    extra = [f'include "{ROOT}/deploy/lighttpd.conf"', 'magnet.attract-raw-url-to := ()']
    for name in floors:
        extra.append(f'alias.url += ("/cgi-bin/{name}" => env.HTML_CGI_DIR + "/{name}")')
        extra.append(f'$HTTP["url"] == "/cgi-bin/{name}" {{ cgi.assign = ("" => "") }}')
    (state / "bench.conf").write_text("\n".join(extra) + "\n")
    port = free_port()
    root = os.geteuid() == 0
    if root:
        shutil.chown(state, "www-data", "www-data")
        for p in state.rglob("*"):
            shutil.chown(p, "www-data", "www-data")
    env = dict(os.environ, HTML_CGI_DIR=str(state / "cgi-bin"), HTML_CGI_HOST="127.0.0.1",
               HTML_CGI_PORT=str(port), HTML_CGI_STATE=str(state),
               HTML_CGI_USER="www-data" if root else "", HTML_CGI_DEPLOY=str(ROOT / "deploy"))
    server = subprocess.Popen(["lighttpd", "-D", "-f", str(state / "bench.conf")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                              start_new_session=True)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return server, port
        except OSError:
            time.sleep(0.1)
    server.kill()
    raise SystemExit("lighttpd did not start: " + (state / "error.log").read_text())


def stop(server):
    os.killpg(server.pid, signal.SIGTERM)
    try:
        server.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1e-3, "ms": 1, "s": 1e3}[unit]


def wrk(url, connections, seconds):
    out = subprocess.run(["wrk", "-t", str(min(connections, 4)), "-c", str(connections),
                          "-d", f"{seconds}s", "--latency", url],
                         check=True, capture_output=True, text=True).stdout
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": to_ms(re.search(r"\s50%\s+(\S+)", out).group(1)),
        "p99": to_ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
        "errors": sum(int(g) for g in errors.groups()) if errors else 0,
    }


def throughput(html, floors, args, work):
    state = Path(tempfile.mkdtemp(prefix="html-cgi-bench."))
    state.chmod(0o755)
    (state / "cgi-bin").mkdir()
    shutil.copy(html, state / "cgi-bin" / "html.cgi")
    for name, (path, _) in floors.items():
        shutil.copy(path, state / "cgi-bin" / name)
    server = None
    rows = []
    try:
        server, port = start_lighttpd(state, floors)
        base = f"http://127.0.0.1:{port}/cgi-bin/"
        for name, (_, (request, query)) in floors.items():
            for connections in (1, 8, 64):
                results = {"html": [], "floor": []}
                for r in range(args.wrk_rounds):
                    order = ["html", "floor"] if r % 2 == 0 else ["floor", "html"]
                    for key in order:
                        url = base + ("html.cgi" if key == "html" else name) + ("?" + query if query else "")
                        results[key].append(wrk(url, connections, args.wrk_seconds))
                row = {"request": request, "connections": connections}
                for key, runs in results.items():
                    row[key] = {
                        "rps": statistics.median(x["rps"] for x in runs),
                        "p50": statistics.median(x["p50"] for x in runs),
                        "p99": statistics.median(x["p99"] for x in runs),
                        "non2xx": sum(x["non2xx"] for x in runs),
                        "errors": sum(x["errors"] for x in runs),
                    }
                # Each round's two runs were back to back: their ratio is the least noisy.
                row["ratio"] = statistics.median(
                    h["rps"] / f["rps"] for h, f in zip(results["html"], results["floor"]))
                rows.append(row)
                print(f"  wrk {request}, {connections} connections: {row['html']['rps']:.0f} "
                      f"against {row['floor']['rps']:.0f} requests/s", file=sys.stderr)
    finally:
        if server:
            stop(server)
        shutil.rmtree(state, ignore_errors=True)
    return rows


# Report ----------------------------------------------------------------------------------

def machine():
    cpu = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    gxx = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return f"{os.cpu_count()} cores ({cpu}), Linux {os.uname().release}, {gxx}"


def report(rows, wrk_rows, args):
    lines = [f"Machine: {machine()}.", "",
             f"Time: hyperfine -N, output through a pipe: the median over {args.rounds} rounds of "
             f"the median of {args.runs} runs each, ± half the range of the round medians. Ratio: "
             f"the spawn driver running floor, html.cgi and the dynamic build in turn, "
             f"{args.runs} times a round: the median of the rounds' median ratios, ± half their range.",
             "",
             "| request | query bytes | html.cgi µs | floor µs | ratio | dynamic µs | dynamic ratio |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['query_bytes']} | {r['html_us']:.0f} ± {r['html_spread']:.0f}% "
            f"| {r['floor_us']:.0f} ± {r['floor_spread']:.0f}% "
            f"| {r['html_ratio']:.3f} ± {r['html_ratio_spread']:.1f}% "
            f"| {r['dynamic_us']:.0f} ± {r['dynamic_spread']:.0f}% | {r['dynamic_ratio']:.2f} |")
    lines += ["", "User-space instructions (callgrind); peak resident memory (VmHWM) and private "
              "memory (RssAnon) of the program's own image as it exits, read by the spawn driver "
              "under ptrace, medians over the rounds:", "",
              "| request | html.cgi instructions | floor | ratio | dynamic | html.cgi peak KiB "
              "| floor KiB | difference | dynamic KiB | html.cgi private KiB | floor KiB |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['html_instr']:,} | {r['floor_instr']:,} "
            f"| {r['html_instr'] / r['floor_instr']:.2f} | {r['dynamic_instr']:,} "
            f"| {r['html_rss']:.0f} | {r['floor_rss']:.0f} | {r['html_rss'] - r['floor_rss']:+.0f} "
            f"| {r['dynamic_rss']:.0f} | {r['html_private']:.0f} | {r['floor_private']:.0f} |")
    if wrk_rows:
        lines += ["", f"Under lighttpd (wrk, {args.wrk_seconds} s per run, {args.wrk_rounds} rounds of "
                  "html.cgi and floor back to back, in turned order: medians, and the median of "
                  "the rounds' ratios):", "",
                  "| request | connections | html.cgi req/s | floor req/s | ratio | html.cgi p50 / p99 ms "
                  "| floor p50 / p99 ms | non-2xx | socket errors |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for r in wrk_rows:
            h, f = r["html"], r["floor"]
            lines.append(
                f"| {r['request']} | {r['connections']} | {h['rps']:.0f} | {f['rps']:.0f} "
                f"| {r['ratio']:.3f} | {h['p50']:.2f} / {h['p99']:.2f} | {f['p50']:.2f} / {f['p99']:.2f} "
                f"| {h['non2xx'] + f['non2xx']} | {h['errors'] + f['errors']} |")
    return "\n".join(lines) + "\n"


def plot(rows, out, work):
    data = work / "plot.dat"
    with data.open("w") as f:
        for shape in ("short pairs", "one value"):
            for r in rows:
                if r["name"].endswith(shape):
                    f.write(f"{r['query_bytes'] / 1024:.0f} {r['html_driver_us']:.1f} "
                            f"{r['floor_driver_us']:.1f}\n")
            f.write("\n\n")
    script = f"""
set terminal pngcairo size 800,480 font ",10"
set output "{out}"
set termoption noenhanced
set title "Time per request against the size of the query string (spawns run in turn)"
set xlabel "QUERY_STRING, KiB"
set ylabel "microseconds per request"
set key top left
set grid
set yrange [0:*]
plot "{data}" index 0 using 1:2 with linespoints title "html.cgi, short pairs", \\
     "{data}" index 0 using 1:3 with linespoints dashtype 2 title "floor, short pairs", \\
     "{data}" index 1 using 1:2 with linespoints title "html.cgi, one value", \\
     "{data}" index 1 using 1:3 with linespoints dashtype 2 title "floor, one value"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--static", required=True, help="html.cgi linked statically")
    parser.add_argument("--dynamic", required=True, help="html.cgi linked dynamically")
    parser.add_argument("--spawn", required=True, help="the spawn driver")
    parser.add_argument("--work", required=True, help="a folder for floors and scratch files")
    parser.add_argument("--smoke", action="store_true", help="few rounds, short wrk runs")
    parser.add_argument("--docs", help="write the table into DOCS/performance.md and the plot there")
    args = parser.parse_args()
    args.rounds, args.runs, args.warmup = (2, 20, 3) if args.smoke else (5, 250, 25)
    args.wrk_seconds, args.wrk_rounds = (1, 1) if args.smoke else (1, 11)

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    # Every program measured is a file copied the same way, so that the page
    # cache holds them alike: how much of a binary a start maps depends on it.
    args.static, args.dynamic = fresh_copy(args.static, work / "html-static"), fresh_copy(
        args.dynamic, work / "html-dynamic")
    rows = []
    floors = {}
    for number, (name, query, _) in enumerate(requests(args.smoke)):
        response = subprocess.run([args.static], env=run_env(query), capture_output=True).stdout
        floor = work / f"floor-{number}"
        make_floor(response, work / f"floor-{number}.built", work)
        fresh_copy(work / f"floor-{number}.built", floor)
        assert subprocess.run([str(floor)], capture_output=True).stdout == response
        if name in ("empty query", "item, six fields"):
            floors[f"floor-{number}.cgi"] = (floor, (name, query))
        print(f"measuring {name}", file=sys.stderr)
        programs = {"floor": floor, "html": args.static, "dynamic": args.dynamic}
        rows.append(measure_request(name, query, programs, args, work))
    wrk_rows = throughput(args.static, floors, args, work)
    text = report(rows, wrk_rows, args)
    print(text)
    (work / "last-run.md").write_text(text)
    (work / "last-run.json").write_text(json.dumps({"requests": rows, "lighttpd": wrk_rows}, indent=1))
    if args.docs:
        docs = Path(args.docs)
        plot(rows, docs / "time-per-request.png", work)
        page = docs / "performance.md"
        begin, end = "<!-- last run: begin -->", "<!-- last run: end -->"
        old = page.read_text()
        page.write_text(old[:old.index(begin) + len(begin)] + "\n" + text + old[old.index(end):])


if __name__ == "__main__":
    main()

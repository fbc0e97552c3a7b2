"""html.cgi and floors under lighttpd, each served by a lighttpd of its own and
loaded in turn by wrk."""

import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from load import WrkFigures, log_findings, ratio, summary, wrk
import servers  # scripts/servers.py, on the path that load sets

ROOT = Path(__file__).resolve().parent.parent


@dataclass
class LighttpdFigures:
    request: str
    connections: int
    html: WrkFigures
    floor: WrkFigures
    ratio: float  # html.cgi's requests per second over the floor's


class ServedEach:
    """Each program served as html.cgi by a lighttpd of its own, configured by
    deploy/lighttpd.conf and started by scripts/servers.sh as the server tests
    start it (through bench/serve-each): .urls in the order given."""

    def __init__(self, programs):
        self.process = subprocess.Popen([str(ROOT / "bench" / "serve-each")] + [str(p) for p in programs],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.urls, self.states = [], []
        for _ in programs:
            line = self.process.stdout.readline()
            if not line:
                self.process.wait()
                raise SystemExit("lighttpd did not start")
            url, state = line.split()
            self.urls.append(url)
            self.states.append(Path(state))

    def findings(self):
        return log_findings(*(log for s in self.states for log in servers.log_files("lighttpd", s)))

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def throughput(html, floors, settings):
    """html.cgi and the floors of floors ({request name: (floor, query)}) under
    lighttpd, loaded in turn by wrk: LighttpdFigures, and what the logs hold.

    Each request's pair has two fresh lighttpds, which then see the same loads
    in the same order: a lighttpd's fork slows as its own memory grows with the
    connections it has served (2.3 to 6 MB resident after 20 s of 64), so one
    that served the rows before would cost its program a fifth of a
    connection's requests against a fresh one."""
    rows, findings = [], []
    for request, (floor, query) in floors.items():
        served = ServedEach([html, floor])
        try:
            urls = {"html": served.urls[0], "floor": served.urls[1]}
            for connections in settings.lighttpd_connections:
                runs = {"html": [], "floor": []}
                for r in range(settings.wrk_rounds):
                    for key in (["html", "floor"] if r % 2 == 0 else ["floor", "html"]):
                        runs[key].append(wrk(urls[key] + ("?" + query if query else ""), connections,
                                             settings.wrk_seconds))
                row = LighttpdFigures(request, connections, summary(runs["html"]), summary(runs["floor"]),
                                      ratio(runs["html"], runs["floor"]))
                rows.append(row)
                print(f"  wrk {request}, {connections} connections: {row.html.rps:.0f} "
                      f"against {row.floor.rps:.0f} requests/s", file=sys.stderr)
            findings += served.findings()
        finally:
            served.stop()
    return rows, findings

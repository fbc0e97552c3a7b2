"""The plots beside docs/performance.md, drawn by gnuplot."""

import subprocess

from spawning import SHAPES


def gnuplot(out, title, settings):
    """Draws a PNG of 800 by 480 to out with gnuplot: the title, then the
    settings and plot command given."""
    script = f"""
set terminal pngcairo size 800,480 font ",10"
set output "{out}"
set termoption noenhanced
set title "{title}"
{settings}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def plot(rows, out, work):
    """Time per request against the size of the query, html.cgi and its floor,
    one colour per shape of query."""
    data = work / "plot.dat"
    with data.open("w") as f:
        for shape in SHAPES:
            for r in rows:
                if r.request.shape == shape:
                    f.write(f"{r.request.kib} {r.html.us:.1f} {r.floor.us:.1f}\n")
            f.write("\n\n")
    curves = []
    for index, shape in enumerate(SHAPES):
        curves.append(f'"{data}" index {index} using 1:2 with linespoints linecolor {index + 1} '
                      f'pointtype 7 title "html.cgi, {shape}"')
        curves.append(f'"{data}" index {index} using 1:3 with linespoints linecolor {index + 1} '
                      f'dashtype 2 pointtype 6 title "floor, {shape}"')
    gnuplot(out, "Time per request against the size of the query string (spawns run in turn)", f"""
set xlabel "QUERY_STRING, KiB"
set ylabel "microseconds per request"
set key top left
set grid
set yrange [0:*]
plot {", ".join(curves)}""")


def plot_backends(nginx_rows, out, work):
    """Requests per second under nginx, one group of bars per number of
    connections, one bar per backend, on a log scale: the backends differ by
    two orders of magnitude."""
    backends = list(dict.fromkeys(r.backend for r in nginx_rows))
    connections = sorted({r.connections for r in nginx_rows})
    data = work / "backends.dat"
    with data.open("w") as f:
        f.write("connections " + " ".join(f'"{b}"' for b in backends) + "\n")
        for c in connections:
            rps = {r.backend: r.figures.rps for r in nginx_rows if r.connections == c}
            f.write(f"{c} " + " ".join(f"{rps.get(b, 0):.0f}" for b in backends) + "\n")
    columns = ", ".join(f'"{data}" using {i + 2}:xtic(1) title columnheader({i + 2})'
                        for i in range(len(backends)))
    gnuplot(out, "The item page under nginx: requests per second by backend", f"""
set xlabel "connections"
set ylabel "requests per second"
set logscale y
set yrange [100:*]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
plot {columns}""")

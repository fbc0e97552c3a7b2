"""html.cgi spawned as a CGI server spawns it, against its floor: the requests,
the floors built for them, and the spawn driver's and callgrind's figures."""

import re
import shutil
import statistics
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple, Optional

SHAPES = ("short pairs", "clean value", "dense value")
# With a large environment, the time an exec takes depends on the length of
# the program's path (the kernel lays the path out above the environment
# strings, so its length moves where they fall): every program compared gets a
# name of each of these lengths in one folder, and the figures are averaged
# over them.
NAME_LENGTHS = (16, 37, 58)


class Request(NamedTuple):
    name: str
    query: str
    shape: Optional[str] = None  # the large queries only, which the plot draws
    kib: Optional[int] = None


class Programs(NamedTuple):
    """The programs measured for one request. The spawn driver runs the first
    three in turn, the floor as the base and its copy last, so that the two
    have the same neighbours; the dynamic build runs apart, against the floor
    again, since a spawn right after it costs 1-2 % more and would tilt the
    others."""

    floor: Path
    html: Path
    copy: Path
    dynamic: Path


COUNTED = ("floor", "html", "dynamic")  # the programs whose instructions are counted


class Spawned(NamedTuple):
    """One line of the spawn driver: times in µs, memory in KiB."""

    us: float
    ratio: float
    peak: float
    private: float


@dataclass
class ProgramFigures:
    us: float
    ratio: float
    ratio_by_length: dict
    ratio_spread: float  # per cent
    rss: float
    private: float
    instr: int = 0


@dataclass
class RequestFigures:
    request: Request
    query_bytes: int
    floor: ProgramFigures
    html: ProgramFigures
    copy: ProgramFigures
    dynamic: ProgramFigures


def sized(prefix, filler, size, tail=""):
    """prefix, then filler repeated and cut, then tail: size bytes in all."""
    room = size - len(prefix) - len(tail)
    return prefix + (filler * (room // len(filler) + 1))[:room] + tail


def requests(smoke):
    """Each request measured: the typical ones, then the large ones by size."""
    typical = [
        Request("empty query", ""),
        Request("item, six fields",
                "command=AddItem&Title=Abbey+Road&Type=CD&Artist=The+Beatles&Owner=Zeb&Price=12.50"
                "&Availability=yes"),
        Request("student, nine fields",
                "command=AddStudent&studentName=Ann+Lee&studentNumber=555-0100"
                "&studentEmail=ann%40example.org&studentStreet1=1+Main+St&studentStreet2=Apt+2"
                "&studentCity=Springfield&studentState=IL&studentZipCode=62701&studentOther=none"),
        Request("Quit", "command=Quit"),
    ]
    large = []
    for kib in [8, 120] if smoke else [1, 8, 32, 64, 120]:
        size = kib * 1024
        # Many short pairs: every lookup of the student page has the whole
        # query to search, and the one field it finds stands at the end.
        short_pairs = sized("command=AddStudent&", "a=1&", size, "&studentOther=last")
        # One long value echoed by the item page, with nothing to escape ...
        clean = sized("command=AddItem&Title=", "abcdefghijklmnopqrstuvwxyz", size)
        # ... and with one character to escape in every five bytes.
        dense = sized("command=AddItem&Title=", "abcd<", size)
        large += [Request(f"{kib} KiB, {shape}", query, shape, kib)
                  for shape, query in zip(SHAPES, (short_pairs, clean, dense))]
    return typical + large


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


def answer(program, query):
    """What program writes for query, given the environment lighttpd would give."""
    return subprocess.run([str(program)], env=run_env(query), capture_output=True).stdout


def make_floor(response, path, work):
    """A static C program that writes response with one write(2)."""
    data = work / (path.name + ".bin")
    data.write_bytes(response)
    source = work / (path.name + ".c")
    # .incbin puts the bytes in .rodata as an initialised array would, without
    # the compiler parsing a quarter of a million numbers.
    source.write_text(
        "#include <unistd.h>\n"
        '__asm__(".section .rodata\\n"\n'
        '        "response: .incbin \\"' + str(data) + '\\"\\n"\n'
        '        "response_end:\\n"\n'
        '        ".previous");\n'
        "extern const char response[], response_end[];\n"
        "int main(void) { (void)!write(1, response, response_end - response); return 1; }\n")
    subprocess.run(["gcc", "-O2", "-static", "-o", str(path), str(source)], check=True)
    assert subprocess.run([str(path)], capture_output=True).stdout == response


def fresh_copy(source, target):
    target = Path(target)
    target.unlink(missing_ok=True)
    shutil.copyfile(source, target)
    target.chmod(0o755)
    return target


def named_copies(programs, folder):
    """Copies of each of programs under a name of each length of NAME_LENGTHS,
    all in folder: {length: Programs}. Every program measured is a file copied
    the same way, so that the page cache holds them alike: how much of a binary
    a start maps depends on it."""
    folder.mkdir(parents=True, exist_ok=True)
    return {length: Programs(*(fresh_copy(source, folder / f"{key}-".ljust(length, "x"))
                               for key, source in programs._asdict().items()))
            for length in NAME_LENGTHS}


def instructions(program, env):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", str(program)],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1))


def interleaved(spawn, programs, env, cycles):
    """The spawn driver's figures for programs run in turn, the first the base."""
    out = subprocess.run([str(spawn), str(cycles)] + [str(p) for p in programs], env=env, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return [Spawned(*(float(x) for x in line.split())) for line in out]


def spread(values):
    """Half the range of values, in per cent of their mean."""
    m = statistics.mean(values)
    return 100 * (max(values) - min(values)) / (2 * m) if m else 0


def measure_request(request, copies, settings):
    """Times and memory of each of Programs for one request, spawn by spawn, in
    rounds over the name lengths."""
    env = run_env(request.query)
    runs = {key: {n: [] for n in NAME_LENGTHS} for key in Programs._fields}
    for r in range(settings.rounds):
        # Turn the order of the lengths each round so that drift hits all alike.
        turn = r % len(NAME_LENGTHS)
        for length in NAME_LENGTHS[turn:] + NAME_LENGTHS[:turn]:
            p = copies[length]
            figures = interleaved(settings.spawn, [p.floor, p.html, p.copy], env, settings.runs) + \
                interleaved(settings.spawn, [p.floor, p.dynamic], env, settings.runs // 2)[1:]
            for key, spawned in zip(Programs._fields, figures):
                runs[key][length].append(spawned)
    return RequestFigures(request, len(request.query),
                          **{key: summed(by_length) for key, by_length in runs.items()})


def summed(by_length):
    """One program's figures from its runs, {name length: [Spawned a round]}."""
    ratios = [statistics.median(s.ratio for s in by_length[n]) for n in NAME_LENGTHS]
    every = [s for runs in by_length.values() for s in runs]
    return ProgramFigures(
        us=statistics.mean(statistics.median(s.us for s in by_length[n]) for n in NAME_LENGTHS),
        ratio=statistics.mean(ratios), ratio_by_length=dict(zip(NAME_LENGTHS, ratios)),
        ratio_spread=spread(ratios), rss=max(s.peak for s in every),
        private=max(s.private for s in every))

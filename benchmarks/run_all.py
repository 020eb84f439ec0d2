#!/usr/bin/env python3
"""Runs every benchmarks/bench_*.py in turn and writes the table into benchmarks/README.md.

    python benchmarks/run_all.py                  # all scripts, 8 threads, README rewritten
    python benchmarks/run_all.py --only tamsy     # scripts whose name contains "tamsy"
    python benchmarks/run_all.py --no-write       # print the table, leave the README alone
    python benchmarks/run_all.py --only vorrik --keep-others   # re-run one script, keep the rest

Each script runs in its own process (one at a time, so they do not compete for cores) with
OMP_NUM_THREADS and OLMAR_BENCH_THREADS set to --threads; a script reads OLMAR_BENCH_THREADS for
the num_threads it passes to olmar and for the peers' thread pools. Every line a script prints that
ends in at least three numbers is a case: the text before them is its name, and the numbers are
ours, the peer's and the ratio as the script prints them, then any further columns (such as GB/s).
The README keeps the hand-written text outside the markers and gets the machine, the core count,
the date, one table of all cases and each script's own output. With --keep-others, the scripts
not run keep the output the README holds for them (and the header says which were re-run when).
"""

import argparse
import datetime
import os
import platform
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
README = HERE / "README.md"
BEGIN = "<!-- run_all: begin -->"
END = "<!-- run_all: end -->"
UNIT = r"(?:x|s|ms|us|µs|ns|%|GB/s|MB/s)"
NUMBER = re.compile(r"^[-+]?(?:\d[\d,]*\.?\d*|\.\d+)(?:[eE][-+]?\d+)?" + UNIT + "?$")


_TIME = r"[-+]?[\d,]*\.?\d+(?:[eE][-+]?\d+)?(?:\s?(?:s|ms|us|µs|ns))?"
LABELLED = re.compile(r"^(?P<name>\S.*?)\s+ours\s+(?P<ours>" + _TIME + r")\s+peer\s+(?P<peer>" + _TIME +
                      r")\s+ratio\s+(?P<ratio>[-+]?[\d,]*\.?\d+x?)(?P<more>(?:\s.*)?)$")

LABELS = {"ours", "peer", "ratio", "copy", "vs", "gb/s", "mb/s", "x", "s", "ms", "us", "speed-up",
          "speedup"}


def _numeric(token):
    return bool(NUMBER.match(token.strip("()[],;")))


def parse_case(line):
    """(name, [numbers...]) for a line that ends in at least three numbers, else None.

    A unit written apart from its number ("0.012 s") stays with it; labels such as "ours",
    "peer", "ratio" and parenthesised extras ("(copy 20.0 GB/s)") may sit between the numbers.
    The name is the text before the tail of numbers and labels; the numbers are ours, the peer's
    and the ratio, in this order, then any further columns. A line labelled "ours A peer B ratio R"
    may end in notes that are not numbers ("same graph: True"); they make one further column."""
    case = _numeric_tail(line)
    m = LABELLED.match(line.strip())
    if m and (case is None or case[1][0] != m["ours"].replace(" ", "")):
        # "NAME  ours A s  peer B s  ratio R  notes": the labels say which number is which, and
        # the notes after the ratio (or numbers inside the name) stay text
        nums = [m["ours"].replace(" ", ""), m["peer"].replace(" ", ""), m["ratio"]]
        more = m["more"].strip()
        return m["name"].rstrip(":|,;"), nums + ([more] if more else [])
    if case is None:
        # columns set apart by two or more spaces, notes after the third number:
        # "NAME   A   B   R  ours 0 / 0, peer 7 / 4"
        cells = re.split(r"\s{2,}", line.strip())
        if len(cells) >= 4 and not _numeric(cells[0]) and all(_numeric(c) for c in cells[1:4]):
            notes = [" ".join(cells[4:])] if len(cells) > 4 else []
            return cells[0], cells[1:4] + notes
    return case


def _numeric_tail(line):
    if "\t" in line or " | " in line:
        cells = [c.strip() for c in re.split(r"\t| \| ", line.strip().strip("|")) if c.strip()]
        if len(cells) >= 4 and all(_numeric(c.replace(" ", "")) for c in cells[1:4]):
            return cells[0], [c.replace(" ", "") for c in cells[1:]]
    tokens = []
    for token in line.split():
        if tokens and re.fullmatch(UNIT + r"\)?", token) and _numeric(tokens[-1]):
            tokens[-1] += token
        else:
            tokens.append(token)
    start = len(tokens)
    while start > 0 and (_numeric(tokens[start - 1])
                         or tokens[start - 1].lower().strip("():=,;") in LABELS):
        start -= 1
    while start < len(tokens) and not _numeric(tokens[start]) and \
            tokens[start].lower().strip("():=,;") not in {"ours"}:
        start += 1  # a unit word that ends the name, not a label of the numbers
    numbers = [t.strip("()[],;") for t in tokens[start:] if _numeric(t)]
    if len(numbers) < 3 or start == 0:
        return None
    return " ".join(tokens[:start]).rstrip(":|,;"), numbers


SECONDS = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "µs": 1e-6, "ns": 1e-9, "": None}


def seconds(token):
    """(value, seconds per unit or None when the token has no time unit) of a printed number."""
    m = re.fullmatch(r"([-+]?[\d,]*\.?\d*(?:[eE][-+]?\d+)?)(s|ms|us|µs|ns)?", token)
    if not m or not m.group(1).strip(",."):
        return None
    return float(m.group(1).replace(",", "")), SECONDS[m.group(2) or ""]


def speedup(nums):
    """The peer's time over ours from the first two numbers of a case, whichever way round the
    script prints its own ratio: "N.Nx faster" or "N.Nx slower", or "" when they are not times."""
    if len(nums) < 2:
        return ""
    a, b = seconds(nums[0]), seconds(nums[1])
    if a is None or b is None or (a[1] is None) != (b[1] is None):
        return ""
    ours = a[0] * (a[1] or 1.0)
    peer = b[0] * (b[1] or 1.0)
    if ours <= 0 or peer <= 0:
        return ""
    return f"{peer / ours:.1f}x faster" if peer >= ours else f"{ours / peer:.1f}x slower"


# Modules each script measures (a script named bench_<module>.py measures that module).
SCRIPT_MODULES = {"bench_tamsy_dravik.py": ["tamsy", "dravik"], "bench_graph.py": ["krilo", "marobe"],
                  "bench_dispatch.py": ["quotrel"]}


def script_modules(script):
    name = Path(script).name
    return SCRIPT_MODULES.get(name, [name[len("bench_"):-len(".py")]])


def built_modules():
    """Module folders under cpp/ (every one with a CMakeLists.txt, but for the shared layer and
    the test-only extensions)."""
    cpp = HERE.parent / "cpp"
    return sorted(d.name for d in cpp.iterdir()
                  if d.is_dir() and (d / "CMakeLists.txt").exists() and d.name not in {"runtime", "testing"})


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    memory = ""
    try:
        pages, page = os.sysconf("SC_PHYS_PAGES"), os.sysconf("SC_PAGE_SIZE")
        memory = f", {pages * page / 2**30:.0f} GiB memory"
    except (ValueError, OSError):
        pass
    return f"{model}; {os.cpu_count()} logical cores ({usable} usable){memory}; {platform.system()} {platform.release()}"


def versions():
    code = ("import sys, numpy, scipy, olmar; "
            "print(sys.version.split()[0], numpy.__version__, scipy.__version__, olmar.best_level())")
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        py, np_v, sp_v, level = out.stdout.split()
        return f"Python {py}, NumPy {np_v}, SciPy {sp_v}; olmar level {level}"
    except (ValueError, subprocess.SubprocessError):
        return f"Python {platform.python_version()}"


def run_script(script, threads, timeout, extra=()):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OLMAR_BENCH_THREADS=str(threads))
    start = time.perf_counter()
    try:
        proc = subprocess.run([sys.executable, str(script), *extra], capture_output=True, text=True,
                              timeout=timeout, env=env, cwd=HERE.parent)
        status = "ok" if proc.returncode == 0 else f"failed (exit {proc.returncode})"
        out, err = proc.stdout, proc.stderr
    except subprocess.TimeoutExpired as exc:
        status = f"timed out after {timeout} s"
        out = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
        err = exc.stderr.decode() if isinstance(exc.stderr, bytes) else (exc.stderr or "")
    return status, out, err, time.perf_counter() - start


RERUN = re.compile(r"^Re-run (?P<when>.*?) UTC: (?P<names>bench_\S+\.py(?:, bench_\S+\.py)*), (?P<cmd>`.*`\.)$")


def _without(line, names):
    """An earlier header line less the scripts re-run since (None when none is left)."""
    m = RERUN.match(line)
    if not m:
        return line
    kept = [n for n in m["names"].split(", ") if n not in names]
    return f"Re-run {m['when']} UTC: {', '.join(kept)}, {m['cmd']}" if kept else None


def render(results, threads, started, command=None, earlier=None, rerun=()):
    """The README section. `earlier` is the header line of the run whose output the scripts not
    re-run keep (with the re-runs since), when only the scripts named in `rerun` were run."""
    command = command or f"python benchmarks/run_all.py --threads {threads}"
    if earlier:
        rerun = sorted(rerun)
        head = [line for line in (_without(line, rerun) for line in earlier) if line]
        head.append(f"Re-run {started:%Y-%m-%d %H:%M} UTC: {', '.join(rerun)}, `{command}`.")
    else:
        head = [f"Latest run: {started:%Y-%m-%d %H:%M} UTC, `{command}`."]
    lines = [
        BEGIN,
        *head,
        "",
        f"- Machine: {machine()}",
        f"- Software: {versions()}",
        f"- Threads: {threads} (`OMP_NUM_THREADS` and `OLMAR_BENCH_THREADS`)",
        "",
        "Ratios as each script prints them; its header line says which way round (see below). The last",
        "column is the same for every script: the peer's time over ours where both columns are times.",
        "",
        "| script | case | ours | peer | ratio | more | olmar |",
        "|---|---|---|---|---|---|---|",
    ]
    for script, status, out, _err, _secs in results:
        cases = [c for c in (parse_case(line) for line in out.splitlines()) if c]
        if status != "ok" or not cases:
            lines.append(f"| {script.name} | ({status if status != 'ok' else 'no cases printed'}) | | | | | |")
        for name, nums in cases:
            more = " ".join(nums[3:])
            lines.append(f"| {script.name} | {name} | {nums[0]} | {nums[1]} | {nums[2]} | {more} | "
                         f"{speedup(nums)} |")
    lines.append("")
    covered = {m for script, *_ in results for m in script_modules(script)}
    try:
        uncovered = [m for m in built_modules() if m not in covered]
    except OSError:
        uncovered = []
    if uncovered:
        lines.append(f"Modules not measured in this run: {', '.join(uncovered)}.")
        lines.append("")
    for script, status, out, err, secs in results:
        lines.append(f"### {script.name} ({status}, {secs:.0f} s)")
        lines.append("")
        lines.append("```")
        lines.extend(out.rstrip("\n").splitlines() or ["(no output)"])
        if status != "ok":
            lines.extend(err.rstrip("\n").splitlines()[-15:])
        lines.append("```")
        lines.append("")
    lines.append(END)
    return "\n".join(lines) + "\n"


SCRIPT_OUTPUT = re.compile(r"^### (?P<name>bench_\S+\.py) \((?P<status>[^\n]*), (?P<secs>[\d.]+) s\)\n\n```\n"
                           r"(?P<out>.*?)\n```$", re.S | re.M)


def earlier_results(text):
    """(header lines, {script name: (status, output, seconds)}) of the section in `text`."""
    if BEGIN not in text or END not in text:
        return [], {}
    section = text.split(BEGIN, 1)[1].split(END, 1)[0]
    header = [line for line in section.strip("\n").split("\n\n", 1)[0].splitlines()
              if line.startswith(("Latest run:", "Re-run "))]
    found = {}
    for m in SCRIPT_OUTPUT.finditer(section):
        out = m["out"]
        found[m["name"]] = (m["status"], "" if out == "(no output)" else out + "\n", float(m["secs"]))
    return header, found


def write_readme(section):
    head = ("# Benchmarks\n\n"
            "One script per module, `bench_<module>.py`: it makes its data once, runs olmar and the named\n"
            "peer in one process on the same input (best of several runs, the peer's thread pools set with\n"
            "threadpoolctl) and prints one line per case: case, ours, peer, ratio, and GB/s against a\n"
            "parallel copy for memory-bound kernels. `run_all.py` runs them all and rewrites the section\n"
            "below. Not run in CI.\n\n")
    text = README.read_text() if README.exists() else head
    if BEGIN in text and END in text:
        before, rest = text.split(BEGIN, 1)
        after = rest.split(END, 1)[1]
        text = before + section.rstrip("\n") + after
    else:
        text = text.rstrip("\n") + "\n\n" + section
    README.write_text(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8, help="threads for every script (8)")
    parser.add_argument("--only", action="append", default=[],
                        help="run only scripts whose name contains this text (repeatable)")
    parser.add_argument("--timeout", type=int, default=1800, help="seconds per script (1800)")
    parser.add_argument("--no-write", action="store_true", help="print, do not rewrite README.md")
    parser.add_argument("--keep-others", action="store_true",
                        help="with --only: the scripts not run keep their output from the README")
    parser.add_argument("--args", action="append", default=[], metavar="SCRIPT=ARGS",
                        help='extra arguments for one script, e.g. --args "bench_embed=--cells 20000" '
                             "(repeatable; a smaller size for a quick run)")
    args = parser.parse_args(argv)
    extra = {}
    for item in args.args:
        name, sep, rest = item.partition("=")
        if not sep:
            parser.error(f"--args {item!r}: expected SCRIPT=ARGS")
        extra[name.removesuffix(".py").removeprefix("bench_")] = shlex.split(rest)
    scripts = sorted(HERE.glob("bench_*.py"))
    unknown = [name for name in extra if not (HERE / f"bench_{name}.py").exists()]
    if unknown:
        parser.error(f"--args for no script: {', '.join(unknown)}")
    if args.only:
        scripts = [s for s in scripts if any(o in s.name for o in args.only)]
    if not scripts:
        print("no benchmark scripts to run", file=sys.stderr)
        return 1
    started = datetime.datetime.now(datetime.timezone.utc)
    results = []
    for script in scripts:
        print(f"== {script.name}", flush=True)
        status, out, err, secs = run_script(script, args.threads, args.timeout,
                                            extra.get(script.stem.removeprefix("bench_"), []))
        print(out, end="", flush=True)
        if status != "ok":
            print(f"   {status}\n" + "\n".join(err.splitlines()[-15:]), flush=True)
        results.append((script, status, out, err, secs))
    command = " ".join(["python benchmarks/run_all.py"] + [shlex.quote(a) for a in
                                                            (argv if argv is not None else sys.argv[1:])])
    earlier = None
    ran = [script.name for script in scripts]
    if args.keep_others and args.only and README.exists():
        earlier, kept = earlier_results(README.read_text())
        for name, (status, out, secs) in kept.items():
            if name not in ran:
                results.append((HERE / name, status, out, "", secs))
        results.sort(key=lambda r: r[0].name)
    section = render(results, args.threads, started, command, earlier or None, ran)
    if args.no_write:
        print(section)
    else:
        write_readme(section)
        print(f"wrote {README}")
    return 0 if all(r[1] == "ok" for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())

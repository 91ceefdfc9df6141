"""Helpers shared by the bench/ scripts: their common options, running a
command with its wall time and peak memory, fio's commands, reading Torvik's
report (through torvik-report's reader), describing the machine, statistics.
"""

import argparse
import atexit
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# torvik-report's reader, the one reader of the program's output, from the
# package in this checkout's tools/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from torvik_report import reader as report  # noqa: E402

REPO_DIR = os.environ.get("REPO_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
TORVIK = os.environ.get("TORVIK", os.path.join(REPO_DIR, "build", "torvik"))
TEST_FILE_NAME = "$$0$21$.$gh"

# What a result names instead of a path of the machine it ran on, (path,
# name) pairs: the program, the test directory, a drive's mount point. Every
# result goes through public() on its way out, so that results from two
# machines differ only in their figures.
_public_names = []


def name_path(path, name):
    """From now on results name path (a file or directory of this machine)
    as name: "build/torvik", "DIR", "DRIVE"."""
    _public_names.append((os.path.abspath(path), name))


def program_name(path):
    """How results name the program under test: build/torvik for a
    checkout's build, and otherwise TORVIK (given by $TORVIK)."""
    return "build/torvik" if path.endswith("/build/torvik") else "TORVIK"


def public(text):
    """text with every path of name_path replaced by its name, the longest
    path first, so that a drive inside the test directory is named as the
    drive; a path is replaced only where it ends at a / or the end of a name."""
    for path, name in sorted(_public_names, key=lambda p: -len(p[0])):
        text = re.sub(re.escape(path) + r"(?![\w.-])", lambda _: name, text)
    return text


name_path(TORVIK, program_name(TORVIK))


def parse_args(name, quick_help, add_options, budget=False):
    """The command line of bench/NAME: --quick, whose help quick_help gives,
    --dir, the script's own options that add_options(parser) adds, --out
    (by default result_path(name, quick)) and, with budget, --budget."""
    p = argparse.ArgumentParser(prog="bench/" + name)
    p.add_argument("--quick", action="store_true", help=quick_help)
    p.add_argument("--dir", help="directory to test in (default: a new one under /var/tmp)")
    add_options(p)
    p.add_argument("--out", help="result file (default docs/%s.md)" % name)
    if budget:
        p.add_argument("--budget", type=float, default=780,
                       help="seconds the runs may take before the script stops early")
    a = p.parse_args()
    if a.out is None:
        a.out = result_path(name, a.quick)
    global _result_dir
    _result_dir = os.path.dirname(os.path.abspath(a.out))
    return a


_result_dir = None
_scratch = None


def scratch_directory():
    """A directory of the script's own for the files a command leaves on the
    way (its captured output): made on first use beside the result (--out),
    or in the current directory before the options are read, and removed,
    with all in it, when the script ends."""
    global _scratch
    if _scratch is None:
        parent = _result_dir or os.getcwd()
        os.makedirs(parent, exist_ok=True)
        _scratch = tempfile.mkdtemp(prefix=".torvik-bench-scratch.", dir=parent)
        atexit.register(shutil.rmtree, _scratch, True)
    return _scratch


def invocation(name):
    """How the script was called, as its result names it: bench/NAME and its
    arguments."""
    return "bench/" + name + "".join(" " + x for x in sys.argv[1:])


def test_directory(given, prefix):
    """(the absolute test directory, whether the script made it): the --dir
    given, or else a new directory under /var/tmp whose name starts with
    prefix, for the script to remove at the end. Results name it DIR."""
    own = given is None
    directory = os.path.abspath(given or tempfile.mkdtemp(prefix=prefix, dir="/var/tmp"))
    name_path(directory, "DIR")
    return directory, own


def fio_commands(path, kbytes, end_fsync, direct=False, invalidate=False, refill_buffers=False):
    """fio's write command and read command for one file of kbytes at path:
    32 KiB calls of psync, no layout beforehand, a JSON report. With end_fsync
    the write job flushes the file at its end; with direct both jobs bypass
    the page cache (--direct=1); with invalidate each job drops the file's
    cached pages before it starts (fio's default, left out of the command),
    and otherwise it does not (--invalidate=0); with refill_buffers every
    write has new random data (--refill_buffers), which a compressing file
    system cannot shrink as it does fio's one buffer written again and again."""
    base = ["fio", "--filename=" + path, "--bs=32k", "--size=%d" % (kbytes * 1024),
            "--ioengine=psync", "--fallocate=none"]
    base += ([] if invalidate else ["--invalidate=0"]) + (["--direct=1"] if direct else [])
    base += ["--refill_buffers"] if refill_buffers else []
    base += ["--output-format=json"]
    write = base + ["--name=write", "--rw=write"] + (["--end_fsync=1"] if end_fsync else [])
    return write, base + ["--name=read", "--rw=read"]


def fio_job(run, direction):
    """fio's figures for one direction ("write" or "read") of its JSON report:
    bandwidth in KiB/s, runtime in ms, KiB moved, and the rate from the sum of
    its per-call latencies (None without calls)."""
    job = json.loads(run.stdout[run.stdout.index("{"):])["jobs"][0][direction]
    calls_ns = job["lat_ns"]["mean"] * job["total_ios"]
    return {"bw_kbs": job["bw_bytes"] / 1024.0, "runtime_ms": job["runtime"],
            "io_kbytes": job["io_kbytes"],
            "call_rate_kbs": job["io_kbytes"] / (calls_ns / 1e9) if calls_ns else None}


class Run:
    """One finished command: wall seconds, peak resident KiB, its output."""

    def __init__(self, argv, wall, maxrss_kb, status, stdout, stderr):
        self.argv = argv
        self.wall = wall
        self.maxrss_kb = maxrss_kb
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


def run(argv, cwd=None, check=True, rss=False):
    """Run argv with its output in files (no pipe to drain), timing it from
    just before the fork to just after the reap.

    With rss=True the command runs under GNU time, whose %M is the peak
    resident set of the command after its exec. (The rusage of a child forked
    from this Python process would report Python's own resident set, which
    the kernel carries over the exec.) GNU time's own floor, about 1 MiB, is
    below that of any command measured here."""
    out_path = os.path.join(scratch_directory(), "out")
    err_path = out_path + ".err"
    rss_path = out_path + ".rss"
    full = (["/usr/bin/time", "-f", "%M", "-o", rss_path] if rss else []) + list(argv)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        t0 = time.perf_counter_ns()
        child = subprocess.Popen(full, cwd=cwd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        child.wait()
        t1 = time.perf_counter_ns()
    with open(out_path, "rb") as f:
        stdout = f.read().decode("latin-1")
    with open(err_path, "rb") as f:
        stderr = f.read().decode("latin-1")
    maxrss = None
    if rss:
        with open(rss_path) as f:
            maxrss = int(f.read().split()[-1])
        os.unlink(rss_path)
    os.unlink(out_path)
    os.unlink(err_path)
    result = Run(argv, (t1 - t0) / 1e9, maxrss, child.returncode, stdout, stderr)
    if check and result.status != 0:
        raise SystemExit("command failed (%d): %s\n%s%s" % (result.status, command_text(argv),
                                                             stdout, stderr))
    return result


def command_text(argv):
    return " ".join(shlex.quote(a) for a in argv)


# The program's clock tick, in seconds.
TICK = report.TICK_MS / 1000.0


def torvik_row(stdout):
    """torvik-report's row (its COLUMNS) of the output of a complete run; any
    other text stops the script."""
    row = report.parse_output(stdout)
    if row["status"] != 0 or row["write_s"] == "":
        raise SystemExit("unexpected Torvik report:\n" + stdout)
    return row


def parse_torvik(stdout):
    """{'Writing': (seconds, rate or None), 'Reading': ...} from the output of
    a complete run, as torvik-report reads it; the rate is None for a "Too
    short file" pass."""
    row = torvik_row(stdout)
    return {label: (float(row[name + "_s"]),
                    float(row[name + "_kbps"]) if row[name + "_kbps"] != "" else None)
            for name, label in report.PASSES}


def drive_moved(row):
    """{'write': kbytes, 'read': kbytes} that the drive under the test file
    moved in each pass by the "Drive moved" lines of a row of torvik_row;
    None for a pass without one (no drive to ask)."""
    return {name: int(row[name + "_drive_kbytes"]) if row[name + "_drive_kbytes"] != "" else None
            for name, _ in report.PASSES}


def torvik_dir_arg(directory):
    """An absolute directory the program accepts: it must end in a slash."""
    return directory.rstrip("/") + "/"


def sync():
    os.sync()


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def first_line(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=20)
        text = (out.stdout or out.stderr).strip().splitlines()
        return text[0] if text else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "not installed"


def meminfo():
    info = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            info[key] = int(value.split()[0])
    return info


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "?"


def filesystem_of(directory):
    """The type and mount options of the file system that holds directory
    (not its device, a name of this machine)."""
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,OPTIONS", "-T", directory],
                         capture_output=True, text=True)
    return " ".join(out.stdout.split()) or "?"


def os_release():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return "?"


def torvik_revision():
    out = subprocess.run(["git", "-C", REPO_DIR, "rev-parse", "--short", "HEAD"],
                         capture_output=True, text=True)
    rev = out.stdout.strip() or "?"
    dirty = subprocess.run(["git", "-C", REPO_DIR, "status", "--porcelain", "--", "src",
                            "CMakeLists.txt"], capture_output=True, text=True).stdout.strip()
    return rev + (" (with uncommitted changes in src/)" if dirty else "")


def machine(directory, tools):
    """Facts about the run as (name, value) pairs, for the top of a result."""
    mem = meminfo()
    facts = [
        ("date", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
        ("processors (nproc)", str(len(os.sched_getaffinity(0)))),
        ("CPU model", cpu_model()),
        ("kernel", " ".join(platform.uname()[i] for i in (0, 2, 4))),
        ("system", os_release()),
        ("memory", "%.1f GiB total, %.1f GiB free, %.1f GiB available at the start" % (
            mem["MemTotal"] / 2**20, mem["MemFree"] / 2**20, mem["MemAvailable"] / 2**20)),
        # Other work on the machine shares its processors and disk.
        ("load average", "%.2f %.2f %.2f at the start (1, 5 and 15 minutes)"
         % os.getloadavg()),
        ("test directory", directory),
        ("its file system", filesystem_of(directory)),
        ("Torvik", "%s, commit %s" % (TORVIK, torvik_revision())),
    ]
    for name, argv in tools:
        facts.append((name, first_line(argv)))
    return facts


def facts_markdown(facts):
    lines = ["| | |", "|---|---|"]
    for name, value in facts:
        lines.append("| %s | %s |" % (name, value.replace("|", "\\|")))
    return "\n".join(lines)


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values, kind=float):
    """'min to max' of a list, or a dash when empty."""
    if not values:
        return "-"
    if kind is int:
        return "%d to %d" % (min(values), max(values))
    return "%s to %s" % (fmt(min(values)), fmt(max(values)))


def fmt(x, digits=None):
    if x is None or x != x:
        return "-"
    if digits is not None:
        return "%.*f" % (digits, x)
    if abs(x) >= 1000:
        return "%.0f" % x
    if abs(x) >= 100:
        return "%.1f" % x
    if abs(x) >= 10:
        return "%.2f" % x
    return "%.3f" % x


def free_space_kb(directory):
    st = os.statvfs(directory)
    return st.f_bavail * st.f_frsize // 1024


def result_path(name, quick):
    """Where a script's result goes: docs/NAME.md, or under /tmp for --quick."""
    if quick:
        return "/tmp/torvik-bench-quick/%s.md" % name
    return os.path.join(REPO_DIR, "docs", name + ".md")


def write_json(path, data):
    """data as a result's JSON file, its paths named as public() names them."""
    write_text(path, json.dumps(data, indent=1, sort_keys=True) + "\n")


def write_text(path, text):
    """A result file (Markdown, CSV) with its paths named as public() names
    them."""
    with open(path, "w") as f:
        f.write(public(text))


def have(tool):
    return shutil.which(tool) is not None


class Deadline:
    """A time budget for a whole script, so it stays within its limit."""

    def __init__(self, seconds):
        self.start = time.monotonic()
        self.seconds = seconds

    def elapsed(self):
        return time.monotonic() - self.start

    def left(self):
        return self.seconds - self.elapsed()

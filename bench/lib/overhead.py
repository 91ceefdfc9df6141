"""Torvik's whole process against dd and fio doing the same transfers, and a
trace of what happens between the program's two clock readings.
Run through bench/overhead, which installs what this needs."""

import fcntl
import json
import math
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

BLOCK = 32768
PAIRS_DIR = "/dev/shm"
# The processors the pairs are pinned to: one, where the drawing thread
# takes its time from the pass itself, and two, where it runs beside it.
PAIR_CPUS = ("0", "0,1")
# Each pair's runs, rotated a place a pair: without the progress, with it,
# and with a terminal too narrow to draw on beside the header (the thread
# runs and wakes as often but writes nothing): what the drawing costs
# apart from the thread and the terminal.
PAIR_MODES = ("without", "with", "undrawn")
NARROW_COLUMNS = 10
# The last revision whose read pass of unique blocks checks nothing: the
# read pass's check is measured against it.
BASELINE = "6da0418"


def parse_args():
    def options(p):
        p.add_argument("--length", type=int, help="kbytes per file (default 1048576)")
        p.add_argument("--rounds", type=int, help="alternating rounds (default 7)")
        p.add_argument("--rss-rounds", type=int, default=5,
                       help="untimed rounds under GNU time for peak memory (default 5)")
        p.add_argument("--pairs-only", action="store_true",
                       help="only the pairs with the progress and without in a tmpfs")
        p.add_argument("--pair-cpus", nargs="+", default=list(PAIR_CPUS), metavar="LIST",
                       help="taskset -c lists for the pairs (default: 0 and 0,1)")
        p.add_argument("--baseline", default=BASELINE,
                       help="the revision whose read pass checks nothing, against which the "
                            "check is measured (default %s)" % BASELINE)
        p.add_argument("--check-only", action="store_true",
                       help="only the read pass's check: its pairs in a tmpfs and on a loop "
                            "device over memory (default result docs/overhead-check.md)")
    a = bl.parse_args("overhead", "3 rounds of 256 MiB, result under /tmp (a smoke run)",
                      options, budget=True)
    # The pairs alone, and the check alone, have results of their own.
    if a.pairs_only and a.out == bl.result_path("overhead", a.quick):
        a.out = bl.result_path("overhead-progress", a.quick)
    if a.check_only and a.out == bl.result_path("overhead", a.quick):
        a.out = bl.result_path("overhead-check", a.quick)
    a.length = a.length or (262144 if a.quick else 1048576)
    a.rounds = a.rounds or (3 if a.quick else 7)
    return a


class Tools:
    def __init__(self, directory, length):
        self.dir = directory
        self.length = length
        self.bytes = length * 1024
        self.torvik_file = os.path.join(directory, bl.TEST_FILE_NAME)
        self.peer_file = os.path.join(directory, "peer.dat")
        self.torvik = [bl.TORVIK, bl.torvik_dir_arg(directory), "/L:%d" % length, "/N"]
        # With /D the flush lies inside the write pass and the read pass reads
        # the drive: the same work as the default, timed differently.
        self.torvik_d = self.torvik + ["/D"]
        # With /U the same work from unique blocks: what making and stamping
        # them costs.
        self.torvik_u = self.torvik + ["/U"]
        # Torvik's close flushes the written data to the drive, so the peers
        # flush theirs too: dd before it exits, fio at the end of its job.
        self.dd_write = ["dd", "if=/dev/zero", "of=" + self.peer_file, "bs=32k",
                         "count=%d" % self.bytes, "iflag=count_bytes", "conv=fsync",
                         "status=none"]
        self.dd_read = ["dd", "if=" + self.peer_file, "of=/dev/null", "bs=32k", "status=none"]
        self.fio_write, self.fio_read = bl.fio_commands(self.peer_file, length, end_fsync=True)

    def clean(self):
        bl.remove(self.torvik_file)
        bl.remove(self.peer_file)
        bl.sync()

    def run_torvik(self, rss=False, drive=False, unique=False):
        command = self.torvik_d if drive else self.torvik_u if unique else self.torvik
        r = bl.run(command, cwd=self.dir, rss=rss)
        passes = bl.parse_torvik(r.stdout)
        return {"wall": r.wall, "rss": r.maxrss_kb, "write_s": passes["Writing"][0],
                "read_s": passes["Reading"][0]}

    def run_torvik_progress(self, drive=False):
        """The same run with standard error on a pseudo-terminal, where the
        program draws each pass's progress; never under GNU time, as the
        memory rounds leave it out."""
        argv = self.torvik_d if drive else self.torvik
        wall, stdout, draws = run_with_terminal_errors(argv, self.dir)
        passes = bl.parse_torvik(stdout)
        return {"wall": wall, "rss": None, "write_s": passes["Writing"][0],
                "read_s": passes["Reading"][0], "draws": draws}

    def run_dd(self, rss=False):
        w = bl.run(self.dd_write, cwd=self.dir, rss=rss)
        r = bl.run(self.dd_read, cwd=self.dir, rss=rss)
        return {"wall": w.wall + r.wall, "write_wall": w.wall, "read_wall": r.wall,
                "rss": rss and max(w.maxrss_kb, r.maxrss_kb), "rss_write": w.maxrss_kb,
                "rss_read": r.maxrss_kb}

    def run_fio(self, rss=False):
        w = bl.run(self.fio_write, cwd=self.dir, rss=rss)
        r = bl.run(self.fio_read, cwd=self.dir, rss=rss)
        jw = json.loads(w.stdout[w.stdout.index("{"):])["jobs"][0]
        jr = json.loads(r.stdout[r.stdout.index("{"):])["jobs"][0]
        return {"wall": w.wall + r.wall, "write_wall": w.wall, "read_wall": r.wall,
                "rss": rss and max(w.maxrss_kb, r.maxrss_kb), "rss_write": w.maxrss_kb,
                "rss_read": r.maxrss_kb,
                "write_runtime_ms": jw["write"]["runtime"], "read_runtime_ms": jr["read"]["runtime"]}


# --- the trace -------------------------------------------------------------

CALL_RE = re.compile(r"^(?:SYS_)?(\w+)\((\d+), .*, (\d+)\)\s+= (-?\d+)")
NAME_RE = re.compile(r"^(?:SYS_)?(\w+)\(")


def run_with_terminal_errors(argv, cwd, rusage=False, columns=None):
    """argv with standard output on a file and standard error on a fresh raw
    pseudo-terminal, which a thread drains, of columns columns when given;
    timed from just before the fork to just after the reap, as bl.run times.
    Returns the wall time, standard output and the number of progress texts
    the terminal received, and with rusage the child's resource usage
    (os.wait4's) after them."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    if columns is not None:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    received = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            received.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    out_path = os.path.join(bl.scratch_directory(), "progress-out")
    with open(out_path, "wb") as out:
        t0 = time.perf_counter_ns()
        child = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=slave, stdin=subprocess.DEVNULL)
        os.close(slave)
        _, status, usage = os.wait4(child.pid, 0)
        t1 = time.perf_counter_ns()
        child.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    os.close(master)
    with open(out_path, "rb") as f:
        stdout = f.read().decode("latin-1")
    os.unlink(out_path)
    if child.returncode != 0:
        raise SystemExit("command failed (%d): %s\n%s" % (child.returncode, bl.command_text(argv),
                                                          stdout))
    terminal = b"".join(received)
    result = (t1 - t0) / 1e9, stdout, terminal.count(b"\x1b[K\r")
    return result + (usage,) if rusage else result


def run_with_rusage(argv, cwd):
    """argv as bl.run runs it, its output on files: the wall time, standard
    output and the child's resource usage (os.wait4's)."""
    out_path = os.path.join(bl.scratch_directory(), "pair-out")
    with open(out_path, "wb") as out:
        t0 = time.perf_counter_ns()
        child = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        t1 = time.perf_counter_ns()
    with open(out_path, "rb") as f:
        stdout = f.read().decode("latin-1")
    os.unlink(out_path)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("command failed: %s\n%s" % (bl.command_text(argv), stdout))
    return (t1 - t0) / 1e9, stdout, usage




def pass_seconds(figures, length):
    """A /D pass's seconds to the millisecond its clock counts, from its rate
    line (kbytes * 1000 / ms, to a tenth): the seconds line has only two
    decimals. The printed seconds for a pass too short for a rate."""
    seconds, rate = figures
    return round(length / rate, 3) if rate else seconds


def progress_pairs(a, deadline):
    """Torvik /D in a tmpfs, where a pass is the memory's speed and nothing
    of a drive's noise, and its clock counts whole milliseconds: sets of
    runs without the progress, with it on a pseudo-terminal, and on one too
    narrow to draw on (PAIR_MODES), one right after the other, in rotating
    order, pinned with taskset to one processor and then to two
    (--pair-cpus, PAIR_CPUS by default). None when there is no tmpfs at
    PAIRS_DIR with room for the file, or no taskset."""
    length = 262144 if a.quick else 2097151
    if (not os.path.isdir(PAIRS_DIR) or bl.free_space_kb(PAIRS_DIR) < length + 65536
            or deadline.left() < 120 or not os.path.exists("/usr/bin/taskset")):
        return None
    cpus = [c for c in a.pair_cpus if max(int(n) for n in c.split(",")) < (os.cpu_count() or 1)]
    directory = tempfile.mkdtemp(prefix="torvik-progress.", dir=PAIRS_DIR)
    bl.name_path(directory, "DIR2")
    argv = [bl.TORVIK, bl.torvik_dir_arg(directory), "/L:%d" % length, "/D"]
    count = 3 if a.quick else 21
    sets = []
    try:
        for cpu in cpus:
            pinned = ["taskset", "-c", cpu] + argv
            print("Progress pairs in %s on processors %s: %d pairs at /L:%d" % (
                directory, cpu, count, length))
            pairs = []
            for i in range(count):
                pair = {}
                modes = PAIR_MODES[i % 3:] + PAIR_MODES[:i % 3]
                for mode in modes:
                    if mode == "without":
                        wall, stdout, usage = run_with_rusage(pinned, directory)
                        draws = 0
                    else:
                        wall, stdout, draws, usage = run_with_terminal_errors(
                            pinned, directory, rusage=True,
                            columns=NARROW_COLUMNS if mode == "undrawn" else None)
                    passes = bl.parse_torvik(stdout)
                    pair[mode] = {"wall": wall, "write_s": pass_seconds(passes["Writing"], length),
                                  "read_s": pass_seconds(passes["Reading"], length),
                                  "draws": draws, "switches": usage.ru_nvcsw,
                                  "cpu_s": usage.ru_utime + usage.ru_stime}
                pairs.append(pair)
                print("pair %d: without write %.3f s read %.3f s, with write %.3f s read %.3f s, "
                      "undrawn write %.3f s read %.3f s, "
                      "%d draws, %d/%d voluntary switches" % (
                          i + 1, pair["without"]["write_s"], pair["without"]["read_s"],
                          pair["with"]["write_s"], pair["with"]["read_s"],
                          pair["undrawn"]["write_s"], pair["undrawn"]["read_s"],
                          pair["with"]["draws"],
                          pair["without"]["switches"], pair["with"]["switches"]))
            sets.append({"cpus": cpu, "command": bl.command_text(pinned), "pairs": pairs})
    finally:
        os.rmdir(directory)
    return {"length_kb": length, "dir": PAIRS_DIR, "command": bl.command_text(argv),
            "sets": sets}


def pairs_report(w, L, pp):
    """The section of the tmpfs pairs: per processor set, each pass's time
    with the progress, and with a terminal too narrow for it, against
    without, pair by pair and over all pairs."""
    w("### In a tmpfs, pair by pair, on one processor and on two\n")
    w("On a drive the runs vary with the drive's own write-back far more than "
      "by 1 %%. So `%s` also ran in a tmpfs (%s), where a pass moves memory and nothing "
      "else and /D's clock counts whole milliseconds (each pass's time is read to the "
      "millisecond from its rate line): sets of three runs one right after the other, in "
      "an order rotated a place a set, without the progress, with it on a pseudo-terminal, "
      "and on a pseudo-terminal of %d columns, too narrow to draw beside the header "
      "(undrawn: the thread starts, sleeps and wakes as often, but writes nothing), pinned "
      "with `taskset -c` to one processor and to two. Goal: each pass with the progress "
      "within 1 %% of its time without, on both. The undrawn runs tell what of a "
      "difference is the drawing itself.\n" % (pp["command"], pp["dir"], NARROW_COLUMNS))
    for s in pp["sets"]:
        pairs = s["pairs"]
        w("#### `taskset -c %s`, %d sets\n" % (s["cpus"], len(pairs)))
        rows = []
        for key, name in (("write_s", "write"), ("read_s", "read")):
            rows.append(("%s s without the progress" % name, [p["without"][key] for p in pairs]))
            rows.append(("%s s with it" % name, [p["with"][key] for p in pairs]))
            rows.append(("**%s with / without, set by set**" % name,
                         [p["with"][key] / p["without"][key] for p in pairs
                          if p["without"][key]]))
            if all("undrawn" in p for p in pairs):
                rows.append(("%s undrawn / without, set by set" % name,
                             [p["undrawn"][key] / p["without"][key] for p in pairs
                              if p["without"][key]]))
        rows.append(("processor s of the whole run without", [p["without"]["cpu_s"]
                                                              for p in pairs]))
        rows.append(("processor s with it", [p["with"]["cpu_s"] for p in pairs]))
        rows.append(("voluntary context switches without", [p["without"]["switches"]
                                                           for p in pairs]))
        rows.append(("voluntary context switches with", [p["with"]["switches"] for p in pairs]))
        rows.append(("draws per run with it", [p["with"]["draws"] for p in pairs]))
        L.extend(median_table("%.3f", rows))
        w("")
        for key, name in (("write_s", "write"), ("read_s", "read")):
            without = sum(p["without"][key] for p in pairs)
            with_it = sum(p["with"][key] for p in pairs)
            line = ("Over all sets the %s pass took %.3f s with the progress against %.3f s "
                    "without: **%.4f**" % (name, with_it, without,
                                           with_it / without if without else float("nan")))
            if all("undrawn" in p for p in pairs):
                undrawn = sum(p["undrawn"][key] for p in pairs)
                line += "; undrawn %.3f s, %.4f" % (
                    undrawn, undrawn / without if without else float("nan"))
            w(line + ".")
        w("")


# --- the read pass's check -------------------------------------------------

def baseline_torvik(revision, source):
    """The program of revision, built as make program builds it (the default
    preset) from its files (git archive) in the directory source."""
    archive = subprocess.run(["git", "-C", bl.REPO_DIR, "archive", revision],
                             check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    for step in (["cmake", "--preset", "default"],
                 ["cmake", "--build", "--preset", "default", "--target", "torvik"]):
        subprocess.run(step, cwd=source, check=True, capture_output=True)
    return os.path.join(source, "build", "torvik")


def read_pass_pairs(argvs, directory, count, cwd=None):
    """count rounds of the commands of argvs, {name: argv}, one right after
    the other in an order that turns by one each round; the read seconds of
    each to the millisecond that /D times, from the printed rate (the
    printed seconds have two decimals). The test file goes after each."""
    names = list(argvs)
    rounds = []
    for i in range(count):
        row = {}
        for name in names[i % len(names):] + names[:i % len(names)]:
            r = bl.run(argvs[name], cwd=cwd or directory)
            passes = bl.parse_torvik(r.stdout)
            kbytes = bl.torvik_row(r.stdout)["kbytes"]
            rate = passes["Reading"][1]
            row[name] = {"write_s": passes["Writing"][0], "wall": r.wall,
                         "read_s": round(kbytes / rate, 3) if rate else passes["Reading"][0]}
            bl.remove(os.path.join(directory, bl.TEST_FILE_NAME))
            bl.sync()
        rounds.append(row)
        print("check round %d: %s" % (i + 1, ", ".join(
            "%s read %.3f s" % (name, row[name]["read_s"]) for name in names)))
    return rounds


def loop_drive(size_mib):
    """A loop device with direct I/O over a file in /dev/shm, ext4 on it,
    mounted on a new directory: (directory, take_down), or None without root
    or loop devices. The drive reads at the speed of memory through the block
    layer, with one copy less than a loop device through the page cache: the
    worst case of a check's cost on a real drive."""
    if os.geteuid() != 0 or not bl.have("mkfs.ext4") or not bl.have("losetup"):
        return None
    image = tempfile.mktemp(prefix="torvik-check.", suffix=".img", dir=PAIRS_DIR)
    mount = tempfile.mkdtemp(prefix="torvik-check.", dir="/var/tmp")
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    attached = subprocess.run(["losetup", "--direct-io=on", "-f", "--show", image],
                              capture_output=True, text=True)
    device = attached.stdout.strip() if attached.returncode == 0 else None

    def take_down():
        subprocess.run(["umount", mount], check=False, capture_output=True)
        if device:
            subprocess.run(["losetup", "-d", device], check=False, capture_output=True)
        os.rmdir(mount)
        os.unlink(image)

    if (device is None
            or subprocess.run(["mkfs.ext4", "-q", device], capture_output=True).returncode != 0
            or subprocess.run(["mount", device, mount], capture_output=True).returncode != 0):
        take_down()
        return None
    return mount, take_down


def check_pairs(a, deadline):
    """What the read pass's check costs: in a tmpfs, /D /U of this program
    (the stamp of every block checked) against the baseline's (nothing
    checked), whose read passes both read from memory, timed in
    milliseconds; and on ext4 over a loop device in memory, /F (every byte)
    against /D /U of the same length (the stamps). None where the tmpfs has
    no room."""
    length = 262144 if a.quick else 2097151
    if (not os.path.isdir(PAIRS_DIR) or bl.free_space_kb(PAIRS_DIR) < length + 65536
            or deadline.left() < 120):
        return None
    print("Building the baseline, %s, whose read pass checks nothing" % a.baseline)
    source = tempfile.mkdtemp(prefix="torvik-baseline.", dir="/var/tmp")
    try:
        return check_pairs_with(a, baseline_torvik(a.baseline, source), length)
    finally:
        shutil.rmtree(source)


def check_pairs_with(a, baseline, length):
    """check_pairs with the baseline's program built."""
    bl.name_path(baseline, "BASELINE")
    result = {"length_kb": length, "baseline": a.baseline}
    directory = tempfile.mkdtemp(prefix="torvik-check.", dir=PAIRS_DIR)
    bl.name_path(directory, "DIR3")
    count = 3 if a.quick else 21
    argvs = {"baseline /D /U": [baseline, bl.torvik_dir_arg(directory), "/L:%d" % length, "/D",
                                "/U"],
             "/D /U": [bl.TORVIK, bl.torvik_dir_arg(directory), "/L:%d" % length, "/D", "/U"]}
    print("Check pairs in %s: %d rounds at /L:%d" % (directory, count, length))
    try:
        result["tmpfs"] = {"commands": {k: bl.command_text(v) for k, v in argvs.items()},
                           "rounds": read_pass_pairs(argvs, directory, count)}
    finally:
        os.rmdir(directory)
    # The largest ext4 whose free space /D /U can still take with /L.
    size_mib = 512 if a.quick else 2048
    drive = loop_drive(size_mib) if bl.free_space_kb(PAIRS_DIR) > (size_mib + 64) * 1024 else None
    if drive is None:
        result["loop"] = None
        return result
    mount, take_down = drive
    bl.name_path(mount, "DRIVE")
    try:
        fill = [bl.TORVIK, bl.torvik_dir_arg(mount), "/F"]
        probe = bl.run(fill, cwd=mount)
        kbytes = bl.torvik_row(probe.stdout)["kbytes"]
        bl.remove(os.path.join(mount, bl.TEST_FILE_NAME))
        bl.sync()
        argvs = {"/F": fill, "/D /U": [bl.TORVIK, bl.torvik_dir_arg(mount), "/L:%d" % kbytes,
                                       "/D", "/U"]}
        result["loop"] = {"size_mib": size_mib, "length_kb": kbytes,
                          "commands": {k: bl.command_text(v) for k, v in argvs.items()},
                          "rounds": read_pass_pairs(argvs, mount, 3 if a.quick else 11)}
    finally:
        take_down()
    return result


def check_ratios(part, checked, against):
    """The ratios of the read seconds of checked to against, a round each."""
    return [r[checked]["read_s"] / r[against]["read_s"] for r in part["rounds"]]


def check_report(check):
    """The section of the read pass's check."""
    L = []
    w = L.append
    w("## The read pass's check\n")
    if check is None:
        w("Not measured: no tmpfs at %s with room for the file.\n" % PAIRS_DIR)
        return L
    tmpfs = check["tmpfs"]
    w("The read pass of /U compares the stamp of every 4 KiB block it reads with the "
      "block's place in the file, right after the block's transfer and inside the timed "
      "interval; /F compares every byte. In a tmpfs (%s), where the read pass reads from "
      "memory and a check's cost shows most, this program's /D /U against that of %s, "
      "whose read pass checks nothing, at /L:%d, %d rounds in turning order; /D times the "
      "pass in milliseconds (the drop is refused there, and the pass reads the page "
      "cache). Goal: the stamps cost at most 2 %% of the read pass.\n"
      % (PAIRS_DIR, check["baseline"], check["length_kb"], len(tmpfs["rounds"])))
    L.extend(pair_section(tmpfs, "/D /U", "baseline /D /U",
                          ("baseline read s", "read s, stamps checked"), "stamps / nothing"))
    loop = check.get("loop")
    if loop is None:
        w("The whole-byte check was not measured: it needs root and a loop device for its "
          "ext4 over memory (/F is refused on a tmpfs).\n")
        return L
    w("Every byte, which /F checks: /F is refused on a tmpfs, so it runs on ext4 over a loop "
      "device of %d MiB with direct I/O over a file in %s, a drive as fast as memory "
      "through the block layer, against /D /U (the stamps) over the same %d kbytes, %d "
      "rounds. Such a drive's rate swings with the machine's other work far more than a "
      "tmpfs's: the ratio's spread is wide.\n"
      % (loop["size_mib"], PAIRS_DIR, loop["length_kb"], len(loop["rounds"])))
    L.extend(pair_section(loop, "/F", "/D /U", ("/D /U read s", "/F read s"),
                          "every byte / stamps"))
    return L


def pair_section(part, checked, against, titles, ratio_title):
    """The commands of part, its rounds' read seconds of against and of
    checked (titles) with their ratio, their medians, and the fastest of
    each."""
    ratios = check_ratios(part, checked, against)
    L = ["```"] + ["%-15s %s" % (name + ":", text) for name, text in part["commands"].items()]
    L += ["```\n", "| round | %s | %s | ratio |" % titles, "|---|---|---|---|"]
    for i, (r, ratio) in enumerate(zip(part["rounds"], ratios)):
        L.append("| %d | %.3f | %.3f | %.3f |" % (i + 1, r[against]["read_s"],
                                                 r[checked]["read_s"], ratio))
    L.append("")
    L.extend(median_table("%.3f", [
        (titles[0], [r[against]["read_s"] for r in part["rounds"]]),
        (titles[1], [r[checked]["read_s"] for r in part["rounds"]]),
        ("**%s**" % ratio_title, ratios)]))
    L.append("")
    L.append("The fastest runs of each, where the machine's other work disturbed least: %.3f s "
             "and %.3f s, a ratio of %.3f.\n" % fastest(part, checked, against))
    return L


def fastest(part, checked, against):
    """The least read seconds of against and of checked, and their ratio."""
    least = [min(r[name]["read_s"] for r in part["rounds"]) for name in (against, checked)]
    return least[0], least[1], least[1] / least[0]


def round_order(runners, r):
    """The runners, (name, function) pairs, in the order of round r: each
    run with the progress ("NAME progress") right beside its twin without it
    (NAME), first in one round and second in the next, so that a drive's
    drift between the two is as small as it can be; the pairs of twins and
    the other runners rotated by one place a round."""
    groups = [[runner] + [twin for twin in runners if twin[0] == runner[0] + " progress"]
              for runner in runners if not runner[0].endswith(" progress")]
    groups = groups[r % len(groups):] + groups[:r % len(groups)]
    return [runner for group in groups for runner in (group if r % 2 == 0 else group[::-1])]


def window_calls(lines, label, is_open_mark, is_end_mark, is_start_mark):
    """The calls between the start mark after the label line and the end mark."""
    i = next(k for k, ln in enumerate(lines) if label in ln and "kbytes" in ln)
    if is_start_mark is not None:
        i = next(k for k in range(i + 1, len(lines)) if is_start_mark(lines[k]))
    j = next(k for k in range(i + 1, len(lines)) if is_end_mark(lines[k]))
    return lines[i + 1:j]


def calls_after_write_pass(lines):
    """The calls from the write pass's seconds line to the read pass's open:
    where the close and its flush lie, outside the timed interval."""
    i = next(k for k, ln in enumerate(lines) if "Writing" in ln and "kbytes" in ln)
    i = next(k for k in range(i + 1, len(lines))
             if lines[k].startswith('write(1, "') and "seconds" in lines[k])
    j = next(k for k in range(i + 1, len(lines)) if lines[k].startswith("openat("))
    return [ln.split(" = ")[0].strip() for ln in lines[i:j]]


def split_flush(calls):
    """(the calls before the flush that ends a /D write pass, the flush's
    calls): the flush is the last call, fsync, or nothing when the window
    does not end so. Any other call, before the transfers or after, stays in
    the first list and fails the check."""
    m = NAME_RE.match(calls[-1]) if calls else None
    if m and m.group(1) == "fsync":
        return calls[:-1], [calls[-1].split(" = ")[0].strip()]
    return calls, []


def split_counters(calls):
    """(the calls inside a /D pass's window, the reads of the drive's
    counters): where the system tells what the drive moved, one pread of its
    counters comes first and one last, outside the clock readings."""
    if len(calls) >= 2 and all(NAME_RE.match(c) and NAME_RE.match(c).group(1) == "pread64"
                               for c in (calls[0], calls[-1])):
        return calls[1:-1], 2
    return calls, 0


def check_calls(calls, want_name, length, flush=False, drive=False):
    """Summary of the calls in one pass and whether they are exactly the
    expected ceil(length / 32) transfers of 32768 bytes, the last shorter;
    with flush, followed by the one flush and nothing else; with drive, the
    counters' reads on either side set apart."""
    counters = 0
    if drive:
        calls, counters = split_counters(calls)
    flush_calls = []
    if flush:
        calls, flush_calls = split_flush(calls)
    expected = math.ceil(length / 32)
    last = length * 1024 - (expected - 1) * BLOCK
    names = Counter()
    sizes = Counter()
    fds = set()
    ok = True
    parsed = []
    for ln in calls:
        m = CALL_RE.match(ln)
        if not m:
            names[ln.split("(")[0]] += 1
            ok = False
            continue
        name, fd, count, result = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
        names[name] += 1
        sizes[count] += 1
        fds.add(fd)
        parsed.append((name, count, result))
        if name != want_name or count != result:
            ok = False
    if len(parsed) != expected or len(fds) != 1 or (flush and not flush_calls):
        ok = False
    else:
        ok = ok and all(c == BLOCK for _, c, _ in parsed[:-1]) and parsed[-1][1] == last
    return {"ok": ok, "calls": len(calls), "expected": expected, "last_expected": last,
            "names": dict(names), "sizes": {str(k): v for k, v in sorted(sizes.items())},
            "fds": sorted(fds), "flush": flush_calls, "counter_reads": counters}


def trace_torvik(tools, workdir, length, drive=False):
    """strace and ltrace of one Torvik run of `length` kbytes, with /D when
    drive is set: then the write pass ends with the flush."""
    argv = [bl.TORVIK, bl.torvik_dir_arg(tools.dir), "/L:%d" % length, "/N"]
    argv += ["/D"] if drive else []
    tag = "%d%s" % (length, "-D" if drive else "")
    result = {"length": length, "drive": drive}
    # strace: every system call of the process; the pass is what lies between
    # the label written before the first clock reading and the seconds
    # written after the second.
    tools.clean()
    st = os.path.join(workdir, "strace-%s.txt" % tag)
    bl.run(["strace", "-o", st, "--"] + argv, cwd=tools.dir)
    with open(st) as f:
        lines = f.read().splitlines()
    is_seconds = lambda ln: ln.startswith('write(1, "') and "seconds" in ln  # noqa: E731
    for label, name in (("Writing", "write"), ("Reading", "read")):
        calls = window_calls(lines, label, None, is_seconds, None)
        result["strace_" + name] = check_calls(calls, name, length, drive and name == "write",
                                               drive)
    result["after_write"] = calls_after_write_pass(lines)
    # strace -c: the whole process's system call counts.
    tools.clean()
    sc = os.path.join(workdir, "strace-c-%s.txt" % tag)
    bl.run(["strace", "-c", "-o", sc, "--"] + argv, cwd=tools.dir)
    with open(sc) as f:
        result["strace_c"] = f.read()
    # ltrace: the library's clock_gettime calls (the vDSO clock, which strace
    # cannot see) among the system calls, to show what lies between them.
    if bl.have("ltrace"):
        tools.clean()
        lt = os.path.join(workdir, "ltrace-%s.txt" % tag)
        bl.run(["ltrace", "-S", "-e", "clock_gettime", "-o", lt, "--"] + argv, cwd=tools.dir)
        with open(lt) as f:
            lines = [ln for ln in f.read().splitlines() if ln.strip()]
        clocks = sum(1 for ln in lines if "clock_gettime(" in ln)
        result["ltrace_clock_calls"] = clocks
        is_clock = lambda ln: "clock_gettime(" in ln  # noqa: E731
        for label, name in (("Writing", "write"), ("Reading", "read")):
            calls = window_calls(lines, label, None, is_clock, is_clock)
            result["ltrace_" + name] = check_calls(calls, name, length,
                                                   drive and name == "write")
    tools.clean()
    return result


def peer_syscalls(tools, workdir):
    """strace -c -f counts for dd and fio doing the same work."""
    out = {}
    for key, argv in (("dd write", tools.dd_write), ("dd read", tools.dd_read),
                      ("fio write", tools.fio_write), ("fio read", tools.fio_read)):
        if key.endswith("write"):
            tools.clean()
        path = os.path.join(workdir, "strace-c-%s.txt" % key.replace(" ", "-"))
        bl.run(["strace", "-f", "-c", "-o", path, "--"] + argv, cwd=tools.dir)
        with open(path) as f:
            out[key] = f.read()
    tools.clean()
    return out


def linked_libs(binary):
    """The shared libraries a binary loads, by file name, from ldd."""
    out = bl.run(["ldd", binary], check=False).stdout
    names = []
    for ln in out.splitlines():
        name = ln.strip().split()[0] if ln.strip() else ""
        if name and not name.startswith(("linux-vdso", "/")):
            names.append(name)
    return names


def strace_c_rows(text):
    """(calls, syscall) rows from a strace -c table, plus its total."""
    rows = []
    total = None
    for ln in text.splitlines():
        parts = ln.split()
        if len(parts) >= 5 and parts[-1] == "total":
            total = int(parts[3])
        elif len(parts) >= 5 and parts[0][0].isdigit() and parts[3].isdigit():
            rows.append((int(parts[3]), parts[-1]))
    return rows, total


# --- the report --------------------------------------------------------------

def pairs_only(a, deadline):
    """The pairs in a tmpfs alone, with their own short result."""
    facts = bl.machine(PAIRS_DIR, [])
    pp = progress_pairs(a, deadline)
    if pp is None:
        raise SystemExit("no tmpfs with room at %s, or no taskset" % PAIRS_DIR)
    L = ["# Overhead: the progress on a terminal, in a tmpfs\n",
         "Produced by `%s`.\n" % bl.invocation("overhead"), "## Machine\n",
         bl.facts_markdown(facts) + "\n"]
    pairs_report(L.append, L, pp)
    write_only_result(a, L, {"progress_pairs": pp, "facts": facts})


def main_check_only(a, deadline):
    """--check-only: the read pass's check alone, in its own result."""
    check = check_pairs(a, deadline)
    facts = bl.machine(PAIRS_DIR, [])
    write_check_only(a, check, facts)


def write_check_only(a, check, facts):
    """The result of --check-only, from what check_pairs measured."""
    L = ["# Overhead: the read pass's check\n",
         "Produced by `%s`.\n" % bl.invocation("overhead"), "## Machine\n",
         bl.facts_markdown(facts) + "\n"]
    L.extend(check_report(check))
    write_only_result(a, L, {"check": check, "facts": facts})


def write_only_result(a, lines, data):
    """A result of one part alone: lines at --out, data beside it as JSON."""
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    bl.write_json(os.path.splitext(a.out)[0] + ".json", data)
    bl.write_text(a.out, "\n".join(lines) + "\n")
    print("Wrote %s and %s" % (a.out, os.path.splitext(a.out)[0] + ".json"))


def main():
    a = parse_args()
    deadline = bl.Deadline(a.budget)
    if a.pairs_only:
        pairs_only(a, deadline)
        return
    if a.check_only:
        main_check_only(a, deadline)
        return
    directory, own_dir = bl.test_directory(a.dir, "torvik-overhead.")
    # The traces stay beside the result, for a reader to look into.
    workdir = os.path.splitext(os.path.abspath(a.out))[0] + "-traces"
    os.makedirs(workdir, exist_ok=True)
    need_kb = a.length * 2 + 65536
    if bl.free_space_kb(directory) < need_kb:
        raise SystemExit("%s has less than %d kbytes free" % (directory, need_kb))
    tools = Tools(directory, a.length)
    facts = bl.machine(directory, [
        ("dd", ["dd", "--version"]), ("fio", ["fio", "--version"]),
        ("strace", ["strace", "-V"]), ("ltrace", ["ltrace", "-V"])])
    print("Test directory %s, %d kbytes per file, %d rounds" % (directory, a.length, a.rounds))

    runners = [("torvik", tools.run_torvik), ("torvik /D", lambda rss=False: tools.run_torvik(
        rss, drive=True)), ("torvik /U", lambda rss=False: tools.run_torvik(rss, unique=True)),
        ("dd", tools.run_dd), ("fio", tools.run_fio),
        ("torvik progress", tools.run_torvik_progress),
        ("torvik /D progress", lambda: tools.run_torvik_progress(drive=True))]
    # Peak memory comes from runs under GNU time, which are not timed; the
    # first of them also warms the caches for the timed rounds.
    print("Memory rounds under GNU time (%d, not timed; the first is the warm-up)" % a.rss_rounds)
    memory = []
    for r in range(a.rss_rounds):
        row = {}
        for name, fn in runners:
            if name.endswith(" progress"):
                continue  # the same program: its memory is that of the run without
            tools.clean()
            row[name] = fn(rss=True)
        tools.clean()
        memory.append(row)
        print("memory round %d: torvik %d KiB, torvik /D %d KiB, torvik /U %d KiB, dd %d/%d KiB, "
              "fio %d/%d KiB" % (
            r + 1, row["torvik"]["rss"], row["torvik /D"]["rss"], row["torvik /U"]["rss"],
            row["dd"]["rss_write"],
            row["dd"]["rss_read"],
            row["fio"]["rss_write"], row["fio"]["rss_read"]))
    rounds = []
    stopped_early = None
    rounds_start = deadline.elapsed()
    for r in range(a.rounds):
        per_round = (deadline.elapsed() - rounds_start) / r if r else 0
        # Past the fifth round, stop when another would run the budget low;
        # before it, only when another would exceed the budget itself.
        if r and deadline.left() < per_round * (1.0 if r < 5 else 2.0):
            stopped_early = "stopped after %d round%s to stay within the time budget" % (r, "" if r == 1 else "s")
            break
        order = round_order(runners, r)
        row = {"order": [name for name, _ in order]}
        for name, fn in order:
            tools.clean()
            row[name] = fn()
        tools.clean()
        row["ratio_dd"] = row["torvik"]["wall"] / row["dd"]["wall"]
        row["ratio_fio"] = row["torvik"]["wall"] / row["fio"]["wall"]
        row["ratio_dd_d"] = row["torvik /D"]["wall"] / row["dd"]["wall"]
        row["ratio_u"] = row["torvik /U"]["wall"] / row["torvik"]["wall"]
        for name in ("torvik", "torvik /D"):
            with_progress, without = row[name + " progress"], row[name]
            with_progress["ratio_wall"] = with_progress["wall"] / without["wall"]
            passes = without["write_s"] + without["read_s"]
            with_progress["ratio_passes"] = (
                (with_progress["write_s"] + with_progress["read_s"]) / passes if passes else None)
        rounds.append(row)
        print("round %d (%s): torvik %.3f s, torvik /D %.3f s, dd %.3f s, fio %.3f s, "
              "ratios %.3f %.3f, /D %.3f, /U / torvik %.3f" % (
                  r + 1, ", ".join(row["order"]), row["torvik"]["wall"],
                  row["torvik /D"]["wall"], row["dd"]["wall"], row["fio"]["wall"],
                  row["ratio_dd"], row["ratio_fio"], row["ratio_dd_d"], row["ratio_u"]))
        print("  with the progress on a terminal: torvik %.3f s (%.3f), torvik /D %.3f s (%.3f), "
              "%d draws" % (row["torvik progress"]["wall"], row["torvik progress"]["ratio_wall"],
                            row["torvik /D progress"]["wall"],
                            row["torvik /D progress"]["ratio_wall"],
                            row["torvik /D progress"]["draws"]))

    memory_pairs = progress_pairs(a, deadline)
    check = check_pairs(a, deadline)

    data_libs = {"torvik": linked_libs(bl.TORVIK), "dd": linked_libs("/usr/bin/dd")}
    print("Tracing the program (strace, strace -c, ltrace) at /L:%d and /L:1000, without /D "
          "and with it" % a.length)
    traces = [trace_torvik(tools, workdir, length, drive)
              for drive in (False, True) for length in (a.length, 1000)]
    print("Counting the peers' system calls (strace -c -f)")
    peers = peer_syscalls(tools, workdir)
    if own_dir:
        tools.clean()
        os.rmdir(directory)

    data = {"length_kb": a.length, "rounds": rounds, "memory": memory, "traces": traces, "peers_strace_c": peers,
            "progress_pairs": memory_pairs, "check": check,
            "facts": facts, "stopped_early": stopped_early, "libs": data_libs}
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    bl.write_json(os.path.splitext(a.out)[0] + ".json", data)
    bl.write_text(a.out, report(a, tools, data))
    print("Wrote %s and %s" % (a.out, os.path.splitext(a.out)[0] + ".json"))
    print("Traces kept in %s" % workdir)


def report(a, tools, data):
    rounds = data["rounds"]
    med = bl.median
    tw = [r["torvik"]["wall"] for r in rounds]
    dw = [r["dd"]["wall"] for r in rounds]
    fw = [r["fio"]["wall"] for r in rounds]
    rd = [r["ratio_dd"] for r in rounds]
    tdw = [r["torvik /D"]["wall"] for r in rounds]
    rdd = [r["ratio_dd_d"] for r in rounds]
    rf = [r["ratio_fio"] for r in rounds]
    tuw = [r["torvik /U"]["wall"] for r in rounds]
    ru = [r["ratio_u"] for r in rounds]
    rss_tu = [r["torvik /U"]["rss"] for r in data["memory"]]
    mem = data["memory"]
    rss_t = [r["torvik"]["rss"] for r in mem]
    rss_td = [r["torvik /D"]["rss"] for r in mem]
    rss_dw = [r["dd"]["rss_write"] for r in mem]
    rss_dr = [r["dd"]["rss_read"] for r in mem]
    rss_d = [r["dd"]["rss"] for r in mem]
    rss_f = [r["fio"]["rss"] for r in mem]
    mib = a.length / 1024
    L = []
    w = L.append
    w("# Overhead: Torvik against dd and fio\n")
    w("Produced by `%s`. Each round runs the three contenders "
      "one after another on the same file system, in a rotating order; every command "
      "starts with no test file and leaves its file, which the script then deletes and "
      "follows with `sync`, outside the timing. Times are wall clock from fork to reap "
      "as seen by the script. Peak memory comes from %d separate, untimed rounds of the "
      "same commands under GNU time (`/usr/bin/time -f %%M`, the largest resident set "
      "after the command's exec); the first of those rounds also warms the caches.\n" % (
          bl.invocation("overhead"), a.rss_rounds))
    w("## Machine\n")
    w(bl.facts_markdown(data["facts"]) + "\n")
    w("## Commands (%d kbytes = %g MiB, %d rounds)\n" % (a.length, mib, len(rounds)))
    w("```")
    w("torvik:   (cd DIR && %s)" % bl.command_text(tools.torvik))
    w("          (cd DIR && %s)" % bl.command_text(tools.torvik_d))
    w("          (cd DIR && %s)" % bl.command_text(tools.torvik_u))
    w("dd:       %s" % bl.command_text(tools.dd_write))
    w("          %s" % bl.command_text(tools.dd_read))
    w("fio:      %s" % bl.command_text(tools.fio_write))
    w("          %s" % bl.command_text(tools.fio_read))
    w("```\n")
    w("DIR is the test directory named in the facts above. All three flush "
      "what they wrote to the drive before they are done: Torvik in the close that ends "
      "its write pass, after its second clock reading; dd with `conv=fsync` before it "
      "exits; fio with `--end_fsync=1` at the end of its write job. None drops the cache "
      "(fio has `--invalidate=0`), so the read passes read from the page cache. fio runs "
      "as two commands because a single fio run with a write job and a read job lays the "
      "whole file out once more before either job starts. Torvik with /D does the same "
      "work but times the drive: its flush lies inside the write pass, and the read pass "
      "starts with the file's pages put out of the page cache, so it reads the drive; its "
      "wall time is compared with dd's too, and its trace is below.\n")
    if data["stopped_early"]:
        w("**Note:** %s.\n" % data["stopped_early"])
    w("## Wall time per round\n")
    w("| round | order | Torvik s | Torvik /D s | dd write + read s | fio write + read s "
      "| Torvik / dd | Torvik / fio | Torvik /D / dd | Torvik's printed write s, read s "
      "| with /D |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    for i, r in enumerate(rounds):
        w("| %d | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f, %.2f | %.2f, %.2f |"
          % (i + 1, ", ".join(r["order"]), r["torvik"]["wall"], r["torvik /D"]["wall"],
             r["dd"]["wall"], r["fio"]["wall"], r["ratio_dd"], r["ratio_fio"], r["ratio_dd_d"],
             r["torvik"]["write_s"], r["torvik"]["read_s"], r["torvik /D"]["write_s"],
             r["torvik /D"]["read_s"]))
    w("")
    fio_rt = [(r["fio"]["write_runtime_ms"] + r["fio"]["read_runtime_ms"]) / 1000 for r in rounds]
    L.extend(median_table("%.3f", [
        ("Torvik wall s", tw), ("Torvik /D wall s", tdw), ("Torvik /U wall s", tuw),
        ("**Torvik /U / Torvik**", ru), ("dd write + dd read wall s", dw),
        ("fio write + fio read wall s", fw), ("**Torvik / (dd write + dd read)**", rd),
        ("**Torvik / fio**", rf), ("Torvik /D / (dd write + dd read)", rdd),
        ("fio's own job runtime, write + read, s", fio_rt)]))
    w("")
    w("## The progress on a terminal\n")
    w("The same two Torvik commands in the same rounds, once more with standard error on a "
      "pseudo-terminal (raw, drained by the script), where each pass draws its progress four "
      "times a second from a second thread; standard output is a file in both. Each run "
      "with the progress runs right beside its twin without it, first in one round and "
      "second in the next. Side by side, per round: wall time and the printed write + read "
      "seconds, without the progress and with it, and the ratio with / without (goal: "
      "within 1 %).\n")
    w("| round | Torvik s | with progress s | ratio | passes s | with progress | ratio "
      "| Torvik /D s | with progress s | ratio | passes s | with progress | ratio | draws (/D) |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")

    def passes(run):
        return run["write_s"] + run["read_s"]

    def ratio(value):
        return "%.3f" % value if value is not None else "-"

    for i, r in enumerate(rounds):
        p, pd = r["torvik progress"], r["torvik /D progress"]
        w("| %d | %.3f | %.3f | %.3f | %.2f | %.2f | %s | %.3f | %.3f | %.3f | %.2f | %.2f | %s "
          "| %d |" % (i + 1, r["torvik"]["wall"], p["wall"], p["ratio_wall"], passes(r["torvik"]),
                      passes(p), ratio(p["ratio_passes"]), r["torvik /D"]["wall"], pd["wall"],
                      pd["ratio_wall"], passes(r["torvik /D"]), passes(pd),
                      ratio(pd["ratio_passes"]), pd["draws"]))
    w("")
    progress_rows = [("Torvik with progress / without, wall", [r["torvik progress"]["ratio_wall"]
                                                             for r in rounds]),
                     ("**Torvik /D with progress / without, wall**",
                      [r["torvik /D progress"]["ratio_wall"] for r in rounds]),
                     ("**Torvik /D with progress / without, printed passes**",
                      [r["torvik /D progress"]["ratio_passes"] for r in rounds
                       if r["torvik /D progress"]["ratio_passes"] is not None])]
    # Which of the twins ran first: odd rounds put the run without the
    # progress first, even ones the run with it.
    for name in ("torvik", "torvik /D"):
        label = "Torvik" + name[len("torvik"):]
        progress_rows.append(("%s with progress / without, wall, with progress second" % label,
                              [r[name + " progress"]["ratio_wall"] for i, r in enumerate(rounds)
                               if i % 2 == 0]))
        progress_rows.append(("%s with progress / without, wall, with progress first" % label,
                              [r[name + " progress"]["ratio_wall"] for i, r in enumerate(rounds)
                               if i % 2 == 1]))
    L.extend(median_table("%.3f", [row for row in progress_rows if row[1]]))
    w("")
    w("The rows by order show how much of a round's ratio is the order of the twins "
      "rather than the progress: on a drive the first of two runs in a row meets the "
      "write-back of what ran before.\n")
    pp = data.get("progress_pairs")
    if pp and "sets" in pp:
        pairs_report(w, L, pp)
    w("## Peak resident memory (KiB, %d runs each)\n" % len(mem))
    L.extend(median_table("%d", [
        ("Torvik", rss_t), ("Torvik /D", rss_td), ("Torvik /U", rss_tu), ("dd writing", rss_dw), ("dd reading", rss_dr),
        ("dd, larger of the two", rss_d), ("fio, larger of the two", rss_f)]))
    w("")
    w("Shared libraries loaded (ldd): Torvik %s; dd %s.\n" % (
        ", ".join(data["libs"]["torvik"]), ", ".join(data["libs"]["dd"])))
    w("## System calls between the clock readings\n")
    for t in data["traces"]:
        w("### /L:%d%s\n" % (t["length"], " /D" if t.get("drive") else ""))
        w("| trace | pass | calls in the window | expected ceil(%d / 32) | sizes (bytes: calls) "
          "| other calls | then | exact |" % t["length"])
        w("|---|---|---|---|---|---|---|---|")
        for key, title in (("strace_write", "strace, label to seconds"),
                           ("strace_read", "strace, label to seconds"),
                           ("ltrace_write", "ltrace, clock_gettime to clock_gettime"),
                           ("ltrace_read", "ltrace, clock_gettime to clock_gettime")):
            if key not in t:
                continue
            c = t[key]
            want = key.split("_")[1]
            other = {k: v for k, v in c["names"].items() if k != want}
            w("| %s | %s | %d | %d (last %d bytes) | %s | %s | %s | %s |" % (
                title, want, c["calls"], c["expected"], c["last_expected"],
                ", ".join("%s: %d" % kv for kv in c["sizes"].items()),
                ", ".join("%s: %d" % kv for kv in other.items()) or "none",
                "; ".join("`%s`" % x for x in c.get("flush", [])) or "nothing",
                "yes" if c["ok"] else "**no**"))
        if "ltrace_clock_calls" in t:
            w("\nclock_gettime calls in the whole run (ltrace): %d, two per pass." %
              t["ltrace_clock_calls"])
        if "after_write" in t:
            w("\nAfter the write pass's second clock reading, up to the read pass's open "
              "(strace): %s." % "; ".join("`%s`" % c for c in t["after_write"]))
        w("")
    t = data["traces"][0]
    w("`strace -c` of the whole Torvik process at /L:%d:\n" % t["length"])
    w("```\n" + t["strace_c"].rstrip() + "\n```\n")
    w("System calls of each process at /L:%d (`strace -f -c`, the transfer calls and "
      "the total):\n" % a.length)
    w("| process | transfer calls | all calls |")
    w("|---|---|---|")
    rows, total = strace_c_rows(t["strace_c"])
    w("| Torvik (both passes) | %s | %s |" % (
        ", ".join("%s %d" % (n, c) for c, n in rows if n in ("read", "write")), total))
    for key, text in data["peers_strace_c"].items():
        rows, total = strace_c_rows(text)
        w("| %s | %s | %s |" % (key, ", ".join(
            "%s %d" % (n, c) for c, n in rows if n in ("read", "write", "pread64", "pwrite64")),
            total))
    w("")
    L.extend(check_report(data.get("check")))
    w("## What the numbers show\n")
    w(conclusions(a, data, med(rd), med(rf), med(rss_t), med(rss_d), med(rss_f), med(tw),
                  med(dw), med(fw), med(fio_rt), med(tdw), med(rdd)))
    w("- Torvik /U's whole process took %.3f s, **%.3f** times the default run's, which %s "
      "the target of at most 1.02: it makes up to 2 MiB of unique blocks before the write "
      "pass and stamps each 4 KiB block inside the passes (four stores); its peak memory is "
      "%d KiB against %d KiB.\n" % (med(tuw), med(ru), "meets" if med(ru) <= 1.02 else "misses",
                                     med(rss_tu), med(rss_t)))
    return "\n".join(L) + "\n"


def median_table(number, rows):
    """A table of the median and the spread of each (title, values) row, the
    median given by the format number; a title in bold has its median bold."""
    lines = ["| | median | min to max |", "|---|---|---|"]
    for title, values in rows:
        median = number % bl.median(values)
        if title.startswith("**"):
            median = "**%s**" % median
        lines.append("| %s | %s | %s |" % (title, median, bl.spread(values)))
    return lines


def conclusions(a, data, rd, rf, rss_t, rss_d, rss_f, tw, dw, fw, fio_rt, tdw, rdd):
    out = []
    verdict = "meets" if rd <= 1.02 else "misses"
    out.append(
        "- Torvik's whole process took %.3f s against %.3f s for dd writing and then reading "
        "the same %d kbytes in 32 KiB blocks: a median ratio of **%.3f**, which %s the "
        "target of at most 1.02. dd pays for a second process start and reads each block "
        "from /dev/zero before writing it; Torvik pays for building its 32 KiB buffer and "
        "for its report." % (tw, dw, a.length, rd, verdict))
    out.append(
        "- Against fio (%.3f s for the write command and the read command) the ratio is "
        "**%.3f**. fio's own job runtime for the two jobs was %.3f s of that; the other "
        "%.3f s are its start-up and tear-down (option parsing, its helper threads and "
        "shared memory, the JSON report), so this ratio mostly measures fio's fixed cost. "
        "Torvik's whole process, %.3f s, %s fio's two job runtimes alone." % (
            fw, rf, fio_rt, fw - fio_rt, tw,
            "is shorter than" if tw < fio_rt else "is not shorter than"))
    verdict = "no larger than" if rss_t <= rss_d else "larger than"
    libs_t, libs_d = data["libs"]["torvik"], data["libs"]["dd"]
    extra = sorted(set(libs_t) - set(libs_d))
    why = ""
    if rss_t > rss_d:
        why = (" by %d KiB. Both figures are almost all shared-library pages: Torvik's own "
               "heap and 32 KiB buffer are a few dozen KiB" % (rss_t - rss_d))
        if extra:
            why += (", and the difference is the libraries Torvik loads that dd does not (%s), "
                    "whose touched pages count as resident" % ", ".join(extra))
        why += ". The target of no more memory than dd is missed by that margin"
    out.append(
        "- Peak resident memory: Torvik %d KiB, dd %d KiB (the larger of its two runs), "
        "fio %d KiB. Torvik's is %s dd's%s." % (rss_t, rss_d, rss_f, verdict, why))
    out.append(
        "- Torvik /D's whole process took %.3f s, %.3f times dd's write and read: the same "
        "work and the same flush, but its read pass reads the drive, where dd's and the "
        "default run's read the page cache." % (tdw, rdd))
    checks = ("strace_w", "strace_r", "ltrace_w", "ltrace_r")
    exact = all(t[k]["ok"] for t in data["traces"] for k in t
                if k.startswith(checks) and not t.get("drive"))
    exact_d = all(t[k]["ok"] for t in data["traces"] for k in t
                  if k.startswith(checks) and t.get("drive"))
    flushes = sorted(set("; ".join(t[k]["flush"]) for t in data["traces"] for k in t
                         if k.startswith("strace_w") and t[k].get("flush")))
    if exact:
        out.append(
            "- Without /D, every traced pass made exactly ceil(length / 32) transfer calls of "
            "32768 bytes, "
            "the last one shorter when the length is not a multiple of 32, on the one test "
            "file handle, and no other system call between the label written before the "
            "first clock reading and the seconds written after the second. ltrace shows "
            "the two clock readings (clock_gettime through the vDSO, invisible to strace) "
            "with nothing but those transfers between them. The flush (fsync) and the "
            "close come after the write pass's report, outside its timed interval.")
    else:
        out.append("- **The trace check failed**: see the table above for the calls that "
                   "were not expected.")
    if exact_d:
        out.append(
            "- With /D, the read pass's window holds the same transfers and nothing else (the "
            "cache drop and the measure of what is still in memory come before its first "
            "clock reading); the write pass's window holds the transfers and then the one "
            "flush, %s, and nothing else. The close after the report calls fsync again, on "
            "data that is already on the drive." % " or ".join("`%s`" % f for f in flushes))
    else:
        out.append("- **The trace check with /D failed**: see its tables above.")
    out.append(
        "- Torvik's printed pass times are whole 55 ms ticks; at page-cache speeds a "
        "1 GiB pass takes only a few ticks, so its printed rates are coarse (see "
        "docs/accuracy.md).")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    main()

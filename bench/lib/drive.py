"""Torvik and its peers on drives of known speed, each figure as a ratio to the
drive's rate, and Torvik /D's clock on a fast device. Run through bench/drive,
which installs what this needs; it runs itself again under tools/known-drive,
once for each drive."""

import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

KNOWN_DRIVE = os.path.join(bl.REPO_DIR, "tools", "known-drive")
# The drives, as "FS:RATE:DIR,FS:RATE:DIR" in the environment of the inner run.
DRIVES_ENV = "TORVIK_BENCH_DRIVES"

# (key, title) of every figure, in the order of the table and the plot.
FIGURES = [
    ("torvik_du", "Torvik /D /U"),
    ("torvik_d", "Torvik /D"),
    ("torvik", "Torvik, no /D"),
    ("fio_direct", "fio --direct=1"),
    ("fio_refill", "fio --direct=1 --refill_buffers"),
    ("fio_buffered", "fio buffered, --end_fsync=1"),
    ("dd", "dd conv=fsync, iflag=direct"),
    ("dd_urandom", "dd from /dev/urandom, conv=fsync, iflag=direct"),
]
TITLES = dict(FIGURES)
# Each file system of a drive: what the result calls it, the figures run on
# it and the figure whose goal it is. On btrfs with zstd only data that no
# compressor can shrink times the drive: /U, fio's refilled buffers, dd from
# /dev/urandom; /D alone shows, by its drive line, what the compression did.
FILE_SYSTEMS = {
    "ext4": ("ext4", ["torvik_d", "torvik", "fio_direct", "fio_buffered", "dd"], "torvik_d"),
    "btrfs-zstd": ("btrfs, compress=zstd:1", ["torvik_du", "torvik_d", "fio_refill",
                                              "dd_urandom"], "torvik_du"),
}
PASSES = ("write", "read")
GOAL = (0.95, 1.05)
# The drives' burst, in seconds at their rate (tools/known-drive --burst).
BURST = 0.02
# The fast device: a loop device over a file in memory, ext4 on top.
FAST_ROUNDS = 3


def parse_args():
    def options(p):
        p.add_argument("--rates", help="comma-separated kbytes per second of the ext4 drives "
                       "(default 4096,16384)")
        p.add_argument("--btrfs-rate", type=int, help="kbytes per second of the btrfs drive "
                       "that compresses with zstd (default 16384; 0 for none)")
        p.add_argument("--ticks", help="comma-separated lengths in ticks of 55 ms at the "
                       "drive's rate (default 20,40)")
        p.add_argument("--rounds", type=int, help="rounds of every tool (default 5)")
        p.add_argument("--fast-length", type=int, help="kbytes of the file on the fast device "
                       "(default 1048576; 0 for no fast device)")
        p.add_argument("--tick-commit", help="a commit whose program times /D in 55 ms ticks, "
                       "built and run on the fast device beside this one")
        p.add_argument("--writeback", help="comma-separated stretches in KiB (0 for none) "
                       "after which the /D write pass asks the system to write back: the "
                       "program built with each, /D's write against fio --direct=1 on every "
                       "drive, on a tmpfs and on the fast device")
    a = bl.parse_args("drive", "one round at 20 ticks, result under /tmp", options, budget=True)
    a.rates = [int(x) for x in (a.rates or "4096,16384").split(",")]
    a.btrfs_rate = 16384 if a.btrfs_rate is None else a.btrfs_rate
    a.ticks = [int(x) for x in (a.ticks or ("20" if a.quick else "20,40")).split(",")]
    a.rounds = a.rounds or (1 if a.quick else 5)
    a.fast_length = (131072 if a.quick else 1048576) if a.fast_length is None else a.fast_length
    a.writeback = [int(x) for x in a.writeback.split(",")] if a.writeback else []
    return a


def drive_list(a):
    """(file system, rate) of every drive."""
    return [("ext4", r) for r in a.rates] + ([("btrfs-zstd", a.btrfs_rate)] if a.btrfs_rate
                                              else [])


def length_of(rate, ticks):
    """kbytes that take `ticks` ticks at `rate`, a whole number of 32 KB blocks."""
    return max(32, int(round(rate * ticks * bl.TICK / 32.0)) * 32)


def drive_size_mib(fs, rate, ticks):
    # The longest file, the file system's own blocks and room to spare; btrfs
    # needs 128 MiB at least.
    size = length_of(rate, max(ticks)) // 1024 * 5 // 4 + 48
    # btrfs keeps its metadata twice and allocates in chunks: twice the file.
    btrfs = length_of(rate, max(ticks)) // 1024 * 2 + 48
    return max(btrfs, 160) if fs.startswith("btrfs") else size


def outer_main(a):
    """Make the drives, one tools/known-drive inside the other, and run the
    measurement inside all of them."""
    if os.geteuid() != 0:
        raise SystemExit("bench/drive needs root: its drives are loop devices and mounts")
    with tempfile.TemporaryDirectory(prefix="torvik-drive.", dir=a.dir or "/var/tmp") as work:
        argv, drives = [], []
        for fs, rate in drive_list(a):
            mount = os.path.join(work, "drive-%s-%d" % (fs, rate))
            os.mkdir(mount)
            argv += [KNOWN_DRIVE, "--fs", fs, "--size", str(drive_size_mib(fs, rate, a.ticks)),
                     "--burst", str(BURST), str(rate), mount]
            drives.append("%s:%d:%s" % (fs, rate, mount))
        env = dict(os.environ, **{DRIVES_ENV: ",".join(drives)})
        status = subprocess.run(argv + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                env=env).returncode
    if status == 77:
        raise SystemExit("bench/drive: the drives could not be made here (see above)")
    sys.exit(status)


class Tools:
    """The commands of every figure on one drive at one length."""

    def __init__(self, directory, length, program=None):
        self.dir = directory
        self.length = length
        self.torvik_file = os.path.join(directory, bl.TEST_FILE_NAME)
        self.peer = os.path.join(directory, "peer.dat")
        torvik = [program or bl.TORVIK, bl.torvik_dir_arg(directory), "/L:%d" % length]
        fio_direct = bl.fio_commands(self.peer, length, end_fsync=False, direct=True)
        dd_write = ["of=" + self.peer, "bs=32k", "count=%d" % (length // 32), "conv=fsync"]
        dd_read = ["dd", "if=" + self.peer, "of=/dev/null", "bs=32k", "iflag=direct"]
        self.commands = {
            "torvik_du": [torvik + ["/D", "/U"]],
            "torvik_d": [torvik + ["/D"]],
            "torvik": [torvik],
            "fio_direct": list(fio_direct),
            # New random data in every call, which no compressor shrinks.
            "fio_refill": list(bl.fio_commands(self.peer, length, end_fsync=False, direct=True,
                                               refill_buffers=True)),
            "fio_buffered": list(bl.fio_commands(self.peer, length, end_fsync=True,
                                                 invalidate=True)),
            "dd": [["dd", "if=/dev/zero"] + dd_write, dd_read],
            # iflag=fullblock: /dev/urandom may hand out less than asked.
            "dd_urandom": [["dd", "if=/dev/urandom", "iflag=fullblock"] + dd_write, dd_read],
        }

    def clean(self):
        bl.remove(self.torvik_file)
        bl.remove(self.peer)
        bl.sync()

    def measure(self, key):
        """{pass: kbytes per second or None, pass + "_low", pass + "_high": the
        clock's bounds on Torvik's rate, pass + "_moved": the drive's kbytes}
        of one figure."""
        self.clean()
        runs = [bl.run(argv, cwd=self.dir) for argv in self.commands[key]]
        if key.startswith("torvik"):
            return torvik_figures(bl.torvik_row(runs[0].stdout))
        if key.startswith("fio"):
            return {"write": bl.fio_job(runs[0], "write")["bw_kbs"],
                    "read": bl.fio_job(runs[1], "read")["bw_kbs"]}
        return {"write": dd_rate(runs[0]), "read": dd_rate(runs[1])}


def torvik_figures(row):
    """What a figure keeps of one Torvik row: each pass's rate (None for "Too
    short file"), the bounds that its clock puts on it (None where there is
    none), what the drive moved, and the run's clock tick and cache note."""
    def number(text):
        return float(text) if text != "" else None
    result = {"tick_ms": row["tick_ms"],
              # The note is printed only when some of the file was still held.
              "cached_note": row["cached_kbytes"] not in ("", 0)}
    moved = bl.drive_moved(row)
    for name, _ in bl.report.PASSES:
        result[name] = number(row[name + "_kbps"])
        result[name + "_low"] = number(row[name + "_kbps_low"])
        result[name + "_high"] = number(row[name + "_kbps_high"])
        result[name + "_moved"] = moved[name]
    return result


DD_RE = re.compile(r"^(\d+) bytes .* copied, ([\d.e+-]+) s,", re.M)


def dd_rate(run):
    m = DD_RE.search(run.stderr)
    if not m:
        raise SystemExit("unexpected dd report:\n" + run.stderr)
    return int(m.group(1)) / 1024.0 / float(m.group(2))


def cell_key(fs, rate, ticks):
    return "%s/%d/%d" % (fs, rate, ticks)


def inner_main(a):
    # known-drive ends this run with SIGTERM when it is interrupted: the fast
    # device comes down on the way out as it does on any other end.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    deadline = bl.Deadline(a.budget)
    drives = []
    for entry in os.environ[DRIVES_ENV].split(","):
        fs, rate, directory = entry.split(":", 2)
        drives.append((fs, int(rate), directory))
        bl.name_path(directory, "DRIVE")
    facts = bl.machine(drives[0][2], [("fio", ["fio", "--version"]), ("dd", ["dd", "--version"]),
                                      ("nbdkit", ["nbdkit", "--version"]),
                                      ("nbdfuse", ["nbdfuse", "--version"]),
                                      ("btrfs-progs", ["mkfs.btrfs", "--version"])])
    facts.append(("drives", "; ".join("%d kbytes/s, %s" % (rate, FILE_SYSTEMS[fs][0])
                                      for fs, rate, _ in drives)))
    variants = [build_at("HEAD", {"CXXFLAGS": "-DTORVIK_WRITEBACK_KIB=%d" % kib},
                         "writeback %d KiB" % kib)[0] for kib in a.writeback]
    fast = fast_device(a, deadline, list(zip(variants, a.writeback))) if a.fast_length else None
    # Every (drive, length) pair is a cell; a round measures every figure of
    # every cell once, drives and lengths interleaved, the tools' order
    # rotating from round to round.
    cells = [(fs, rate, directory, ticks) for ticks in a.ticks for fs, rate, directory in drives]
    results = {cell_key(fs, rate, ticks): {
        "fs": fs, "rate": rate, "ticks": ticks, "length": length_of(rate, ticks),
        "runs": {k: [] for k in FILE_SYSTEMS[fs][1]}} for fs, rate, _, ticks in cells}
    commands = {}
    # Warm-up, not counted: every tool once on each file system's first drive.
    for fs in sorted(set(d[0] for d in drives)):
        _, rate, directory = next(d for d in drives if d[0] == fs)
        warm = Tools(directory, length_of(rate, a.ticks[0]))
        for key in FILE_SYSTEMS[fs][1]:
            warm.measure(key)
        warm.clean()
    notes, done = [], 0
    for i in range(a.rounds):
        if i >= 2 and deadline.left() < deadline.elapsed() / i * 1.1:
            notes.append("stopped after %d rounds to stay within the time budget" % i)
            break
        for n, (fs, rate, directory, ticks) in enumerate(cells):
            tools = Tools(directory, length_of(rate, ticks))
            cell = results[cell_key(fs, rate, ticks)]
            keys = FILE_SYSTEMS[fs][1]
            shift = (i + n) % len(keys)
            for key in keys[shift:] + keys[:shift]:
                cell["runs"][key].append(tools.measure(key))
                if i == 0:
                    commands.setdefault(fs, {}).setdefault(key, []).extend(
                        bl.command_text(c) for c in tools.commands[key])
            tools.clean()
        done = i + 1
        print("round %d of %d done, %.0f s" % (done, a.rounds, deadline.elapsed()))
    data = {"results": sorted(results.values(), key=lambda c: (c["fs"], c["rate"], c["ticks"])),
            "facts": facts, "notes": notes, "rounds": done, "commands": commands,
            "drives": [[fs, rate, drive_size_mib(fs, rate, a.ticks)] for fs, rate, _ in drives],
            "fast": fast, "invocation": bl.invocation("drive"),
            "writeback": writeback(a, drives, list(zip(variants, a.writeback)), deadline)
            if variants else None}
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    base = os.path.splitext(a.out)[0]
    bl.write_json(base + ".json", data)
    plot(data, base + ".png")
    bl.write_text(a.out, report(data, os.path.basename(base + ".png")))
    print("Wrote %s, %s.json and %s.png" % (a.out, base, base))


def build_at(commit, env=None, label=None):
    """The program of another commit of this repository, built with make
    program in a scratch directory, with env added to the build's environment
    (CXXFLAGS for a build knob); results name it build/torvik@COMMIT, or
    build/torvik@COMMIT (label)."""
    rev = subprocess.run(["git", "-C", bl.REPO_DIR, "rev-parse", "--short", commit],
                         capture_output=True, text=True, check=True).stdout.strip()
    source = tempfile.mkdtemp(prefix="torvik-%s." % rev, dir=bl.scratch_directory())
    archive = subprocess.Popen(["git", "-C", bl.REPO_DIR, "archive", rev], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise SystemExit("git archive %s failed" % rev)
    print("Building the program of commit %s" % rev)
    subprocess.run(["make", "-C", source, "program"], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, **(env or {})))
    program = os.path.join(source, "build", "torvik")
    bl.name_path(program, "build/torvik@" + rev + (" (%s)" % label if label else ""))
    return program, rev


def fast_device(a, deadline, variants=()):
    """Torvik /D on a fast block device, a loop device with direct I/O over a
    file in memory, ext4 on top: each program's printed rates and the bounds
    its clock puts on them, rounds alternating between the programs (those
    of --writeback among them)."""
    programs = [(bl.TORVIK, "commit %s" % bl.torvik_revision(), bl.report.DRIVE_TICK_MS)]
    programs += [(program, "writeback %d KiB" % kib, bl.report.DRIVE_TICK_MS)
                 for program, kib in variants]
    if a.tick_commit:
        program, rev = build_at(a.tick_commit)
        programs.insert(0, (program, "commit %s" % rev, bl.report.TICK_MS))
    size_mib = a.fast_length // 1024 * 5 // 4 + 64
    with tempfile.TemporaryDirectory(prefix="torvik-fast.", dir="/dev/shm") as memory, \
            tempfile.TemporaryDirectory(prefix="torvik-fast.", dir=a.dir or "/var/tmp") as mount:
        bl.name_path(mount, "FAST")
        image = os.path.join(memory, "disk")
        subprocess.run(["truncate", "-s", "%dM" % size_mib, image], check=True)
        device = subprocess.run(["losetup", "-f", "--show", "--direct-io=on", image],
                                capture_output=True, text=True, check=True).stdout.strip()
        try:
            with open("/sys/block/%s/loop/dio" % os.path.basename(device)) as f:
                dio = f.read().strip() == "1"
            subprocess.run(["mkfs.ext4", "-q", "-F", "-E",
                            "lazy_itable_init=0,lazy_journal_init=0,nodiscard", device],
                           check=True)
            subprocess.run(["mount", "-t", "ext4", device, mount], check=True)
            try:
                runs = {label: [] for _, label, _ in programs}
                for i in range(FAST_ROUNDS):
                    shift = i % len(programs)
                    for program, label, tick in programs[shift:] + programs[:shift]:
                        tools = Tools(mount, a.fast_length, program)
                        tools.clean()
                        out = bl.run(tools.commands["torvik_d"][0], cwd=mount).stdout
                        runs[label].append(fast_figures(out, a.fast_length, tick))
                        tools.clean()
                commands = {label: bl.command_text(Tools(mount, a.fast_length, program)
                                                   .commands["torvik_d"][0])
                            for program, label, _ in programs}
            finally:
                subprocess.run(["umount", mount], check=True)
        finally:
            subprocess.run(["losetup", "-d", device], check=True)
    print("fast device done, %.0f s" % deadline.elapsed())
    return {"length": a.fast_length, "size_mib": size_mib, "dio": dio, "runs": runs,
            "commands": commands,
            "programs": [[label, tick] for _, label, tick in programs]}


def writeback(a, drives, variants, deadline):
    """/D's write pass of the program built with each writeback stretch
    against fio --direct=1 (--refill_buffers and /U on btrfs) on every drive,
    at the longest length, rounds alternating and the order rotating; then
    each program's /D on a tmpfs, where there is nothing to write back."""
    results = []
    for fs, rate, directory in drives:
        length = length_of(rate, max(a.ticks))
        tools = Tools(directory, length)
        peer = "fio_refill" if fs.startswith("btrfs") else "fio_direct"
        torvik_options = ["/D", "/U"] if fs.startswith("btrfs") else ["/D"]
        figures = [(peer, TITLES[peer], tools.commands[peer])]
        for program, kib in variants:
            figures.append((str(kib), "Torvik %s, writeback %s" % (
                " ".join(torvik_options), "%d KiB" % kib if kib else "none"),
                [[program, bl.torvik_dir_arg(directory), "/L:%d" % length] + torvik_options]))
        runs = {key: [] for key, _, _ in figures}
        for i in range(a.rounds):
            shift = i % len(figures)
            for key, _, commands in figures[shift:] + figures[:shift]:
                tools.clean()
                out = [bl.run(c, cwd=directory) for c in commands]
                if key.startswith("fio"):
                    runs[key].append(bl.fio_job(out[0], "write")["bw_kbs"] / rate)
                else:
                    runs[key].append(float(bl.torvik_row(out[0].stdout)["write_kbps"]) / rate)
            tools.clean()
        results.append({"fs": fs, "rate": rate, "length": length,
                        "figures": [[key, title, runs[key],
                                     bl.command_text(commands[0])]
                                    for key, title, commands in figures]})
        print("writeback on %s at %d done, %.0f s" % (fs, rate, deadline.elapsed()))
    tmpfs = {}
    length = a.fast_length or 1048576
    with tempfile.TemporaryDirectory(prefix="torvik-wb.", dir="/dev/shm") as shm:
        bl.name_path(shm, "TMPFS")
        for i in range(FAST_ROUNDS):
            shift = i % len(variants)
            for program, kib in variants[shift:] + variants[:shift]:
                row = bl.torvik_row(bl.run([program, bl.torvik_dir_arg(shm), "/L:%d" % length,
                                            "/D"], cwd=shm).stdout)
                tmpfs.setdefault(str(kib), []).append(float(row["write_kbps"]))
                bl.remove(os.path.join(shm, bl.TEST_FILE_NAME))
    return {"drives": results, "tmpfs": tmpfs, "tmpfs_length": length}


def writeback_report(wb):
    L = []
    w = L.append
    w("## Writeback from the first block\n")
    w("The /D write pass asks the system (on Linux `sync_file_range` with "
      "`SYNC_FILE_RANGE_WRITE`) to start writing each finished stretch of the file at once. "
      "Here the program is built with each stretch (`-DTORVIK_WRITEBACK_KIB=N`, 0 for no "
      "call, as before the change) and its write rate set against fio's with direct I/O on "
      "each drive, at the longest length, the rounds alternating; the ratio is to the drive's "
      "rate, and the gap to fio's median.\n")
    w("| drive | kbytes/s | kbytes | figure | median | min to max | gap to fio |")
    w("|---|---|---|---|---|---|---|")
    for d in wb["drives"]:
        fio = bl.median(d["figures"][0][2])
        for key, title, ratios, _ in d["figures"]:
            m = bl.median(ratios)
            w("| %s | %d | %d | %s | %s | %s | %s |" % (
                d["fs"], d["rate"], d["length"], title, bl.fmt(m, 4), spread3(ratios),
                "-" if key.startswith("fio") else "%+.2f %%" % (100 * (m - fio) / fio)))
    w("")
    w("On a tmpfs, where there is no drive, the same programs' /D write rates of a file of "
      "%d kbytes, kbytes per second (median, min to max):\n" % wb["tmpfs_length"])
    w("| writeback | median | min to max |")
    w("|---|---|---|")
    for kib, rates in wb["tmpfs"].items():
        w("| %s | %s | %s to %s |" % ("%s KiB" % kib if kib != "0" else "none",
                                      bl.fmt(bl.median(rates), 0), bl.fmt(min(rates), 0),
                                      bl.fmt(max(rates), 0)))
    w("")
    w("The commands, on each drive:\n")
    w("```")
    for d in wb["drives"]:
        for _, title, _, command in d["figures"]:
            w("%s   # %s, %s at %d" % (command, title, d["fs"], d["rate"]))
    w("```\n")
    return "\n".join(L) + "\n"


def fast_figures(stdout, kbytes, tick):
    """Each pass's printed rate and the bounds that a clock of tick ms puts
    on it, as torvik-report works them out, and what the drive moved."""
    row = bl.torvik_row(stdout)
    moved = bl.drive_moved(row)
    out = {}
    for name, _ in bl.report.PASSES:
        rate = row[name + "_kbps"] or None
        counts = bl.report.pass_ticks(kbytes, row[name + "_s"], rate, tick)
        low, high = bl.report.rate_bounds(kbytes, counts[1], tick, counts[2])
        out[name] = {"rate": float(rate) if rate else None, "count": counts[0],
                     "low": float(low), "high": float(high) if high else None,
                     "moved": moved[name]}
    return out


def summarize(cell, key, name):
    """Ratios to the drive's rate of one figure's runs, and for Torvik the
    bounds its clock puts on them (the lowest and the highest of its runs'),
    what the drive moved as a share of the file, and the clock's tick."""
    runs = cell["runs"][key]
    ratios = [r[name] / cell["rate"] for r in runs if r[name] is not None]
    s = {"ratios": ratios, "median": bl.median(ratios), "too_short": len(runs) - len(ratios),
         "runs": len(runs), "mean": sum(ratios) / len(ratios) if ratios else float("nan")}
    if key.startswith("torvik"):
        low = [r[name + "_low"] for r in runs]
        high = [r[name + "_high"] for r in runs]
        s["bounds"] = ((min(low) / cell["rate"], max(high) / cell["rate"])
                       if runs and None not in high else None)
        s["ticks"] = sorted(set(r["tick_ms"] for r in runs))
        s["notes"] = sum(1 for r in runs if r["cached_note"])
        moved = [r[name + "_moved"] / cell["length"] for r in runs
                 if r[name + "_moved"] is not None]
        s["moved"] = bl.median(moved) if moved else None
    return s


def plot(data, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    drives = [(fs, rate) for fs, rate, _ in data["drives"]]
    fig, axes = plt.subplots(len(PASSES), len(drives), figsize=(5 * len(drives), 10),
                             sharey=True, squeeze=False)
    colors = {"torvik_du": "tab:orange", "torvik_d": "tab:red", "fio_direct": "tab:blue",
              "fio_refill": "tab:cyan", "fio_buffered": "tab:green", "dd": "tab:purple",
              "dd_urandom": "tab:pink"}
    for col, (fs, rate) in enumerate(drives):
        title, keys, goal = FILE_SYSTEMS[fs]
        # What the plot's scale cannot hold is named in the panel's title.
        shown = [k for k in keys if k != "torvik" and (k != "torvik_d" or goal == "torvik_d")]
        apart = [k for k in keys if k not in shown]
        offsets = {k: (i - (len(shown) - 1) / 2.0) for i, k in enumerate(shown)}
        cells = [c for c in data["results"] if c["fs"] == fs and c["rate"] == rate]
        for row, name in enumerate(PASSES):
            ax = axes[row][col]
            ax.axhspan(GOAL[0], GOAL[1], color="grey", alpha=0.15, label="0.95 to 1.05")
            ax.axhline(1.0, color="grey", linewidth=1)
            for key in shown:
                xs, ys, lo, hi = [], [], [], []
                for c in cells:
                    s = summarize(c, key, name)
                    if not s["ratios"]:
                        continue
                    xs.append(c["ticks"] + offsets[key])
                    ys.append(s["median"])
                    if s.get("bounds"):
                        lo.append(max(0, s["median"] - s["bounds"][0]))
                        hi.append(max(0, s["bounds"][1] - s["median"]))
                    # Every run, faintly, beside the median.
                    ax.scatter([c["ticks"] + offsets[key]] * len(s["ratios"]), s["ratios"],
                               color=colors[key], alpha=0.3, s=10)
                if key.startswith("torvik") and len(lo) == len(xs) and xs:
                    ax.errorbar(xs, ys, yerr=[lo, hi], color=colors[key], marker="o", capsize=4,
                                label=TITLES[key] + " (bars: clock bounds)")
                elif xs:
                    ax.plot(xs, ys, color=colors[key], marker="o", label=TITLES[key])
            aside = []
            for key in apart:
                ss = [summarize(c, key, name) for c in cells]
                aside.append("%s: %s" % (TITLES[key], ", ".join(
                    ("%.1f x" % s["median"] if s["median"] == s["median"] else "too short")
                    + (" (drive moved %.2f)" % s["moved"] if s.get("moved") else "")
                    for s in ss)))
            ax.set_title("%s, %s drive of %d kbytes/s\n(%s)" % (name, title, rate,
                                                                "; ".join(aside)), fontsize=9)
            ax.set_xlabel("length in ticks of 55 ms at the drive's rate")
            ax.set_xticks(sorted(set(c["ticks"] for c in cells)))
            ax.set_xlim(min(c["ticks"] for c in cells) - 8, max(c["ticks"] for c in cells) + 8)
            ax.set_ylim(0.85, 1.15)
            ax.grid(True, alpha=0.3)
            ax.legend(fontsize=7, loc="lower right")
    for row in axes:
        row[0].set_ylabel("measured rate / drive's rate")
    fig.suptitle("Rates on drives of known speed (median and every run)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def report(data, png):
    L = []
    w = L.append
    w("# Drive: Torvik and its peers on drives of known speed\n")
    w("Produced by `%s`, %d rounds. Drives of known speed, made by `tools/known-drive`: "
      "memory disks of nbdkit held by its rate filter to a fixed rate each way (requests cut "
      "into 32 KiB pieces by its blocksize filter first, a burst of at most %g s), exposed "
      "as a file by nbdfuse, attached as a loop device with `--direct-io=on` (so the page "
      "cache holds no second copy of the drive), with ext4 on top or btrfs mounted "
      "`compress=zstd:1`, as Fedora installs it (the drives are among the facts below). "
      "All drives are mounted "
      "at once; each round runs every tool at every length on each, drives and lengths "
      "interleaved, the order of the tools rotating from round to round. Each file is "
      "deleted and `sync` run before the next command, outside any timing. A length is a "
      "number of ticks of Torvik's 55 ms clock at the drive's rate, rounded to whole "
      "32 KB blocks.\n" % (data["invocation"], data["rounds"], BURST))
    w("## Machine\n")
    w(bl.facts_markdown(data["facts"]) + "\n")
    w("## Commands\n")
    w("The drives, as `tools/known-drive` makes them (the size in MiB, the rate in bits "
      "per second, since nbdkit's K and M are powers of 1024):\n")
    w("```")
    for fs, rate, size in data["drives"]:
        w("nbdkit -s --filter=blocksize --filter=rate memory %dM maxdata=32768 rate=%d "
          "burstiness=%g   # %d kbytes/s, %s" % (size, rate * 8192, BURST, rate,
                                                FILE_SYSTEMS[fs][0]))
    w("nbdfuse -P PIDFILE FILE --command nbdkit ...")
    w("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard FILE   # ext4")
    w("mkfs.btrfs -q -f --nodiscard FILE                                         # btrfs")
    w("mount -t ext4 -o loop FILE DRIVE                                          # ext4")
    w("mount -t btrfs -o loop,compress=zstd:1 FILE DRIVE                         # btrfs")
    w("losetup --direct-io=on DEVICE")
    w("```\n")
    w("Each figure's commands, as run on each drive and length (Torvik runs in the drive's "
      "mount point, DRIVE):\n")
    w("```")
    for fs, by_key in sorted(data["commands"].items()):
        w("## %s" % FILE_SYSTEMS[fs][0])
        for key in FILE_SYSTEMS[fs][1]:
            w("# " + TITLES[key])
            for c in by_key.get(key, []):
                w(c)
    w("```\n")
    for note in data["notes"]:
        w("**Note:** %s.\n" % note)
    w("## Results: measured rate / drive's rate\n")
    w("Medians and means over the rounds, with the lowest and highest run. For Torvik the "
      "clock bounds: a pass printed as n ticks of its clock (55 ms without /D, 1 ms with it) "
      "took between n - 1 and n + 1, so its true rate lies between the lowest and highest of "
      "those bounds over the runs; and what the drive moved (its \"Drive moved\" line) as a "
      "share of the file's kbytes, the median over the runs. fio's figure is its bandwidth "
      "(`bw_bytes`), dd's its bytes over its own seconds.\n")
    w("![ratios to the drive's rate](%s)\n" % png)
    w("| drive | kbytes/s | ticks | kbytes | pass | figure | median | mean | min to max | "
      "clock bounds | drive moved / file |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    for c in data["results"]:
        for name in PASSES:
            for key in FILE_SYSTEMS[c["fs"]][1]:
                s = summarize(c, key, name)
                bounds = ("%s to %s" % (bl.fmt(s["bounds"][0], 3), bl.fmt(s["bounds"][1], 3))
                          if s.get("bounds") else "-")
                if key.startswith("torvik") and s["too_short"]:
                    bounds += " (%d \"Too short file\")" % s["too_short"]
                moved = s.get("moved")
                w("| %s | %d | %d | %d | %s | %s | %s | %s | %s | %s | %s |" % (
                    c["fs"], c["rate"], c["ticks"], c["length"], name, TITLES[key],
                    bl.fmt(s["median"], 3), bl.fmt(s["mean"], 3), spread3(s["ratios"]), bounds,
                    bl.fmt(moved, 3) if moved is not None else "-"))
    w("")
    w("## What the numbers show\n")
    w(explain(data))
    if data.get("fast"):
        w(fast_report(data["fast"]))
    if data.get("writeback"):
        w(writeback_report(data["writeback"]))
    return "\n".join(L) + "\n"


def spread3(values):
    if not values:
        return "-"
    return "%s to %s" % (bl.fmt(min(values), 3), bl.fmt(max(values), 3))


def explain(data):
    out = []
    for fs in [fs for fs in FILE_SYSTEMS if any(c["fs"] == fs for c in data["results"])]:
        title, keys, goal = FILE_SYSTEMS[fs]
        peers = [k for k in keys if not k.startswith("torvik")]
        cells = [c for c in data["results"] if c["fs"] == fs]
        for name in PASSES:
            worst, closest = 0, 0
            for c in cells:
                errors = {k: abs(summarize(c, k, name)["median"] - 1) for k in peers + [goal]}
                worst = max(worst, errors[goal])
                closest += all(errors[goal] <= errors[k] + 1e-9 for k in peers)
            out.append("%s on %s, %s: its median lies within %.1f %% of the drive's rate at "
                       "every rate and length here (%s the goal of 5 %%), and it is at least "
                       "as close as every peer (%s) in %d of %d cells.\n" % (
                           TITLES[goal], title, name, 100 * worst,
                           "within" if worst <= GOAL[1] - 1 else "outside",
                           ", ".join(TITLES[k] for k in peers), closest, len(cells)))
        if goal != "torvik_d":
            alone = {name: [summarize(c, "torvik_d", name) for c in cells] for name in PASSES}
            out.append(
                "Torvik /D alone on %s writes one 32 KB buffer again and again, which zstd "
                "finds within each extent of 128 KiB: its write rate is %s times the drive's "
                "and its read rate %s times, and its drive lines say why, the drive having "
                "moved %s of the file's kbytes on the write and %s on the read. With /U the "
                "drive moved %s and %s.\n" % (
                    title, spread3([s["median"] for s in alone["write"]]),
                    spread3([s["median"] for s in alone["read"]]),
                    spread3([s["moved"] for s in alone["write"] if s["moved"] is not None]),
                    spread3([s["moved"] for s in alone["read"] if s["moved"] is not None]),
                    spread3([summarize(c, goal, "write")["moved"] for c in cells
                             if summarize(c, goal, "write")["moved"] is not None]),
                    spread3([summarize(c, goal, "read")["moved"] for c in cells
                             if summarize(c, goal, "read")["moved"] is not None])))
            du = [summarize(c, goal, "write") for c in cells]
            out.append(
                "On %s the write pass of /D /U counts in its flush what btrfs writes of its "
                "own, its log, checksums and metadata (two copies of it on one device): "
                "the drive moved %s of the file's kbytes, and the printed write rate times "
                "that share is %s of the drive's rate. fio --direct=1 leaves its file "
                "system's writes outside its time, since it does not flush; dd, which "
                "flushes, also pays for reading /dev/urandom.\n" % (
                    title, spread3([s["moved"] for s in du if s["moved"] is not None]),
                    spread3([s["median"] * s["moved"] for s in du if s["moved"] is not None])))
    default = [summarize(c, "torvik", "write") for c in data["results"]
               if "torvik" in c["runs"]]
    if default:
        too_short = sum(s["too_short"] for s in default)
        medians = [s["median"] for s in default if s["ratios"]]
        out.append("Without /D, Torvik times the page cache: %s (%d of %d write passes printed "
                   "\"Too short file\", a pass shorter than one tick), and its read pass reads "
                   "the file it has just written from memory. Its close still waits for the "
                   "drive, outside the timed pass.\n" % (
                       "its write rate is %s times the drive's" % spread3(medians) if medians
                       else "its write pass ended before the clock ticked once",
                       too_short, sum(s["runs"] for s in default)))
    ticks = sorted(set(t for c in data["results"] for k in c["runs"] if k.startswith("torvik_d")
                       for r in c["runs"][k] for t in [r["tick_ms"]]))
    out.append("Torvik /D reads its clock in %s: a pass of a second or more is exact to "
               "about a thousandth, and the clock bounds in the table are that narrow; the "
               "figures' spread is the drive's and the machine's, not the clock's. Without /D "
               "the 55 ms tick stays: at 20 ticks a pass can be printed one tick long or "
               "short, about 5 %%. The peers time in microseconds. fio's buffered job counts "
               "its final flush, and its read starts after fio has dropped the file's cached "
               "pages, which is what Torvik /D does too.\n" % (
                   "whole milliseconds" if ticks == [1] else
                   "ticks of %s ms" % " and ".join(str(t) for t in ticks)))
    out.append("Two things of the drive itself show in every tool's figures. The rate filter "
               "lets a drive that was idle send %.2f s worth of data at once, so a pass of "
               "n ticks can come out up to %.2f / (n x 0.055) above the rate: %.1f %% at 20 "
               "ticks, %.1f %% at 40; fio --direct=1, which starts transferring at once, "
               "shows it most. And a write that ends in a flush also writes the file "
               "system's journal or log and its metadata through the same limit, which holds "
               "flushed writes a little below the rate; the drive lines show how much more "
               "than the file the drive moved.\n" % (BURST, BURST, 100 * BURST / (20 * bl.TICK),
                                                     100 * BURST / (40 * bl.TICK)))
    return "\n".join(out)


def fast_report(fast):
    L = []
    w = L.append
    w("## A fast device: the clock's bounds before and after milliseconds\n")
    w("The drives above are slow enough for any clock. On a fast device a pass of the "
      "longest file is a few ticks of 55 ms. Here: a loop device over a file of %d MiB in "
      "memory (`losetup --direct-io=on`, %s), ext4 on top, as for the drives; its speed is "
      "the memory's and the processor's, not a known one, so the figures are the printed "
      "rates and the bounds that each program's clock puts on them, %d runs of each program, "
      "alternating. A pass printed as n ticks of t ms took more than (n - 1) t and less than "
      "(n + 1) t; its rate lies between the bounds.\n" % (
          fast["size_mib"], "direct I/O on" if fast["dio"] else "direct I/O refused, buffered",
          FAST_ROUNDS))
    w("```")
    for label, command in fast["commands"].items():
        w("%s   # %s" % (command, label))
    w("```\n")
    w("| program | clock | pass | printed rate, kbytes/s | clock count | bounds, kbytes/s | "
      "width of the bounds | drive moved / file |")
    w("|---|---|---|---|---|---|---|---|")
    widths = {}
    for label, tick in fast["programs"]:
        for name in PASSES:
            for r in fast["runs"][label]:
                p = r[name]
                width = (p["high"] - p["low"]) / p["rate"] if p["high"] and p["rate"] else None
                widths.setdefault((label, name), []).append(width)
                w("| %s | %s | %s | %s | %d | %s to %s | %s | %s |" % (
                    label, "55 ms ticks" if tick == 55 else "milliseconds", name,
                    bl.fmt(p["rate"], 1), p["count"], bl.fmt(p["low"], 0),
                    bl.fmt(p["high"], 0) if p["high"] else "unbounded",
                    "%.1f %%" % (100 * width) if width is not None else "-",
                    bl.fmt(p["moved"] / fast["length"], 3) if p["moved"] is not None else "-"))
    w("")
    parts = []
    for label, tick in fast["programs"]:
        for name in PASSES:
            ws = [x for x in widths[(label, name)] if x is not None]
            parts.append("%s's %s pass %s" % (
                label, name, "%.1f to %.1f %%" % (100 * min(ws), 100 * max(ws)) if ws
                else "without an upper bound"))
    w("The bounds' width, as a share of the printed rate: %s. A pass printed as n counts is "
      "exact to about 2 / n: in 55 ms ticks a pass of a fraction of a second is a handful of "
      "ticks, in milliseconds a few hundred counts.\n" % "; ".join(parts))
    return "\n".join(L) + "\n"


def main():
    a = parse_args()
    if DRIVES_ENV in os.environ:
        inner_main(a)
    else:
        outer_main(a)


if __name__ == "__main__":
    main()

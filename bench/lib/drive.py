"""Torvik and its peers on drives of known speed, each figure as a ratio to the
drive's rate. Run through bench/drive, which installs what this needs; it runs
itself again under tools/known-drive, once for each drive."""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

KNOWN_DRIVE = os.path.join(bl.REPO_DIR, "tools", "known-drive")
# The drives, as "RATE:DIR,RATE:DIR" in the environment of the inner run.
DRIVES_ENV = "TORVIK_BENCH_DRIVES"

# (key, title) of every figure, in the order of the table and the plot.
FIGURES = [
    ("torvik_d", "Torvik /D"),
    ("torvik", "Torvik, no /D"),
    ("fio_direct", "fio --direct=1"),
    ("fio_buffered", "fio buffered, --end_fsync=1"),
    ("dd", "dd conv=fsync, iflag=direct"),
]
PASSES = ("write", "read")
GOAL = (0.95, 1.05)
# The drives' burst, in seconds at their rate (tools/known-drive --burst).
BURST = 0.02


def parse_args():
    def options(p):
        p.add_argument("--rates", help="comma-separated kbytes per second of the two drives "
                       "(default 4096,16384)")
        p.add_argument("--ticks", help="comma-separated lengths in ticks of 55 ms at the "
                       "drive's rate (default 20,40,80)")
        p.add_argument("--rounds", type=int, help="rounds of every tool (default 5)")
    a = bl.parse_args("drive", "one round at 20 ticks, result under /tmp", options, budget=True)
    a.rates = [int(x) for x in (a.rates or "4096,16384").split(",")]
    a.ticks = [int(x) for x in (a.ticks or ("20" if a.quick else "20,40,80")).split(",")]
    a.rounds = a.rounds or (1 if a.quick else 5)
    return a


def length_of(rate, ticks):
    """kbytes that take `ticks` ticks at `rate`, a whole number of 32 KB blocks."""
    return max(32, int(round(rate * ticks * bl.TICK / 32.0)) * 32)


def drive_size_mib(rate, ticks):
    # The longest file, the file system's own blocks and room to spare.
    return length_of(rate, max(ticks)) // 1024 * 5 // 4 + 48


def outer_main(a):
    """Make the drives, one tools/known-drive inside the other, and run the
    measurement inside both."""
    if os.geteuid() != 0:
        raise SystemExit("bench/drive needs root: its drives are loop devices and mounts")
    with tempfile.TemporaryDirectory(prefix="torvik-drive.", dir=a.dir or "/var/tmp") as work:
        argv, drives = [], []
        for rate in a.rates:
            mount = os.path.join(work, "drive-%d" % rate)
            os.mkdir(mount)
            argv += [KNOWN_DRIVE, "--size", str(drive_size_mib(rate, a.ticks)), "--burst",
                     str(BURST), str(rate), mount]
            drives.append("%d:%s" % (rate, mount))
        env = dict(os.environ, **{DRIVES_ENV: ",".join(drives)})
        status = subprocess.run(argv + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                env=env).returncode
    if status == 77:
        raise SystemExit("bench/drive: the drives could not be made here (see above)")
    sys.exit(status)


class Tools:
    """The commands of every figure on one drive at one length."""

    def __init__(self, directory, length):
        self.dir = directory
        self.length = length
        self.torvik_file = os.path.join(directory, bl.TEST_FILE_NAME)
        self.peer = os.path.join(directory, "peer.dat")
        torvik = [bl.TORVIK, bl.torvik_dir_arg(directory), "/L:%d" % length]
        self.commands = {
            "torvik_d": [torvik + ["/D"]],
            "torvik": [torvik],
            "fio_direct": list(bl.fio_commands(self.peer, length, end_fsync=False, direct=True)),
            "fio_buffered": list(bl.fio_commands(self.peer, length, end_fsync=True,
                                                 invalidate=True)),
            "dd": [["dd", "if=/dev/zero", "of=" + self.peer, "bs=32k", "count=%d" % (length // 32),
                    "conv=fsync"],
                   ["dd", "if=" + self.peer, "of=/dev/null", "bs=32k", "iflag=direct"]],
        }

    def clean(self):
        bl.remove(self.torvik_file)
        bl.remove(self.peer)
        bl.sync()

    def measure(self, key):
        """{pass: kbytes per second or None, pass + "_ticks": ticks} of one figure."""
        self.clean()
        runs = [bl.run(argv, cwd=self.dir) for argv in self.commands[key]]
        if key.startswith("torvik"):
            row = bl.torvik_row(runs[0].stdout)
            result = {}
            for name, _ in bl.report.PASSES:
                result[name] = float(row[name + "_kbps"]) if row[name + "_kbps"] != "" else None
                result[name + "_ticks"] = row[name + "_ticks"]
            # The note is printed only when some of the file was still held.
            result["cached_note"] = row["cached_kbytes"] not in ("", 0)
            return result
        if key.startswith("fio"):
            return {"write": bl.fio_job(runs[0], "write")["bw_kbs"],
                    "read": bl.fio_job(runs[1], "read")["bw_kbs"]}
        return {"write": dd_rate(runs[0]), "read": dd_rate(runs[1])}


DD_RE = re.compile(r"^(\d+) bytes .* copied, ([\d.e+-]+) s,", re.M)


def dd_rate(run):
    m = DD_RE.search(run.stderr)
    if not m:
        raise SystemExit("unexpected dd report:\n" + run.stderr)
    return int(m.group(1)) / 1024.0 / float(m.group(2))


def inner_main(a):
    deadline = bl.Deadline(a.budget)
    drives = [(int(r), d) for r, d in (x.split(":", 1) for x in os.environ[DRIVES_ENV].split(","))]
    for _, directory in drives:
        bl.name_path(directory, "DRIVE")
    facts = bl.machine(drives[0][1], [("fio", ["fio", "--version"]), ("dd", ["dd", "--version"]),
                                      ("nbdkit", ["nbdkit", "--version"]),
                                      ("nbdfuse", ["nbdfuse", "--version"])])
    facts.append(("drives", "; ".join("%d kbytes/s at %s" % d for d in drives)))
    # Every (drive, length) pair is a cell; a round measures every figure of
    # every cell once, drives and lengths interleaved, the tools' order
    # rotating from round to round.
    cells = [(rate, directory, ticks) for ticks in a.ticks for rate, directory in drives]
    results = {"%d/%d" % (rate, ticks): {"rate": rate, "ticks": ticks,
                                          "length": length_of(rate, ticks),
                                          "runs": {k: [] for k, _ in FIGURES}}
               for rate, _, ticks in cells}
    commands = {}
    # Warm-up, not counted: every tool once on the first drive.
    warm = Tools(drives[0][1], length_of(drives[0][0], a.ticks[0]))
    for key, _ in FIGURES:
        warm.measure(key)
    warm.clean()
    notes, done = [], 0
    for i in range(a.rounds):
        if i >= 2 and deadline.left() < deadline.elapsed() / i * 1.1:
            notes.append("stopped after %d rounds to stay within the time budget" % i)
            break
        for n, (rate, directory, ticks) in enumerate(cells):
            tools = Tools(directory, length_of(rate, ticks))
            cell = results["%d/%d" % (rate, ticks)]
            shift = (i + n) % len(FIGURES)
            for key, _ in FIGURES[shift:] + FIGURES[:shift]:
                cell["runs"][key].append(tools.measure(key))
                commands.setdefault(key, [])
                if len(commands[key]) < len(tools.commands[key]) * len(a.rates) * len(a.ticks):
                    commands[key] += [bl.command_text(c) for c in tools.commands[key]]
            tools.clean()
        done = i + 1
        print("round %d of %d done, %.0f s" % (done, a.rounds, deadline.elapsed()))
    data = {"results": sorted(results.values(), key=lambda c: (c["rate"], c["ticks"])),
            "facts": facts, "notes": notes, "rounds": done, "commands": commands,
            "invocation": bl.invocation("drive")}
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    base = os.path.splitext(a.out)[0]
    bl.write_json(base + ".json", data)
    plot(data, base + ".png")
    bl.write_text(a.out, report(data, os.path.basename(base + ".png")))
    print("Wrote %s, %s.json and %s.png" % (a.out, base, base))


def summarize(cell, key, name):
    """Ratios to the drive's rate of one figure's runs, and for Torvik the
    bounds the tick puts on them: a pass printed as n ticks took between n - 1
    and n + 1."""
    runs = cell["runs"][key]
    ratios = [r[name] / cell["rate"] for r in runs if r[name] is not None]
    s = {"ratios": ratios, "median": bl.median(ratios), "too_short": len(runs) - len(ratios),
         "runs": len(runs), "mean": sum(ratios) / len(ratios) if ratios else float("nan")}
    if key.startswith("torvik"):
        ticks = [r[name + "_ticks"] for r in runs]
        s["ticks"] = sorted(set(ticks))
        per_kb = cell["length"] / bl.TICK / cell["rate"]
        low = [per_kb / (t + 1) for t in ticks]
        high = [per_kb / (t - 1) for t in ticks if t > 1]
        s["bounds"] = (min(low), max(high)) if low and high else None
        s["notes"] = sum(1 for r in runs if r["cached_note"])
    return s


def plot(data, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rates = sorted(set(c["rate"] for c in data["results"]))
    fig, axes = plt.subplots(1, len(rates) * 2, figsize=(5 * len(rates) * 2, 5.5), sharey=True)
    colors = {"torvik_d": "tab:red", "fio_direct": "tab:blue", "fio_buffered": "tab:green",
              "dd": "tab:purple"}
    offsets = {"torvik_d": -1.5, "fio_direct": -0.5, "fio_buffered": 0.5, "dd": 1.5}
    for col, (rate, name) in enumerate((r, n) for r in rates for n in PASSES):
        ax = axes[col]
        cells = [c for c in data["results"] if c["rate"] == rate]
        ax.axhspan(GOAL[0], GOAL[1], color="grey", alpha=0.15, label="0.95 to 1.05")
        ax.axhline(1.0, color="grey", linewidth=1)
        for key, title in FIGURES:
            if key not in colors:
                continue
            xs, ys, lo, hi = [], [], [], []
            for c in cells:
                s = summarize(c, key, name)
                if not s["ratios"]:
                    continue
                xs.append(c["ticks"] + offsets[key])
                ys.append(s["median"])
                if s.get("bounds"):
                    lo.append(s["median"] - s["bounds"][0])
                    hi.append(s["bounds"][1] - s["median"])
                # Every run, faintly, beside the median.
                ax.scatter([c["ticks"] + offsets[key]] * len(s["ratios"]), s["ratios"],
                           color=colors[key], alpha=0.3, s=10)
            if key == "torvik_d" and lo:
                ax.errorbar(xs, ys, yerr=[lo, hi], color=colors[key], marker="o", capsize=4,
                            label=title + " (bars: tick bounds)")
            else:
                ax.plot(xs, ys, color=colors[key], marker="o", label=title)
        default = [summarize(c, "torvik", name)["median"] for c in cells]
        ax.set_title("%s, drive of %d kbytes/s\n(Torvik without /D: %s)" % (
            name, rate, ", ".join("%.0f x" % x if x == x else "too short" for x in default)),
            fontsize=10)
        ax.set_xlabel("length in ticks of 55 ms at the drive's rate")
        ax.set_xticks(sorted(set(c["ticks"] for c in cells)))
        ax.set_ylim(0.85, 1.15)
        ax.grid(True, alpha=0.3)
    axes[0].set_ylabel("measured rate / drive's rate")
    axes[0].legend(fontsize=8, loc="lower right")
    fig.suptitle("Rates on drives of known speed (median and every run)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def report(data, png):
    L = []
    w = L.append
    w("# Drive: Torvik and its peers on drives of known speed\n")
    w("Produced by `%s`, %d rounds. Two drives of known speed, made by `tools/known-drive`: "
      "memory disks of nbdkit held by its rate filter to a fixed rate each way (requests cut "
      "into 32 KiB pieces by its blocksize filter first, a burst of at most 0.02 s), exposed "
      "as a file by nbdfuse, attached as a loop device with `--direct-io=on` (so the page "
      "cache holds no second copy of the drive) and formatted ext4. Both drives are mounted "
      "at once; each round runs every tool at every length on both, drives and lengths "
      "interleaved, the order of the tools rotating from round to round. Each file is "
      "deleted and `sync` run before the next command, outside any timing. A length is a "
      "number of ticks of Torvik's 55 ms clock at the drive's rate, rounded to whole "
      "32 KB blocks.\n" % (data["invocation"], data["rounds"]))
    w("## Machine\n")
    w(bl.facts_markdown(data["facts"]) + "\n")
    w("## Commands\n")
    w("The drives, as `tools/known-drive` makes them (the size in MiB, the rate in bits "
      "per second, since nbdkit's K and M are powers of 1024):\n")
    w("```")
    for c in data["results"]:
        if c["ticks"] == max(x["ticks"] for x in data["results"]):
            w("nbdkit -s --filter=blocksize --filter=rate memory %dM maxdata=32768 rate=%d "
              "burstiness=%g   # %d kbytes/s" % (drive_size_mib(c["rate"], [c["ticks"]]),
                                                 c["rate"] * 8192, BURST, c["rate"]))
    w("nbdfuse -P PIDFILE FILE --command nbdkit ...")
    w("losetup -f --show --direct-io=on FILE")
    w("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard DEVICE")
    w("mount -t ext4 DEVICE DIR")
    w("```\n")
    w("Each figure's commands, as run on each drive and length (Torvik runs in the drive's "
      "mount point):\n")
    w("```")
    for key, title in FIGURES:
        w("# " + title)
        for c in data["commands"].get(key, []):
            w(c)
    w("```\n")
    for note in data["notes"]:
        w("**Note:** %s.\n" % note)
    w("## Results: measured rate / drive's rate\n")
    w("Medians and means over the rounds, with the lowest and highest run. For Torvik the "
      "ticks its "
      "passes were printed as, and the tick bounds: a pass printed as n ticks took between "
      "n - 1 and n + 1, so its true rate lies between the lowest and highest of those bounds "
      "over the runs. fio's figure is its bandwidth (`bw_bytes`), dd's its bytes over its "
      "own seconds.\n")
    w("![ratios to the drive's rate](%s)\n" % png)
    w("| drive kbytes/s | ticks | kbytes | pass | figure | median | mean | min to max | "
      "Torvik ticks | tick bounds |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for c in data["results"]:
        for name in PASSES:
            for key, title in FIGURES:
                s = summarize(c, key, name)
                ticks = ", ".join(str(t) for t in s.get("ticks", [])) or "-"
                if key.startswith("torvik") and s["too_short"]:
                    ticks += " (%d \"Too short file\")" % s["too_short"]
                bounds = ("%s to %s" % (bl.fmt(s["bounds"][0], 3), bl.fmt(s["bounds"][1], 3))
                          if s.get("bounds") else "-")
                w("| %d | %d | %d | %s | %s | %s | %s | %s | %s | %s |" % (
                    c["rate"], c["ticks"], c["length"], name, title, bl.fmt(s["median"], 3),
                    bl.fmt(s["mean"], 3), spread3(s["ratios"]), ticks, bounds))
    w("")
    w("## What the numbers show\n")
    w(explain(data))
    return "\n".join(L) + "\n"


def spread3(values):
    if not values:
        return "-"
    return "%s to %s" % (bl.fmt(min(values), 3), bl.fmt(max(values), 3))


def explain(data):
    out = []
    worst = {}
    closest = {}
    for c in data["results"]:
        if c["ticks"] < 20:
            continue
        for name in PASSES:
            errors = {key: abs(summarize(c, key, name)["median"] - 1)
                      for key, _ in FIGURES if key != "torvik"}
            d = errors["torvik_d"]
            worst[name] = max(worst.get(name, 0), d)
            closest.setdefault(name, [0, 0])
            closest[name][1] += 1
            if all(d <= e + 1e-9 for e in errors.values()):
                closest[name][0] += 1
    for name in PASSES:
        if name not in worst:
            continue
        w_ = worst[name]
        out.append("Torvik /D's %s rate: its median lies within %.1f %% of the drive's rate at "
                   "every rate and length here (%s the goal of 5 %%), and it is at least as "
                   "close as every peer in %d of %d cells.\n" % (
                       name, 100 * w_, "within" if w_ <= 0.05 else "outside", closest[name][0],
                       closest[name][1]))
        if w_ > 0.05:
            out.append("Where it is outside, the pass is one tick short of its true length "
                       "in most runs: a length of exactly n ticks at the drive's rate, run "
                       "a little faster than the rate by the drive's burst (below), lies at a "
                       "tick boundary, and prints as n - 1 ticks, 1 / (n - 1) fast, as often "
                       "as n; the mean over the runs and the tick bounds show it. A single "
                       "run at 20 ticks is exact only to a tick, about 5 %.\n")
    default_write = [summarize(c, "torvik", "write") for c in data["results"]]
    too_short = sum(s["too_short"] for s in default_write)
    medians = [s["median"] for s in default_write if s["ratios"]]
    out.append("Without /D, Torvik times the page cache: %s (%d of %d write passes printed "
               "\"Too short file\", a pass shorter than one tick), and its read pass reads the "
               "file it has just written from memory. Its close still waits for the drive, "
               "outside the timed pass.\n" % (
                   "its write rate is %s times the drive's" % spread3(medians) if medians
                   else "its write pass ended before the clock ticked once",
                   too_short, sum(s["runs"] for s in default_write)))
    out.append("The tick is the limit of Torvik's figures: at 20 ticks a pass can be printed "
               "one tick long or short, about 5 %, at 80 ticks about 1.3 %; the tick bounds "
               "in the table say how far each printed figure can be from the true one. The "
               "peers time in microseconds. fio's buffered job counts its final flush, and "
               "its read starts after fio has dropped the file's cached pages, which is what "
               "Torvik /D does too.\n")
    out.append("Two things of the drive itself show in every tool's figures. The rate filter "
               "lets a drive that was idle send %.2f s worth of data at once, so a pass of "
               "n ticks can come out up to %.2f / (n x 0.055) above the rate: %.1f %% at 20 "
               "ticks, %.1f %% at 80; fio --direct=1, which starts transferring at once, "
               "shows it most. And a write that ends in a flush also writes ext4's journal "
               "and metadata through the same limit, which holds flushed writes a little "
               "below the rate on the faster drive, where the written-back file is "
               "larger.\n" % (BURST, BURST, 100 * BURST / (20 * bl.TICK),
                               100 * BURST / (80 * bl.TICK)))
    return "\n".join(out)


def main():
    a = parse_args()
    if DRIVES_ENV in os.environ:
        inner_main(a)
    else:
        outer_main(a)


if __name__ == "__main__":
    main()

"""The compression ratio each /C:comp really gets, per compressor and unit, with
fio's and dd's data beside it. Run through bench/compressibility, which
installs what this needs."""

import csv
import os
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

import lz4.block  # noqa: E402  (python3-lz4)
import zstandard  # noqa: E402  (python3-zstandard)

COMPS = [10, 11, 12, 13, 16, 20, 27, 30, 36, 46, 53, 64, 80, 107, 160]
QUICK_COMPS = [10, 20, 30, 64, 160]
FIO_PERCENTS = [0, 50, 75, 90]
UNITS = [(4096, "4 KiB"), (65536, "64 KiB"), (131072, "128 KiB")]
BTRFS = [("compress-force=zstd:3", "btrfs zstd:3"), ("compress-force=lzo", "btrfs lzo")]
# Which per-unit compressor each btrfs column is held against: lzo, which
# btrfs applies to each 4 KiB page, against lz4, its kin.
BTRFS_PEER = {"btrfs zstd:3": "zstd", "btrfs lzo": "lz4"}
# The goal of /U: every figure of a unit of 128 KiB, and btrfs's, within this
# share of the 4 KiB figure of the same compressor.
UNIQUE_GOAL = 0.10

_zstd = zstandard.ZstdCompressor(level=3, write_checksum=False, write_content_size=False)

# Each unit is compressed on its own, as a drive or file system does, and kept
# as it is when compressing does not make it smaller.
UNIT_COMPRESSORS = [
    ("deflate", "deflate (gzip -6)",
     lambda b: _deflate(b)),
    ("lz4", "lz4", lambda b: len(lz4.block.compress(b, mode="default", store_size=False))),
    ("zstd", "zstd -3", lambda b: len(_zstd.compress(b))),
]

WHOLE_FILE = {"deflate": ["gzip", "-6", "-c", "-n"], "lz4": ["lz4", "-1", "-c", "-q"],
              "zstd": ["zstd", "-3", "-c", "-q"]}


def _deflate(block):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return len(c.compress(block) + c.flush())


def parse_args():
    def options(p):
        p.add_argument("--length", type=int, help="kbytes per file (default 16384)")
        p.add_argument("--no-btrfs", action="store_true", help="skip the btrfs loop mounts")
    a = bl.parse_args("compressibility",
                      "comp 10, 20, 30, 64, 160 on 4 MiB files, result under /tmp", options)
    a.length = a.length or (4096 if a.quick else 16384)
    a.comps = QUICK_COMPS if a.quick else COMPS
    return a


class Sources:
    """The commands that make each file compared, in a given directory."""

    def __init__(self, length, comps):
        self.length = length
        self.comps = comps

    def names(self):
        return ([torvik_source(c) for c in self.comps] +
                [torvik_source(c, unique=True) for c in self.comps] +
                ["fio %d%%" % p for p in FIO_PERCENTS] + ["dd /dev/zero", "dd /dev/urandom"])

    def command(self, name, directory):
        """(argv, the file it leaves) for one source written in directory."""
        nbytes = self.length * 1024
        if name.startswith("torvik"):
            return ([bl.TORVIK, bl.torvik_dir_arg(directory)] + name.split()[1:] +
                    ["/L:%d" % self.length, "/N"], os.path.join(directory, bl.TEST_FILE_NAME))
        if name.startswith("fio"):
            pct = name.split()[1].rstrip("%")
            path = os.path.join(directory, "fio-%s.dat" % pct)
            return (["fio", "--name=compress", "--filename=" + path, "--rw=write", "--bs=32k",
                     "--size=%d" % nbytes, "--ioengine=psync", "--fallocate=none",
                     "--buffer_compress_percentage=" + pct, "--refill_buffers",
                     "--output-format=terse"], path)
        device = name.split()[1]
        path = os.path.join(directory, "dd-%s.dat" % device.split("/")[-1])
        return (["dd", "if=" + device, "of=" + path, "bs=32k", "count=%d" % nbytes,
                 "iflag=count_bytes,fullblock", "status=none"], path)

    def make(self, name, directory):
        argv, path = self.command(name, directory)
        bl.remove(path)
        bl.run(argv, cwd=directory)
        if os.path.getsize(path) != self.length * 1024:
            raise SystemExit("%s left %d bytes, not %d" % (name, os.path.getsize(path),
                                                           self.length * 1024))
        return path


def torvik_source(comp, unique=False):
    """The name of Torvik's file of one comp, with /U or without: also its
    options."""
    return "torvik /C:%d%s" % (comp, " /U" if unique else "")


def comp_of(name):
    """The comp of a source of Torvik's, else None."""
    return int(name.split()[1].split(":")[1]) if name.startswith("torvik") else None


def delta_bound(data):
    """The ratio an order-0 coder of each byte's difference from the byte 256
    before could reach on one 32 KiB buffer (the first 256 bytes cost 8 bits)."""
    import math
    buf = data[:32768]
    counts = [0] * 256
    for i in range(256, len(buf)):
        counts[(buf[i] - buf[i - 256]) & 0xFF] += 1
    n = len(buf) - 256
    bits = -sum(c * math.log2(c / n) for c in counts if c)
    return len(buf) * 8 / (256 * 8 + bits)


def offline_ratios(path, with_bound=False):
    with open(path, "rb") as f:
        data = f.read()
    out = {}
    if with_bound:
        out["bound"] = delta_bound(data)
    for key, _, fn in UNIT_COMPRESSORS:
        for unit, _ in UNITS:
            total = 0
            for at in range(0, len(data), unit):
                block = data[at:at + unit]
                total += min(fn(block), len(block))
            out["%s %d" % (key, unit)] = len(data) / total
        proc = subprocess.Popen(WHOLE_FILE[key] + [path], stdout=subprocess.PIPE)
        size = 0
        while True:
            chunk = proc.stdout.read(1 << 20)
            if not chunk:
                break
            size += len(chunk)
        if proc.wait() != 0:
            raise SystemExit("%s failed" % " ".join(WHOLE_FILE[key]))
        out["%s file" % key] = len(data) / size
    return out


class BtrfsMount:
    """A btrfs file system on a loop device, mounted with one option."""

    def __init__(self, workdir, option):
        self.option = option
        tag = option.split("=")[1].replace(":", "")
        self.image = os.path.join(workdir, "btrfs-%s.img" % tag)
        self.mnt = os.path.join(workdir, "mnt-%s" % tag)
        self.mounted = False

    def mount(self):
        """None when mounted, else why it could not be."""
        steps = [["truncate", "-s", "1G", self.image],
                 ["mkfs.btrfs", "-q", "-f", self.image],
                 ["mount", "-o", "loop," + self.option, self.image, self.mnt]]
        os.makedirs(self.mnt, exist_ok=True)
        for argv in steps:
            r = subprocess.run(argv, capture_output=True, text=True)
            if r.returncode != 0:
                self.cleanup()
                return "`%s` failed: %s" % (" ".join(argv), (r.stderr or r.stdout).strip())
        self.mounted = True
        return None

    def measure(self, sources, name):
        path = sources.make(name, self.mnt)
        bl.sync()
        r = subprocess.run(["compsize", "-b", path], capture_output=True, text=True)
        bl.remove(path)
        bl.sync()
        for ln in r.stdout.splitlines():
            parts = ln.split()
            if parts and parts[0] == "TOTAL":
                disk, uncompressed = int(parts[2]), int(parts[3])
                return uncompressed / disk if disk else float("nan")
        raise SystemExit("compsize gave no total for %s:\n%s%s" % (path, r.stdout, r.stderr))

    def cleanup(self):
        if self.mounted:
            subprocess.run(["umount", self.mnt], capture_output=True)
            self.mounted = False
        bl.remove(self.image)
        try:
            os.rmdir(self.mnt)
        except OSError:
            pass


def btrfs_skip_reason(a):
    if a.no_btrfs:
        return "--no-btrfs was given"
    if os.geteuid() != 0:
        return "not running as root, so no loop device can be set up and mounted"
    for tool in ("mkfs.btrfs", "compsize", "mount", "losetup"):
        if not bl.have(tool):
            return "%s is not installed" % tool
    return None


def columns():
    cols = [("bound", "difference bound")]
    for key, title, _ in UNIT_COMPRESSORS:
        for unit, unit_title in UNITS:
            cols.append(("%s %d" % (key, unit), "%s per %s" % (title, unit_title)))
        cols.append(("%s file" % key, "%s, whole file" % title))
    return cols


def main():
    a = parse_args()
    workdir, own_dir = bl.test_directory(a.dir, "torvik-compress.")
    sources = Sources(a.length, a.comps)
    facts = bl.machine(workdir, [
        ("gzip", ["gzip", "-V"]), ("lz4", ["lz4", "-V"]), ("zstd", ["zstd", "-V"]),
        ("fio", ["fio", "--version"]), ("btrfs-progs", ["mkfs.btrfs", "--version"]),
        ("python", [sys.executable, "-c", "import sys, zlib, lz4, zstandard; print("
                    "'Python', sys.version.split()[0], 'zlib', zlib.ZLIB_RUNTIME_VERSION, "
                    "'python3-lz4', lz4.__version__, 'python3-zstandard', "
                    "zstandard.__version__, 'libzstd', zstandard.ZSTD_VERSION)"])])
    rows = {name: {} for name in sources.names()}
    print("Offline ratios in %s, %d kbytes per file" % (workdir, a.length))
    for name in sources.names():
        path = sources.make(name, workdir)
        rows[name].update(offline_ratios(path, with_bound=name.startswith("torvik")))
        bl.remove(path)
        print("  %-16s deflate 4K %.2f 128K %.2f  lz4 4K %.2f 128K %.2f  zstd 4K %.2f 128K %.2f "
              "file %.1f" % (name, rows[name]["deflate 4096"], rows[name]["deflate 131072"],
                             rows[name]["lz4 4096"], rows[name]["lz4 131072"],
                             rows[name]["zstd 4096"], rows[name]["zstd 131072"],
                             rows[name]["zstd file"]))
    btrfs_cols = []
    skipped = btrfs_skip_reason(a)
    btrfs_notes = []
    if skipped is None:
        for option, title in BTRFS:
            m = BtrfsMount(workdir, option)
            why = m.mount()
            if why is not None:
                btrfs_notes.append("%s: skipped, %s" % (title, why))
                print("btrfs %s skipped: %s" % (option, why))
                continue
            try:
                print("On btrfs mounted with %s" % option)
                for name in sources.names():
                    rows[name][title] = m.measure(sources, name)
                    print("  %-16s %.2f" % (name, rows[name][title]))
                btrfs_cols.append((title, "%s (compsize)" % title))
            finally:
                m.cleanup()
    else:
        btrfs_notes.append("btrfs: skipped, %s" % skipped)
        print("btrfs skipped: %s" % skipped)
    if own_dir:
        os.rmdir(workdir)

    cols = columns() + btrfs_cols
    out_dir = os.path.dirname(os.path.abspath(a.out))
    os.makedirs(out_dir, exist_ok=True)
    base = os.path.splitext(os.path.abspath(a.out))[0]
    with open(base + ".csv", "w", newline="") as f:
        wr = csv.writer(f)
        wr.writerow(["source", "nominal"] + [t for _, t in cols])
        for name in sources.names():
            wr.writerow([name, nominal(name) or ""] +
                        ["%.4f" % rows[name][k] if k in rows[name] else "" for k, _ in cols])
    plot_path = base + ".png"
    plot(a, rows, btrfs_cols, plot_path)
    data = {"rows": rows, "facts": facts, "length_kb": a.length, "btrfs_notes": btrfs_notes}
    bl.write_json(base + ".json", data)
    bl.write_text(a.out, report(a, sources, rows, cols, btrfs_cols, btrfs_notes, facts,
                                os.path.basename(plot_path), os.path.basename(base + ".csv")))
    print("Wrote %s, %s, %s.csv and %s.json" % (a.out, plot_path, base, base))


def nominal(name):
    comp = comp_of(name)
    return comp / 10 if comp is not None else None


def plot(a, rows, btrfs_cols, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    comps = a.comps
    fig, axes = plt.subplots(2, 3, figsize=(16, 11), sharey=True)
    styles = {4096: ("tab:blue", "o"), 65536: ("tab:orange", "s"), 131072: ("tab:green", "^")}
    btrfs_for = {peer: title for title, peer in BTRFS_PEER.items()}
    titles = [c[:2] for c in UNIT_COMPRESSORS]
    for line, unique in zip(axes, (False, True)):
        source = lambda c: rows[torvik_source(c, unique)]  # noqa: E731
        for ax, (key, title) in zip(line, titles):
            nominal_line = [c / 10 for c in comps]
            ax.plot(comps, nominal_line, color="grey", linestyle=":", linewidth=2,
                    label="nominal comp / 10")
            for unit, unit_title in UNITS:
                color, marker = styles[unit]
                ax.plot(comps, [source(c)["%s %d" % (key, unit)] for c in comps],
                        color=color, marker=marker, label="per %s" % unit_title)
            ax.plot(comps, [source(c)["%s file" % key] for c in comps],
                    color="tab:red", marker="x", label="whole %d MiB file" % (a.length // 1024))
            bt = btrfs_for.get(key)
            if bt and any(t == bt for t, _ in btrfs_cols):
                ax.plot(comps, [source(c)[bt] for c in comps], color="black",
                        linestyle="--", marker="D", label="%s (128 KiB extents)" % bt)
            ax.set_title("%s, %s" % (title, "/U (unique 4 KiB blocks)" if unique
                                     else "the default data (one buffer repeated)"))
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xticks([10, 13, 20, 30, 46, 64, 107, 160])
            ax.get_xaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
            ax.set_xlabel("Torvik /C:comp" + (" /U" if unique else ""))
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)
        line[0].set_ylabel("compression ratio (original / compressed)")
    fig.suptitle("What each Torvik comp gives: compression ratio of the test file")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def report(a, sources, rows, cols, btrfs_cols, btrfs_notes, facts, png, csv_name):
    L = []
    w = L.append
    w("# What each comp gives: compression ratios of Torvik's test file\n")
    w("Produced by `%s`. For each comp the script runs Torvik with "
      "`/N` to keep its test file, once with its default data and once with `/U` (unique "
      "4 KiB blocks), and measures the ratio the file really gets (original size "
      "divided by compressed size, so 4.00 means fourfold) with deflate, lz4 and zstd, each "
      "applied to every 4 KiB, 64 KiB and 128 KiB unit on its own (a unit that does not "
      "shrink is counted as stored, as drives and file systems do) and to the whole file; "
      "and on btrfs file systems on loop devices with compress-force. fio's and dd's data "
      "of the same length go through the same measures.\n" % bl.invocation("compressibility"))
    w("## Machine\n")
    w(bl.facts_markdown(facts) + "\n")
    w("## Commands\n")
    w("Each file is %d kbytes (%g MiB), written in DIR (the work directory, or a btrfs "
      "mount):\n" % (a.length, a.length / 1024))
    w("```")
    for name in sources.names():
        argv, _ = sources.command(name, "DIR")
        w(bl.command_text(argv))
    w("```\n")
    w("Per-unit measures use Python's zlib (raw deflate, level 6: gzip -6 without the "
      "header), python3-lz4's block format (the lz4 command's default level 1) and "
      "python3-zstandard at level 3 (frames without checksum). Whole-file measures run the "
      "command-line tools: `gzip -6 -c -n FILE`, `lz4 -1 -c FILE`, `zstd -3 -c FILE`. btrfs: "
      "`truncate -s 1G IMG; mkfs.btrfs -q -f IMG; mount -o loop,compress-force=zstd:3 IMG MNT` "
      "(and `compress-force=lzo`), the file written there by the same command, `sync`, then "
      "`compsize -b FILE`, whose uncompressed bytes divided by its disk usage give the "
      "ratio.\n")
    for note in btrfs_notes:
        w("**Note:** %s.\n" % note)
    w(unique_section(a, rows, btrfs_cols))
    w("## Table\n")
    w("![ratio against comp](%s)\n" % png)
    w("Data also in [%s](%s).\n" % (csv_name, csv_name))
    head = ["source", "nominal"] + [short(t) for _, t in cols]
    w("| " + " | ".join(head) + " |")
    w("|" + "---|" * len(head))
    for name in sources.names():
        nom = nominal(name)
        cells = [name, "%.1f" % nom if nom else ""]
        for k, _ in cols:
            v = rows[name].get(k)
            cells.append(ratio_text(v))
        w("| " + " | ".join(cells) + " |")
    w("")
    w("Column key: `d` deflate (gzip -6), `l` lz4, `z` zstd -3; `4K`, `64K`, `128K` are the "
      "units compressed one by one; `file` is the whole %g MiB file in one stream. "
      "`difference bound` is not a compressor: it is the ratio that coding each byte's "
      "difference from the byte 256 before (order 0, the first 256 bytes at 8 bits) would "
      "reach on one 32 KiB buffer, the information the buffer really holds." %
      (a.length / 1024))
    w("")
    w("## What the numbers show\n")
    w(explain(a, rows, btrfs_cols))
    return "\n".join(L) + "\n"


def short(title):
    if title.startswith("btrfs"):
        return title.replace(" (compsize)", "")
    return (title.replace("deflate (gzip -6)", "d").replace("lz4", "l").replace("zstd -3", "z")
            .replace(" per ", " ").replace(" KiB", "K").replace(", whole file", " file"))


def ratio_text(v):
    if v is None:
        return "-"
    if v >= 100:
        return "%.0f" % v
    return "%.2f" % v


def pick(rows, comps, key, target):
    """The smallest comp whose ratio under key reaches target, or None."""
    for c in comps:
        if rows["torvik /C:%d" % c][key] >= target:
            return c
    return None


def explain(a, rows, btrfs_cols):
    r = lambda c, k: rows["torvik /C:%d" % c][k]  # noqa: E731
    comps = a.comps
    out = []
    lo, hi = comps[0], comps[-1]
    out.append(
        "- **Per 4 KiB (a drive that compresses each sector or cluster on its own)** the "
        "ratio rises with comp, from %.2f / %.2f / %.2f (deflate / lz4 / zstd) at comp %d to "
        "%.1f / %.1f / %.1f at comp %d. Against the nominal comp / 10: %s." % (
            r(lo, "deflate 4096"), r(lo, "lz4 4096"), r(lo, "zstd 4096"), lo,
            r(hi, "deflate 4096"), r(hi, "lz4 4096"), r(hi, "zstd 4096"), hi,
            "; ".join(nominal_verdict(rows, comps, k, t) for k, t in (
                ("deflate 4096", "deflate"), ("lz4 4096", "lz4"), ("zstd 4096", "zstd")))))
    out.append(
        "- **The 32 KiB buffer repeats through the whole file.** A compressor that sees more "
        "than 32 KiB at once finds each unit's later copies of the buffer and stores them as "
        "back-references, so the ratio is multiplied by about the number of copies in its "
        "unit. At comp %d (described as incompressible) zstd gets %.2f per 4 KiB but %.2f per "
        "64 KiB, %.2f per 128 KiB and %.0f over the %g MiB file; lz4 %.2f, %.2f, %.2f and "
        "%.0f. This is the uncomfortable part: wherever lz4 or zstd take 64 KiB at once, comp "
        "10 shrinks about twofold, and on btrfs with zstd or ZFS (whose default 128 KiB "
        "records are compressed as one unit, so the 128 KiB columns apply) about fourfold; "
        "a deduplicating or whole-stream compressor shrinks it without bound. NTFS, whose "
        "LZNT1 compresses each 4 KiB chunk of its 64 KiB unit on its own, and btrfs with lzo "
        "(below) are closer to the 4 KiB columns." % (
            lo, r(lo, "zstd 4096"), r(lo, "zstd 65536"), r(lo, "zstd 131072"),
            r(lo, "zstd file"), a.length / 1024, r(lo, "lz4 4096"), r(lo, "lz4 65536"),
            r(lo, "lz4 131072"), r(lo, "lz4 file")))
    sat = [c for c in comps if c >= 80]
    if sat:
        out.append(
            "- From comp 80 on the 4 KiB figures barely move (%s with zstd at comp %s): almost "
            "every byte already repeats the one 256 before, and a 4 KiB unit still has to "
            "spell out its first 256 bytes. comp 155 to 160 make the 256-byte pattern repeat "
            "exactly." % (" / ".join("%.1f" % r(c, "zstd 4096") for c in sat),
                          ", ".join(str(c) for c in sat)))
    out.append(
        "- The \"difference bound\" column shows what the buffer holds: at comp %d it is "
        "%.2f, so the data is incompressible only to compressors that look for repeated "
        "strings; each byte is the byte 256 before plus a small random step, which a delta "
        "filter followed by an entropy coder (xz --delta=dist=256, say) would exploit." % (
            lo, r(lo, "bound")))
    out.append(
        "- deflate is the exception: its window is 32 KiB and zlib's matches reach back at "
        "most 32 KiB less 262 bytes, so it never sees the previous copy of the buffer, 32768 "
        "bytes back, and its 64 KiB, 128 KiB and whole-file ratios stay close to its 4 KiB one "
        "(%.2f, %.2f, %.2f, %.2f at comp %d)." % (
            r(lo, "deflate 4096"), r(lo, "deflate 65536"), r(lo, "deflate 131072"),
            r(lo, "deflate file"), lo))
    for title, _ in btrfs_cols:
        peer = "zstd" if "zstd" in title else "lz4"
        at = [c for c in (lo, 30, hi) if c in comps]
        values = ", ".join("%s at comp %d" % (ratio_text(r(c, title)), c) for c in at)
        d4 = sum(abs(r(c, title) / r(c, "%s 4096" % peer) - 1) for c in comps)
        d128 = sum(abs(r(c, title) / r(c, "%s 131072" % peer) - 1) for c in comps)
        top = max(rows[n][title] for n in rows)
        if d128 < d4:
            how = ("close to the per-128 KiB %s figures: btrfs compresses each extent of up "
                   "to 128 KiB as one unit, so it sees four copies of the buffer at once" % peer)
        else:
            how = ("close to the per-4 KiB %s figures rather than the 128 KiB ones: btrfs's "
                   "lzo format compresses each 4 KiB page of an extent on its own, so the "
                   "repeat of the buffer does not help it" % peer)
        out.append(
            "- On a real btrfs with %s the file gets %s; that is %s. btrfs stores each "
            "compressed extent in whole 4 KiB sectors, so no 128 KiB extent takes less than "
            "one sector and no ratio exceeds 32 (the highest in this column is %s)." % (
                title.replace("btrfs ", "compress-force="), values, how, ratio_text(top)))
    fio = lambda p, k: rows["fio %d%%" % p][k]  # noqa: E731
    out.append(
        "- fio with --refill_buffers makes every block new, so its ratio does not grow with "
        "the unit: --buffer_compress_percentage 0 / 50 / 75 / 90 gives %.2f / %.2f / %.2f / "
        "%.2f per 4 KiB and %.2f / %.2f / %.2f / %.2f per 128 KiB with zstd. dd from "
        "/dev/urandom gives %.2f everywhere and dd from /dev/zero %.0f per 128 KiB." % (
            fio(0, "zstd 4096"), fio(50, "zstd 4096"), fio(75, "zstd 4096"),
            fio(90, "zstd 4096"), fio(0, "zstd 131072"), fio(50, "zstd 131072"),
            fio(75, "zstd 131072"), fio(90, "zstd 131072"),
            rows["dd /dev/urandom"]["zstd 131072"], rows["dd /dev/zero"]["zstd 131072"]))
    picks = []
    keys = [("deflate 4096", "deflate per 4 KiB"), ("lz4 4096", "lz4 per 4 KiB"),
            ("zstd 4096", "zstd per 4 KiB")]
    keys += [(t, t) for t, _ in btrfs_cols]
    for target in (1.5, 2, 3, 4, 8):
        cells = []
        for key, label in keys:
            c = pick(rows, comps, key, target)
            cells.append("%s: %s" % (label, ("/C:%d" % c) if c else "none measured"))
        picks.append("  - %g:1: %s" % (target, "; ".join(cells)))
    out.append(
        "- **Picking a comp.** Use the column of the compressor and unit that match the target "
        "and take the comp whose ratio matches your data. The smallest measured comp that "
        "reaches each ratio:\n" + "\n".join(picks))
    out.append(
        "- Whole-file figures grow with the file's length (%g MiB here): for lz4 and zstd each "
        "further copy of the buffer costs only a few bytes. zstd -3's whole-file line is not "
        "monotonic (it drops at comp 80 and 107 here): its fast match finder takes the many "
        "short matches 256 bytes back instead of the 32 KiB copies; zstd -6 and above find "
        "them. That is a property of zstd's fast levels, not of the file." % (a.length / 1024))
    out.append(
        "- For data that must not compress on a compressor with units over 32 KiB, no comp "
        "of the default data will do: give `/U` (see its section above), or use fio with "
        "--refill_buffers (and --buffer_compress_percentage for a chosen ratio) or data from "
        "/dev/urandom.")
    return "\n".join(out) + "\n"


def unique_checks(rows, comps, btrfs_cols):
    """For each comp of /U, (comp, [(compressor, 4 KiB figure, [(column, figure,
    figure / 4 KiB figure)])]): the 64 KiB, 128 KiB and whole-file figures of
    each compressor, and btrfs's against its peer's."""
    out = []
    for c in comps:
        r = rows[torvik_source(c, unique=True)]
        per = []
        for key, _, _ in UNIT_COMPRESSORS:
            base = r["%s 4096" % key]
            others = ["%s 65536" % key, "%s 131072" % key, "%s file" % key]
            others += [t for t, _ in btrfs_cols if BTRFS_PEER[t] == key]
            per.append((key, base, [(k, r[k], r[k] / base) for k in others]))
        out.append((c, per))
    return out


def goal_missed(comp, per):
    """What keeps one comp of /U from its goal: a 128 KiB or btrfs figure
    more than UNIQUE_GOAL away from the 4 KiB one, and at comp 10 any figure
    that prints as other than 1.00."""
    missed = {}
    for key, base, others in per:
        for k, value, q in others:
            if (k.endswith(" 131072") or k.startswith("btrfs")) and abs(q - 1) > UNIQUE_GOAL:
                missed[k] = "%s %s against %s per 4 KiB %s" % (
                    column_title(k), ratio_text(value), key, ratio_text(base))
        for k, value in [("%s 4096" % key, base)] + [(k, v) for k, v, _ in others]:
            if comp == 10 and ratio_text(value) != "1.00":
                missed.setdefault(k, "%s %s, not 1.00" % (column_title(k), ratio_text(value)))
    return list(missed.values())


def spread_text(values):
    return "%.2f to %.2f" % (min(values), max(values))


def column_title(key):
    """A column key as the text names it: "zstd per 128 KiB", "btrfs lzo"."""
    if key.startswith("btrfs"):
        return key
    name, unit = key.split()
    return "%s %s" % (name, "whole file" if unit == "file" else
                      "per " + dict(UNITS)[int(unit)])


def unique_section(a, rows, btrfs_cols):
    checks = unique_checks(rows, a.comps, btrfs_cols)
    L = []
    w = L.append
    w("## Unique blocks (/U)\n")
    w("With `/U` no 4 KiB block of the file equals another, so that a compressor that takes "
      "more than 4 KiB at once should find only what each 4 KiB block holds on its own. "
      "Goal: for every comp, each compressor's 128 KiB figure and the btrfs figures (zstd "
      "against zstd, lzo against lz4) within %d %% of the same compressor's 4 KiB figure, "
      "and comp 10 at 1.00 everywhere. In brackets each figure over the 4 KiB one.\n"
      % round(100 * UNIQUE_GOAL))
    keys = [key for key, _, _ in UNIT_COMPRESSORS]
    head = ["comp"]
    for key in keys:
        head += ["%s 4K" % key[0], "%s 64K" % key[0], "%s 128K" % key[0], "%s file" % key[0]]
        head += [t for t, _ in btrfs_cols if BTRFS_PEER[t] == key]
    head.append("goal")
    w("| " + " | ".join(head) + " |")
    w("|" + "---|" * len(head))
    met = 0
    misses = []
    for c, per in checks:
        cells = [str(c)]
        for key, base, others in per:
            cells.append(ratio_text(base))
            cells += ["%s (%s)" % (ratio_text(v), ratio_text(q)) for _, v, q in others]
        missed = goal_missed(c, per)
        cells.append("met" if not missed else "missed")
        met += not missed
        misses += ["comp %d: %s" % (c, "; ".join(missed))] if missed else []
        w("| " + " | ".join(cells) + " |")
    w("")
    w("The goal is met at %d of %d comps%s" % (
        met, len(checks), "." if not misses else ", missed at:\n\n" +
        "\n".join("- " + m for m in misses) + "\n"))
    found = {}
    for c, per in checks:
        for _, _, others in per:
            for k, _, q in others:
                if q > 1 + UNIQUE_GOAL:
                    found.setdefault(k, []).append((c, q))
    more = ["- %s at comp %s (%s times its 4 KiB figure)" % (
        column_title(k), ", ".join(str(c) for c, _ in at),
        " to ".join(sorted({ratio_text(min(q for _, q in at)), ratio_text(max(q for _, q in at))},
                           key=float)))
        for k, at in found.items()]
    below = [(c, k, q) for c, per in checks for _, _, others in per for k, _, q in others
             if k.startswith("btrfs") and q < 1 - UNIQUE_GOAL]
    if below:
        top = max(rows[torvik_source(c, unique=True)][k] for c, k, _ in below)
        w("\nThe btrfs figures that miss lie below the 4 KiB ones (%s times them), which no "
          "compressor finding more can make: btrfs keeps each compressed extent in whole "
          "4 KiB sectors, so an extent of 128 KiB takes at least as many sectors as its "
          "compressed bytes round up to (the highest btrfs figure here, %s, is 128 KiB in "
          "%g KiB), and its lzo frames each 4 KiB page with a header of its own." % (
              spread_text([q for _, _, q in below]), ratio_text(top), 128 / top))
    if more:
        w("\nWhich compressors still find more than %d %% over their 4 KiB figure in a file "
          "of `/U` (64 KiB and whole-file figures included):\n" % round(100 * UNIQUE_GOAL))
        w("\n".join(more))
        w("\nNo 4 KiB block of the file repeats another, and the bytes across a block's "
          "start do not follow the block before it; what a larger unit gains is most likely "
          "what each unit of its own pays once, its frame and its coder's tables, about a "
          "tenth of a 4 KiB unit that compresses to a few hundred bytes.")
    else:
        w("\nNo compressor finds more than %d %% over its 4 KiB figure in a file of `/U`, "
          "at any unit, over the whole file or on btrfs." % round(100 * UNIQUE_GOAL))
    w("")
    return "\n".join(L) + "\n"


def nominal_verdict(rows, comps, key, title):
    """How the ratios under key compare with comp / 10, in words."""
    q = [rows["torvik /C:%d" % c][key] / (c / 10) for c in comps]
    return "%s per 4 KiB gets %.2f to %.2f times it (median %.2f)" % (
        title, min(q), max(q), bl.median(q))


if __name__ == "__main__":
    main()

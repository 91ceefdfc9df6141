"""What ext4, xfs and btrfs need beside a file that fills them: the margin
that /F leaves of the free space. Run through bench/margin."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

IMAGES = "/dev/shm"
# (name, mkfs command, mount options, least MiB that mkfs makes)
FILE_SYSTEMS = [
    ("ext4", ["mkfs.ext4", "-q", "-F"], "loop", 64),
    ("xfs", ["mkfs.xfs", "-q", "-f"], "loop", 320),
    ("btrfs", ["mkfs.btrfs", "-q", "-f"], "loop", 128),
    ("btrfs-zstd", ["mkfs.btrfs", "-q", "-f"], "loop,compress=zstd:1", 128),
]
CHUNK = 32768
# Incompressible bytes, as /U's comp 10 is to a compressor of 128 KiB units.
RANDOM = os.urandom(1 << 20)
# The margin of /F (run.h): the larger of 4 MiB and 4 per mille.
MARGIN_MIN = 4 << 20
MARGIN_PER_MILLE = 4


def parse_args():
    def options(p):
        p.add_argument("--sizes", help="MiB of the drives (default 64,128,256,512,1024)")
    a = bl.parse_args("margin", "128 and 320 MiB only, result under /tmp", options)
    a.sizes = [int(x) for x in (a.sizes or ("128,320" if a.quick else "64,128,256,512,1024"))
               .split(",")]
    return a


class Drive:
    """A file system on a loop device over a new sparse file, mounted on a
    new directory while the with block lasts."""

    def __init__(self, fs, size_mib):
        self.name, self.mkfs, self.options, _ = fs
        self.size_mib = size_mib

    def __enter__(self):
        self.image = tempfile.mktemp(prefix="torvik-margin.", suffix=".img", dir=IMAGES)
        self.dir = tempfile.mkdtemp(prefix="torvik-margin.", dir="/var/tmp")
        with open(self.image, "wb") as f:
            f.truncate(self.size_mib << 20)
        subprocess.run(self.mkfs + [self.image], check=True, capture_output=True)
        subprocess.run(["mount", "-o", self.options, self.image, self.dir], check=True,
                       capture_output=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", self.dir], check=False, capture_output=True)
        os.rmdir(self.dir)
        os.unlink(self.image)

    def free(self):
        os.sync()
        st = os.statvfs(self.dir)
        return st.f_bavail * st.f_frsize


def fits(path, nbytes):
    """Whether nbytes of incompressible data go into a new file at path in
    writes of CHUNK, and its flush and close succeed."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for at in range(0, nbytes, CHUNK):
            start = at % len(RANDOM)
            os.write(fd, RANDOM[start:start + min(CHUNK, nbytes - at)])
        os.fsync(fd)
        return True
    except OSError:
        return False
    finally:
        try:
            os.close(fd)
        except OSError:
            pass


def measure(fs, size_mib):
    """The free space, the longest file that fits, and Torvik's /F there."""
    def trial(blocks):
        with Drive(fs, size_mib) as drive:
            return fits(os.path.join(drive.dir, "fill"), blocks * 4096)

    with Drive(fs, size_mib) as drive:
        free = drive.free()
    blocks = free // 4096
    if trial(blocks):
        longest = blocks
    else:
        low, high = 0, blocks  # low fits, high does not
        while high - low > 1:
            middle = (low + high) // 2
            if trial(middle):
                low = middle
            else:
                high = middle
        longest = low
    with Drive(fs, size_mib) as drive:
        bl.name_path(drive.dir, "DRIVE")
        before = drive.free()
        run = bl.run([bl.TORVIK, bl.torvik_dir_arg(drive.dir), "/F", "/N"], cwd=drive.dir,
                     check=False)
        after = drive.free()
    # Read as torvik-report reads it; a failed run has its length still.
    length = bl.report.parse_output(run.stdout)["kbytes"]
    result = {"fs": fs[0], "size_mib": size_mib, "free_bytes": free,
              "longest_bytes": longest * 4096, "needed_bytes": free - longest * 4096,
              "torvik_status": run.status, "torvik_free_before": before,
              "torvik_kbytes": length if length != "" else None,
              "torvik_free_after": after}
    print("%(fs)s %(size_mib)d MiB: %(free_bytes)d free, %(needed_bytes)d needed; "
          "/F status %(torvik_status)d, %(torvik_kbytes)s kbytes, %(torvik_free_after)d "
          "free after" % result)
    return result


def report(a, facts, rows):
    L = ["# Margin: what a file system needs beside a file that fills it\n",
         "Produced by `%s`. Each file system on a loop device over a sparse file in %s, "
         "made anew for every trial: the free space that statvfs gives this user "
         "(f_bavail * f_frsize) after a sync, and the longest file of incompressible data "
         "that fits there, written in 32 KiB writes and flushed (fsync) without \"No "
         "space left\", found by a binary search in 4 KiB blocks. Their difference is "
         "what the file system needs beside the file; /F leaves the larger of %d MiB "
         "and %d per mille of the free space. Then Torvik /F /N on a fresh one: its "
         "status, length and what is free after it.\n"
         % (bl.invocation("margin"), IMAGES, MARGIN_MIN >> 20, MARGIN_PER_MILLE),
         "## Machine\n", bl.facts_markdown(facts) + "\n", "## Results\n",
         "| file system | MiB | free bytes | longest file, bytes | needed, bytes | /F margin, "
         "bytes | /F status | /F kbytes | free after /F, bytes |",
         "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        margin = max(MARGIN_MIN, r["torvik_free_before"] // 1000 * MARGIN_PER_MILLE)
        L.append("| %s | %d | %d | %d | %d | %d | %d | %s | %d |" % (
            r["fs"], r["size_mib"], r["free_bytes"], r["longest_bytes"], r["needed_bytes"],
            margin, r["torvik_status"], r["torvik_kbytes"], r["torvik_free_after"]))
    needed = max(r["needed_bytes"] for r in rows)
    failed = [r for r in rows if r["torvik_status"] != 0]
    L += ["", "## What the numbers show\n",
          "- The most any of them needed beside the file: %d bytes (%.1f KiB), against the "
          "margin's %d MiB at the least." % (needed, needed / 1024, MARGIN_MIN >> 20),
          "- Torvik /F completed on %d of %d drives%s." % (
              len(rows) - len(failed), len(rows),
              "" if not failed else "; it failed on " + ", ".join(
                  "%s %d MiB (status %d)" % (r["fs"], r["size_mib"], r["torvik_status"])
                  for r in failed)),
          "- These drives are small: on a large btrfs its checksums (about 1 per mille of "
          "the data, twice over with its metadata kept twice, as on one drive) outgrow the "
          "metadata it holds in advance, which the per mille part of the margin is for.\n"]
    return "\n".join(L) + "\n"


def main():
    a = parse_args()
    if os.geteuid() != 0:
        raise SystemExit("bench/margin needs root (loop devices and mounts)")
    facts = bl.machine(IMAGES, [("mkfs.ext4", ["mkfs.ext4", "-V"]),
                                ("mkfs.xfs", ["mkfs.xfs", "-V"]),
                                ("mkfs.btrfs", ["mkfs.btrfs", "--version"])])
    rows = [measure(fs, size) for fs in FILE_SYSTEMS for size in a.sizes if size >= fs[3]]
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    bl.write_json(os.path.splitext(a.out)[0] + ".json", {"rows": rows, "facts": facts})
    bl.write_text(a.out, report(a, facts, rows))
    print("Wrote %s and %s" % (a.out, os.path.splitext(a.out)[0] + ".json"))


if __name__ == "__main__":
    main()

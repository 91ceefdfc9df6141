"""Tests of the read pass's check and of /F through real drives:
python3 read_check_test.py, as root. Each test mounts a drive of its own (a
counterfeit one and honest ones from tools/known-drive, an xfs on a loop
device of its own) and runs the program there through this script, run again
as known-drive's command with --collect, which writes what each run printed
and left to a file of facts that the test then reads. A drive that cannot be
made here skips its test with the reason; where none can, the script ends
with status 77, which CTest counts as skipped. TORVIK_PROGRAM names the
program (CTest sets it; by default build/torvik)."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

# The drive's place, known-drive and the program as known_drive_test has
# them (which also puts bench/lib on the path).
from known_drive_test import KNOWN_DRIVE, PROGRAM, drive_place
import benchlib  # noqa: E402  (the report's parser, shared with the benchmarks)

TEST_FILE = benchlib.TEST_FILE_NAME
# The drives' rate, kbytes per second: fast enough that a drive of 64 MiB
# fills in about a second; the rates themselves are known_drive_test's.
RATE = 65536
# What /F leaves of the free space on a drive of a few hundred MiB: the
# margin's fixed part (kWholeDriveMarginMin, run.h), which its per mille part
# passes only beyond 1 GiB.
MARGIN = 4 << 20
# What a file system's own records may take of the margin once the file is
# written (ext4's extent blocks, xfs's block map, btrfs's checksums).
RECORDS = 256 << 10
HEADER_RE = re.compile(r"^Writing +(\d+) kbytes ", re.M)
DIFFERS_RE = re.compile(r"\n\nData read back differs from data written in (\d+) of (\d+) kbytes$")
ACCOUNT_RE = re.compile(r"^torvik: (.*): first block that differs, at (\d+) kbytes, holds the "
                        r"block written at (\d+) kbytes\n$")


def free_bytes(directory):
    # Whole kbytes, as the file systems here count their space anyway.
    return benchlib.free_space_kb(directory) * 1024


def collect(facts, runs):
    """Known-drive's command: runs the program once for each list of options
    in the drive's directory, and writes what each printed and left there,
    and the free space before it and after it, to facts as JSON. The test
    file goes after each run that leaves it; the free space is read after a
    sync, once the file system has committed what the run and the delete
    did (btrfs counts neither before)."""
    directory = os.environ["KNOWN_DRIVE_DIR"]
    results = []
    for options in runs:
        before = free_bytes(directory)
        run = subprocess.run([PROGRAM, benchlib.torvik_dir_arg(directory)] + options,
                             capture_output=True, timeout=120)
        names = sorted(n for n in os.listdir(directory) if n != "lost+found")
        os.sync()
        results.append({"options": options, "status": run.returncode,
                        "out": run.stdout.decode("latin-1"), "err": run.stderr.decode("latin-1"),
                        "names": names, "free_before": before,
                        "free_after": free_bytes(directory)})
        benchlib.remove(os.path.join(directory, TEST_FILE))
        os.sync()
    with open(facts, "w") as f:
        json.dump(results, f)


class ReadCheckTest(unittest.TestCase):
    # The drives made here: none, and the script skips as a whole. (The
    # result's skips count each drive of a test on its own, as a subtest,
    # and cannot tell.)
    made = []

    def on_known_drive(self, drive_options, runs):
        """The facts of runs on a drive of tools/known-drive with
        drive_options; the test skips where it cannot be made."""
        with drive_place("read-check-test.") as (_, mount_dir, facts):
            run = subprocess.run([KNOWN_DRIVE] + drive_options + [str(RATE), mount_dir,
                                  sys.executable, os.path.abspath(__file__), "--collect", facts,
                                  json.dumps(runs)],
                                 capture_output=True, text=True, timeout=300)
            if run.returncode == 77:
                self.skipTest(run.stderr.strip())
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            ReadCheckTest.made.append(drive_options)
            with open(facts) as f:
                return json.load(f)

    def on_xfs(self, runs):
        """The facts of runs on an xfs of 320 MiB (mkfs.xfs makes none below
        300) on a loop device over a file in /dev/shm, made and taken down
        here."""
        if os.geteuid() != 0:
            self.skipTest("needs root (mounts, loop devices)")
        if free_bytes("/dev/shm") < 330 << 20:
            self.skipTest("less than 330 MiB free in /dev/shm for the xfs image")
        with drive_place("read-check-test.") as (_, mount_dir, facts), \
                tempfile.NamedTemporaryFile(dir="/dev/shm", prefix="read-check-xfs.") as image:
            image.truncate(320 << 20)
            try:
                made = subprocess.run(["mkfs.xfs", "-q", "-f", image.name],
                                      capture_output=True, text=True)
            except FileNotFoundError:
                self.skipTest("no mkfs.xfs (xfsprogs)")
            if made.returncode != 0:
                self.skipTest("mkfs.xfs: " + made.stderr.strip())
            mounted = subprocess.run(["mount", "-o", "loop", image.name, mount_dir],
                                     capture_output=True, text=True)
            if mounted.returncode != 0:
                self.skipTest("mount: " + mounted.stderr.strip())
            try:
                env = dict(os.environ, KNOWN_DRIVE_DIR=mount_dir)
                subprocess.run([sys.executable, os.path.abspath(__file__), "--collect", facts,
                                json.dumps(runs)], env=env, check=True, timeout=300)
            finally:
                subprocess.run(["umount", mount_dir], check=True)
            ReadCheckTest.made.append("xfs")
            with open(facts) as f:
                return json.load(f)

    def assert_fails_the_check(self, run, kbytes=None):
        """The run's figures, then the message as its result with status 60,
        and on standard error the first block that differs, holding one
        written later over it, as a counterfeit drive does."""
        out = run["out"]
        self.assertEqual(run["status"], 60, out + run["err"])
        self.assertIn("\nReading rate ", out)
        self.assertIn("\nDrive moved ", out.split("\nReading ")[-1])
        differs = DIFFERS_RE.search(out)
        self.assertIsNotNone(differs, out)
        length = int(HEADER_RE.search(out).group(1))
        self.assertEqual(int(differs.group(2)), length)
        if kbytes is not None:
            self.assertEqual(length, kbytes)
        self.assertGreater(int(differs.group(1)), 0)
        self.assertLess(int(differs.group(1)), length)
        account = ACCOUNT_RE.match(run["err"])
        self.assertIsNotNone(account, run["err"])
        self.assertTrue(account.group(1).endswith("/" + TEST_FILE), run["err"])
        self.assertGreater(int(account.group(3)), int(account.group(2)), run["err"])

    def assert_fills_the_drive(self, run):
        """A /F run that completes, its file the free space less the margin
        in whole 4 KiB blocks, kept (/N) with no more than the margin free."""
        self.assert_completes(run)
        length = int(HEADER_RE.search(run["out"]).group(1))
        self.assertIn(", cache bypassed, unique blocks, whole drive\n", run["out"])
        self.assertEqual(length % 4, 0)
        left = run["free_before"] - length * 1024
        self.assertTrue(MARGIN <= left < MARGIN + 4096, "%d bytes left of %d"
                        % (left, run["free_before"]))
        self.assertEqual(run["names"], [TEST_FILE])
        self.assertTrue(MARGIN - RECORDS <= run["free_after"] <= MARGIN + RECORDS,
                        "%d bytes free after a fill of %d kbytes" % (run["free_after"], length))

    def assert_completes(self, run):
        self.assertEqual(run["status"], 0, run["out"] + run["err"])
        self.assertTrue(run["out"].endswith("\n\ncomplete"), run["out"])
        self.assertEqual(run["err"], "")

    def test_counterfeit_drive_fails_the_check_and_leaves_nothing_without_keep(self):
        # 64 MiB that keep 32, ext4 without a journal: a file of 45000
        # kbytes reaches well beyond the real size, and so does /F.
        runs = self.on_known_drive(["--size", "64", "--fake", "32"], [
            ["/D", "/U", "/L:45000"], ["/F"], ["/D", "/U", "/L:45000", "/N"]])
        for run in runs:
            with self.subTest(run["options"]):
                self.assert_fails_the_check(run, None if "/F" in run["options"] else 45000)
                self.assertEqual(run["names"], [TEST_FILE] if "/N" in run["options"] else [])

    def test_honest_drives_never_fail_the_check_and_whole_drive_fills_them(self):
        runs = [["/D", "/U", "/L:30000"], ["/D", "/U", "/L:30000", "/C:30"],
                ["/D", "/U", "/L:3001"], ["/F", "/N"], ["/F", "/N"]]
        drives = (("ext4", lambda: self.on_known_drive(["--size", "64"], runs)),
                  ("btrfs-zstd", lambda: self.on_known_drive(["--fs", "btrfs-zstd"], runs)),
                  ("xfs", lambda: self.on_xfs(runs)))
        for name, on_drive in drives:
            with self.subTest(name):
                for run in on_drive():
                    with self.subTest(run["options"]):
                        if "/F" in run["options"]:
                            self.assert_fills_the_drive(run)
                        else:
                            self.assert_completes(run)
                            self.assertEqual(run["names"], [])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--collect":
        collect(sys.argv[2], json.loads(sys.argv[3]))
        return
    if os.geteuid() != 0:
        print("read_check_test: skipped: needs root (mounts, loop devices)", file=sys.stderr)
        sys.exit(77)
    program = unittest.main(exit=False, verbosity=2).result
    if not program.wasSuccessful():
        sys.exit(1)
    # Every test skipped: no drive could be made here.
    sys.exit(0 if ReadCheckTest.made else 77)


if __name__ == "__main__":
    main()

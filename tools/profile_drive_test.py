"""Tests of the drive's profile and its knee on drives of known speed:
python3 profile_drive_test.py, from anywhere. Each test makes its own drive
with tools/known-drive and runs the program there; where the drive cannot be
made (not root, no FUSE, no loop devices) the test skips with known-drive's
reason, and when no drive could be made the script ends with status 77, which
CTest counts as skipped. TORVIK_PROGRAM names the program (CTest sets it; by
default build/torvik).

The figures are checked within 10 % of the drive's, the knee's and the rates
the known drive keeps to."""

import csv
import os
import re
import subprocess
import sys
import unittest

# The drive's place, known-drive and the program as known_drive_test has them.
from known_drive_test import KNOWN_DRIVE, PROGRAM, drive_place

KNEE_LINE = re.compile(r"^Drive slowed from (\d+) to (\d+) kbytes per second after (\d+) kbytes$",
                       re.M)
PASS_HEADER = re.compile(r"^(Writing|Reading) +\d+ kbytes", re.M)
TOLERANCE = 0.10


def near(value, expected):
    return abs(value - expected) <= TOLERANCE * expected


class OnAKnownDrive(unittest.TestCase):
    # known-drive's options of each drive made here.
    made = []

    def run_on_drive(self, options, runs, arguments):
        """The program's output of each of runs runs with arguments (and the
        drive's directory first) on a drive of known-drive's options, and the
        rows of the profile file of the last run when /P is among them."""
        with drive_place("profile-drive.") as (work, mount, _facts):
            profile = os.path.join(work, "profile.csv")
            argv = [a.replace("PROFILE", profile) for a in arguments]
            script = ('for i in $(seq "$1"); do "$2" "$KNOWN_DRIVE_DIR" "${@:3}"; '
                      'echo "status $?"; done')
            run = subprocess.run([KNOWN_DRIVE] + options + [mount, "bash", "-c", script, "bash",
                                                            str(runs), PROGRAM] + argv,
                                 capture_output=True, text=True, timeout=170)
            if run.returncode == 77:
                self.skipTest(run.stderr.strip().splitlines()[-1])
            OnAKnownDrive.made.append(options)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            outputs = run.stdout.split("status ")
            for text in outputs[1:]:
                self.assertTrue(text.startswith("0\n"), run.stdout)
            rows = []
            if os.path.exists(profile):
                with open(profile, newline="") as f:
                    rows = list(csv.reader(f))
            return outputs[:-1], rows

    def passes(self, output):
        """{"Writing": text of the pass, "Reading": ...} of one output."""
        starts = [m.start() for m in PASS_HEADER.finditer(output)] + [len(output)]
        return {output[a:a + 7]: output[a:b] for a, b in zip(starts, starts[1:])}


class KneeTest(OnAKnownDrive):

    def test_knee_drive_names_its_knee_and_both_rates(self):
        # 40 MiB/s until 96 MiB have reached the drive, 16 MiB/s after, a
        # file of 160 MiB: 2.4 s before the knee, 4 s after it in the write
        # pass, a steady 16 MiB/s in the read pass. (The drive's writes come
        # in bursts for a second after its knee, a few MiB beyond the later
        # rate: far less than a tenth of these 96 MiB.)
        knee, fast, slow = 98304, 40960, 16384
        outputs, rows = self.run_on_drive(
            ["--size", "256", "--knee", "%d:%d" % (knee, slow), str(fast)], 1,
            ["/D", "/L:163840", "/P:PROFILE"])
        passes = self.passes(outputs[0])
        found = KNEE_LINE.search(passes["Writing"])
        self.assertIsNotNone(found, outputs[0])
        before, after, kbytes = map(int, found.groups())
        self.assertTrue(near(kbytes, knee) and near(before, fast) and near(after, slow),
                        "%s: not %d to %d after %d" % (found.group(0), fast, slow, knee))
        print(found.group(0), file=sys.stderr)
        self.assertIn("Drive moved", passes["Writing"].split("Drive slowed")[0])
        self.assertIsNone(KNEE_LINE.search(passes["Reading"]), outputs[0])
        # The write pass's rows show the fall: the drive's rate from past its
        # start (the drive idle for the first few milliseconds) up to the
        # knee, and from a little after it to the pass's end, within 20 % of
        # the drive's (its counter of writes moves in steps), the later
        # below 0.6 of the earlier.
        self.assertEqual(rows[0], ["pass", "ms", "kbytes_handed", "kbytes_drive"])
        write = [(int(ms), int(drive)) for name, ms, _, drive in rows[1:] if name == "write"]
        start = next(r for r in write if r[1] >= 0.1 * knee)
        early = [r for r in write if r[1] <= 0.95 * knee][-1]
        late = next(r for r in write if r[1] >= 1.1 * knee)
        end = write[-1]
        rate_before = (early[1] - start[1]) / (early[0] - start[0]) * 1000
        rate_after = (end[1] - late[1]) / (end[0] - late[0]) * 1000
        self.assertTrue(abs(rate_before - fast) <= 0.2 * fast and
                        abs(rate_after - slow) <= 0.2 * slow and rate_after < 0.6 * rate_before,
                        "the rows give %.0f, then %.0f kbytes/s" % (rate_before, rate_after))
        self.assertTrue(all(name in ("write", "read") for name, *_ in rows[1:]))


class SteadyDriveTest(OnAKnownDrive):
    """Steady drives print no knee line, whatever the page cache does at the
    start of the write pass and the flush at its end: two runs on each, of
    passes of 3 s. Each drive is a subtest, skipped on its own where it
    cannot be made."""

    def test_steady_drives_show_no_knee(self):
        # (known-drive's options before the rate, the rate, more options of
        # the program): ext4 and btrfs-zstd with unique blocks, each at 8
        # and at 30 MiB/s.
        cases = [
            (["--size", "64"], 8192, []),
            (["--size", "128"], 30720, []),
            (["--fs", "btrfs-zstd", "--size", "128"], 8192, ["/U"]),
            (["--fs", "btrfs-zstd", "--size", "192"], 30720, ["/U"]),
        ]
        for options, rate, more in cases:
            with self.subTest(options=options, rate=rate):
                outputs, _ = self.run_on_drive(options + [str(rate)], 2,
                                               ["/D", "/L:%d" % (3 * rate)] + more)
                for output in outputs:
                    self.assertIn("Drive moved", output)
                    self.assertIsNone(KNEE_LINE.search(output), output)


def main():
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    # No drive could be made here. (The result's skips count each drive of
    # a table on its own, as a subtest, and cannot tell.)
    if result.testsRun and not OnAKnownDrive.made:
        sys.exit(77)


if __name__ == "__main__":
    main()

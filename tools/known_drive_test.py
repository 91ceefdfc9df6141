"""Tests of the program on a drive of known speed: python3 known_drive_test.py,
from anywhere. Run on its own it makes a directory and runs itself again under
tools/known-drive with the drive mounted there; where the drive cannot be made
(not root, no FUSE, no loop devices) it ends with status 77, which CTest counts
as skipped, after known-drive has said why. TORVIK_PROGRAM names the program
(CTest sets it; by default build/torvik).

The rates are checked within a loose band of the drive's, so that a loaded
two-processor machine passes; the benchmark bench/drive measures them."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(TOOLS_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "lib"))
import benchlib  # noqa: E402  (the report's parser, shared with the benchmarks)

PROGRAM = os.environ.get("TORVIK_PROGRAM", os.path.join(SOURCE_DIR, "build", "torvik"))
DRIVE_DIR = os.environ.get("KNOWN_DRIVE_DIR", "")

# kbytes per second each way. A pass of LENGTH kbytes takes 2 s at that rate,
# 36 ticks of the program's 55 ms clock: enough for a rate within a few per
# cent, short enough for the whole file to run in about 15 s.
RATE = 4096
LENGTH = 8192
BAND = (0.7, 1.3)
# A length that ends in a partial 32 KB block, for the file's bytes.
KEPT_LENGTH = 3001


def torvik(directory, *options):
    run = subprocess.run([PROGRAM, benchlib.torvik_dir_arg(directory)] + list(options),
                         capture_output=True, timeout=120)
    return run.returncode, run.stdout.decode("latin-1")


def bytes_from_drive(path):
    """The file's bytes as the drive holds them: its pages are put out of the
    page cache first, so that the read goes to the drive."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(fd)


class KnownDriveTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(DRIVE_DIR, "run under tools/known-drive")
        self.test_path = os.path.join(DRIVE_DIR, benchlib.TEST_FILE_NAME)
        self.addCleanup(benchlib.remove, self.test_path)

    def run_torvik(self, *options):
        status, out = torvik(DRIVE_DIR, *options)
        self.assertEqual(status, 0, out)
        return out, benchlib.parse_torvik(out)

    def test_drive_run_reports_the_drive_rate_both_ways(self):
        out, passes = self.run_torvik("/D", "/L:%d" % LENGTH)
        self.assertIn("Test on file %s, compression 10, cache bypassed\n" % self.test_path, out)
        self.assertNotIn("Cache not bypassed", out)
        for name in ("Writing", "Reading"):
            seconds, rate = passes[name]
            self.assertIsNotNone(rate, out)
            self.assertTrue(BAND[0] * RATE <= rate <= BAND[1] * RATE,
                            "%s rate %.1f outside %.1f to %.1f of the drive's %d kbytes/s:\n%s"
                            % (name, rate, BAND[0], BAND[1], RATE, out))

    def test_default_run_writes_to_the_cache(self):
        # Without /D the write pass ends before the drive has the data: far
        # faster than the drive, often too short for the clock. Its seconds
        # tell both cases apart from the drive's 2 s.
        out, passes = self.run_torvik("/L:%d" % LENGTH)
        seconds, rate = passes["Writing"]
        self.assertLess(seconds, LENGTH / RATE / 5, out)
        if rate is not None:
            self.assertGreater(rate, 5 * RATE, out)

    def test_kept_file_holds_the_test_data(self):
        # The same command on a directory off the drive gives the reference.
        with tempfile.TemporaryDirectory(prefix="known-drive-ref.") as reference_dir:
            for options in (["/N", "/C:30"], ["/N", "/C:30", "/D"]):
                with self.subTest(options=" ".join(options)):
                    length = "/L:%d" % KEPT_LENGTH
                    self.run_torvik(length, *options)
                    status, out = torvik(reference_dir, length, *options)
                    self.assertEqual(status, 0, out)
                    reference = os.path.join(reference_dir, benchlib.TEST_FILE_NAME)
                    with open(reference, "rb") as f:
                        expected = f.read()
                    os.unlink(reference)
                    self.assertEqual(len(expected), KEPT_LENGTH * 1024)
                    held = bytes_from_drive(self.test_path)
                    os.unlink(self.test_path)
                    self.assertTrue(held == expected, "the kept file's bytes differ")


class TeardownTest(unittest.TestCase):
    """known-drive itself: whatever ends the command, nothing of the drive is
    left behind. Run inside the drive of the tests above, a second drive
    beside it."""

    def setUp(self):
        self.assertTrue(DRIVE_DIR, "run under tools/known-drive")

    def test_nothing_is_left_when_the_command_fails_or_is_interrupted(self):
        # (case, signal sent to known-drive once the drive is up, the status)
        cases = [("the command fails", None, 3), ("SIGTERM", signal.SIGTERM, 143),
                 ("SIGINT", signal.SIGINT, 130)]
        for case, sig, status in cases:
            with self.subTest(case=case), \
                    tempfile.TemporaryDirectory(prefix="known-drive-teardown.") as work:
                mount_dir = os.path.join(work, "drive")
                os.mkdir(mount_dir)
                facts = os.path.join(work, "facts")
                # The command says where the drive is, then fails or waits.
                script = ('dev=${KNOWN_DRIVE_DEVICE#/dev/}; '
                          'cat /sys/block/$dev/loop/backing_file > "$1.tmp"; '
                          'echo $dev >> "$1.tmp"; mv "$1.tmp" "$1"; '
                          + ("exit 3" if sig is None else "exec sleep 60"))
                child = subprocess.Popen(
                    [os.path.join(TOOLS_DIR, "known-drive"), "8192", mount_dir, "sh", "-c",
                     script, "sh", facts], stdout=subprocess.DEVNULL)
                if sig is not None:
                    for _ in range(300):
                        if os.path.exists(facts) or child.poll() is not None:
                            break
                        time.sleep(0.1)
                    child.send_signal(sig)
                self.assertEqual(child.wait(timeout=60), status)
                with open(facts) as f:
                    backing, device = f.read().split()
                disk_dir = os.path.dirname(backing)
                with open("/proc/mounts") as f:
                    mounts = f.read()
                self.assertNotIn(mount_dir, mounts)
                self.assertNotIn(disk_dir, mounts)
                self.assertFalse(os.path.exists(disk_dir))
                # The loop device is free again or someone else's by now.
                try:
                    with open("/sys/block/%s/loop/backing_file" % device) as f:
                        self.assertNotEqual(f.read().strip(), backing)
                except FileNotFoundError:
                    pass
                # No nbdfuse or nbdkit of that drive is still running.
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            cmdline = f.read().decode("latin-1")
                    except OSError:
                        continue
                    self.assertNotIn(disk_dir, cmdline)


def main():
    if DRIVE_DIR:
        unittest.main(verbosity=2)
        return
    with tempfile.TemporaryDirectory(prefix="known-drive-test.") as work:
        mount_dir = os.path.join(work, "drive")
        os.mkdir(mount_dir)
        argv = [os.path.join(TOOLS_DIR, "known-drive"), str(RATE), mount_dir,
                sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        status = subprocess.run(argv).returncode
    sys.exit(status)


if __name__ == "__main__":
    main()

"""Tests of the program on a drive of known speed: python3 known_drive_test.py,
from anywhere. Run on its own it makes a directory and runs itself again under
tools/known-drive with the drive mounted there; where the drive cannot be made
(not root, no FUSE, no loop devices) it ends with status 77, which CTest counts
as skipped, after known-drive has said why. TORVIK_PROGRAM names the program
(CTest sets it; by default build/torvik). The drive is ext4; the tests of a
btrfs drive that compresses with zstd run beside it under a second
known-drive, and skip on their own where that one cannot be made.

The rates are checked within a loose band of the drive's, so that a loaded
two-processor machine passes; the benchmark bench/drive measures them."""

import contextlib
import glob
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

KNOWN_DRIVE = os.path.join(TOOLS_DIR, "known-drive")
# Where known-drive keeps the state of each run, as PID.START.NS.
STATE_ROOT = "/run/known-drive"
PROGRAM = os.environ.get("TORVIK_PROGRAM", os.path.join(SOURCE_DIR, "build", "torvik"))
DRIVE_DIR = os.environ.get("KNOWN_DRIVE_DIR", "")
# known-drive's name of the drive's file system.
DRIVE_FS = os.environ.get("KNOWN_DRIVE_FS", "")

# kbytes per second each way. A pass of LENGTH kbytes takes 2 s at that rate,
# 36 ticks of the program's 55 ms clock: enough for a rate within a few per
# cent, short enough for the whole file to run in about 15 s.
RATE = 4096
LENGTH = 8192
BAND = (0.7, 1.3)
# What the drive moved in a pass, in kbytes, against the file's: the file
# itself and the file system's own few blocks (its journal or log, the
# file's extents and checksums).
MOVED_BAND = (0.9, 1.15)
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


def assert_drive_rates(test, passes, out):
    """Both passes' rates within BAND of the drive's."""
    for name in ("Writing", "Reading"):
        seconds, rate = passes[name]
        test.assertIsNotNone(rate, out)
        test.assertTrue(BAND[0] * RATE <= rate <= BAND[1] * RATE,
                        "%s rate %.1f outside %.1f to %.1f of the drive's %d kbytes/s:\n%s"
                        % (name, rate, BAND[0], BAND[1], RATE, out))


def assert_drive_moved_the_file(test, out):
    """A "Drive moved" line after each pass, each within MOVED_BAND of the
    file's kbytes."""
    moved = benchlib.drive_moved(benchlib.torvik_row(out))
    for name in ("write", "read"):
        test.assertIsNotNone(moved[name], "no drive line for the %s pass:\n%s" % (name, out))
        test.assertTrue(MOVED_BAND[0] * LENGTH <= moved[name] <= MOVED_BAND[1] * LENGTH,
                        "the drive moved %d kbytes in the %s pass of a file of %d:\n%s"
                        % (moved[name], name, LENGTH, out))


class OnTheDrive(unittest.TestCase):
    """The program run on the drive that tools/known-drive mounted, its test
    file removed after each test."""

    def setUp(self):
        self.test_path = os.path.join(DRIVE_DIR, benchlib.TEST_FILE_NAME)
        self.addCleanup(benchlib.remove, self.test_path)

    def run_torvik(self, *options):
        status, out = torvik(DRIVE_DIR, *options)
        self.assertEqual(status, 0, out)
        return out, benchlib.parse_torvik(out)


class KnownDriveTest(OnTheDrive):

    def setUp(self):
        self.assertTrue(DRIVE_DIR, "run under tools/known-drive")
        super().setUp()

    def test_drive_run_reports_the_drive_rate_and_what_it_moved_both_ways(self):
        out, passes = self.run_torvik("/D", "/L:%d" % LENGTH)
        self.assertIn("Test on file %s, compression 10, cache bypassed\n" % self.test_path, out)
        self.assertNotIn("Cache not bypassed", out)
        assert_drive_rates(self, passes, out)
        assert_drive_moved_the_file(self, out)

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


def wait_for(predicate, timeout=30, step=0.002):
    """Polls predicate until it holds (True) or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


@contextlib.contextmanager
def drive_place(prefix):
    """A temporary directory, its empty drive/ for known-drive to mount on, and
    the path of a file of facts that a command there can write."""
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        mount_dir = os.path.join(work, "drive")
        os.mkdir(mount_dir)
        yield work, mount_dir, os.path.join(work, "facts")


def second_drive(test, prefix, options, command, timeout):
    """Runs known-drive OPTIONS on a directory of its own, beside the drive
    of these tests, with COMMAND as its command, and gives its standard
    output; test fails unless it ends with status 0, and skips with
    known-drive's reason where the drive cannot be made."""
    with drive_place(prefix) as (_, mount_dir, _facts):
        run = subprocess.run([KNOWN_DRIVE] + options + [mount_dir] + command,
                             capture_output=True, text=True, timeout=timeout)
    if run.returncode == 77:
        test.skipTest(" ".join(line for line in run.stderr.splitlines()
                               if line.startswith("known-drive: skipped")))
    test.assertEqual(run.returncode, 0, run.stdout + run.stderr)
    return run.stdout


def loops_of(disk):
    """The loop devices (loopN) whose backing file is disk."""
    found = []
    for path in glob.glob("/sys/block/loop*/loop/backing_file"):
        try:
            with open(path) as f:
                if f.read().strip() == disk:
                    found.append(path.split("/")[3])
        except OSError:
            pass
    return found


def processes():
    """{pid: (parent pid, command line)} of every process."""
    table = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().decode("latin-1")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            table[int(pid)] = (int(fields[1]), cmdline)
    return table


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2:].split()[19]


def state_of(pid):
    """The state directory of the known-drive of process pid, or None."""
    found = glob.glob(os.path.join(STATE_ROOT, "%d.*" % pid))
    return found[0] if found else None


def mounts_of_the_system():
    """[source, mount point] of every mount, in /proc/mounts' order."""
    with open("/proc/mounts") as f:
        return [line.split()[:2] for line in f]


def mount_points():
    return [point for _, point in mounts_of_the_system()]


def private_mount_namespace_fault():
    """Why a command cannot run in a mount namespace of its own with private
    mounts here (unshare's words, as in a chroot whose root is no mount
    point), or None when it can."""
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                         capture_output=True, text=True, timeout=30)
    return None if run.returncode == 0 else run.stderr.strip() or "unshare failed"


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
                    drive_place("known-drive-teardown.") as (work, mount_dir, facts):
                # The command says where the drive is, then fails or waits.
                script = ('dev=${KNOWN_DRIVE_DEVICE#/dev/}; '
                          'cat /sys/block/$dev/loop/backing_file > "$1.tmp"; '
                          'echo $dev >> "$1.tmp"; mv "$1.tmp" "$1"; '
                          + ("exit 3" if sig is None else "exec sleep 60"))
                child = subprocess.Popen(
                    [KNOWN_DRIVE, "8192", mount_dir, "sh", "-c",
                     script, "sh", facts], stdout=subprocess.DEVNULL)
                if sig is not None:
                    wait_for(lambda: os.path.exists(facts) or child.poll() is not None)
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
                for _, cmdline in processes().values():
                    self.assertNotIn(disk_dir, cmdline)

    def assert_nothing_left(self, work, mount_dir, pids=()):
        """Nothing of the drive whose state was work is left: no state, loop
        device, mount or process (pids, its nbdfuse, nbdkit and command)."""
        self.assertFalse(os.path.exists(work), work)
        self.assertEqual(loops_of(os.path.join(work, "disk")), [])
        self.assertNotIn(mount_dir, mount_points())
        self.assertFalse([m for m in mount_points() if m.startswith(work)])
        self.assertTrue(wait_for(lambda: not set(pids) & set(processes()), timeout=10),
                        "still running: %s" % (set(pids) & set(processes())))
        self.assertFalse([pid for pid, (_, cmdline) in processes().items() if work in cmdline])

    def drive_pids(self, work):
        """The drive's nbdfuse and its children (nbdkit)."""
        with open(os.path.join(work, "pid")) as f:
            fuse = int(f.read())
        return [fuse] + [pid for pid, (parent, _) in processes().items() if parent == fuse]

    def test_a_signal_at_any_step_leaves_nothing(self):
        # A slow drive, whose file system takes a second to make and mount:
        # (the step, what shows that it is under way once the state is made).
        steps = [("making the state", lambda work: True),
                 ("making the file system", lambda work: os.path.exists(work + "/pid")),
                 ("mounting", lambda work: loops_of(work + "/disk"))]
        for step, under_way in steps:
            with self.subTest(step=step), \
                    tempfile.TemporaryDirectory(prefix="known-drive-signal.") as mount_dir:
                child = subprocess.Popen([KNOWN_DRIVE, "--burst", "0.125", "256", mount_dir,
                                          "true"], stderr=subprocess.PIPE)
                work = []
                self.assertTrue(wait_for(lambda: child.poll() is None and state_of(child.pid)
                                         and work.append(state_of(child.pid)) is None
                                         and under_way(work[-1])), step)
                child.send_signal(signal.SIGTERM)
                self.assertEqual(child.wait(timeout=60), 143, child.stderr.read())
                child.stderr.close()
                self.assert_nothing_left(work[-1], mount_dir)

    def test_a_second_sigterm_during_teardown_leaves_nothing(self):
        with drive_place("known-drive-teardown.") as (_, mount_dir, facts):
            # A command that takes a second to end on SIGTERM, and says when
            # it has it.
            script = ("import os, signal, sys, time\n"
                      "def end(*_):\n"
                      "    open(sys.argv[1] + '.term', 'w').close()\n"
                      "    time.sleep(1)\n"
                      "    sys.exit(5)\n"
                      "signal.signal(signal.SIGTERM, end)\n"
                      "open(sys.argv[1], 'w').write(str(os.getpid()))\n"
                      "time.sleep(60)\n")
            child = subprocess.Popen([KNOWN_DRIVE, "8192", mount_dir, sys.executable, "-c",
                                      script, facts])
            self.assertTrue(wait_for(lambda: os.path.exists(facts) or child.poll() is not None))
            work = state_of(child.pid)
            pids = self.drive_pids(work)
            child.send_signal(signal.SIGTERM)
            self.assertTrue(wait_for(lambda: os.path.exists(facts + ".term")))
            child.send_signal(signal.SIGTERM)
            self.assertEqual(child.wait(timeout=60), 143)
            with open(facts) as f:
                pids.append(int(f.read()))
            self.assert_nothing_left(work, mount_dir, pids)

    def test_after_sigkill_the_drive_ends_and_the_next_run_clears_it(self):
        with drive_place("known-drive-kill.") as (_, mount_dir, facts):
            script = ('cat /sys/block/${KNOWN_DRIVE_DEVICE#/dev/}/loop/autoclear > "$1.tmp"; '
                      'echo $$ >> "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 60')
            child = subprocess.Popen([KNOWN_DRIVE, "8192", mount_dir, "sh", "-c", script, "sh",
                                      facts])
            self.assertTrue(wait_for(lambda: os.path.exists(facts) or child.poll() is not None))
            work = state_of(child.pid)
            pids = self.drive_pids(work)
            with open(facts) as f:
                autoclear, command = f.read().split()
            pids.append(int(command))
            # The loop device detaches itself once its file system is unmounted.
            self.assertEqual(autoclear, "1")
            child.kill()
            child.wait()
            # nbdfuse, nbdkit and the command end by themselves.
            self.assertTrue(wait_for(lambda: not set(pids) & set(processes()), timeout=10),
                            "still running: %s" % (set(pids) & set(processes())))
            self.assertIn(mount_dir, mount_points())
            # The state of a run still going, as another known-drive's would
            # be, is left alone, and so is that of a run in another process id
            # namespace, whose process cannot be seen from here.
            namespace = os.stat("/proc/self/ns/pid").st_ino
            others = [os.path.join(STATE_ROOT, "%d.%s.%d" % (os.getpid(), start, ns))
                      for start, ns in ((start_time(os.getpid()), namespace), (1, namespace + 1))]
            for other in others:
                os.mkdir(other)
            try:
                # The next run, on the same directory, where the killed
                # run's file system is still mounted.
                run = subprocess.run([KNOWN_DRIVE, "8192", mount_dir, "true"],
                                     stderr=subprocess.PIPE, timeout=60)
                for other in others:
                    self.assertTrue(os.path.isdir(other), "%s was cleared" % other)
            finally:
                for other in others:
                    os.rmdir(other)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(b"clearing what the run of process %d left" % child.pid, run.stderr)
            self.assert_nothing_left(work, mount_dir)

    def test_a_second_run_on_the_same_directory_waits_and_is_refused(self):
        # The first run's drive is slow to make (its file system takes a
        # second), and the second starts while it is being made: it waits,
        # then finds the first one's drive at the directory.
        with drive_place("known-drive-twice.") as (_, mount_dir, facts):
            script = ('findmnt -n -o SOURCE --mountpoint "$KNOWN_DRIVE_DIR" > "$1.tmp"; '
                      'echo "$KNOWN_DRIVE_DEVICE" >> "$1.tmp"; mv "$1.tmp" "$1"; sleep 1')
            first = subprocess.Popen([KNOWN_DRIVE, "--burst", "0.125", "256", mount_dir, "sh", "-c",
                                      script, "sh", facts])
            self.assertTrue(wait_for(lambda: first.poll() is not None or state_of(first.pid)))
            work = state_of(first.pid)
            second = subprocess.run([KNOWN_DRIVE, "4096", mount_dir, "touch",
                                     os.path.join(mount_dir, "second")],
                                    capture_output=True, text=True, timeout=120)
            self.assertIsNone(first.poll(), "the first run ended before the second")
            self.assertEqual(second.returncode, 2, second.stderr)
            self.assertIn("%s is a mount point" % mount_dir, second.stderr)
            self.assertEqual(first.wait(timeout=60), 0)
            with open(facts) as f:
                mounted, device = f.read().split()
            # The first run's command had its own drive at the directory.
            self.assertEqual(mounted, device)
            self.assert_nothing_left(work, mount_dir)
            self.assertEqual(os.listdir(mount_dir), [])

    def test_a_mount_over_the_drive_fails_the_run_and_a_later_run_clears_it(self):
        # The command mounts a tmpfs of its own over the drive, and leaves
        # it: the tmpfs stays (it is the caller's), and so does the drive
        # under it, for a later run once the tmpfs is gone.
        with drive_place("known-drive-covered.") as (_, mount_dir, facts):
            script = 'echo "$KNOWN_DRIVE_DEVICE" > "$1"; mount -t tmpfs covering "$KNOWN_DRIVE_DIR"'
            try:
                run = subprocess.Popen([KNOWN_DRIVE, "8192", mount_dir, "sh", "-c", script, "sh",
                                        facts], stderr=subprocess.PIPE, text=True)
                _, errors = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 1, errors)
                work = glob.glob(os.path.join(STATE_ROOT, "%d.*" % run.pid))
                self.assertEqual(len(work), 1, "the run's state is gone")
                with open(facts) as f:
                    device = f.read().strip()
                self.assertIn("%s stays mounted at %s (another mount lies over it)"
                              % (device, mount_dir), errors)
                mounts = mounts_of_the_system()
                self.assertIn(["covering", mount_dir], mounts)
                self.assertIn([device, mount_dir], mounts)
            finally:
                while ["covering", mount_dir] in mounts_of_the_system():
                    subprocess.run(["umount", mount_dir], check=True)
            with drive_place("known-drive-later.") as (_, later_dir, _facts):
                later = subprocess.run([KNOWN_DRIVE, "8192", later_dir, "true"],
                                       stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(later.returncode, 0, later.stderr)
            self.assertIn("clearing what the run of process %d left" % run.pid, later.stderr)
            self.assert_nothing_left(work[0], mount_dir)

    def test_directory_is_refused_unless_empty_and_unmounted_and_never_an_option(self):
        # In a mount namespace of its own, where a fault (umount -a, say) can
        # reach no one else's mounts.
        reason = private_mount_namespace_fault()
        if reason:
            self.skipTest(reason)
        script = r"""
            kd=$1; cd "$2"
            mkdir point full canary -- -a
            mount -t tmpfs tmpfs point && mount -t tmpfs tmpfs canary || exit 99
            echo keep > canary/file; echo keep > full/file
            "$kd" 8192 point true 2> point.err; echo "point $?"
            mountpoint -q point && echo "point still mounted"
            "$kd" 8192 full true 2> full.err; echo "full $?"
            cat full/file
            "$kd" 8192 -a sh -c 'echo "dir $KNOWN_DRIVE_DIR"; findmnt -n -o TARGET -S "$KNOWN_DRIVE_DEVICE"' 2> a.err
            echo "-a $?"
            mountpoint -q canary && cat canary/file
            mountpoint -q -- -a || echo "-a unmounted"
        """
        with tempfile.TemporaryDirectory(prefix="known-drive-dir.") as work:
            run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                  script, "sh", KNOWN_DRIVE, work], capture_output=True,
                                 timeout=120)
            self.assertEqual(run.stdout.decode().split("\n"), [
                "point 2", "point still mounted", "full 2", "keep", "dir %s/-a" % work,
                "%s/-a" % work, "-a 0", "keep", "-a unmounted", ""], run.stderr)
            for case, reason in (("point", "%s/point is a mount point" % work),
                                 ("full", "%s/full is not empty" % work)):
                with open(os.path.join(work, case + ".err")) as f:
                    self.assertIn("known-drive: " + reason, f.read())


class FileSystemTest(unittest.TestCase):
    """The file systems known-drive makes, as a second drive beside the one
    of the tests above."""

    def test_btrfs_zstd_drive_stores_compressible_data_compressed(self):
        # What the drive wrote, in sectors, for 8 MiB of one repeated text and
        # 8 MiB of random data, each written and flushed with dd.
        script = r"""
            stat=/sys/block/${KNOWN_DRIVE_DEVICE#/dev/}/stat
            findmnt -n -o FSTYPE,OPTIONS --mountpoint "$KNOWN_DRIVE_DIR"
            echo "$KNOWN_DRIVE_FS"
            for source in text random; do
              before=$(awk '{ print $7 }' "$stat")
              if [ $source = text ]; then yes torvik | head -c 8M; else head -c 8M /dev/urandom; fi |
                dd of="$KNOWN_DRIVE_DIR/$source" bs=1M iflag=fullblock conv=fsync status=none
              echo "$source $(( $(awk '{ print $7 }' "$stat") - before ))"
            done
        """
        with tempfile.TemporaryDirectory(prefix="known-drive-btrfs.") as mount_dir:
            run = subprocess.run([KNOWN_DRIVE, "--fs", "btrfs-zstd", "65536", mount_dir, "sh",
                                  "-c", script], capture_output=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            fs_line, name, text, random = run.stdout.decode().splitlines()
        fstype, options = fs_line.split()
        self.assertEqual(fstype, "btrfs")
        self.assertIn("compress=zstd:1", options.split(","))
        self.assertEqual(name, "btrfs-zstd")
        mib = 2048  # sectors
        self.assertLess(int(text.split()[1]), 8 * mib / 4, run.stdout)
        self.assertGreaterEqual(int(random.split()[1]), 8 * mib, run.stdout)


# Whether a drive keeps what it is given: CHECK_BLOCKS FILE MIB writes MIB
# mebibytes of 4 KiB blocks, each holding its own number, to FILE (direct I/O,
# then fsync), reads them back from the drive, and prints how many blocks
# differ and, for the first, its number and what its first kbyte that differs
# holds: another block's number or "zeros".
CHECK_BLOCKS = r"""
import mmap, os, struct, sys
path, mib = sys.argv[1], int(sys.argv[2])
buf = mmap.mmap(-1, 1 << 20)
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_DIRECT, 0o644)
for chunk in range(mib):
    for i in range(256):
        buf[i * 4096:(i + 1) * 4096] = struct.pack("<I", chunk * 256 + i) * 1024
    os.write(fd, buf)
os.fsync(fd)
os.close(fd)
fd = os.open(path, os.O_RDONLY)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
bad = []
for block in range(mib * 256):
    held = os.pread(fd, 4096, block * 4096)
    # By the kbyte, the smallest block of a file system.
    for start in range(0, 4096, 1024):
        piece = held[start:start + 1024]
        if piece != struct.pack("<I", block) * 256:
            holds = "zeros" if piece == bytes(1024) else struct.unpack("<I", piece[:4])[0]
            bad.append((block, holds))
            break
print(len(bad), *(bad[0] if bad else ()))
"""


class KneeAndFakeTest(unittest.TestCase):
    """known-drive's drive whose rate falls after a number of kbytes, and its
    counterfeit, each as a second drive beside the one of the tests above."""

    def setUp(self):
        self.assertTrue(DRIVE_DIR, "run under tools/known-drive")

    def run_drive(self, options, script, *args):
        return second_drive(self, "known-drive-knee.", options,
                            ["sh", "-c", script, "sh"] + list(args), 120)

    def test_knee_drive_falls_to_its_later_rate_after_its_kbytes(self):
        # 16 MiB/s until 8 MiB have reached the drive, 4 MiB/s after: 6 MiB
        # written well before the knee, 2 MiB across it (and the file
        # system's own blocks), 4 MiB after it, each by dd with direct I/O.
        script = r"""
            cd "$KNOWN_DRIVE_DIR"; echo "$KNOWN_DRIVE_KNEE"
            for part in before:6 across:2 after:4; do
              dd if=/dev/zero of=${part%:*} bs=1M count=${part#*:} oflag=direct 2>&1 |
                sed -n "s/.* copied, \([0-9.e-]*\) s.*/${part%:*} \1/p"
            done
        """
        knee, *parts = self.run_drive(["--knee", "8192:4096", "16384"], script).splitlines()
        self.assertEqual(knee, "8192:4096")
        seconds = dict((name, float(value)) for name, value in map(str.split, parts))
        for name, kbytes, rate in (("before", 6144, 16384), ("after", 4096, 4096)):
            measured = kbytes / seconds[name]
            self.assertTrue(BAND[0] * rate <= measured <= BAND[1] * rate,
                            "%s the knee: %.0f kbytes/s, not %d: %s"
                            % (name, measured, rate, parts))

    def test_fake_drive_keeps_what_lies_below_its_real_size_and_loses_what_lies_beyond(self):
        # 64 MiB that keep 32: a file of 8 MiB, which the empty file system
        # keeps below the real size, then one of 44 MiB after it, more than
        # a third of it beyond, where the writes land on blocks between 16
        # and 32 MiB, its own among them.
        script = ('echo "$KNOWN_DRIVE_FAKE"; df -k --output=size "$KNOWN_DRIVE_DIR" | tail -1; '
                  'for mib in 8 44; do "$1" -c "$2" "$KNOWN_DRIVE_DIR/f$mib" $mib; done')
        fake, size, small, large = self.run_drive(
            ["--size", "64", "--fake", "32", "65536"], script, sys.executable,
            CHECK_BLOCKS).splitlines()
        self.assertEqual(fake, "32")
        # The file system is as large as the drive says.
        self.assertGreater(int(size), 56 * 1024)
        self.assertEqual(small, "0")
        bad, block, holds = large.split()
        # At least the part beyond 32 MiB is lost, and the first block that
        # differs holds one written later, over it.
        self.assertGreaterEqual(int(bad), 12 * 256, large)
        self.assertGreater(int(holds), int(block), large)


class CompressingDriveTest(unittest.TestCase):
    """The program on btrfs mounted compress=zstd:1: the tests of
    BtrfsZstdTest, run under a second known-drive beside the drive of the
    tests above, and skipped with its reason where it cannot be made."""

    def setUp(self):
        self.assertTrue(DRIVE_DIR, "run under tools/known-drive")

    def test_btrfs_with_zstd(self):
        second_drive(self, "known-drive-btrfs.", ["--fs", "btrfs-zstd", str(RATE)],
                     [sys.executable, os.path.abspath(__file__)], 240)


class BtrfsZstdTest(OnTheDrive):
    """On btrfs that compresses with zstd, each extent of up to 128 KiB as one
    unit (run by CompressingDriveTest)."""

    def setUp(self):
        self.assertEqual(DRIVE_FS, "btrfs-zstd", "run by CompressingDriveTest")
        super().setUp()

    def test_unique_blocks_reach_the_drive_whole_at_its_rate(self):
        out, passes = self.run_torvik("/D", "/U", "/C:10", "/L:%d" % LENGTH)
        self.assertIn("Test on file %s, compression 10, cache bypassed, unique blocks\n"
                      % self.test_path, out)
        assert_drive_rates(self, passes, out)
        assert_drive_moved_the_file(self, out)

    def test_drive_line_shows_the_repeated_buffer_shrunk_before_the_drive(self):
        # An extent of 128 KiB holds four copies of the 32 KB buffer: about a
        # quarter of the file reaches the drive.
        out, _ = self.run_torvik("/D", "/C:10", "/L:%d" % LENGTH)
        moved = benchlib.drive_moved(benchlib.torvik_row(out))["write"]
        self.assertIsNotNone(moved, out)
        self.assertLess(moved, LENGTH / 2, out)


class UsageTest(unittest.TestCase):
    """known-drive's faulty command lines: status 2 with the reason, and
    nothing made."""

    def test_faulty_values_are_usage_errors_before_anything_is_made(self):
        # (the options before the rate, the rate, a part of the reason)
        cases = [
            ([], "99999999999999999999", "rate in kbytes per second must be a whole number"),
            ([], "0", "rate in kbytes per second must be a whole number"),
            ([], "4k", "rate in kbytes per second must be a whole number"),
            (["--burst", "abc"], "8192", "--burst must be a decimal number"),
            (["--burst", "0"], "8192", "--burst must be a decimal number"),
            (["--burst", "-1"], "8192", "--burst must be a decimal number"),
            (["--burst", "0.001"], "8192", "holds less than one 32 KiB request"),
            (["--size", "0"], "8192", "--size must be a whole number"),
            (["--fs", "btrfs-zstd", "--size", "64"], "8192", "--size of btrfs-zstd must be at"),
            (["--fs", "xfs"], "8192", "--fs must be ext4 or btrfs-zstd"),
            (["--size"], None, "--size needs a value"),
            (["--knee", "8192"], "8192", "--knee must be KBYTES:RATE"),
            (["--knee", "1:2:3"], "8192", "--knee must be KBYTES:RATE"),
            (["--knee", "0:4096"], "8192", "--knee's KBYTES must be a whole number"),
            (["--knee", "8192:x"], "8192", "--knee's RATE must be a whole number"),
            (["--knee", "8192:1073741825"], "8192", "--knee's RATE must be a whole number"),
            (["--knee", "8192:1"], "8192", "at 1 kbytes per second holds less than one"),
            (["--fake", "64"], "8192", "--fake must be below --size (64)"),
            (["--size", "128", "--fake", "200"], "8192", "--fake must be below --size (128)"),
            (["--fake", "1"], "8192", "--fake must be at least 2"),
            (["--fake", "-3"], "8192", "--fake must be a whole number"),
            (["--knee"], None, "--knee needs a value"),
        ]
        for options, rate, reason in cases:
            with self.subTest(options=options, rate=rate), \
                    tempfile.TemporaryDirectory(prefix="known-drive-usage.") as mount_dir:
                argv = [KNOWN_DRIVE] + options
                if rate is not None:
                    argv += [rate, mount_dir, "touch", os.path.join(mount_dir, "ran")]
                child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = child.communicate(timeout=30)
                self.assertEqual(child.returncode, 2, err)
                self.assertEqual(out, b"")
                self.assertIn(reason, err.decode())
                self.assertTrue(err.decode().startswith("known-drive: "), err)
                self.assertEqual(os.listdir(mount_dir), [])
                self.assertNotIn(mount_dir, mount_points())
                self.assertIsNone(state_of(child.pid))


def main():
    if DRIVE_DIR:
        # The btrfs drive, made by CompressingDriveTest, runs its own tests.
        others = [name for name, value in globals().items() if isinstance(value, type)
                  and issubclass(value, unittest.TestCase)
                  and value not in (OnTheDrive, BtrfsZstdTest)]
        unittest.main(defaultTest="BtrfsZstdTest" if DRIVE_FS == "btrfs-zstd" else others,
                      verbosity=2)
        return
    with tempfile.TemporaryDirectory(prefix="known-drive-test.") as work:
        mount_dir = os.path.join(work, "drive")
        os.mkdir(mount_dir)
        argv = [KNOWN_DRIVE, str(RATE), mount_dir,
                sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        status = subprocess.run(argv).returncode
    sys.exit(status)


if __name__ == "__main__":
    main()

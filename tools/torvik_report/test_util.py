"""What the tests of torvik-report share: outputs of the program built as it
prints them, and torvik-report run as a child. TORVIK_PROGRAM names the
built program for the tests that read its real output (CTest sets it);
without it they are skipped."""

import csv
import io
import itertools
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

from torvik_report.messages import BANNER
from torvik_report.reader import PASS_FIELDS, TOO_SHORT

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(TOOLS_DIR, "torvik-report")
PROGRAM = os.environ.get("TORVIK_PROGRAM", "")
PATH = "/data/$$0$21$.$gh"


def test_line(path=PATH, comp=10):
    return "Test on file %s, compression %d\n" % (path, comp)


def pass_text(label, kbytes, ticks, tick=55):
    """One pass as the program prints it (run.cpp's TimedPass), timed in
    ticks of tick ms (1 for a /D run timed to the millisecond)."""
    ms = ticks * tick
    text = "\n%s %5d kbytes   %6.2f seconds\n" % (label, kbytes, ms / 1000.0)
    if ticks == 0:
        return text + TOO_SHORT
    return text + "%s rate         %7.1f kbytes per second\n" % (label, kbytes * 1000.0 / ms)


def output(write_ticks, read_ticks, kbytes=5000, path=PATH, comp=10, tick=55):
    """A complete run's output."""
    return (BANNER + test_line(path, comp) + pass_text("Writing", kbytes, write_ticks, tick)
            + pass_text("Reading", kbytes, read_ticks, tick) + "\ncomplete")


def pass_fields(row, name):
    return tuple(row[name + "_" + field] for field in PASS_FIELDS)


def formatted(message):
    """A message of the table as the program raises it for the test file."""
    return message.replace("%s", PATH, 1).replace("%ld", "42").replace("%d", "42")


def run_tool(*args, stdin=b"", cwd=None):
    return subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True,
                          timeout=60, check=False, cwd=cwd)


def bypassed(text, cached=None):
    """A run's output as /D prints it: the test line says so, and a cached
    count comes after the read pass."""
    text = text.replace(", compression 10\n", ", compression 10, cache bypassed\n", 1)
    if cached is not None:
        kbytes = re.search(r"Reading +(\d+) kbytes", text).group(1)
        text = text.replace("\ncomplete", "Cache not bypassed for %d of %s kbytes\n\ncomplete"
                            % (cached, kbytes))
    return text


def unique(text):
    """A run's output as /U prints it: the test line says so, after the
    cache (the other builders' lines first)."""
    return re.sub(r"(, compression \d+(?:, cache bypassed)?)\n", r"\1, unique blocks\n", text,
                  count=1)


def drive_moved(text, write=None, read=None):
    """A /D run's output with the drive line after each pass given one:
    after the pass's lines and its note."""
    passes = re.split(r"(?=\nReading +\d)|(?=\ncomplete)", text, maxsplit=2)
    for index, moved in ((0, write), (1, read)):
        if moved is not None:
            passes[index] += "Drive moved %d kbytes\n" % moved
    return "".join(passes)


def slowed(text, write=None, read=None):
    """A /D run's output with the knee line after the drive line of each
    pass given one, (knee kbytes, rate before, rate after)."""
    passes = re.split(r"(?=\nReading +\d)", text, maxsplit=1)
    for index, knee in ((0, write), (1, read)):
        if knee is not None:
            passes[index] = re.sub(
                r"(Drive moved \d+ kbytes\n)",
                r"\1Drive slowed from %d to %d kbytes per second after %d kbytes\n"
                % (knee[1], knee[2], knee[0]), passes[index], count=1)
    return "".join(passes)


def unflushed(text):
    """A /D run's output whose write pass the system could not flush: the
    note of all of the file after its lines."""
    kbytes = re.search(r"Writing +(\d+) kbytes", text).group(1)
    return text.replace("\nReading", "Cache not bypassed for %s of %s kbytes\n\nReading"
                        % (kbytes, kbytes), 1)


def read_csv(data):
    return list(csv.DictReader(io.StringIO(data.decode("utf-8", errors="surrogateescape"),
                                           newline="")))


def run_text(ticks, kbytes=5000, failure=None):
    """A saved output: a complete run of (write ticks, read ticks), or a
    run that failed with failure."""
    if failure is not None:
        return BANNER + test_line() + failure
    return output(ticks[0], ticks[1], kbytes)


def fleet_report(directory, hosts, name="report.csv"):
    """A fleet's report.csv as the playbook writes it, of {host: (device,
    [runs])}, each run (write ticks, read ticks) of 5000 kbytes, a failure
    message or a whole text: torvik-report's row of each output, then the run's number and
    the host's columns. A run may also be {column: value}, a complete run of
    100 ticks each way with those values set in its row."""
    arguments, extra = [], []
    for host, (_, runs) in hosts.items():
        for number, run in enumerate(runs, 1):
            path = os.path.join(directory, "%s.%d.out" % (host, number))
            with open(path, "w", encoding="utf-8") as f:
                f.write(run if isinstance(run, str) and run.startswith(BANNER)
                        else run_text(None, failure=run) if isinstance(run, str)
                        else output(100, 100) if isinstance(run, dict) else output(*run))
            arguments.append("%s=%s" % (host, path))
            extra.append(run if isinstance(run, dict) else {})
    rows = read_csv(run_tool(*arguments).stdout)
    numbers = {}
    for row, values in zip(rows, extra):
        numbers[row["label"]] = numbers.get(row["label"], 0) + 1
        row.update(run=str(numbers[row["label"]]), kernel="6.1.0-18-amd64", fs_type="ext4",
                   mount_options="rw,relatime", device=hosts[row["label"]][0])
        row.update(values)
    header = list(rows[0]) + [key for values in extra for key in values if key not in rows[0]]
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=header, restval="", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    return path


def saved_csv(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class TempDirTest(unittest.TestCase):
    """A test case with a directory of its own, self.dir, removed after it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)


def drive_readings(spans, step=100, idle_ms=0, noise=0.0, seed=1):
    """A pass's readings as a drive of known speed gives them, [(ms,
    kbytes)] from (0, 0) on, every step ms: spans [(kbytes, rate), ...],
    the drive moving each span's kbytes at its rate in kbytes per second,
    after idle_ms without moving, each interval's rate off by up to noise
    (a share) either way."""
    noisy = random.Random(seed)
    readings, ms, moved = [(0, 0)], 0, 0.0
    ends = list(itertools.accumulate(kbytes for kbytes, _ in spans))
    while moved < ends[-1]:
        ms += step
        if ms > idle_ms:
            time_left = step / 1000
            while time_left > 0 and moved < ends[-1]:
                index = next(i for i, end in enumerate(ends) if moved < end)
                rate = spans[index][1] * (1 + noisy.uniform(-noise, noise))
                taken = min(time_left, (ends[index] - moved) / rate)
                moved += rate * taken
                time_left -= taken
                if ends[index] - moved < 1e-6:
                    moved = ends[index]
        readings.append((ms, int(moved)))
    return readings


def profile_text(write=None, read=None, handed=None, drive=True):
    """A profile as /P:file writes it of each pass's readings (drive_readings);
    the kbytes handed are the drive's, or in the write pass handed(ms,
    kbytes) of them; drive False leaves the drive's column empty."""
    lines = ["pass,ms,kbytes_handed,kbytes_drive"]
    for name, readings in (("write", write), ("read", read)):
        for ms, kbytes in readings or ():
            lines.append("%s,%d,%d,%s" % (name, ms, handed(ms, kbytes) if handed and name ==
                                          "write" else kbytes, kbytes if drive else ""))
    return "\n".join(lines) + "\n"

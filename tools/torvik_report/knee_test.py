"""Tests of knee: the rule that finds where a drive slowed for good, and the
knee as --summary and its page name it. Run from tools/: python3 -m
unittest torvik_report.knee_test."""

import os
import re
import unittest

from torvik_report import page_test
from torvik_report.knee import find_knee
from torvik_report.page import CHART_LEFT, KNEE_COLOUR, PASS_COLOURS
from torvik_report.test_util import bypassed, drive_moved, drive_readings, output, read_csv, slowed
from torvik_report.png_test_util import colour_bars


# The cases that the program's test of its rule reads too (their form is
# in the file's head).
KNEE_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "knee_cases.txt")


def stretch_samples(stretches, every=100, noise=0.0):
    """[(ms, kbytes)] every ms of a drive that keeps to stretches [(ms,
    rate), ...] one after another, as the program's test samples them: the
    same steps in the same floating point, noise from the same seed."""
    total_ms = sum(ms for ms, _ in stretches)

    def drive_at(ms):
        kbytes = 0.0
        for length, rate in stretches:
            part = min(ms, length)
            kbytes += rate * float(part) / 1000
            ms -= part
            if ms <= 0:
                break
        return kbytes

    samples, seed, ms = [], 12345, 0
    while True:
        ms = min(ms, total_ms)
        kbytes = drive_at(ms)
        if noise != 0 and ms not in (0, total_ms):
            seed = (seed * 1103515245 + 12345) % 2 ** 32
            unit = float((seed >> 8) % 2001) / 1000 - 1
            kbytes += unit * noise * (drive_at(ms) - drive_at(ms - every))
        samples.append((ms, int(kbytes)))
        if ms == total_ms:
            return samples
        ms += every


def case_samples(text):
    """The samples of a case's second field: "samples MS:KBYTES ...", or
    "stretches MS@RATE ..." and its options."""
    words = text.split()
    if words[0] == "samples":
        return [(int(ms), None if kbytes == "-" else int(kbytes))
                for ms, kbytes in (word.split(":") for word in words[1:])]
    assert words[0] == "stretches", text
    stretches, options = [], {}
    words = words[1:]
    while words and "@" in words[0]:
        ms, rate = words.pop(0).split("@")
        stretches.append((int(ms), float(rate)))
    for option, value in zip(words[::2], words[1::2]):
        options[option] = value
    assert len(words) % 2 == 0 and set(options) <= {"every", "noise", "halved", "unknown"}, text
    samples = stretch_samples(stretches, int(options.get("every", 100)),
                              float(options.get("noise", 0)))
    for _ in range(int(options.get("halved", 0))):
        samples = samples[::2]
    if "unknown" in options:
        index = int(options["unknown"])
        samples[index] = (samples[index][0], None)
    return samples


def knee_of(text):
    """The figures of a case's knee field, or None for "none"."""
    return None if text == "none" else tuple(int(word) for word in text.split())


def knee_cases():
    """(name, samples, the drive's knee, the rule's) of each line of
    knee_cases.txt; the knees None for none."""
    cases = []
    with open(KNEE_CASES, encoding="ascii") as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            name, samples, drive, rule = line.rstrip("\n").split(" | ")
            cases.append((name, case_samples(samples), knee_of(drive), knee_of(rule)))
    return cases


def halved(readings, after_ms):
    """The readings as a table that had to halve its resolution: every
    other one dropped from after_ms on."""
    return [(ms, kbytes) for index, (ms, kbytes) in enumerate(readings)
            if ms < after_ms or index % 2 == 0 or index == len(readings) - 1]


class KneeRuleTest(unittest.TestCase):
    def test_the_programs_cases(self):
        # The figures the program's rule gives, exactly, and within 5 % of
        # the drive's knee; or none where it finds none.
        cases = knee_cases()
        self.assertTrue(cases)
        for name, samples, drive, rule in cases:
            with self.subTest(name):
                self.assertEqual(drive is None, rule is None)
                knee = find_knee(samples)
                self.assertEqual(knee, rule)
                for found, known in zip(knee or (), drive or ()):
                    self.assertLessEqual(abs(found - known), known * 0.05)

    def test_rule_on_drives_of_known_speed(self):
        # The knee drive: 40 MiB/s until 96 MiB, then 8 MiB/s, a file of
        # 160 MiB, read every 100 ms.
        knee_drive = [(98304, 40960), (65536, 8192)]
        # (what, readings, knee or None). The knee's kbytes are where the
        # two lines meet: a kbyte before the fall's, since the readings
        # after it are whole kbytes cut short, which sets the later line a
        # fraction lower.
        cases = [
            ("one fall", drive_readings(knee_drive), (98303, 40960, 8192)),
            ("one fall read every 400 ms", drive_readings(knee_drive, step=400),
             (98303, 40960, 8192)),
            ("a table that halved its resolution twice",
             halved(halved(drive_readings(knee_drive), 3000), 6000), (98303, 40960, 8192)),
            ("a fall to two thirds", drive_readings([(90000, 30000), (60000, 20000)]),
             (90000, 30000, 20000)),
            ("a fall to a little more than two thirds",
             drive_readings([(90000, 30000), (60300, 20100)]), None),
            ("steady", drive_readings([(163840, 40960)]), None),
            ("steady, with noise of a fifth either way",
             drive_readings([(163840, 40960)], noise=0.2), None),
            # The page cache fills before the system begins to write back.
            ("a slow start", drive_readings([(163840, 40960)], idle_ms=2000), None),
            ("a rise", drive_readings([(65536, 8192), (98304, 40960)]), None),
            ("a dip shorter than a second",
             drive_readings([(81920, 40960), (4000, 5000), (77920, 40960)]), None),
            # Falls that the rule would report but for its shortest span:
            # a span that takes in the readings it lacks becomes a mixture
            # of both rates, no longer below two thirds. Half a second at
            # 40960, then 25000 (which is 0.61 of it): a second from the
            # start is at 32980, 0.76 of which is 25000.
            ("a fast span of half a second", drive_readings([(20480, 40960), (100000, 25000)]),
             None),
            ("a slow span of half a second", drive_readings([(61440, 40960), (10000, 20000)]),
             None),
            # 30000 of 430000 kbytes at 25000 after 40960: the last 43000
            # kbytes are at 28342 on the whole, 0.69 of the rate before.
            ("a slow span of less than a tenth of the kbytes",
             drive_readings([(400000, 40960), (30000, 25000)]), None),
            ("one reading", [(0, 0), (100, 4096)], None),
            ("nothing moved", [(0, 0), (5000, 0), (10000, 0)], None),
        ]
        for what, readings, knee in cases:
            with self.subTest(what):
                self.assertEqual(find_knee(readings), knee)

    def test_a_knee_through_noise_and_a_slow_start_is_within_ten_percent(self):
        for seed in range(5):
            readings = drive_readings([(98304, 40960), (65536, 8192)], idle_ms=100,
                                      noise=0.25, seed=seed)
            kbytes, before, after = find_knee(readings)
            for found, known in ((kbytes, 98304), (before, 40960), (after, 8192)):
                with self.subTest(seed=seed, known=known):
                    self.assertLess(abs(found - known), known / 10)

    def test_readings_at_one_time_count_in_the_interval_before(self):
        readings = drive_readings([(98304, 40960), (65536, 8192)])
        doubled = readings[:30] + [(readings[29][0], readings[29][1])] + readings[30:]
        self.assertEqual(find_knee(doubled), find_knee(readings))


class KneeSummaryTest(page_test.BrowserTest):
    """--summary and its page name the knee of the runs whose drive slowed."""

    def runs(self):
        big = 163840
        run = drive_moved(bypassed(output(10100, 2000, big, tick=1), 0), big, big)
        return [
            self.saved("stick", slowed(run, (98816, 40861, 8181))),
            self.saved("stick", slowed(run, (98304, 40000, 8000))),
            self.saved("stick", slowed(run, (97000, 41000, 8200))),
            self.saved("stick", run),
            self.saved("disk", run),
        ]

    def test_summary_names_the_knee(self):
        result = self.run_page("--summary", *self.runs())
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = {row["label"]: row for row in read_csv(result.stdout)}
        # Medians of the three runs that slowed, of the four that told.
        self.assertEqual([rows["stick"][key] for key in (
            "write_knees", "write_knee_kbytes", "write_rate_before", "write_rate_after",
            "read_knees", "read_knee_kbytes")], ["3", "98304", "40861", "8181", "0", ""])
        self.assertEqual((rows["disk"]["write_knees"], rows["disk"]["write_knee_kbytes"]),
                         ("0", ""))
        result = self.run_page("--summary", "--format", "html", *self.runs())
        page = result.stdout.decode()
        self.assertIn("the drive slowed in the write pass of 3 of 4 runs: from 40861 to 8181 "
                      "kbytes per second after 98304 kbytes (medians)", page)
        self.assertEqual(re.findall(r'<g class="knee" data-pass="(\w+)" data-before="(\d+)" '
                                    r'data-after="(\d+)"', page), [("write", "40861", "8181")])
        # The mark spans the two rates on the page's axis, whose scale the
        # write bar's width over its median gives, and so does the purple
        # stroke that chromium drew.
        median, width = re.search(r'<rect class="bar" data-pass="write" data-median="([0-9.]+)" '
                                  r'x="\d+" y="\d+" width="([0-9.]+)"', page).groups()
        scale = float(width) / float(median)
        x1, x2 = (float(value) for value in re.search(
            r'<g class="knee"[^>]*><line x1="([0-9.]+)" y1="\d+" x2="([0-9.]+)"', page).groups())
        self.assertAlmostEqual(x1 - CHART_LEFT, 40861 * scale, delta=0.02)
        self.assertAlmostEqual(x2 - CHART_LEFT, 8181 * scale, delta=0.02)
        shot = self.screenshot(result.stdout, "knee-summary", 420, keep=False)
        self.assertEqual(len(colour_bars(shot, KNEE_COLOUR)), 1)
        purple, blue = ([x for row in shot for x, pixel in enumerate(row)
                         if pixel == tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))]
                        for colour in (KNEE_COLOUR, PASS_COLOURS["write"]))
        # The chart's left on the screen is where the write bars begin. Both
        # ends are smoothed: the first and last pixels of the full colour can
        # lie up to two pixels in, where an end falls between pixels.
        left = min(blue) - CHART_LEFT
        self.assertLessEqual(abs(min(purple) - left - x2), 2.5, (min(purple), left, x2))
        self.assertLessEqual(abs(max(purple) - left - x1), 2.5, (max(purple), left, x1))

if __name__ == "__main__":
    unittest.main()

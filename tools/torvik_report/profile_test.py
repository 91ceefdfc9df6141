"""Tests of profile: --profile over the profiles of /P:file, as rows and as a
page rendered in a real browser. Run from tools/: python3 -m unittest
torvik_report.profile_test."""

import json
import os
import re
import unittest

from torvik_report import page_test
from torvik_report.page import KNEE_COLOUR
from torvik_report.profile import LINE_COLOURS, PLOT_HEIGHT, PLOT_WIDTH, PROFILE_COLUMNS, smoothed
from torvik_report.test_util import (TempDirTest, bypassed, drive_moved, drive_readings, output,
                                     profile_text, read_csv, run_tool, slowed)

# The knee drive: 40 MiB/s until 96 MiB, then 8 MiB/s, a file of 160 MiB.
KNEE_DRIVE = [(98304, 40960), (65536, 8192)]
BIG = 163840


def knee_profile(noise=0.0, seed=1):
    """A /D run's profile on the knee drive: the write pass slows, the read
    pass is steady at 80 MiB/s; the program hands the file to the system
    ahead of the drive, all of it within the first second."""
    return profile_text(drive_readings(KNEE_DRIVE, idle_ms=100, noise=noise, seed=seed),
                        drive_readings([(BIG, 81920)], noise=noise, seed=seed),
                        handed=lambda ms, kbytes: max(kbytes, min(BIG, ms * BIG // 1000)))


def knee_output(knee=(98816, 40861, 8181)):
    """The saved output of a /D run of BIG kbytes, its write pass slowed."""
    run = drive_moved(bypassed(output(10100, 2000, BIG, tick=1), 0), BIG, BIG)
    return slowed(run, knee) if knee else run


class ProfileTest(TempDirTest):
    def saved(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    def rows(self, *arguments):
        result = run_tool("--profile", *arguments)
        return result.returncode, read_csv(result.stdout)

    def test_rows_of_each_pass_with_its_knee(self):
        knee = self.saved("run.csv", knee_profile())
        steady = self.saved("steady.csv", profile_text(drive_readings([(BIG, 30000)],
                                                                      noise=0.2)))
        blind = self.saved("blind.csv", profile_text(drive_readings([(50000, 20000)]),
                                                     drive_readings([(50000, 50000)]),
                                                     drive=False))
        status, rows = self.rows(knee, steady, blind)
        self.assertEqual(status, 0)
        self.assertEqual(list(rows[0]), PROFILE_COLUMNS)
        fields = ("label", "pass", "readings", "ms", "kbytes_handed", "kbytes_drive",
                  "drive_kbps", "knee_kbytes", "rate_before", "rate_after", "knee_from")
        # The knee drive's write: 0.1 s idle, 2.4 s at 40960, 8 s at 8192:
        # 106 readings to 10500 ms, 163840000/10500 = 15603.8 kbytes per
        # second; the knee where the two least-squares lines meet, 70
        # kbytes past the fall, the earlier one bent a little by the idle
        # start. Its read: 2 s at 81920, 21 readings. No knee on a steady drive through noise, and
        # none sought without counters.
        self.assertEqual([tuple(row[key] for key in fields) for row in rows], [
            ("run", "write", "106", "10500", "163840", "163840", "15603.8", "98374", "40610",
             "8192", "profile"),
            ("run", "read", "21", "2000", "163840", "163840", "81920.0", "", "", "", "profile"),
            ("steady", "write", "56", "5500", "163840", "163840", "29789.1", "", "", "",
             "profile"),
            ("blind", "write", "26", "2500", "50000", "", "", "", "", "", ""),
            ("blind", "read", "11", "1000", "50000", "", "", "", "", "", ""),
        ])
        self.assertEqual(rows[3]["message"],
                         "the drive has no counters: drawn are the kbytes handed to the system")

    def test_the_runs_own_line_gives_the_knee(self):
        profile = knee_profile(noise=0.2)
        # (what, the files, the write pass's knee and where it came from)
        cases = [
            ("found in the profile", [("run.csv", profile)], ("97632", "40331", "8314", "profile")),
            ("the run's line", [("run.csv", profile), ("run.out", knee_output())],
             ("98816", "40861", "8181", "output")),
            ("a run without the line", [("run.csv", profile), ("run.out", knee_output(None))],
             ("", "", "", "output")),
            ("paired by label", [("stick=p.csv", profile), ("stick=o.txt", knee_output())],
             ("98816", "40861", "8181", "output")),
        ]
        for what, files, knee in cases:
            with self.subTest(what):
                arguments = []
                for name, text in files:
                    label, _, name = name.rpartition("=")
                    path = self.saved(name, text)
                    arguments.append("%s=%s" % (label, path) if label else path)
                status, rows = self.rows(*arguments)
                self.assertEqual(status, 0)
                self.assertEqual(tuple(rows[0][key] for key in (
                    "knee_kbytes", "rate_before", "rate_after", "knee_from")), knee)
        # Within a tenth of the drive through noise of a fifth either way.
        for found, known in zip(cases[0][2], (98304, 40960, 8192)):
            self.assertLess(abs(int(found) - known), known / 10)

    def test_files_that_are_no_profile(self):
        good = knee_profile()
        cases = [
            ("another header", good.replace("kbytes_drive", "kbytes", 1),
             "no profile of torvik: the first line is not 'pass,ms,kbytes_handed,kbytes_drive'"),
            ("empty", "", "no profile of torvik"),
            ("the header alone", good.split("\n")[0] + "\n", "no readings: the header alone"),
            ("a field too many", good.replace("write,100,", "write,100,1,", 1),
             "row 3: 5 fields, the header has 4"),
            ("another pass", good.replace("read,", "flush,", 1),
             "row 108: the pass 'flush' is neither write nor read"),
            ("a write after the read", good + "write,99999,1,1\n",
             "a write reading after the read pass's"),
            ("a fraction", good.replace("write,100,", "write,100.5,", 1),
             "row 3, column ms: '100.5' is no whole number"),
            ("a negative count", good.replace("read,200,16384,16384", "read,200,-1,16384", 1),
             "row 110, column kbytes_handed: '-1' is no whole number"),
            ("time going back", good.replace("write,200,", "write,50,", 1),
             "row 4, column ms: 50, less than the reading before"),
            ("a drive's count going back", good.replace("read,300,24576,24576",
                                                        "read,300,24576,10", 1),
             "row 111, column kbytes_drive: 10, less than the reading before"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                status, rows = self.rows(self.saved("bad.csv", text),
                                         self.saved("good.csv", good))
                self.assertEqual(status, 1)
                self.assertEqual([row["label"] for row in rows], ["bad", "good", "good"])
                self.assertIn(message, rows[0]["message"])
        status, rows = self.rows(self.saved("crlf.csv", good.replace("\n", "\r\n")))
        self.assertEqual((status, rows[0]["knee_kbytes"]), (0, "98374"))

    def test_formats_and_usage(self):
        path = self.saved("run.csv", knee_profile())
        result = run_tool("--profile", "--format", "json", path)
        self.assertEqual(result.returncode, 0)
        write = json.loads(result.stdout)[0]
        self.assertEqual((write["knee_kbytes"], write["drive_kbps"], write["pass"],
                          write["message"]), (98374, 15603.8, "write", None))
        result = run_tool("--profile", "--format", "md", path)
        self.assertEqual(result.stdout.decode().splitlines()[:3], [
            "| " + " | ".join(PROFILE_COLUMNS) + " |", "|" + "---|" * len(PROFILE_COLUMNS),
            "| run | write | 106 | 10500 | 163840 | 163840 | 15603.8 | 98374 | 40610 | 8192 "
            "| profile |  |"])
        output_path = self.saved("lone.out", knee_output())
        for arguments, complaint in [
                ((path, output_path), "an output of torvik without a profile of its label: lone"),
                ((), "no profile given"),
                (("--summary", path), "--profile takes profiles and outputs")]:
            with self.subTest(complaint):
                result = run_tool("--profile", *arguments)
                self.assertEqual(result.returncode, 2)
                self.assertIn(complaint, result.stderr.decode())

    def test_smoothing_keeps_a_fall_a_step_and_drops_a_stray_interval(self):
        readings = drive_readings(KNEE_DRIVE)
        # A counter that stood still for one interval and caught up in the
        # next: one interval at nothing, one at twice the rate.
        readings[10] = (readings[10][0], readings[9][1])
        rates = [rate for _, rate in smoothed(readings)]
        self.assertEqual(len(rates), len(readings) - 1)
        self.assertLess(max(rates), 40960 * 1.01)
        # Every point is at one of the drive's two rates but at most one.
        between = [rate for rate in rates if 8192 * 1.01 < rate < 40960 * 0.99]
        self.assertLessEqual(len(between), 1, between)


class ProfilePageTest(page_test.BrowserTest):
    """The page of --profile in chromium: the drive's rate against the kbytes
    it had moved, a line per file and pass, the knee marked."""

    def test_page_draws_the_rates_against_the_kbytes_and_marks_the_knee(self):
        arguments = []
        for name, text in (("stick.csv", knee_profile(noise=0.05)),
                           ("disk.csv", profile_text(drive_readings([(BIG, 30000)], noise=0.05),
                                                     drive_readings([(BIG, 60000)], noise=0.05))),
                           ("stick.out", knee_output())):
            path = os.path.join(self.dir.name, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            arguments.append(path)
        result = run_tool("--profile", "--format", "html", *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        page = result.stdout.decode()
        self.assertIsNone(page_test.SELF_CONTAINED.search(page))
        self.assertEqual(re.findall(r'<polyline class="pass" data-label="(\w+)" '
                                    r'data-pass="(\w+)"', page),
                         [("stick", "write"), ("stick", "read"), ("disk", "write"),
                          ("disk", "read")])
        self.assertIn("stick, write pass: slowed from 40,861 to 8,181 kbytes per second after "
                      "98,816 kbytes (the run&#x27;s line)", page)
        self.assertEqual(re.findall(r'<g class="knee" data-kbytes="(\d+)"', page), ["98816"])
        shot = self.screenshot(result.stdout, "profile", 760)

        def where(colour):
            rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
            return [(x, y) for y, row in enumerate(shot) for x, pixel in enumerate(row)
                    if pixel == rgb]
        # The axes, in grey: the plot's left is the column of the longest
        # unbroken run of it, its bottom the row of the longest.
        grey = set(where("#888888"))

        def longest(step):
            """The point that ends the longest run of grey along step."""
            runs = {}
            for x, y in sorted(grey, key=lambda p: (p[0] * step[0] + p[1] * step[1], p)):
                runs[(x, y)] = runs.get((x - step[0], y - step[1]), 0) + 1
            return max(runs, key=runs.get)
        left, bottom = longest((0, 1))[0], longest((1, 0))[1]
        # 200000 kbytes across, 100000 kbytes per second up (the axes'
        # ends above 163840 kbytes and 81920 kbytes per second).
        def screen_x(kbytes):
            return left + PLOT_WIDTH * kbytes / 200000

        def screen_y(rate):
            return bottom - PLOT_HEIGHT * rate / 100000
        knee = where(KNEE_COLOUR)
        self.assertLessEqual(abs(sum(x for x, _ in knee) / len(knee) - screen_x(98816)), 1.5)
        # The knee mark spans the two rates of the run's line.
        self.assertLessEqual(abs(min(y for _, y in knee) - screen_y(40861)), 2)
        self.assertLessEqual(abs(max(y for _, y in knee) - screen_y(8181)), 6)
        # The stick's write line: at the drive's fast rate before the knee,
        # at its slow rate after; the disk's steady at 30000.
        for colour, kbytes, rate in ((LINE_COLOURS["write"][0], 50000, 40960),
                                     (LINE_COLOURS["write"][0], 130000, 8192),
                                     (LINE_COLOURS["write"][1], 130000, 30000),
                                     (LINE_COLOURS["read"][0], 80000, 81920)):
            with self.subTest(colour=colour, kbytes=kbytes):
                column = [y for x, y in where(colour) if abs(x - screen_x(kbytes)) < 1]
                self.assertTrue(column, "no line at %d kbytes" % kbytes)
                self.assertLessEqual(abs(sum(column) / len(column) - screen_y(rate)), 4,
                                     (column, screen_y(rate)))


if __name__ == "__main__":
    unittest.main()

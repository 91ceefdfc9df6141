"""Tests of summary: --summary over repeated runs, and its warnings.
Run from tools/: python3 -m unittest torvik_report.summary_test."""

import html
import json
import os
import unittest

from torvik_report.summary import SUMMARY_COLUMNS
from torvik_report.messages import BANNER
from torvik_report.test_util import (PATH, bypassed, drive_moved, output, read_csv, run_text,
                                     run_tool, test_line, unique, TempDirTest)


class SummaryCase(TempDirTest):
    """Saved outputs under a label, and the summary of them."""

    def setUp(self):
        super().setUp()
        self.count = 0

    def inputs(self, label, *texts):
        arguments = []
        for text in texts:
            self.count += 1
            path = os.path.join(self.dir.name, "%d.out" % self.count)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            arguments.append("%s=%s" % (label, path))
        return arguments

    def summary(self, *arguments):
        result = run_tool("--summary", *arguments)
        return result.returncode, {row["label"]: row for row in read_csv(result.stdout)}


class SummaryTest(SummaryCase):
    def test_figures_by_hand(self):
        status, rows = self.summary(
            # 5000 kbytes in 164, 165 and 163 ticks: 554.3, 551.0, 557.7
            # kbytes per second; the reads in 90, 91 and 90 ticks. One
            # failed run counts in no figure.
            *self.inputs("disk", run_text((164, 90)), run_text((165, 91)),
                         run_text(None, failure="Can't create file " + PATH),
                         run_text((163, 90))),
            # Writes of 20 and 30 ticks cannot have had one rate; reads of
            # 10 and 11 ticks can.
            *self.inputs("usb", run_text((20, 10)), run_text((30, 11))),
            *self.inputs("once", run_text((164, 1))))
        self.assertEqual(status, 0)
        self.assertEqual(list(rows["disk"]), SUMMARY_COLUMNS)
        fields = ("runs", "failed", "comp", "kbytes", "cache", "cached_kbytes")
        passes = ("kbps_median", "kbps_min", "kbps_max", "kbps_low", "kbps_high", "stable")
        # (label, fields, write figures, read figures)
        expected = [
            # Low: 5000000/(166*55) = 547.6 from the 165-tick run; high:
            # 5000000/(162*55) = 561.2 (rounded up) from the 163-tick run.
            # The 163-tick write lasted less than 164 ticks, the 165-tick
            # one more than 164, so the clock tells them apart; but 551.0
            # and 557.7 lie within 0.7 % of the median 554.3, well inside
            # 2 %: stable. The reads of 90 and 91 ticks can have lasted
            # 90.5 ticks: stable, between 5000000/(92*55) = 988.1 and
            # 5000000/(89*55) = 1021.5.
            ("disk", ("4", "1", "10", "5000", "used", ""),
             ("554.3", "551.0", "557.7", "547.6", "561.2", "yes"),
             ("1010.1", "999.0", "1010.1", "988.1", "1021.5", "yes")),
            # 30 ticks: below 5000000/(29*55) = 3134.8; 20 ticks: above
            # 5000000/(21*55) = 4329.0. The medians of two runs: (4545.5 +
            # 3030.3) / 2 and (9090.9 + 8264.5) / 2; the reads between
            # 5000000/(12*55) = 7575.7 and 5000000/(9*55) = 10101.1.
            ("usb", ("2", "0", "10", "5000", "used", ""),
             ("3787.9", "3030.3", "4545.5", "2932.5", "4784.7", "no"),
             ("8677.7", "8264.5", "9090.9", "7575.7", "10101.1", "yes")),
            # One run: no verdict; a read of one tick has no upper bound.
            ("once", ("1", "0", "10", "5000", "used", ""),
             ("554.3", "554.3", "554.3", "550.9", "557.8", ""),
             ("90909.1", "90909.1", "90909.1", "45454.5", "", "")),
        ]
        for label, figures, write, read in expected:
            with self.subTest(label):
                row = rows[label]
                self.assertEqual(tuple(row[f] for f in fields), figures)
                self.assertEqual(tuple(row["write_" + f] for f in passes), write)
                self.assertEqual(tuple(row["read_" + f] for f in passes), read)
                self.assertEqual(row["message"], "")

    def test_an_unbounded_run_and_the_too_short_ones(self):
        # A one-tick write has no upper bound: the label's high is empty and
        # any rate above the others' lows agrees with it. Too short passes
        # give no rate, only a low.
        status, rows = self.summary(*self.inputs("fast", run_text((1, 0)), run_text((2, 0))))
        self.assertEqual(status, 0)
        row = rows["fast"]
        self.assertEqual((row["write_kbps_median"], row["write_kbps_low"], row["write_kbps_high"],
                          row["write_stable"]), ("68181.8", "30303.0", "", "yes"))
        self.assertEqual((row["read_kbps_median"], row["read_kbps_low"], row["read_kbps_high"],
                          row["read_stable"]), ("", "90909.0", "", "yes"))

    def test_outputs_that_differ_under_one_label(self):
        cases = [
            ("kbytes", run_text((164, 90), kbytes=4000), "kbytes (5000, 4000)"),
            ("comp", output(164, 90, comp=30), "comp (10, 30)"),
            ("cache", bypassed(output(164, 90)), "cache (used, bypassed)"),
        ]
        for what, other, said in cases:
            with self.subTest(what):
                status, rows = self.summary(
                    *self.inputs("mixed", run_text((164, 90)), other, run_text((163, 90))),
                    *self.inputs("fine", run_text((164, 90))))
                self.assertEqual(status, 1)
                row = rows["mixed"]
                self.assertEqual(row["message"],
                                 "the outputs differ in %s: not summarised together" % said)
                self.assertEqual((row["runs"], row["write_kbps_median"], row["read_stable"]),
                                 ("3", "", ""))
                self.assertEqual(rows["fine"]["message"], "")
                page = run_tool("--summary", "--format", "html", *self.inputs(
                    "mixed", run_text((164, 90)), other)).stdout.decode()
                self.assertEqual(page.count(html.escape(row["message"])), 1)
                self.assertIn("mixed conditions", page)

    def test_bypassed_runs_and_one_label_for_many_files(self):
        paths = [argument.partition("=")[2] for argument in self.inputs(
            "x", bypassed(output(164, 90), 0), bypassed(output(164, 90), 40),
            "no output at all")]
        result = run_tool("--summary", "--format", "json", "--label", "ram", *paths)
        self.assertEqual(result.returncode, 1)
        (row,) = json.loads(result.stdout)
        self.assertEqual((row["label"], row["runs"], row["failed"], row["comp"], row["kbytes"],
                          row["cache"], row["cached_kbytes"]),
                         ("ram", 3, 1, 10, 5000, "bypassed", 40))


class VerdictTest(SummaryCase):
    """The stable verdict: every run's rate within 2 % of the median, or
    one rate inside every run's interval."""

    def test_runs_within_two_percent_are_stable(self):
        big = 1048576
        # (what, milliseconds of each /D run's write pass, verdict); the
        # reads all take 51,200 ms.
        cases = [
            # 20,398.3, 20,408.2 and 20,439.0 kbytes per second: the clock
            # tells them apart, but they lie within 0.2 % of 20,408.2.
            ("0.2 % apart", (51405, 51380, 51303), "yes"),
            # 20,971.5 and 20,164.9: 1.96 % either side of 20,568.2.
            ("just within 2 %", (50000, 52000), "yes"),
            # 20,971.5 and 19,784.5: 2.9 % either side of 20,378.0.
            ("2.9 % apart", (50000, 53000), "no"),
            # 1 ms apart: one time fits both.
            ("one tick apart", (51200, 51201), "yes"),
        ]
        for what, times, verdict in cases:
            with self.subTest(what):
                status, rows = self.summary(*self.inputs(what, *(
                    bypassed(output(ms, 51200, big, tick=1), 0) for ms in times)))
                self.assertEqual(status, 0)
                self.assertEqual((rows[what]["write_stable"], rows[what]["read_stable"]),
                                 (verdict, "yes"))


class ConditionLabelTest(SummaryCase):
    """Outputs given without a label go together by their run's directory
    and options."""

    def test_runs_of_the_same_conditions_share_a_label(self):
        stick, disk = "/media/stick/$$0$21$.$gh", "/mnt/disk/$$0$21$.$gh"
        texts = [
            bypassed(output(500, 400, path=stick), 0), bypassed(output(510, 400, path=stick), 0),
            # A run that failed before its pass's length goes with them.
            BANNER + test_line(stick).replace("\n", ", cache bypassed\n") + "Can't create file "
            + stick,
            # Another length, another directory, no /D, /U: a label each.
            bypassed(output(500, 400, kbytes=4000, path=stick), 0),
            bypassed(output(164, 90, path=disk), 0), output(164, 90, path=stick),
            unique(bypassed(output(500, 400, path=stick), 0)),
            "no output at all",
        ]
        paths = [argument.partition("=")[2] for argument in self.inputs("x", *texts)]
        # One given with a label of its own keeps it.
        result = run_tool("--summary", *paths, "mine=" + paths[0])
        self.assertEqual(result.returncode, 1)
        rows = read_csv(result.stdout)
        self.assertEqual([(row["label"], row["runs"], row["failed"]) for row in rows], [
            ("/media/stick/ /C:10 /L:5000 /D", "3", "1"),
            ("/media/stick/ /C:10 /L:4000 /D", "1", "0"),
            ("/mnt/disk/ /C:10 /L:5000 /D", "1", "0"),
            ("/media/stick/ /C:10 /L:5000", "1", "0"),
            ("/media/stick/ /C:10 /L:5000 /D /U", "1", "0"),
            (os.path.basename(paths[-1]), "1", "1"),
            ("mine", "1", "0")])
        # --label gives every output the one label; the rows of single runs
        # keep the file's name.
        result = run_tool("--summary", "--label", "all", *paths[:2])
        self.assertEqual([row["label"] for row in read_csv(result.stdout)], ["all"])
        result = run_tool(*paths[:2])
        self.assertEqual([row["label"] for row in read_csv(result.stdout)],
                         [os.path.basename(path) for path in paths[:2]])


class SummaryWarningTest(TempDirTest):
    """What --summary says of runs that did not time the drive."""

    def inputs(self, label, *texts):
        arguments = []
        for text in texts:
            path = os.path.join(self.dir.name, "%d.out" % len(os.listdir(self.dir.name)))
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            arguments.append("%s=%s" % (label, path))
        return arguments

    def test_drive_moved_less_and_the_millisecond_clock(self):
        big = 1048576
        # Nine tenths of the file is 943718.4 kbytes: 943718 is less, 943719
        # not.
        runs = self.inputs(
            "btrfs", *(drive_moved(bypassed(output(write, read, big, tick=1)), moved, big)
                       for write, read, moved in ((2000, 1000, big), (2001, 1003, 943718),
                                                  (2000, 1000, 943719))))
        plain = self.inputs("ext4", unique(bypassed(output(2000, 1000, big, tick=1))))
        result = run_tool("--summary", *runs, *plain)
        self.assertEqual(result.returncode, 0)
        rows = {row["label"]: row for row in read_csv(result.stdout)}
        row = rows["btrfs"]
        # Writes of 2000 and 2001 ms can have lasted one time; reads of 1000
        # and 1003 ms cannot, but lie 0.3 % apart, within 2 % of their
        # median: both stable.
        self.assertEqual((row["data"], row["tick_ms"], row["write_drive_less"],
                          row["read_drive_less"], row["write_stable"], row["read_stable"]),
                         ("repeated", "1", "1", "0", "yes", "yes"))
        warning = ("drive moved less: the write pass of 1 of 3 runs moved less than nine "
                   "tenths of the file")
        self.assertEqual(row["warning"], warning)
        self.assertIn(("torvik-report: warning: btrfs: %s\n" % warning).encode(), result.stderr)
        self.assertEqual((rows["ext4"]["data"], rows["ext4"]["write_drive_less"],
                          rows["ext4"]["warning"]), ("unique", "", ""))
        page = run_tool("--summary", "--format", "html", *runs).stdout.decode()
        self.assertEqual(page.count('class="run drive-less"'), 1)
        self.assertIn("1.out: drive moved less in the write pass: 943718 of 1048576 kbytes",
                      page)

    def test_runs_that_used_the_cache_say_so(self):
        cached = self.inputs("disk", output(164, 90), output(165, 90))
        drive = self.inputs("disk /D", bypassed(output(164, 90)), bypassed(output(164, 91)))
        memory = self.inputs("tmpfs /D", bypassed(output(10, 5), 5000))
        result = run_tool("--summary", *cached, *drive, *memory)
        self.assertEqual(result.returncode, 0)
        rows = {row["label"]: row for row in read_csv(result.stdout)}
        self.assertEqual(rows["disk"]["warning"],
                         "cache used (no /D): the system's cache, not the drive")
        self.assertEqual(rows["disk /D"]["warning"], "")
        self.assertEqual(rows["tmpfs /D"]["warning"],
                         "read from memory: up to 5000 kbytes still cached when the read pass "
                         "began")
        self.assertEqual(result.stderr.decode().splitlines(), [
            "torvik-report: warning: disk: cache used (no /D): the system's cache, not the "
            "drive",
            "torvik-report: warning: tmpfs /D: read from memory: up to 5000 kbytes still "
            "cached when the read pass began"])
        # Without --summary the rows say nothing more.
        self.assertEqual(run_tool(*cached).stderr, b"")
        page = run_tool("--format", "html", *cached, *drive).stdout.decode()
        sections = page.split("<section>")[1:]
        # The runs that used the cache agree within the clock, which says
        # nothing of the drive: no stable verdict, and the warning.
        self.assertIn('class="cache"', sections[0])
        self.assertNotRegex(sections[0], r'class="(un)?stable"')
        self.assertIn("cache used (no /D): the system&#x27;s cache, not the drive", sections[0])
        self.assertIn('class="stable"', sections[1])


if __name__ == "__main__":
    unittest.main()

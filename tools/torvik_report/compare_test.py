"""Tests of compare: --compare of two tables of torvik-report.
Run from tools/: python3 -m unittest torvik_report.compare_test."""

import csv
import os
import unittest

from torvik_report.messages import BANNER
from torvik_report.reader import COLUMNS, ROW_COLUMNS_ALWAYS
from torvik_report.summary import SUMMARY_COLUMNS, SUMMARY_COLUMNS_ALWAYS
from torvik_report.compare import COMPARE_COLUMNS
from torvik_report.test_util import (PATH, bypassed, output, read_csv, run_tool, test_line,
                                     unflushed, unique, TempDirTest)


class CompareTest(TempDirTest):
    def table(self, name, runs, summary=True):
        """A CSV that torvik-report wrote for {label: [(write, read) ticks,
        or a run's whole output]}."""
        arguments = []
        for label, ticks in runs.items():
            for index, run in enumerate(ticks):
                path = os.path.join(self.dir.name, "%s-%s-%d.out" % (name, label, index))
                with open(path, "w", encoding="utf-8") as f:
                    f.write(run if isinstance(run, str) else output(*run))
                arguments.append("%s=%s" % (label, path))
        result = run_tool(*(["--summary"] if summary else []), *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        path = os.path.join(self.dir.name, name + ".csv")
        with open(path, "wb") as f:
            f.write(result.stdout)
        return path

    def test_verdicts_and_exit_status(self):
        base = {"disk": [(100, 100), (101, 100)], "ssd": [(50, 50)], "gone": [(10, 10)]}
        # disk write: 100-101 ticks before, 120 now: slower; disk read the
        # same within a tick; ssd write 50 -> 40 ticks: faster; ssd read
        # 50 -> 49 ticks, 2 % and within the clock: the same.
        new = {"disk": [(120, 100)], "ssd": [(40, 49)], "added": [(10, 10)]}
        for summary in (True, False):
            with self.subTest(summary=summary):
                result = run_tool("--compare", self.table("base", base, summary),
                                  self.table("new", new, summary))
                self.assertEqual((result.returncode, result.stderr), (1, b""))
                rows = read_csv(result.stdout)
                self.assertEqual(list(rows[0]), COMPARE_COLUMNS)
                got = [(r["label"], r["pass"], r["verdict"], r["ratio"], r["message"])
                       for r in rows]
                self.assertEqual(got, [
                    # (909.1 + 900.1) / 2 = 904.6 before, 757.6 now.
                    ("disk", "write", "slower", "0.8375", ""),
                    ("disk", "read", "same", "1.0000", ""),
                    ("ssd", "write", "faster", "1.2500", ""),
                    ("ssd", "read", "same", "1.0204", ""),
                    ("gone", "", "", "", "only in BASE: not compared"),
                    ("added", "", "", "", "only in NEW: not compared"),
                ])
                self.assertEqual((rows[0]["base_kbps_median"], rows[0]["base_kbps_low"],
                                  rows[0]["new_kbps_median"], rows[0]["new_kbps_high"]),
                                 ("904.6", "891.2", "757.6", "764.0"))
                # A label of one file alone keeps that file's conditions.
                self.assertEqual([(r["comp"], r["kbytes"], r["cache"]) for r in rows[-2:]],
                                 [("10", "5000", "used")] * 2)
                # The change in percent beside the factor, whole, signed.
                self.assertEqual([r["change_percent"] for r in rows],
                                 ["-16", "0", "+25", "+2", "", ""])

    def test_a_cold_run_in_base_hides_no_halving(self):
        # BASE: five writes of 100 ticks (909.1 kbytes per second) and one
        # cold run of 400 (227.3); NEW: five of 200 (454.5). The medians
        # are 909.1 and 454.5 (a ratio of 0.4999). The widest intervals
        # overlap (the cold run's low, 5000000/(401*55) = 226.7, lies below
        # NEW's high, 5000000/(199*55) = 456.9), but the middle halves do
        # not: BASE's lower quartile of the lows is 5000000/(101*55) =
        # 900.0, NEW's upper quartile of the highs 456.9.
        base = {"disk": [(100, 100)] * 5 + [(400, 100)]}
        cases = [
            ([(200, 100)] * 5, 1, "slower", "0.4999", "-50"),
            # The same five runs again (one a tick longer): the cold run
            # alone makes no verdict.
            ([(100, 100)] * 4 + [(101, 100)], 0, "same", "1.0000", "0"),
        ]
        for new, status, verdict, ratio, change in cases:
            for summary in (True, False):
                with self.subTest(verdict=verdict, summary=summary):
                    result = run_tool("--compare", self.table("base", base, summary),
                                      self.table("new", {"disk": new}, summary))
                    self.assertEqual((result.returncode, result.stderr), (status, b""))
                    write = read_csv(result.stdout)[0]
                    self.assertEqual((write["verdict"], write["ratio"], write["change_percent"],
                                      write["base_kbps_low"], write["base_kbps_spread_low"]),
                                     (verdict, ratio, change, "226.7", "900.0"))
        self.assertEqual(write["new_kbps_spread_high"], "918.3")

    def edited(self, path, edit, name=None):
        """A copy of a CSV with edit applied to its records (dicts)."""
        if name is None:
            name = "edited-%d.csv" % len(os.listdir(self.dir.name))
        with open(path, encoding="utf-8", newline="") as f:
            reader = csv.DictReader(f)
            fields, records = reader.fieldnames, list(reader)
        fields = edit(fields, records) or fields
        out = os.path.join(self.dir.name, name)
        with open(out, "w", encoding="utf-8", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=fields, lineterminator="\n")
            writer.writeheader()
            writer.writerows(records)
        return out

    def test_malformed_tables_name_the_file_row_and_column(self):
        runs = {"disk": [(100, 100), (102, 101)], "usb": [(300, 200)]}
        summary, rows = self.table("base", runs), self.table("rows", runs, summary=False)

        def set_field(column, value, index=0):
            def edit(_, records):
                records[index][column] = value
            return edit

        def extra_field(path):
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            lines[2] += ",x"
            out = os.path.join(self.dir.name, "extra.csv")
            with open(out, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            return out
        # (table, row, column)
        cases = [
            (self.edited(summary, set_field("write_kbps_low", "")), 2, "write_kbps_low"),
            (self.edited(summary, set_field("read_kbps_median", "fast")), 2, "read_kbps_median"),
            (self.edited(summary, set_field("failed", "7", 1)), 3, "failed"),
            (self.edited(summary, set_field("runs", "2.5", 1)), 3, "runs"),
            (self.edited(summary, set_field("write_stable", "maybe")), 2, "write_stable"),
            (self.edited(rows, set_field("write_ticks", "4.5")), 2, "write_ticks"),
            (self.edited(rows, set_field("read_ticks", "", 1)), 3, "read_ticks"),
            (self.edited(rows, set_field("write_kbps_low", "", 2)), 4, "write_kbps_low"),
            (self.edited(rows, set_field("read_kbps", "")), 2, "read_kbps"),
            (self.edited(rows, set_field("cache", "sometimes")), 2, "cache"),
            (self.edited(rows, set_field("data", "random")), 2, "data"),
            (self.edited(rows, set_field("tick_ms", "-1")), 2, "tick_ms"),
            # Figures that are each well formed but cannot go together: a
            # low bound above its high, a median outside the runs' rates,
            # a spread upside down, a rate outside its own bounds.
            (self.edited(summary, set_field("write_kbps_low", "99999.0")), 2, "write_kbps_low"),
            (self.edited(summary, set_field("read_kbps_median", "1.0")), 2, "read_kbps_median"),
            (self.edited(summary, set_field("read_kbps_median", "99999.0")), 2,
             "read_kbps_median"),
            (self.edited(summary, set_field("write_kbps_spread_low", "99999.0", 1)), 3,
             "write_kbps_spread_low"),
            (self.edited(rows, set_field("write_kbps_low", "99999.0")), 2, "write_kbps_low"),
            (self.edited(rows, set_field("read_kbps", "99999.0", 1)), 3, "read_kbps"),
            (extra_field(rows), 3, None),
        ]
        for table, row, column in cases:
            for order in ((table, summary), (summary, table)):
                with self.subTest(column=column, row=row, base=order[0] == table):
                    result = run_tool("--compare", *order)
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    complaint = result.stderr.decode()
                    self.assertNotIn("Traceback", complaint)
                    self.assertIn("%s: row %d" % (table, row), complaint)
                    if column is not None:
                        self.assertIn("column %s:" % column, complaint)
                    else:
                        self.assertIn("fields, the header has", complaint)

    def test_two_summaries_of_one_label(self):
        def twice(_, records):
            records.append(dict(records[0]))
        table = self.edited(self.table("base", {"disk": [(100, 100)], "usb": [(90, 90)]}), twice)
        result = run_tool("--compare", table, table)
        self.assertEqual((result.returncode, result.stdout), (2, b""))
        self.assertIn("rows 2 and 4: two summaries of the label 'disk'", result.stderr.decode())

    def test_the_fleets_tables_with_their_host_columns(self):
        hosts = {"kernel": "7.3.0-fc-v793", "fs_type": "ext4",
                 "mount_options": "rw,relatime,resuid=65534", "device": "", "run": "1"}

        def with_hosts(kernel):
            def edit(fields, records):
                for record in records:
                    record.update(hosts, kernel=kernel)
                return fields + [key for key in hosts if key not in fields]
            return edit
        base = {"alpha": [(100, 100), (100, 100)], "beta": [(50, 50), (51, 50)]}
        new = {"alpha": [(120, 100), (121, 100)], "beta": [(50, 50), (50, 50)]}
        for summary in (True, False):
            with self.subTest(summary=summary):
                # Another kernel in NEW is what the comparison is for: the
                # host columns make no condition.
                old = self.edited(self.table("base", base, summary), with_hosts("6.1.0"), "b.csv")
                now = self.edited(self.table("new", new, summary), with_hosts("7.3.0"), "n.csv")
                result = run_tool("--compare", old, now)
                self.assertEqual((result.returncode, result.stderr), (1, b""))
                self.assertEqual([(r["label"], r["pass"], r["verdict"])
                                  for r in read_csv(result.stdout)],
                                 [("alpha", "write", "slower"), ("alpha", "read", "same"),
                                  ("beta", "write", "same"), ("beta", "read", "same")])

    def test_failed_runs_and_nothing_compared(self):
        failure = BANNER + test_line() + "Can't create file " + PATH
        good = {"disk": [(100, 100)], "usb": [(200, 200)]}
        # (what, base, new, status, verdicts, complaint)
        cases = [
            ("a label whose runs all failed in NEW", good,
             {"disk": [(100, 100)], "usb": [failure, failure]}, 1,
             ["same", "same", "failed", "failed"], ""),
            ("every run of NEW failed", good, {"disk": [failure], "usb": [failure]}, 2,
             ["failed"] * 4, "nothing compared: every run in NEW failed"),
            ("no label in both", {"disk": [(100, 100)]}, {"usb": [(100, 100)]}, 2,
             ["", ""], "nothing compared: no label has figures"),
            ("every run of BASE failed", {"disk": [failure]}, {"disk": [(100, 100)]}, 2,
             ["", ""], "nothing compared: no label has figures"),
        ]
        for what, base, new, status, verdicts, complaint in cases:
            with self.subTest(what):
                result = run_tool("--compare", self.table("base", base), self.table("new", new))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(complaint, result.stderr.decode())
                rows = read_csv(result.stdout)
                self.assertEqual([r["verdict"] for r in rows], verdicts)
        self.assertEqual(rows[0]["message"], "not compared: every run failed in BASE (1 of 1)")
        result = run_tool("--compare", self.table("base", good), self.table("new", {
            "disk": [(100, 100)], "usb": [failure, failure]}))
        self.assertEqual(read_csv(result.stdout)[2]["message"],
                         "every run failed in NEW (2 of 2)")

    def test_conditions_of_memory_and_data(self):
        # (what, BASE's run, NEW's run, message)
        cases = [
            ("a base read from memory", bypassed(output(100, 100), 5000),
             bypassed(output(200, 200)), "not compared: in BASE the read pass found 5000 kbytes "
             "of the file still cached (cached_kbytes): its rates are the memory's, not the "
             "drive's"),
            ("a write that was not flushed", bypassed(output(100, 100)),
             unflushed(bypassed(output(200, 200))), "not compared: in NEW the write pass could "
             "not flush 5000 kbytes (write_cached_kbytes): its rates are the memory's, not the "
             "drive's"),
            ("unique blocks against the one buffer", bypassed(output(100, 100)),
             unique(bypassed(output(200, 200))),
             "not compared: data repeated in BASE, unique in NEW"),
        ]
        for what, old, now, message in cases:
            with self.subTest(what):
                result = run_tool("--compare", self.table("base", {"disk": [old]}),
                                  self.table("new", {"disk": [now]}))
                self.assertEqual(result.returncode, 2)
                self.assertEqual([r["message"] for r in read_csv(result.stdout)], [message] * 2)

    def test_tables_written_before_the_newer_columns(self):
        added = set(SUMMARY_COLUMNS) - set(SUMMARY_COLUMNS_ALWAYS)
        added |= set(COLUMNS) - set(ROW_COLUMNS_ALWAYS)

        def older(fields, records):
            for record in records:
                for column in added:
                    record.pop(column, None)
            return [field for field in fields if field not in added]
        base = {"disk": [(100, 100), (101, 100)], "ssd": [(50, 50)]}
        new = {"disk": [(120, 100)], "ssd": [(40, 49)]}
        for summary in (True, False):
            with self.subTest(summary=summary):
                tables = [self.table("base", base, summary), self.table("new", new, summary)]
                today = run_tool("--compare", *tables)
                before = run_tool("--compare", *(self.edited(path, older, "old-%d.csv" % index)
                                                 for index, path in enumerate(tables)))
                self.assertEqual((before.returncode, before.stderr), (1, b""))
                self.assertEqual([(r["label"], r["pass"], r["verdict"], r["ratio"], r["data"])
                                  for r in read_csv(before.stdout)],
                                 [(r["label"], r["pass"], r["verdict"], r["ratio"], r["data"])
                                  for r in read_csv(today.stdout)])

    def test_threshold(self):
        # 100 -> 104 ticks: the intervals are apart, the change about 3.8 %.
        base = self.table("base", {"disk": [(100, 100)]})
        new = self.table("new", {"disk": [(104, 100)]})
        # (arguments, exit status, write verdict)
        cases = [([], 0, "same"), (["--threshold", "3"], 1, "slower"),
                 (["--threshold", "3.9"], 0, "same"), (["--threshold", "0"], 1, "slower"),
                 (["--threshold", "3.750"], 1, "slower"), (["--threshold", "1000"], 0, "same")]
        for arguments, status, verdict in cases:
            with self.subTest(arguments=arguments):
                result = run_tool("--compare", base, new, *arguments)
                self.assertEqual(result.returncode, status)
                self.assertEqual(read_csv(result.stdout)[0]["verdict"], verdict)
        result = run_tool("--compare", new, base, "--threshold", "3")
        self.assertEqual((result.returncode, read_csv(result.stdout)[0]["verdict"]), (0, "faster"))
        # The page prints the threshold as it was given.
        page = run_tool("--compare", base, new, "--threshold", "3.750", "--format", "html")
        self.assertIn(b"by more than 3.750 %", page.stdout)

    def test_what_is_not_compared(self):
        def saved(name, text):
            path = os.path.join(self.dir.name, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            return path
        used = saved("used.out", output(100, 100))
        drive = saved("drive.out", bypassed(output(200, 200)))
        base = os.path.join(self.dir.name, "base.csv")
        new = os.path.join(self.dir.name, "new.csv")
        self.assertEqual(run_tool("--summary", "-o", base, "disk=" + used).returncode, 0)
        self.assertEqual(run_tool("--summary", "-o", new, "disk=" + drive).returncode, 0)
        result = run_tool("--compare", base, new)
        # Nothing compared is no verdict.
        self.assertEqual(result.returncode, 2)
        self.assertEqual([r["message"] for r in read_csv(result.stdout)],
                         ["not compared: cache used in BASE, bypassed in NEW"] * 2)

    def test_usage_and_unreadable_tables(self):
        base = self.table("base", {"disk": [(100, 100)]})
        other = os.path.join(self.dir.name, "other.csv")
        with open(other, "w", encoding="utf-8") as f:
            f.write("a,b\n1,2\n")
        with open(base, encoding="utf-8") as f:
            edited = f.read().replace(",used,", ",used,x", 1).replace(",909.1,", ",NaN,", 1)
        bad_figure = os.path.join(self.dir.name, "edited.csv")
        with open(bad_figure, "w", encoding="utf-8") as f:
            f.write(edited)
        cases = [["--compare", base], ["--compare", base, other],
                 ["--compare", bad_figure, base],
                 ["--compare", base, os.path.join(self.dir.name, "missing.csv")],
                 ["--compare", base, base, "--threshold", "x"],
                 ["--compare", base, base, "--threshold", "1000.001"],
                 ["--compare", base, base, "--threshold", "1e-999999999"],
                 ["--compare", base, base, "--threshold", "-1"],
                 ["--compare", base, base, "--threshold", "5.1234"],
                 ["--compare", base, base, "--threshold", "05"],
                 ["--compare", base, base, "--threshold", ""],
                 ["--threshold", "5", base], ["--summary"]]
        for arguments in cases:
            with self.subTest(arguments=arguments[-1]):
                result = run_tool(*arguments)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertNotIn(b"Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()

"""Tests of fleet: --fleet over a fleet's report.
Run from tools/: python3 -m unittest torvik_report.fleet_test."""

import csv
import io
import json
import os
import re
import unittest

from torvik_report.reader import COLUMNS, parse_output
from torvik_report.fleet import FLEET_COLUMNS
from torvik_report.test_util import (PATH, fleet_report, output, read_csv, run_tool, saved_csv,
                                     TempDirTest)


def fleet_rows(rows, kind):
    """The rows of a fleet table of one kind."""
    return [row for row in rows if row["kind"] == kind]


class FleetTest(TempDirTest):
    def fleet(self, hosts, *arguments, status=0):
        result = run_tool("--fleet", fleet_report(self.dir.name, hosts), *arguments)
        self.assertEqual((result.returncode, result.stderr), (status, b""))
        return read_csv(result.stdout)

    def test_the_text_table(self):
        # Four hosts at 5000000/(100*55) = 909.1 kbytes per second (0.89
        # MiB/s), one at 454.5 (0.44), half the median, and one that failed.
        hosts = {"ssd%d" % n: ("SSD 1", [(100, 100)]) for n in range(4)}
        hosts["odd"] = ("SSD 1", [(200, 200)])
        hosts["gone"] = ("SSD 1", ["Can't create file " + PATH])
        result = run_tool("--fleet", fleet_report(self.dir.name, hosts), "--format", "text",
                          "--fail-below", "write=500")
        self.assertEqual(result.returncode, 1)
        lines = [line.split("  ") for line in result.stdout.decode().splitlines()]
        lines = [[cell.strip() for cell in line if cell.strip()] for line in lines]
        self.assertEqual(lines, [
            ["group 1: device SSD 1 \u00b7 fs_type ext4 \u00b7 kernel 6.1.0-18-amd64 \u00b7 comp 10 "
             "\u00b7 kbytes 5000 \u00b7 cache used \u00b7 data repeated"],
            ["group or host", "pass", "hosts", "median kbytes/s", "MiB/s", "MAD", "outlier"],
            ["group 1", "write", "5", "909.1", "0.89", "0.0"],
            ["odd", "write", "454.5", "0.44", "slow \u00d70.4999, below 500"],
            ["group 1", "read", "5", "909.1", "0.89", "0.0"],
            ["odd", "read", "454.5", "0.44", "slow \u00d70.4999"],
            ["missing gone: no complete run: run 1: status 9: Can't create file " + PATH],
            ["(a kbyte is 1024 bytes; MiB/s is 1024 kbytes (1,048,576 bytes) per second)"]])

    def test_a_group_a_hundredfold_apart_is_drawn_on_a_log_axis(self):
        # Five hosts of 5000 kbytes in 10 to 14 ticks (9,090.9 down to
        # 6,493.5 kbytes per second) and a stick in 3000 (30.3): the axis
        # runs from 10 to 10,000, three decades of 110 pixels, the stick's
        # dot at 46 + 110 * log10(3.03) = 98.96 and the first host's at
        # 46 + 110 * log10(909.09) = 371.45.
        hosts = {"ssd%d" % n: ("SSD 1", [(10 + n, 10 + n)]) for n in range(5)}
        hosts["stick"] = ("SSD 1", [(3000, 2500)])
        result = run_tool("--fleet", fleet_report(self.dir.name, hosts), "--format", "html")
        page = result.stdout.decode()
        self.assertIn("<p>log scale</p>", page)
        dots = dict(re.findall(r'data-pass="write" data-host="(\w+)" data-kbps="[0-9.]+" '
                               r'cx="([0-9.]+)"', page))
        self.assertAlmostEqual(float(dots["stick"]), 98.96, delta=0.01)
        self.assertAlmostEqual(float(dots["ssd0"]), 371.45, delta=0.01)
        labels = re.findall(r'text-anchor="middle">([^<]*)</text>', page)
        self.assertEqual([label for label in labels if label], ["10", "100", "1,000", "10,000"])

    def test_a_host_at_half_the_rate_is_an_outlier(self):
        # 5000 kbytes in 100, 101, 99, 100 and 200 ticks: 909.1, 900.1,
        # 918.4, 909.1 and 454.5 kbytes per second. The median is 909.1;
        # the deviations 0, 0, 9.0, 9.3 and 454.6, whose median, the MAD,
        # is 9.0: three MADs are 27, and only the slow host lies further.
        hosts = {"h1": ("SSD 1", [(100, 100)]), "h2": ("SSD 1", [(101, 101)]),
                 "h3": ("SSD 1", [(99, 99)]), "h4": ("SSD 1", [(100, 100)]),
                 "slow": ("SSD 1", [(200, 200)])}
        rows = self.fleet(hosts)
        columns = (["kind", "device", "fs_type", "kernel", "comp", "kbytes", "cache"]
                   + (["data"] if "data" in COLUMNS else [])
                   + FLEET_COLUMNS)
        self.assertEqual(list(rows[0]), columns)
        got = [(row["kind"], row["pass"], row["hosts"], row["runs"], row["kbps_median"],
                row["kbps_mad"], row["host"], row["host_kbps"], row["host_kbps_low"],
                row["host_kbps_high"], row["factor"], row["outlier"], row["message"])
               for row in rows]
        # The slow host's bounds: 5000000/(201*55) = 452.2 and
        # 5000000/(199*55) = 456.9; 454.5/909.1 = 0.4999.
        slow = ("slow", "454.5", "452.2", "456.9", "0.4999", "slow", "")
        self.assertEqual(got, [
            ("group", "write", "5", "5", "909.1", "9.0", "", "", "", "", "", "", ""),
            ("outlier", "write", "", "1", "", "") + slow,
            ("group", "read", "5", "5", "909.1", "9.0", "", "", "", "", "", "", ""),
            ("outlier", "read", "", "1", "", "") + slow])
        self.assertEqual({(row["device"], row["fs_type"], row["kernel"], row["comp"],
                           row["kbytes"], row["cache"]) for row in rows},
                         {("SSD 1", "ext4", "6.1.0-18-amd64", "10", "5000", "used")})
        # The other formats have the same rows.
        path = fleet_report(self.dir.name, hosts)
        records = json.loads(run_tool("--fleet", path, "--format", "json").stdout)
        self.assertEqual([(r["kind"], r["host"], r["factor"], r["kbps_median"], r["kbytes"])
                          for r in records],
                         [("group", None, None, 909.1, 5000), ("outlier", "slow", 0.4999, None,
                                                               5000)] * 2)
        lines = run_tool("--fleet", path, "--format", "md").stdout.decode().splitlines()
        self.assertEqual(lines[0], "| " + " | ".join(columns) + " |")
        self.assertEqual(len(lines), 6)
        # More MADs than the slow host lies away: no outlier.
        rows = read_csv(run_tool("--fleet", path, "--outlier", "50.6").stdout)
        self.assertEqual([row["kind"] for row in rows], ["group", "group"])

    def test_hosts_within_one_tick_are_never_told_apart(self):
        # Four hosts of 100 ticks (909.1 kbytes per second): the MAD is 0,
        # so only the clock keeps a fifth host of another tick count from
        # being an outlier. One tick off, its interval reaches 909.1: 101
        # ticks lasted more than 100 (below 5000000/5500 = 909.1, rounded
        # up), 99 ticks less than 100 (above 909.0). Two ticks off, it does
        # not: 102 ticks lasted more than 101 (below 900.1), 98 less than
        # 99 (above 918.3); 891.3/909.1 = 0.9804, 927.6/909.1 = 1.0203.
        cases = [(101, None), (99, None), (102, ("slow", "0.9804")), (98, ("fast", "1.0203"))]
        for ticks, expected in cases:
            with self.subTest(ticks=ticks):
                hosts = {"h%d" % n: ("SSD 1", [(100, 100)]) for n in range(4)}
                hosts["odd"] = ("SSD 1", [(ticks, 100)])
                rows = self.fleet(hosts)
                self.assertEqual([(row["pass"], row["kbps_median"], row["kbps_mad"])
                                  for row in fleet_rows(rows, "group")],
                                 [("write", "909.1", "0.0"), ("read", "909.1", "0.0")])
                outliers = [(row["host"], row["pass"], row["outlier"], row["factor"])
                            for row in fleet_rows(rows, "outlier")]
                self.assertEqual(outliers, [] if expected is None
                                 else [("odd", "write") + expected])

    def test_groups_are_never_mixed(self):
        # Four SSD hosts of 100 ticks and three hard disks of 400 (227.3
        # kbytes per second): as one group, the MAD would be 0 and each disk
        # an outlier at 227.3/909.1 = 0.2500; by device, neither group has
        # one. The same holds for hosts that differ in the data they wrote.
        hosts = {"ssd%d" % n: ("SSD 1", [(100, 100)]) for n in range(4)}
        hosts.update(("hdd%d" % n, ("HDD 2", [(400, 400)])) for n in range(3))
        rows = self.fleet(hosts)
        self.assertEqual([(row["device"], row["pass"], row["hosts"], row["kbps_median"],
                           row["kind"]) for row in rows],
                         [("SSD 1", "write", "4", "909.1", "group"),
                          ("SSD 1", "read", "4", "909.1", "group"),
                          ("HDD 2", "write", "3", "227.3", "group"),
                          ("HDD 2", "read", "3", "227.3", "group")])
        rows = self.fleet(hosts, "--group-by", "comp,kbytes")
        self.assertEqual([(row["host"], row["factor"]) for row in fleet_rows(rows, "outlier")],
                         [("hdd0", "0.2500"), ("hdd1", "0.2500"), ("hdd2", "0.2500")] * 2)
        self.assertEqual(list(rows[0])[:3], ["kind", "comp", "kbytes"])
        data = {"a%d" % n: ("SSD 1", [{"data": "repeated"}]) for n in range(4)}
        data.update(("u%d" % n, ("SSD 1", [{"data": "unique", "write_s": "4.00",
                                            "write_ticks": "400", "write_kbps": "227.3",
                                            "write_kbps_low": "226.7",
                                            "write_kbps_high": "227.9"}])) for n in range(3))
        rows = self.fleet(data)
        self.assertEqual([(row["data"], row["pass"], row["hosts"], row["kind"]) for row in rows],
                         [("repeated", "write", "4", "group"), ("repeated", "read", "4", "group"),
                          ("unique", "write", "3", "group"), ("unique", "read", "3", "group")])

    def test_the_clock_of_a_run_makes_no_group_of_its_own(self):
        # Runs of one kind of host read in 55 ms ticks and in milliseconds
        # (a /D pass whose figures happen to fit 55 ms ticks) stay together.
        hosts = {"h%d" % n: ("SSD 1", [{"tick_ms": tick}]) for n, tick in enumerate((55, 1, 1))}
        rows = self.fleet(hosts)
        self.assertEqual([(row["kind"], row["hosts"]) for row in rows], [("group", "3")] * 2)
        self.assertNotIn("tick_ms", rows[0])

    def test_groups_of_one_or_two_hosts_cannot_have_outliers(self):
        for count in (1, 2):
            with self.subTest(hosts=count):
                hosts = {"h%d" % n: ("SSD 1", [(100 * (n + 1), 100)]) for n in range(count)}
                rows = self.fleet(hosts)
                said = "a group of %d host%s cannot have outliers" % (count, "s" * (count - 1))
                self.assertEqual([(row["kind"], row["hosts"], row["message"]) for row in rows],
                                 [("group", str(count), said)] * 2)

    def test_missing_hosts_and_their_reasons(self):
        failed = "Can't create file " + PATH
        hosts = {"h1": ("SSD 1", [(100, 100)]), "h2": ("SSD 1", [(100, 100)]),
                 # One failed run of three: the host counts, the run too.
                 "h3": ("SSD 1", [(100, 100), failed, (100, 100)]),
                 "failed": ("SSD 1", [failed, failed]),
                 "cut": ("SSD 1", [output(100, 100)[:120]])}  # cut in the test line
        rows = self.fleet(hosts, "--hosts", "h1,h2,h3", "--hosts", "failed,cut,absent")
        self.assertEqual([(row["pass"], row["hosts"], row["runs"], row["failed"])
                          for row in fleet_rows(rows, "group")],
                         [("write", "3", "5", "1"), ("read", "3", "5", "1")])
        missing = fleet_rows(rows, "missing")
        self.assertEqual([(row["host"], row["runs"], row["failed"]) for row in missing],
                         [("failed", "2", "2"), ("cut", "1", "1"), ("absent", "0", "0")])
        self.assertEqual(missing[0]["message"],
                         "no complete run: runs 1, 2: status 9: Can't create file " + PATH)
        self.assertEqual(missing[1]["message"], "no complete run: run 1: no whole output: "
                         + parse_output(output(100, 100)[:120])["message"])
        self.assertEqual(missing[2]["message"], "no output: the report has no row of this host")
        # What is known of a missing host's kind stays in its row.
        self.assertEqual((missing[0]["device"], missing[0]["comp"], missing[2]["device"]),
                         ("SSD 1", "10", ""))

    def test_thresholds_and_exit_statuses(self):
        # The SSD group's hosts run at 909.1 kbytes per second, one at
        # 454.5; the disks at 227.3.
        hosts = {"ssd%d" % n: ("SSD 1", [(100, 100)]) for n in range(4)}
        hosts["slow"] = ("SSD 1", [(200, 200)])
        hosts.update(("hdd%d" % n, ("HDD 2", [(400, 400)])) for n in range(3))
        by_device = saved_csv(self.dir.name, "by-device.csv",
                              "device,kbps\nSSD 1,400\nHDD 2,200\n")
        ssd_only = saved_csv(self.dir.name, "ssd.csv", "device,pass,kbps\nSSD 1,,500\n")
        disk_reads = saved_csv(self.dir.name, "reads.csv", "pass,device,kbps\nread,HDD 2,300\n")
        # (arguments, exit status, the hosts below their threshold)
        cases = [
            ([], 0, []),
            (["--fail-below", "500"], 1, ["slow", "hdd0", "hdd1", "hdd2"]),
            (["--fail-below", "200"], 0, []),
            (["--fail-below", "write=500"], 1, ["slow", "hdd0", "hdd1", "hdd2"]),
            (["--fail-below", "read=200", "--fail-below", "write=100.5"], 0, []),
            (["--fail-below", by_device], 0, []),
            (["--fail-below", ssd_only], 1, ["slow"]),
            (["--fail-below", disk_reads], 1, ["hdd0", "hdd1", "hdd2"]),
            # The first rule that fits: by device, then 1000 for the rest.
            (["--fail-below", ssd_only, "--fail-below", "1000"], 1,
             ["slow", "hdd0", "hdd1", "hdd2"]),
            (["--fail-below", by_device, "--fail-below", "1000"], 0, []),
        ]
        for arguments, status, below in cases:
            with self.subTest(arguments=arguments):
                rows = self.fleet(hosts, *arguments, status=status)
                self.assertEqual(sorted({row["host"] for row in rows if row["below"] == "yes"}),
                                 sorted(below))
        rows = self.fleet(hosts, "--fail-below", ssd_only, status=1)
        self.assertEqual([(row["kind"], row["pass"], row["device"], row["fail_below"],
                           row["host"], row["outlier"]) for row in rows],
                         [("group", "write", "SSD 1", "500", "", ""),
                          ("outlier", "write", "SSD 1", "500", "slow", "slow"),
                          ("group", "read", "SSD 1", "500", "", ""),
                          ("outlier", "read", "SSD 1", "500", "slow", "slow"),
                          ("group", "write", "HDD 2", "", "", ""),
                          ("group", "read", "HDD 2", "", "", "")])
        rows = self.fleet(hosts, "--fail-below", "500", status=1)
        self.assertEqual({(row["kind"], row["host"]) for row in rows if row["below"]},
                         {("outlier", "slow")} | {("below", "hdd%d" % n) for n in range(3)})
        # A host that gave no complete run has not shown that it reaches
        # any threshold.
        hosts["gone"] = ("HDD 2", ["Can't create file " + PATH])
        self.fleet(hosts, "--fail-below", "200", status=1)
        self.fleet(hosts, status=0)

    def test_usage_errors_and_unreadable_reports(self):
        hosts = {"h%d" % n: ("SSD 1", [(100, 100)]) for n in range(3)}
        path = fleet_report(self.dir.name, hosts)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        summary = saved_csv(self.dir.name, "summary.csv", run_tool(
            "--summary", "h=" + os.path.join(self.dir.name, "h0.1.out")).stdout.decode())
        lines = text.splitlines(True)
        extra = saved_csv(self.dir.name, "extra.csv", lines[0] + lines[1].rstrip("\n") + ",x\n")
        fewer = saved_csv(self.dir.name, "fewer.csv", lines[0] + lines[1].rsplit(",", 2)[0] + "\n")

        def edited(column, value):
            rows = read_csv(text.encode())
            rows[1][column] = value
            out = io.StringIO()
            writer = csv.DictWriter(out, fieldnames=list(rows[0]), lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows)
            return saved_csv(self.dir.name, "%s.csv" % column, out.getvalue())
        ticks = edited("write_ticks", "4.5")
        low = edited("read_kbps_low", "")
        status = edited("status", "0x")
        # Well formed, but above the row's high bound.
        upside_down = edited("write_kbps_low", "99999.0")
        colour = saved_csv(self.dir.name, "colour.csv", "colour,kbps\nred,1\n")
        fast = saved_csv(self.dir.name, "fast.csv", "device,kbps\nSSD 1,fast\n")
        cases = [
            ["--fleet", path, "--fail-below", os.path.join(self.dir.name, "no-such.csv")],
            ["--fleet", path, "--fail-below", "write=x"],
            ["--fleet", path, "--fail-below", colour], ["--fleet", path, "--fail-below", fast],
            ["--fleet", path, "--outlier", "x"], ["--fleet", path, "--outlier", "1000.5"],
            ["--fleet", path, "--outlier", "2.5001"],
            ["--fleet", path, "--outlier", "1e3"],
            ["--fleet", path, "--group-by", "nosuch"], ["--fleet", path, "--group-by", "comp,comp"],
            ["--fleet", path, "--group-by", ""],
            ["--fleet", path, path], ["--fleet", path, "--summary"],
            ["--fleet", path, "--compare", path, path],
            ["--fleet", summary], ["--fleet", extra], ["--fleet", fewer], ["--fleet", ticks],
            ["--fleet", low], ["--fleet", status], ["--fleet", upside_down],
            ["--fleet", os.path.join(self.dir.name, "missing.csv")],
            ["--group-by", "device", "-"], ["--fail-below", "5", "-"], ["--outlier", "3", "-"],
            ["--hosts", "a", "-"],
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                result = run_tool(*arguments)
                self.assertEqual((result.returncode, result.stdout), (2, b""), result.stderr)
                self.assertNotIn(b"Traceback", result.stderr)
                self.assertIn(b"error: ", result.stderr)
        result = run_tool("--fleet", upside_down)
        self.assertIn("write_kbps_low.csv: row 3, column write_kbps_low: write_kbps_low 99999.0 "
                      "lies above write_kbps_high", result.stderr.decode())


if __name__ == "__main__":
    unittest.main()

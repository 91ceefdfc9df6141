"""Tests of page: the pages of --format html, rendered in a real browser.
Run from tools/: python3 -m unittest torvik_report.page_test."""

import os
import re
import shutil
import signal
import subprocess
import unittest

from torvik_report.messages import BANNER
from torvik_report.page import BASE_COLOURS, CHART_LEFT, PASS_COLOURS
from torvik_report.fleet import FLEET_OUTLIER_COLOUR
from torvik_report.test_util import (PATH, bypassed, drive_moved, fleet_report, output, read_csv,
                                     run_tool, test_line, TempDirTest)
from torvik_report.png_test_util import colour_bars, colour_spots, read_png

SELF_CONTAINED = re.compile(r"<script|\bon\w+=|\b(?:src|href)\s*=|url\(|@import|https?:", re.I)


class BrowserTest(TempDirTest):
    """A test of html pages in a real browser: chromium, headless, renders
    each to a PNG; saved outputs in the test's directory."""

    @classmethod
    def setUpClass(cls):
        cls.browser = shutil.which("chromium")
        if cls.browser is None:
            raise unittest.SkipTest("chromium is not installed (make test installs it as root, "
                                    "before the tests start)")

    def setUp(self):
        super().setUp()
        self.count = 0

    def saved(self, label, text):
        """LABEL=NAME of a saved output, NAME relative to the directory
        that run_page runs the tool in."""
        self.count += 1
        name = "run%d.out" % self.count
        with open(os.path.join(self.dir.name, name), "w", encoding="utf-8") as f:
            f.write(text)
        return "%s=%s" % (label, name)

    def run_page(self, *arguments):
        return run_tool(*arguments, cwd=self.dir.name)

    def screenshot(self, page, name, height, keep=True):
        """The page rendered by chromium at 1000 pixels wide; kept as
        report-NAME.png under TORVIK_REPORT_SCREENSHOTS when that names a
        directory (docs/ shows two of them)."""
        source = os.path.join(self.dir.name, name + ".html")
        with open(source, "wb") as f:
            f.write(page)
        picture = os.path.join(self.dir.name, name + ".png")
        # Nothing reaches the network: every name resolves to nothing and
        # every request would go to a closed port on this host. Its shared
        # memory goes under the temporary directory, not /dev/shm, which a
        # chroot or container may lack or not let this user write (there
        # chromium stops before it renders anything).
        command = [
            self.browser, "--headless", "--disable-gpu", "--hide-scrollbars",
            "--disable-dev-shm-usage",
            "--force-device-scale-factor=1", "--no-first-run", "--disable-sync",
            "--disable-background-networking", "--disable-component-update",
            "--disable-default-apps", "--proxy-server=http://127.0.0.1:9",
            "--host-resolver-rules=MAP * ~NOTFOUND",
            "--user-data-dir=" + os.path.join(self.dir.name, "profile"),
            "--window-size=1000,%d" % height, "--screenshot=" + picture, "file://" + source]
        if os.geteuid() == 0:
            # chromium's sandbox refuses to run as root.
            command.insert(1, "--no-sandbox")
        # The browser and every process it starts form a group of their
        # own, which goes once the screenshot is made or the time is up.
        browser = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   start_new_session=True)
        try:
            _, complaint = browser.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            complaint = b"chromium took more than 120 s"
        finally:
            try:
                os.killpg(browser.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            browser.wait()
        self.assertTrue(os.path.exists(picture), complaint.decode(errors="replace")[-2000:])
        directory = os.environ.get("TORVIK_REPORT_SCREENSHOTS")
        if keep and directory:
            shutil.copyfile(picture, os.path.join(directory, "report-%s.png" % name))
        width, rows_height, rows = read_png(picture)
        self.assertEqual((width, rows_height), (1000, height))
        ink = sum(1 for row in rows for pixel in row if pixel != (255, 255, 255))
        self.assertGreater(ink, 5000, "the page rendered nearly blank")
        return rows


class PageTest(BrowserTest):
    """The html page in chromium, its bars measured against the figures."""

    def assertBarsInProportion(self, lengths, medians):
        self.assertEqual(len(lengths), len(medians), (lengths, medians))
        scale = max(lengths) / max(medians)
        for length, median in zip(lengths, medians):
            # crispEdges puts each end on a whole pixel.
            self.assertLessEqual(abs(length - median * scale), 1.5, (lengths, medians))

    def test_summary_page(self):
        big, huge = 102400, 1048576
        arguments = [
            self.saved("hdd", output(520, 300, big)), self.saved("hdd", output(521, 301, big)),
            self.saved("hdd", output(520, 300, big)),
            self.saved("hdd", BANNER + test_line() + "Can't create file " + PATH),
            self.saved("usb stick", output(700, 400, big)),
            self.saved("usb stick", output(650, 395, big)),
            self.saved("nvme /D", bypassed(output(400, 250, huge), 0)),
            self.saved("nvme /D", bypassed(output(404, 251, huge), 0)),
            # Writes of 400 and 440 ticks: 47,662.5 and 43,329.6 kbytes per
            # second, 4.8 % either side of their median 45,496.05.
            self.saved("sd card /D", bypassed(output(400, 250, huge), 0)),
            self.saved("sd card /D", bypassed(output(440, 250, huge), 0)),
            self.saved("tmpfs /D", bypassed(output(300, 150, huge), huge)),
        ]
        result = self.run_page("--summary", "--format", "html", *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        page = result.stdout
        self.assertIsNone(SELF_CONTAINED.search(page.decode()))
        summaries = read_csv(self.run_page("--summary", *arguments).stdout)
        # The SVG's bars are in proportion to the medians.
        for name in ("write", "read"):
            bars = re.findall(r'<rect class="bar" data-pass="%s" data-median="([0-9.]+)" x="\d+" '
                              r'y="\d+" width="([0-9.]+)"' % name, page.decode())
            self.assertEqual([median for median, _ in bars],
                             [row[name + "_kbps_median"] for row in summaries])
            widest = max(bars, key=lambda bar: float(bar[1]))
            scale = float(widest[1]) / float(widest[0])
            for median, width in bars:
                self.assertAlmostEqual(float(width), float(median) * scale, delta=0.02)
        # And so are the bars that chromium drew.
        rows = self.screenshot(page, "summary", 640)
        for name in ("write", "read"):
            self.assertBarsInProportion(
                colour_bars(rows, PASS_COLOURS[name]),
                [float(row[name + "_kbps_median"]) for row in summaries])
        for text in (b"cache bypassed, 1048576 kbytes still cached",
                     b"4 runs, 1 failed", b"run 4 (run4.out): status 9: Can&#x27;t create file"):
            self.assertIn(text, page)
        # The verdict with the furthest run's distance from the median: the
        # nvme's writes of 400 and 404 ticks (47,662.5 and 47,190.6) lie
        # 0.5 % from their median, within 2 %; its reads of 250 and 251
        # ticks 0.2 %; the sd card's writes 4.8 %, its reads agree.
        verdicts = re.findall(r'<text class="(\w+)" x="\d+" y="\d+">([^<]*)</text>',
                              page.decode())
        self.assertEqual(verdicts, [("cache", "cache")] * 4 + [
            ("stable", "stable \u00b10.50 %"), ("stable", "stable \u00b10.20 %"),
            ("unstable", "unstable \u00b14.8 %"), ("stable", "stable \u00b10.00 %")])
        self.assertAxisInPlainNumbers(page.decode())
        # Each median in kbytes per second as printed, with separators, and
        # in MiB/s beside it: 76,108.15 / 1024 = 74.32, 6,206.1 / 1024 =
        # 6.06.
        for text in ("76,108.15 \u00b7 74.3 MiB/s", "6,206.1 \u00b7 6.1 MiB/s",
                     "a kbyte is 1024 bytes"):
            self.assertIn(text, page.decode())

    def assertAxisInPlainNumbers(self, page):
        labels = re.findall(r'<text x="[0-9.]+" y="26" text-anchor="middle">([^<]*)</text>', page)
        self.assertGreater(len(labels), 3, page[:2000])
        for label in labels[::2]:
            self.assertRegex(label, r"^[0-9]{1,3}(,[0-9]{3})*$")
        # Every other one may be left out, so that none touches the next.
        for label in labels[1::2]:
            self.assertRegex(label, r"^([0-9]{1,3}(,[0-9]{3})*)?$")
        self.assertIn(",", labels[-1] or labels[-2])

    def test_compare_page(self):
        def table(name, runs):
            path = os.path.join(self.dir.name, name + ".csv")
            arguments = [self.saved(label, output(*ticks)) for label, ticks in runs]
            self.assertEqual(self.run_page("--summary", "-o", path, *arguments).returncode, 0)
            return path
        base = table("base", [("hdd", (164, 90)), ("ssd", (20, 10)), ("old", (5, 5))])
        new = table("new", [("hdd", (200, 90)), ("ssd", (10, 10))])
        result = self.run_page("--compare", base, new, "--format", "html")
        self.assertEqual(result.returncode, 1)
        page = result.stdout
        self.assertIsNone(SELF_CONTAINED.search(page.decode()))
        for text in (b'class="slower"', b'class="faster"', b'class="same"',
                     b"only in BASE: not compared"):
            self.assertIn(text, page)
        # 164 -> 200 ticks: 0.82, 18 % less; 20 -> 10 ticks: twice as fast.
        for text in ("\u00d70.8200 \u00b7 -18 %", "\u00d72.0000 \u00b7 +100 %",
                     "base 554.3 \u00b7 0.54 MiB/s", "new 9,090.9 \u00b7 8.9 MiB/s"):
            self.assertIn(text, page.decode())
        self.assertAxisInPlainNumbers(page.decode())
        compared = read_csv(self.run_page("--compare", base, new).stdout)
        rows = self.screenshot(page, "compare", 420)
        for name in ("write", "read"):
            for side, colours in (("base", BASE_COLOURS), ("new", PASS_COLOURS)):
                self.assertBarsInProportion(
                    colour_bars(rows, colours[name]),
                    [float(row[side + "_kbps_median"]) for row in compared
                     if row["pass"] == name])

    def test_page_of_runs_that_did_not_time_the_drive(self):
        big = 1048576
        arguments = [
            self.saved("btrfs /D", drive_moved(bypassed(output(2000, 1000, big, tick=1)),
                                               300000, big)),
            self.saved("btrfs /D", drive_moved(bypassed(output(2100, 1010, big, tick=1)),
                                               big, big)),
            self.saved("tmpfs /D", bypassed(output(300, 150, big), big)),
            self.saved("hdd", output(520, 300, big)), self.saved("hdd", output(521, 300, big)),
        ]
        result = self.run_page("--summary", "--format", "html", *arguments)
        self.assertEqual(result.returncode, 0)
        page = result.stdout
        self.assertIsNone(SELF_CONTAINED.search(page.decode()))
        summaries = read_csv(self.run_page("--summary", *arguments).stdout)
        sections = page.decode().split("<section>")[1:]
        self.assertIn("run1.out: drive moved less in the write pass: 300000 of 1048576 kbytes",
                      sections[0])
        self.assertIn("drive moved less: the write pass of 1 of 2 runs", sections[0])
        self.assertIn("timed to the millisecond", sections[0])
        self.assertIn("read from memory: up to 1048576 kbytes still cached", sections[1])
        self.assertIn("cache used (no /D)", sections[2])
        self.assertNotRegex(sections[2], r'class="(un)?stable"')
        rows = self.screenshot(page, "warnings", 680)
        for name in ("write", "read"):
            self.assertBarsInProportion(
                colour_bars(rows, PASS_COLOURS[name]),
                [float(row[name + "_kbps_median"]) for row in summaries])

    def test_labels_a_thousandfold_apart_on_a_log_axis(self):
        # A stick of 20,480 kbytes per second (20 MiB/s: 1048576 kbytes in
        # 51,200 ms) beside a drive of 10,485,760 (10 GiB/s: in 100 ms):
        # 512 times as fast. The bounds reach from 1048576000/51201 =
        # 20,479.6 to 1048576000/99 = 10,591,676.8, so the axis runs from
        # 10,000 to 100,000,000, four decades of 330/4 pixels: the stick's
        # bar is 82.5 * log10(2.048) = 25.7 pixels long, not the 0.6 of a
        # linear axis, and the fast one's 82.5 * log10(1048.576) = 249.2.
        big = 1048576
        arguments = [self.saved("stick /D", bypassed(output(51200, 51200, big, tick=1), 0)),
                     self.saved("stick /D", bypassed(output(51200, 51200, big, tick=1), 0)),
                     self.saved("nvme /D", bypassed(output(100, 100, big, tick=1), 0))]
        result = self.run_page("--summary", "--format", "html", *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        page = result.stdout.decode()
        self.assertIn("kbytes per second, log scale", page)
        self.assertIn("the axis is logarithmic", page)
        labels = re.findall(r'<text x="[0-9.]+" y="26" text-anchor="middle">([^<]*)</text>', page)
        # Every other decade is labelled: "100,000,000" is wider than one.
        self.assertEqual(labels, ["10,000", "", "1,000,000", "", "100,000,000"])
        bars = [float(width) for width in re.findall(
            r'<rect class="bar" data-pass="write" data-median="[0-9.]+" x="\d+" y="\d+" '
            r'width="([0-9.]+)"', page)]
        self.assertEqual(len(bars), 2)
        self.assertAlmostEqual(bars[0], 25.7, delta=0.1)
        self.assertAlmostEqual(bars[1], 249.2, delta=0.1)
        rows = self.screenshot(page.encode(), "log", 400)
        for name in ("write", "read"):
            drawn = colour_bars(rows, PASS_COLOURS[name])
            self.assertEqual(len(drawn), 2, drawn)
            for length, expected in zip(drawn, bars):
                self.assertLessEqual(abs(length - expected), 1.5, drawn)
        # Medians within a hundredfold stay on a linear axis.
        page = self.run_page("--summary", "--format", "html", arguments[0],
                             self.saved("disk /D", bypassed(output(512, 512, big, tick=1), 0))
                             ).stdout.decode()
        self.assertNotIn("log scale", page)
        self.assertAxisInPlainNumbers(page)

    def test_fifty_labels(self):
        arguments = [self.saved("host %02d" % n, output(100 + n, 50 + n)) for n in range(50)]
        page = self.run_page("--summary", "--format", "html", *arguments).stdout
        self.assertEqual(page.count(b"<section>"), 50)
        rows = self.screenshot(page, "fifty", 5200, keep=False)
        # Every label's two bars are drawn, each shorter than the one above.
        for name in ("write", "read"):
            bars = colour_bars(rows, PASS_COLOURS[name])
            self.assertEqual(len(bars), 50)
            self.assertEqual(bars, sorted(bars, reverse=True))

    def test_fleet_page(self):
        # An SSD group of four hosts at 909.1 kbytes per second and one at
        # 454.5, the outlier; a group of disks within one tick of each
        # other, none; and a host that gave nothing.
        hosts = {"ssd%d" % n: ("SSD 1", [(100, 100)]) for n in range(4)}
        hosts["odd"] = ("SSD 1", [(200, 200)])
        hosts.update(("hdd%d" % n, ("HDD 2", [(400 + n % 2, 400)])) for n in range(3))
        hosts["gone"] = ("HDD 2", ["Can't create file " + PATH])
        report_csv = fleet_report(self.dir.name, hosts)
        result = self.run_page("--fleet", report_csv, "--format", "html", "--hosts", "absent")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        page = result.stdout.decode()
        self.assertIsNone(SELF_CONTAINED.search(page))
        self.assertIn("<title>Torvik fleet: 2 groups, 1 outlier, 2 missing</title>", page)
        self.assertEqual(page.count("<section>"), 3)
        # 454.5 / 1024 = 0.444 and 909.1 / 1024 = 0.888 MiB/s.
        for text in ("odd, write: 454.5 kbytes per second (0.44 MiB/s), slow, \u00d70.4999 "
                     "(-50 %) of the median",
                     "gone: no complete run: run 1: status 9: Can&#x27;t create file",
                     "absent: no output", "median 909.1 \u00b7 0.89 MiB/s, MAD 0.0"):
            self.assertIn(text, page)
        # Each host is a dot at its rate on its group's axis, the outlier
        # in its own colour.
        dots = re.findall(r'<circle class="(\w+)" data-pass="(\w+)" data-host="(\w+)" '
                          r'data-kbps="([0-9.]+)" cx="([0-9.]+)"', page)
        self.assertEqual(len(dots), 16)
        self.assertEqual([(kind, name, host) for kind, name, host, _, _ in dots
                          if kind == "outlier"], [("outlier", "write", "odd"),
                                                  ("outlier", "read", "odd")])
        ssd = {host: float(x) for _, name, host, _, x in dots if name == "write"
               and host in ("ssd0", "odd")}
        left = CHART_LEFT
        self.assertAlmostEqual((ssd["odd"] - left) / (ssd["ssd0"] - left), 454.5 / 909.1,
                               delta=0.002)
        # chromium draws two dots of the outlier's colour, each as far left
        # of the SSD hosts' dots of its pass as the page says.
        rows = self.screenshot(page.encode(), "fleet", 600)
        spots = colour_spots(rows, FLEET_OUTLIER_COLOUR)
        self.assertEqual(len(spots), 2, spots)
        for (x, y), name in zip(spots, ("write", "read")):
            beside = [spot for spot in colour_spots(rows, PASS_COLOURS[name])
                      if abs(spot[1] - y) < 20]
            self.assertTrue(beside, (name, spots))
            # The median's line cuts the SSD hosts' dots in halves, as
            # far left of it as right.
            centre = sum(spot[0] for spot in beside) / len(beside)
            self.assertLessEqual(abs(centre - x - (ssd["ssd0"] - ssd["odd"])), 2,
                                 (name, spots, beside))


if __name__ == "__main__":
    unittest.main()

"""Tests of tools/torvik-report: python3 -m unittest torvik_report_test, run
from tools/. TORVIK_PROGRAM names the built program for the tests that read
its real output (CTest sets it); without it they are skipped."""

import csv
import html
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(TOOLS_DIR, "torvik-report")
PROGRAM = os.environ.get("TORVIK_PROGRAM", "")


def load_tool():
    loader = importlib.machinery.SourceFileLoader("torvik_report", TOOL)
    spec = importlib.util.spec_from_loader("torvik_report", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


report = load_tool()

PATH = "/data/$$0$21$.$gh"


def test_line(path=PATH, comp=10):
    return "Test on file %s, compression %d\n" % (path, comp)


def pass_text(label, kbytes, ticks, tick=55):
    """One pass as the program prints it (run.cpp's TimedPass), timed in
    ticks of tick ms (1 for a /D run timed to the millisecond)."""
    ms = ticks * tick
    text = "\n%s %5d kbytes   %6.2f seconds\n" % (label, kbytes, ms / 1000.0)
    if ticks == 0:
        return text + report.TOO_SHORT
    return text + "%s rate         %7.1f kbytes per second\n" % (label, kbytes * 1000.0 / ms)


def output(write_ticks, read_ticks, kbytes=5000, path=PATH, comp=10, tick=55):
    """A complete run's output."""
    return (report.BANNER + test_line(path, comp) + pass_text("Writing", kbytes, write_ticks, tick)
            + pass_text("Reading", kbytes, read_ticks, tick) + "\ncomplete")


def pass_fields(row, name):
    return tuple(row[name + "_" + field] for field in report.PASS_FIELDS)


def formatted(message):
    """A message of the table as the program raises it for the test file."""
    return message.replace("%s", PATH, 1).replace("%d", "42")


class WorkedExampleTest(unittest.TestCase):
    def test_default_run_of_164_and_90_ticks(self):
        text = output(164, 90)
        for line in ("Writing  5000 kbytes     9.02 seconds\n",
                     "Writing rate           554.3 kbytes per second\n",
                     "Reading  5000 kbytes     4.95 seconds\n",
                     "Reading rate          1010.1 kbytes per second\n"):
            self.assertIn(line, text)
        row = report.parse_output(text, "disk")
        self.assertEqual((row["label"], row["status"], row["path"], row["comp"], row["kbytes"],
                          row["message"]), ("disk", 0, PATH, 10, 5000, ""))
        # 5000 kbytes in more than 163 and less than 165 ticks; in more than
        # 89 and less than 91.
        self.assertEqual(pass_fields(row, "write"), ("9.02", 164, "554.3", "550.9", "557.8"))
        self.assertEqual(pass_fields(row, "read"), ("4.95", 90, "1010.1", "999.0", "1021.5"))

    def test_crlf_lines_give_the_same_row(self):
        for text in (output(164, 90), output(3, 0),
                     report.BANNER + test_line() + "\nWriting  5000 kbytes   "
                     + formatted("Disk full writing file %s")):
            with self.subTest(text=text[-30:]):
                self.assertEqual(report.parse_output(text.replace("\n", "\r\n")),
                                 report.parse_output(text))


class TickTest(unittest.TestCase):
    def test_bounds_by_ticks(self):
        # (kbytes, ticks, write_s, write_kbps, low, high)
        cases = [
            (5000, 0, "0.00", "", "90909.0", ""),   # "Too short file": < 1 tick
            (5000, 1, "0.06", "90909.1", "45454.5", ""),  # > 0 ticks: no upper bound
            (5000, 2, "0.11", "45454.5", "30303.0", "90909.1"),  # a factor of three
            (64, 7, "0.39", "166.2", "145.4", "194.0"),
            (2097151, 1000, "55.00", "38130.0", "38091.9", "38168.2"),
        ]
        for kbytes, ticks, seconds, rate, low, high in cases:
            with self.subTest(kbytes=kbytes, ticks=ticks):
                row = report.parse_output(output(ticks, ticks, kbytes))
                self.assertEqual(row["status"], 0, row["message"])
                expected = (seconds, ticks, rate, low, high)
                self.assertEqual(pass_fields(row, "write"), expected)
                self.assertEqual(pass_fields(row, "read"), expected)

    def test_too_short_pass_has_only_a_lower_bound(self):
        text = output(0, 0, 1)
        self.assertIn("\nWriting     1 kbytes     0.00 seconds\nToo short file - cannot compute "
                      "exact operation time\nTry to increase file length by specifing greater "
                      "/L:length\n", text)
        row = report.parse_output(text)
        self.assertEqual(row["status"], 0)
        self.assertEqual(pass_fields(row, "write"), ("0.00", 0, "", "18.1", ""))

    def test_figures_that_do_not_fit_the_clock_are_unreadable(self):
        good = output(164, 90)
        cases = [
            ("seconds no multiple of a tick", good.replace("9.02 seconds", "9.04 seconds")),
            ("rate not from the seconds", good.replace("554.3", "555.3")),
            ("rate of a too short pass", output(0, 90).replace(
                report.TOO_SHORT, "Writing rate           554.3 kbytes per second\n")),
            ("a length padded past its field", good.replace("Writing  5000", "Writing   5000")),
            ("a length short of its field", good.replace("Writing  5000", "Writing 5000")),
            ("passes of two lengths", good.replace("Reading  5000 kbytes     4.95",
                                                   "Reading  4000 kbytes     4.95")),
            ("text after complete", good + "\n"),
            ("two write passes", good.replace("\nReading", "\nWriting", 1)),
        ]
        for what, text in cases:
            with self.subTest(what):
                row = report.parse_output(text)
                self.assertEqual(row["status"], "", row)
                self.assertNotEqual(row["message"], "")


class FailureTest(unittest.TestCase):
    def test_each_message_of_the_table_ends_a_run_with_its_status(self):
        for message, status in report.MESSAGES.items():
            with self.subTest(message=message):
                text = (report.BANNER + test_line() + "\nWriting  5000 kbytes   "
                        + formatted(message))
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["message"]), (status, formatted(message)))
                self.assertEqual((row["path"], row["kbytes"], row["write_s"]), (PATH, 5000, ""))

    def test_failures_where_the_program_raises_them(self):
        write = pass_text("Writing", 5000, 164)
        head = report.BANNER + test_line()
        # (text, status, message, kbytes, write_ticks, file_left): a failure
        # after the test line leaves the file unless the create made none of
        # the run's own or the name is no longer the run's file.
        cases = [
            (head + "Can't create file " + PATH, 9, "Can't create file " + PATH, "", "", "no"),
            (report.BANNER + "Not enough memory", 36, "Not enough memory", "", "", "no"),
            (head + "\nWriting  5000 kbytes   Not enough memory", 36,
             "Not enough memory", 5000, "", "yes"),
            (head + write + "File %s not found" % PATH, 47, "File %s not found" % PATH,
             5000, 164, "no"),
            (head + write + "Bad file name " + PATH, 30, "Bad file name " + PATH,
             5000, 164, "yes"),
            (head + write + "\nReading  5000 kbytes   File %s is too short" % PATH, 180,
             "File %s is too short" % PATH, 5000, 164, "yes"),
            (head + write + "\nReading  5000 kbytes   Assertion failed at '..\\GEN\\CLOCK' line 7",
             122, "Assertion failed at '..\\GEN\\CLOCK' line 7", 5000, 164, "yes"),
            (report.BANNER + "Assertion failed at 'TORVIK' line 213", 122,
             "Assertion failed at 'TORVIK' line 213", "", "", "no"),
            # A close (or the closing flush of the write pass) that the
            # system refuses shows the system's own text.
            (head + write + "Bad file descriptor", 101, "Bad file descriptor", 5000, 164, "yes"),
            (head + write + "Input/output error", 102, "Input/output error", 5000, 164, "yes"),
            (head + write + "Disk full writing file " + PATH, 221,
             "Disk full writing file " + PATH, 5000, 164, "yes"),
            (output(164, 90).replace("\ncomplete", "Input/output error"), 102,
             "Input/output error", 5000, 164, "yes"),
            # So does a write or a read that the system refuses, right after
            # the pass's header.
            (head + "\nWriting  5000 kbytes   Invalid argument", 102, "Invalid argument", 5000, "",
             "yes"),
            (head + write + "\nReading  5000 kbytes   Input/output error", 102,
             "Input/output error", 5000, 164, "yes"),
            (output(164, 90).replace("complete", "MemRelease is faulted"), 90,
             "MemRelease is faulted", 5000, 164, "yes"),
        ]
        for text, status, message, kbytes, ticks, left in cases:
            with self.subTest(message=message):
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["message"], row["kbytes"],
                                  row["write_ticks"], row["file_left"]),
                                 (status, message, kbytes, ticks, left))

    def test_command_line_faults(self):
        cases = [
            (report.BANNER + "\nUnknown option '/X'\n" + report.USAGE_TEXT, 106,
             "Unknown option '/X'"),
            (report.BANNER + "\nDuplicated path specification\n/a/\n/b/\n" + report.USAGE_TEXT,
             106, "Duplicated path specification\n/a/\n/b/"),
            (report.BANNER + report.USAGE_TEXT, 0, "help: the usage text, no run"),
            (report.BANNER + "\n", 1,
             "a formatted text reached 1023 characters: nothing more shown"),
        ]
        for text, status, message in cases:
            with self.subTest(message=message):
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["message"], row["file_left"]),
                                 (status, message, "no"))

    def test_texts_that_are_no_failure_of_the_run(self):
        write = pass_text("Writing", 5000, 164)
        head = report.BANNER + test_line()
        cases = [
            # A file message names the test file.
            head + "Can't create file /elsewhere/x",
            # A system's text comes only where a pass moves or closes its
            # file.
            head + "Input/output error",
            # A system's text is one line.
            head + write + "Input/output error\nmore",
            # Not the whole usage text after a complaint.
            report.BANNER + "\nUnknown option '/X'\n" + report.USAGE_TEXT[:-1],
        ]
        for text in cases:
            with self.subTest(text=text[-40:]):
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["file_left"]), ("", ""), row)


class UnreadableTest(unittest.TestCase):
    def test_every_cut_of_a_complete_run_is_an_error_row(self):
        for text in (output(164, 90), output(0, 0, 1), output(164, 90).replace("\n", "\r\n")):
            for end in range(len(text)):
                with self.subTest(cut=text[:end][-20:]):
                    row = report.parse_output(text[:end])
                    self.assertEqual(row["status"], "")
                    self.assertNotEqual(row["message"], "")

    def test_a_run_stopped_mid_pass_keeps_what_it_read(self):
        # Ctrl-C during the read pass: its header is the last text.
        text = report.BANNER + test_line() + pass_text("Writing", 5000, 164) + \
            "\nReading  5000 kbytes   "
        row = report.parse_output(text)
        self.assertEqual(row["status"], "")
        self.assertIn("cut off", row["message"])
        self.assertEqual((row["path"], row["write_kbps"], row["read_s"]), (PATH, "554.3", ""))

    def test_other_texts(self):
        cases = [
            ("empty", ""),
            ("dd", "5000+0 records in\n5000+0 records out\n163840000 bytes (164 MB, 156 MiB) "
                   "copied, 0.1 s, 1.6 GB/s\n"),
            ("fio", "seqwrite: (g=0): rw=write, bs=(R) 32.0KiB-32.0KiB\nRun status group 0\n"),
            ("another version", output(164, 90).replace("Version 1.0", "Version 2.0")),
            ("banner alone", report.BANNER),
            ("bytes", "\x00\xff\ufffd"),
        ]
        for what, text in cases:
            with self.subTest(what):
                row = report.parse_output(text)
                self.assertEqual(row["status"], "")
                self.assertNotEqual(row["message"], "")


def run_tool(*args, stdin=b"", cwd=None):
    return subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True,
                          timeout=60, check=False, cwd=cwd)


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def save(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(text.encode("utf-8"))
        return path

    def test_rows_labels_and_statuses(self):
        good = self.save("a.out", output(164, 90))
        failed = self.save("b.out", report.BANNER + test_line() + "Can't create file " + PATH)
        result = run_tool(good, "host-b=" + failed, "-", stdin=output(3, 4).encode())
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        rows = list(csv.DictReader(io.StringIO(result.stdout.decode())))
        self.assertEqual([(r["label"], r["status"]) for r in rows],
                         [("a.out", "0"), ("host-b", "9"), ("-", "0")])
        self.assertEqual(list(rows[0]), list(report.COLUMNS))

    def test_an_unreadable_input_is_a_row_and_status_1(self):
        cut = self.save("cut.out", output(164, 90)[:150])
        result = run_tool(cut, os.path.join(self.dir.name, "missing.out"),
                          self.save("empty.out", ""))
        self.assertEqual((result.returncode, result.stderr), (1, b""))
        rows = list(csv.DictReader(io.StringIO(result.stdout.decode())))
        self.assertEqual([(r["label"], r["status"]) for r in rows],
                         [("cut.out", ""), ("missing.out", ""), ("empty.out", "")])
        self.assertIn("cannot read", rows[1]["message"])

    def test_usage_errors(self):
        for args in ([], ["--format", "xml", "-"], ["--bogus", "-"]):
            with self.subTest(args=args):
                result = run_tool(*args)
                self.assertEqual((result.returncode, result.stdout), (2, b""))

    def test_json_and_markdown(self):
        path = self.save("a.out", output(164, 0))
        # A name with "=" in it is read with a label, or an empty one.
        odd = self.save("x=y.out", output(1, 1))
        result = run_tool("--format", "json", "1.5=" + path, "=" + odd)
        self.assertEqual(result.returncode, 0)
        rows = json.loads(result.stdout)
        self.assertEqual([r["label"] for r in rows], ["1.5", "x=y.out"])
        self.assertEqual((rows[0]["status"], rows[0]["write_kbps_low"], rows[0]["read_kbps"],
                          rows[0]["read_kbps_high"]), (0, 550.9, None, None))
        self.assertEqual(rows[0]["write_s"], 9.02)
        dup = self.save("dup.out", report.BANNER + "\nDuplicated path specification\n/a|b/\n"
                        "/c/\n" + report.USAGE_TEXT)
        out = os.path.join(self.dir.name, "report.md")
        result = run_tool("--format", "md", "-o", out, path, dup)
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        with open(out, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 4)
        self.assertEqual(lines[0], "| " + " | ".join(report.COLUMNS) + " |")
        # The columns after file_left are empty for a command-line fault.
        after = len(report.COLUMNS) - report.COLUMNS.index("file_left") - 1
        self.assertTrue(lines[3].endswith(
            "| Duplicated path specification<br>/a\\|b/<br>/c/ | no |" + "  |" * after), lines[3])
        self.assertEqual([len(re.findall(r"(?<!\\)\|", line)) for line in lines],
                         [len(report.COLUMNS) + 1] * 4)


def read_png(path):
    """(width, height, rows of (r, g, b) pixels) of an 8-bit RGB or RGBA PNG
    without interlacing, as chromium writes its screenshots."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    position, chunks, header = 8, [], None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("a PNG this reader does not know: %r" % (header,))
    size = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * size
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - size] if i >= size else 0
            up = previous[i]
            corner = previous[i - size] if i >= size else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                near = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + near) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, size)])
        previous = line
    return width, height, rows


def colour_bars(rows, colour):
    """The bars of one colour from top to bottom: the longest run of that
    very colour in each band of rows where it appears."""
    rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    bars, band, gap = [], None, 0
    for row in rows + [[]] * 6:
        longest = run = 0
        for pixel in row:
            run = run + 1 if pixel == rgb else 0
            longest = max(longest, run)
        if longest > 2:
            band = longest if band is None else max(band, longest)
            gap = 0
        elif band is not None:
            # A dot or the interval's line can cut a short bar's rows: a
            # bar ends only after a few rows without its colour.
            gap += 1
            if gap > 5:
                bars.append(band)
                band = None
    return bars


def colour_spots(rows, colour):
    """The centres (x, y) of the patches of exactly one colour, each a set of
    touching pixels of it, from top to bottom."""
    rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    left = {(x, y) for y, row in enumerate(rows) for x, pixel in enumerate(row) if pixel == rgb}
    spots = []
    while left:
        todo = [left.pop()]
        patch = []
        while todo:
            x, y = todo.pop()
            patch.append((x, y))
            for near in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if near in left:
                    left.remove(near)
                    todo.append(near)
        spots.append((sum(x for x, _ in patch) / len(patch), sum(y for _, y in patch) / len(patch)))
    return sorted(spots, key=lambda spot: (spot[1], spot[0]))


SELF_CONTAINED = re.compile(r"<script|\bon\w+=|\b(?:src|href)\s*=|url\(|@import|https?:", re.I)


class PageTest(unittest.TestCase):
    """The html page in a real browser: chromium, headless, renders it to a
    PNG, whose bars are measured against the figures."""

    @classmethod
    def setUpClass(cls):
        cls.browser = shutil.which("chromium")
        if cls.browser is None:
            raise unittest.SkipTest("chromium is not installed (make test installs it as root, "
                                    "before the tests start)")

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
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
            self.browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
            "--disable-dev-shm-usage",
            "--force-device-scale-factor=1", "--no-first-run", "--disable-sync",
            "--disable-background-networking", "--disable-component-update",
            "--disable-default-apps", "--proxy-server=http://127.0.0.1:9",
            "--host-resolver-rules=MAP * ~NOTFOUND",
            "--user-data-dir=" + os.path.join(self.dir.name, "profile"),
            "--window-size=1000,%d" % height, "--screenshot=" + picture, "file://" + source]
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
            self.saved("hdd", report.BANNER + test_line() + "Can't create file " + PATH),
            self.saved("usb stick", output(700, 400, big)),
            self.saved("usb stick", output(650, 395, big)),
            self.saved("nvme /D", bypassed(output(400, 250, huge), 0)),
            self.saved("nvme /D", bypassed(output(404, 251, huge), 0)),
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
                colour_bars(rows, report.PASS_COLOURS[name]),
                [float(row[name + "_kbps_median"]) for row in summaries])
        for text in (b"unstable", b"stable", b"cache bypassed, 1048576 kbytes still cached",
                     b"4 runs, 1 failed", b"run 4 (run4.out): status 9: Can&#x27;t create file"):
            self.assertIn(text, page)
        self.assertAxisInPlainNumbers(page.decode())
        # Each median in kbytes per second as printed, with separators, and
        # in MB/s beside it.
        for text in ("76,108.15 \u00b7 76.1 MB/s", "6,206.1 \u00b7 6.2 MB/s",
                     "1 MB = 1000 kbytes"):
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
                     "base 554.3 \u00b7 0.55 MB/s", "new 9,090.9 \u00b7 9.1 MB/s"):
            self.assertIn(text, page.decode())
        self.assertAxisInPlainNumbers(page.decode())
        compared = read_csv(self.run_page("--compare", base, new).stdout)
        rows = self.screenshot(page, "compare", 420)
        for name in ("write", "read"):
            for side, colours in (("base", report.BASE_COLOURS), ("new", report.PASS_COLOURS)):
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
                colour_bars(rows, report.PASS_COLOURS[name]),
                [float(row[name + "_kbps_median"]) for row in summaries])

    def test_fifty_labels(self):
        arguments = [self.saved("host %02d" % n, output(100 + n, 50 + n)) for n in range(50)]
        page = self.run_page("--summary", "--format", "html", *arguments).stdout
        self.assertEqual(page.count(b"<section>"), 50)
        rows = self.screenshot(page, "fifty", 5200, keep=False)
        # Every label's two bars are drawn, each shorter than the one above.
        for name in ("write", "read"):
            bars = colour_bars(rows, report.PASS_COLOURS[name])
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
        for text in ("odd, write: 454.5 kbytes per second, slow, \u00d70.4999 (-50 %) of the "
                     "median", "gone: no complete run: run 1: status 9: Can&#x27;t create file",
                     "absent: no output", "median 909.1, MAD 0.0"):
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
        left = report.CHART_LEFT
        self.assertAlmostEqual((ssd["odd"] - left) / (ssd["ssd0"] - left), 454.5 / 909.1,
                               delta=0.002)
        # chromium draws two dots of the outlier's colour, each as far left
        # of the SSD hosts' dots of its pass as the page says.
        rows = self.screenshot(page.encode(), "fleet", 600)
        spots = colour_spots(rows, report.FLEET_OUTLIER_COLOUR)
        self.assertEqual(len(spots), 2, spots)
        for (x, y), name in zip(spots, ("write", "read")):
            beside = [spot for spot in colour_spots(rows, report.PASS_COLOURS[name])
                      if abs(spot[1] - y) < 20]
            self.assertTrue(beside, (name, spots))
            # The median's line cuts the SSD hosts' dots in halves, as
            # far left of it as right.
            centre = sum(spot[0] for spot in beside) / len(beside)
            self.assertLessEqual(abs(centre - x - (ssd["ssd0"] - ssd["odd"])), 2,
                                 (name, spots, beside))


def tmpfs_at(directory):
    """Whether a tmpfs is mounted at directory (Linux)."""
    try:
        with open("/proc/self/mounts", encoding="utf-8", errors="replace") as f:
            return any(line.split()[1:3] == [directory, "tmpfs"] for line in f)
    except OSError:
        return False


@unittest.skipUnless(PROGRAM, "TORVIK_PROGRAM names no program")
class ProgramOutputTest(unittest.TestCase):
    """The program's real output, read back: the row's status is the
    program's own exit status."""

    def run_program(self, *args, where=None):
        with tempfile.TemporaryDirectory(dir=where) as work:
            result = subprocess.run([PROGRAM, *args], cwd=work, capture_output=True,
                                    timeout=120, check=False)
            self.assertEqual(os.listdir(work), [])
        row = report.parse_output(result.stdout.decode("utf-8", errors="replace"))
        self.assertEqual(row["status"], result.returncode, row["message"])
        return row

    def test_complete_run(self):
        row = self.run_program("/L:64", "/C:30")
        self.assertEqual((row["path"], row["comp"], row["kbytes"], row["message"]),
                         ("$$0$21$.$gh", 30, 64, ""))
        # The default run is timed in 55 ms ticks, of the one buffer.
        self.assertEqual((row["data"], row["tick_ms"], row["write_drive_kbytes"]),
                         ("repeated", 55, ""))
        for name in ("write", "read"):
            self.assertNotEqual(row[name + "_kbps_low"], "")

    def test_drive_run(self):
        row = self.run_program("/L:64", "/D")
        self.assertEqual((row["status"], row["kbytes"], row["cache"]), (0, 64, "bypassed"))
        self.assertIn(row["cached_kbytes"], range(65))

    def test_drive_run_of_unique_blocks_in_milliseconds(self):
        # Timed to the millisecond: a pass of 1 to 4 ms prints 0.00 seconds
        # and a rate; "Drive moved" follows each pass where the system tells.
        row = self.run_program("/L:2048", "/D", "/U")
        self.assertEqual((row["status"], row["kbytes"], row["cache"]), (0, 2048, "bypassed"))

    @unittest.skipUnless(tmpfs_at("/dev/shm") and os.access("/dev/shm", os.W_OK),
                         "no writable tmpfs at /dev/shm here")
    def test_drive_run_on_tmpfs_says_the_file_was_in_memory(self):
        row = self.run_program("/L:64", "/d", where="/dev/shm")
        self.assertEqual((row["status"], row["cache"], row["cached_kbytes"]), (0, "bypassed", 64))

    def test_missing_directory(self):
        with tempfile.TemporaryDirectory() as work:
            directory = os.path.join(work, "missing") + "/"
            row = self.run_program(directory, "/L:1")
        path = directory + "$$0$21$.$gh"
        self.assertEqual((row["status"], row["path"], row["message"], row["file_left"]),
                         (9, path, "Can't create file " + path, "no"))

    def test_a_failure_that_leaves_the_file_says_so(self):
        # The directory \\x takes the write pass's file; the read pass reads
        # the name as a handle number, 0: "Bad file name", the file left.
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "\\\\x"))
            result = subprocess.run([PROGRAM, "\\\\x/", "/L:1"], cwd=work, capture_output=True,
                                    timeout=120, check=False)
            left = os.path.exists(os.path.join(work, "\\\\x", "$$0$21$.$gh"))
        row = report.parse_output(result.stdout.decode("utf-8", errors="replace"))
        self.assertEqual((row["status"], result.returncode, row["file_left"], left),
                         (30, 30, "yes", True), row["message"])

    def test_command_line(self):
        cases = [
            (("/X",), 106, "Unknown option '/X'"),
            (("/L:0",), 106, "File length specification error : out of range 1..2097151"),
            (("/D", "/d"), 106, "Option /D duplicated"),
            (("/?",), 0, "help: the usage text, no run"),
            (("/" + "x" * 1100,), 1,
             "a formatted text reached 1023 characters: nothing more shown"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args[0][:10]):
                row = self.run_program(*args)
                self.assertEqual((row["status"], row["message"]), (status, message))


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


def unflushed(text):
    """A /D run's output whose write pass the system could not flush: the
    note of all of the file after its lines."""
    kbytes = re.search(r"Writing +(\d+) kbytes", text).group(1)
    return text.replace("\nReading", "Cache not bypassed for %s of %s kbytes\n\nReading"
                        % (kbytes, kbytes), 1)


class DriveRunTest(unittest.TestCase):
    def test_cache_columns(self):
        # (what, text, status, cache, cached_kbytes)
        cases = [
            ("default run", output(164, 90), 0, "used", ""),
            ("/D on a drive", bypassed(output(164, 90)), 0, "bypassed", 0),
            ("/D on tmpfs", bypassed(output(164, 90), 5000), 0, "bypassed", 5000),
            ("/D, part still cached", bypassed(output(164, 90), 12), 0, "bypassed", 12),
            ("/D, a too short read", bypassed(output(3, 0, 64), 64), 0, "bypassed", 64),
            ("/D, the flush refused inside the write pass",
             bypassed(report.BANNER + test_line()) + "\nWriting  5000 kbytes   Input/output error",
             102, "bypassed", 0),
            ("/D, no room at the flush", bypassed(report.BANNER + test_line())
             + "\nWriting  5000 kbytes   Disk full writing file " + PATH, 221, "bypassed", 0),
            ("/D, the read pass's close refused after the note",
             bypassed(output(164, 90), 7).replace("\ncomplete", "Input/output error"), 102,
             "bypassed", 7),
            ("a failure before the test line", report.BANNER + "Not enough memory", 36, "", ""),
        ]
        for what, text, status, cache, cached in cases:
            with self.subTest(what):
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["cache"], row["cached_kbytes"]),
                                 (status, cache, cached), row["message"])

    def test_notes_that_do_not_fit_are_unreadable(self):
        cases = [
            ("a note in a default run", output(164, 90).replace(
                "\ncomplete", "Cache not bypassed for 1 of 5000 kbytes\n\ncomplete")),
            ("more cached than the file", bypassed(output(164, 90), 5001)),
            ("another file's length", bypassed(output(164, 90), 1).replace("of 5000", "of 4000")),
            ("a leading zero", bypassed(output(164, 90), 1).replace("for 1 of", "for 01 of")),
            ("the note before the read pass", bypassed(output(164, 90)).replace(
                "\nReading", "Cache not bypassed for 1 of 5000 kbytes\n\nReading")),
            ("two notes", bypassed(output(164, 90), 1).replace(
                "\ncomplete", "Cache not bypassed for 1 of 5000 kbytes\n\ncomplete")),
        ]
        for what, text in cases:
            with self.subTest(what):
                row = report.parse_output(text)
                self.assertEqual(row["status"], "", row)

    def test_every_cut_of_a_bypassed_run_is_an_error_row(self):
        text = bypassed(output(164, 90), 5000)
        for end in range(len(text)):
            with self.subTest(cut=text[:end][-20:]):
                self.assertEqual(report.parse_output(text[:end])["status"], "")


class UniqueDriveLineTest(unittest.TestCase):
    """/U's test line, the drive lines of /D, the write pass's note and the
    millisecond clock of /D."""

    def test_new_columns(self):
        big = 1048576
        ms_run = bypassed(output(2000, 1000, big, tick=1))
        # (what, text, data, write_drive_kbytes, read_drive_kbytes, tick_ms,
        #  write_cached_kbytes, cached_kbytes)
        cases = [
            ("default run", output(164, 90), "repeated", "", "", 55, "", ""),
            ("/U alone", unique(output(164, 90)), "unique", "", "", 55, "", ""),
            ("/D, no drive line", bypassed(output(164, 90)), "repeated", "", "", 55, 0, 0),
            ("/D /U", unique(ms_run), "unique", "", "", 1, 0, 0),
            ("/D, both drive lines", drive_moved(ms_run, big, 1000), "repeated", big, 1000, 1,
             0, 0),
            ("/D, a drive line after the read pass's note",
             drive_moved(bypassed(ms_run, 7), None, 12), "repeated", "", 12, 1, 0, 7),
            ("/D, the write pass not flushed", drive_moved(unflushed(ms_run), 0), "repeated", 0,
             "", 1, big, 0),
            ("/D /U, all of it", drive_moved(unique(bypassed(unflushed(ms_run), 9)), 5, 6),
             "unique", 5, 6, 1, big, 9),
            ("a failure before the test line", report.BANNER + "Not enough memory",
             "", "", "", "", "", ""),
        ]
        for what, text, data, write, read, tick, write_cached, cached in cases:
            with self.subTest(what):
                row = report.parse_output(text)
                self.assertEqual(row["status"], 0 if "complete" in text else 36, row["message"])
                self.assertEqual((row["data"], row["write_drive_kbytes"], row["read_drive_kbytes"],
                                  row["tick_ms"], row["write_cached_kbytes"],
                                  row["cached_kbytes"]),
                                 (data, write, read, tick, write_cached, cached))

    def test_bounds_of_a_pass_timed_to_the_millisecond(self):
        # (text, write fields, read fields)
        cases = [
            # 1048576 kbytes in more than 1999 and less than 2001 ms:
            # 1048576000/2001 = 524025.98 down, 1048576000/1999 = 524550.27
            # up; the read of 1000 ms between /1001 and /999.
            (unique(bypassed(output(2000, 1000, 1048576, tick=1))),
             ("2.00", 2000, "524288.0", "524025.9", "524550.3"),
             ("1.00", 1000, "1048576.0", "1047528.4", "1049625.7")),
            # 9021 ms: no 55 ms ticks, so a /D run without a marker too is
            # read in milliseconds. Its seconds and rate (554.3) fit 9020 ms
            # as well, and 9020 is nearer the rate: the bounds span both,
            # 5000000/9022 = 554.20 to 5000000/9019 = 554.39. A read of 3
            # ms prints 0.00 seconds, with a rate: 5000000/4 to 5000000/2.
            (bypassed(output(9021, 3, tick=1)),
             ("9.02", 9020, "554.3", "554.2", "554.4"),
             ("0.00", 3, "1666666.7", "1250000.0", "2500000.0")),
            # Less than 1 ms: "Too short file", at least 5000000/1.
            (unique(bypassed(output(1, 0, tick=1))),
             ("0.00", 1, "5000000.0", "2500000.0", ""),
             ("0.00", 0, "", "5000000.0", "")),
        ]
        for text, write, read in cases:
            with self.subTest(text=text[120:200]):
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["tick_ms"]), (0, 1), row["message"])
                self.assertEqual(pass_fields(row, "write"), write)
                self.assertEqual(pass_fields(row, "read"), read)

    def test_a_drive_run_that_fits_55_ms_ticks(self):
        # Without a line that only the millisecond clock's program prints,
        # figures that fit 55 ms ticks are read in them, as an output of
        # the program before it (whose /D was timed so) always was: bounds
        # that hold either way. A drive line says the clock was 1 ms.
        text = bypassed(output(164, 90))
        row = report.parse_output(text)
        self.assertEqual((row["tick_ms"], row["write_ticks"], row["write_kbps_low"]),
                         (55, 164, "550.9"))
        row = report.parse_output(drive_moved(text, 5000))
        # 9020 ms, whose seconds and rate fit 9021 ms too: 5000000/9022 =
        # 554.20 to 5000000/9019 = 554.39.
        self.assertEqual((row["status"], row["tick_ms"], row["write_ticks"],
                          row["write_kbps_low"], row["write_kbps_high"]),
                         (0, 1, 9020, "554.2", "554.4"), row["message"])

    def test_texts_that_do_not_fit(self):
        ms_run = bypassed(output(2000, 1000, 1048576, tick=1))
        cases = [
            ("milliseconds without /D", output(2000, 1000, 1048576, tick=1)),
            ("a drive line without /D", drive_moved(output(164, 90), 5000)),
            ("unique blocks before the cache", ms_run.replace(
                ", cache bypassed", ", unique blocks, cache bypassed")),
            ("the drive line before the note", bypassed(ms_run, 7).replace(
                "Cache not bypassed for 7 of 1048576 kbytes\n",
                "Drive moved 7 kbytes\nCache not bypassed for 7 of 1048576 kbytes\n")),
            ("two drive lines", drive_moved(drive_moved(ms_run, 5), 5)),
            ("a leading zero", drive_moved(ms_run, 5).replace("moved 5 ", "moved 05 ")),
            ("a negative count", drive_moved(ms_run, 5).replace("moved 5 ", "moved -5 ")),
            ("20 digits", drive_moved(ms_run, 5).replace("moved 5 ", "moved " + "9" * 20 + " ")),
            ("a write note of part of the file", unflushed(ms_run).replace(
                "for 1048576 of", "for 1048575 of", 1)),
            ("a rate that fits no count of milliseconds", ms_run.replace("524288.0", "524300.0")),
        ]
        for what, text in cases:
            with self.subTest(what):
                row = report.parse_output(text)
                self.assertEqual(row["status"], "", row)
                self.assertNotEqual(row["message"], "")

    def test_failures_after_the_drive_line(self):
        text = drive_moved(bypassed(output(2000, 1000, 1048576, tick=1), 3), 10, 20)
        cases = [
            # The read pass's close refused after its drive line.
            (text.replace("\ncomplete", "Input/output error"), 102, 20),
            # The read pass's open after the write pass's drive line.
            (text.split("\nReading")[0] + "File %s not found" % PATH, 47, ""),
        ]
        for failed, status, read in cases:
            with self.subTest(status=status):
                row = report.parse_output(failed)
                self.assertEqual((row["status"], row["write_drive_kbytes"],
                                  row["read_drive_kbytes"], row["tick_ms"]),
                                 (status, 10, read, 1), row["message"])

    def test_every_cut_of_a_run_with_every_line_is_an_error_row(self):
        text = drive_moved(unique(bypassed(unflushed(bypassed(output(2000, 7, 64, tick=1))), 7)),
                           64, 3)
        self.assertEqual(report.parse_output(text)["status"], 0)
        for end in range(len(text)):
            with self.subTest(cut=text[:end][-20:]):
                self.assertEqual(report.parse_output(text[:end])["status"], "")


def read_csv(data):
    return list(csv.DictReader(io.StringIO(data.decode("utf-8", errors="surrogateescape"),
                                           newline="")))


class HostileInputTest(unittest.TestCase):
    """Outputs that a careless user or an attacker could hand over: each is
    one row, never a traceback, in every format."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def save(self, name, data):
        path = os.path.join(os.fsencode(self.dir.name), os.fsencode(name))
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return os.fsdecode(path)

    def test_figures_with_more_digits_than_the_program_prints(self):
        good = output(164, 90)
        cases = [
            ("5000-digit comp", good.replace("compression 10", "compression " + "9" * 5000)),
            ("5000-digit length", good.replace("Writing  5000", "Writing " + "9" * 5000)),
            ("400-digit seconds", good.replace("   9.02 seconds", "9" * 400 + ".02 seconds")),
            ("400-digit rate", good.replace("  554.3 kbytes", "9" * 400 + ".3 kbytes")),
            ("5000-digit cached count", bypassed(output(164, 90), 1).replace(
                "for 1 of", "for %s of" % ("9" * 5000))),
        ]
        for what, text in cases:
            with self.subTest(what):
                row = report.parse_output(text)
                self.assertEqual(row["status"], "", row["message"])
                result = run_tool(self.save("digits.out", text))
                self.assertEqual((result.returncode, result.stderr), (1, b""))
                self.assertEqual(len(read_csv(result.stdout)), 1)

    def test_paths_with_line_ends_and_markup(self):
        # (what, directory): each a genuine run's output in that directory.
        cases = [
            ("line feed", "/data/a\nb/"),
            ("carriage return", "/data/a\rb/"),
            ("the test line's own end inside", "/data/x, compression 30\nWriting/"),
            ("markup", "/data/<b>|&amp;|</b>/"),
            ("formula", "=HYPERLINK(\"http://x\",\"y\")/"),
            ("quotes and commas", "/data/\"a\",b/"),
        ]
        for what, directory in cases:
            path = directory + "$$0$21$.$gh"
            text = output(164, 90, path=path)
            with self.subTest(what):
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["path"], row["comp"]), (0, path, 10))
                failed = report.BANNER + test_line(path) + "Can't create file " + path
                self.assertEqual(report.parse_output(failed)["status"], 9)
                saved = self.save("run.out", text)
                result = run_tool(saved, saved)
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = read_csv(result.stdout)
                self.assertEqual(len(rows), 2)
                self.assertEqual(report.csv_cell_value(rows[0]["path"]), path)
                lines = run_tool("--format", "md", saved).stdout.decode().split("\n")
                self.assertEqual(len(lines), 4, lines)
                self.assertNotRegex(lines[2].replace("<br>", ""), r"[<>\r]|&(?!amp;|lt;|gt;|#13;)")
                self.assertEqual(len(re.findall(r"(?<!\\)\|", lines[2])), len(report.COLUMNS) + 1)
                # The page lists a failed run with its message, the path in it.
                page = run_tool("--format", "html", self.save("failed.out", failed)).stdout
                self.assertIn(html.escape(path).encode(), page)
                if html.escape(directory) != directory:
                    self.assertNotIn(directory.encode(), page)

    def test_formula_cells_get_a_quote_in_csv_alone(self):
        # (cell, as the csv format writes it)
        cases = [("=1+1", "'=1+1"), ("+A1", "'+A1"), ("-2+3", "'-2+3"), ("@SUM(A1)", "'@SUM(A1)"),
                 ("\t=1", "'\t=1"), ("'=1", "''=1"), ("-", "-"), ("a=1", "a=1"),
                 ("'plain", "'plain"), ("=a,b", "\"'=a,b\"")]
        for cell, written in cases:
            with self.subTest(cell=cell):
                self.assertEqual(report.csv_cell(cell), written)
                self.assertEqual(report.csv_cell_value(next(csv.reader([written]))[0]), cell)
        label = "@SUM(1+1)*cmd|' /C calc'!A0"
        saved = self.save("a.out", output(164, 90))
        rows = read_csv(run_tool(label + "=" + saved).stdout)
        self.assertEqual(rows[0]["label"], "'" + label)
        rows = json.loads(run_tool("--format", "json", label + "=" + saved).stdout)
        self.assertEqual(rows[0]["label"], label)

    def test_names_that_are_not_utf8(self):
        name = b"run-\xff\xfe.out"
        path = b"/data/\xe9t\xe9/$$0$21$.$gh"
        text = (report.BANNER + test_line("PATH")).encode() + b"Can't create file PATH"
        saved = self.save(name, text.replace(b"PATH", path))
        out = os.path.join(self.dir.name, "r.csv")
        result = run_tool("-o", out, saved)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        with open(out, "rb") as f:
            data = f.read()
        self.assertEqual(data.count(b"\n"), 2)
        self.assertIn(b"\n" + name + b",9," + path + b",10,", data)
        self.assertEqual(read_csv(run_tool(saved).stdout)[0]["status"], "9")

    def test_output_is_written_only_when_whole(self):
        out = os.path.join(self.dir.name, "r.csv")
        with open(out, "w", encoding="utf-8") as f:
            f.write("kept\n")
        # A usage error comes before any row: the file stays as it was.
        result = run_tool("-o", out, "--threshold", "5", self.save("a.out", output(1, 1)))
        self.assertEqual(result.returncode, 2)
        with open(out, encoding="utf-8") as f:
            self.assertEqual(f.read(), "kept\n")

    def test_a_100_mb_input(self):
        text = output(164, 90)
        big = self.save("big.out", text.encode() + b"x" * (100 * 1024 * 1024))
        result = run_tool(big, "--format", "json")
        self.assertEqual((result.returncode, result.stderr), (1, b""))
        rows = json.loads(result.stdout)
        self.assertEqual((rows[0]["status"], rows[0]["message"]),
                         (None, "longer than 65536 bytes: no output of torvik is that long"))
        # The longest output that reads: a path of 255 characters.
        long_path = "/" + "d" * 242 + "/$$0$21$.$gh"
        self.assertEqual(len(long_path), report.MAX_PATH)
        self.assertEqual(report.parse_output(output(164, 90, path=long_path))["status"], 0)
        self.assertEqual(report.parse_output(output(164, 90, path="d" + long_path))["status"], "")


def run_text(ticks, kbytes=5000, failure=None):
    """A saved output: a complete run of (write ticks, read ticks), or a
    run that failed with failure."""
    if failure is not None:
        return report.BANNER + test_line() + failure
    return output(ticks[0], ticks[1], kbytes)


class SummaryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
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
        self.assertEqual(list(rows["disk"]), report.SUMMARY_COLUMNS)
        fields = ("runs", "failed", "comp", "kbytes", "cache", "cached_kbytes")
        passes = ("kbps_median", "kbps_min", "kbps_max", "kbps_low", "kbps_high", "stable")
        # (label, fields, write figures, read figures)
        expected = [
            # Low: 5000000/(166*55) = 547.6 from the 165-tick run; high:
            # 5000000/(162*55) = 561.2 (rounded up) from the 163-tick run.
            # Not stable: the 163-tick write lasted less than 164 ticks, the
            # 165-tick one more than 164 (their rounded bounds, 554.3 and
            # 554.4, would touch). The reads of 90 and 91 ticks can have
            # lasted 90.5 ticks: stable, between 5000000/(92*55) = 988.1
            # and 5000000/(89*55) = 1021.5.
            ("disk", ("4", "1", "10", "5000", "used", ""),
             ("554.3", "551.0", "557.7", "547.6", "561.2", "no"),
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


class SummaryWarningTest(unittest.TestCase):
    """What --summary says of runs that did not time the drive."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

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
        # and 1003 ms cannot.
        self.assertEqual((row["data"], row["tick_ms"], row["write_drive_less"],
                          row["read_drive_less"], row["write_stable"], row["read_stable"]),
                         ("repeated", "1", "1", "0", "yes", "no"))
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


class CompareTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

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
                self.assertEqual(list(rows[0]), report.COMPARE_COLUMNS)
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
        failure = report.BANNER + test_line() + "Can't create file " + PATH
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
        added = set(report.SUMMARY_COLUMNS) - set(report.SUMMARY_COLUMNS_ALWAYS)
        added |= set(report.COLUMNS) - set(report.ROW_COLUMNS_ALWAYS)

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


HOST_COLUMNS = ("run", "kernel", "fs_type", "mount_options", "device")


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
                f.write(run if isinstance(run, str) and run.startswith(report.BANNER)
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


def fleet_rows(rows, kind):
    """The rows of a fleet table of one kind."""
    return [row for row in rows if row["kind"] == kind]


class FleetTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def fleet(self, hosts, *arguments, status=0):
        result = run_tool("--fleet", fleet_report(self.dir.name, hosts), *arguments)
        self.assertEqual((result.returncode, result.stderr), (status, b""))
        return read_csv(result.stdout)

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
                   + (["data"] if "data" in report.COLUMNS else [])
                   + report.FLEET_COLUMNS)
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
                         + report.parse_output(output(100, 100)[:120])["message"])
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
            ["--fleet", low], ["--fleet", status],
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


if __name__ == "__main__":
    unittest.main()

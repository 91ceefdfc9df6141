"""Tests of tools/torvik-report: python3 -m unittest torvik_report_test, run
from tools/. TORVIK_PROGRAM names the built program for the tests that read
its real output (CTest sets it); without it they are skipped."""

import codecs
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
SOURCE_DIR = os.path.dirname(TOOLS_DIR)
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


def pass_text(label, kbytes, ticks):
    """One pass as the program prints it (run.cpp's TimedPass)."""
    ms = ticks * 55
    text = "\n%s %5d kbytes   %6.2f seconds\n" % (label, kbytes, ms / 1000.0)
    if ticks == 0:
        return text + report.TOO_SHORT
    return text + "%s rate         %7.1f kbytes per second\n" % (label, kbytes * 1000.0 / ms)


def output(write_ticks, read_ticks, kbytes=5000, path=PATH, comp=10):
    """A complete run's output."""
    return (report.BANNER + test_line(path, comp) + pass_text("Writing", kbytes, write_ticks)
            + pass_text("Reading", kbytes, read_ticks) + "\ncomplete")


def pass_fields(row, name):
    return tuple(row[name + "_" + field] for field in report.PASS_FIELDS)


def program_table():
    """The message table of src/gen/err.cpp as (text, exit status, whether the
    failure can leave the test file) rows, the text None for a code without
    one, and the codes of err.h and con.h by name."""
    codes = {}
    for header in ("err.h", "con.h"):
        with open(os.path.join(SOURCE_DIR, "src", "gen", header), encoding="utf-8") as f:
            codes.update((name, int(value, 0)) for name, value in re.findall(
                r"constexpr (?:ErrCode|int) (k(?:Err|Con)\w+) = (0x[0-9A-Fa-f]+|\d+);", f.read()))
    with open(os.path.join(SOURCE_DIR, "src", "gen", "err.cpp"), encoding="utf-8") as f:
        source = f.read()
    texts = {name: codecs.decode(literal, "unicode_escape") for name, literal in
             re.findall(r'const char (k\w+)\[\] = "((?:[^"\\]|\\.)*)";', source)}
    texts["UsageText"] = report.USAGE_TEXT
    texts["nullptr"] = None
    rows = []
    for name, code, left in re.findall(
            r"\{(\w+),\s+(0x[0-9A-Fa-f]+ \| \d+|k(?:Err|Con)\w+),\s+(kFileLeft|kNoFileLeft)\}",
            source):
        value = codes[code] if code in codes else int(code.split("|")[1])
        rows.append((texts[name], value & 0xFF, left == "kFileLeft"))
    return rows, {name: value & 0xFF for name, value in codes.items()}


def program_messages():
    """{text: exit status} of the failures that torvik-report reads after the
    banner: the table's texts less the usage text, which a complaint comes
    before, and the closed standard handle's, which comes before the
    banner."""
    rows, _ = program_table()
    return {text: status for text, status, _ in rows
            if text not in (None, report.USAGE_TEXT,
                            "Standard handle closed and cannot be filled")}


def formatted(message):
    """A message of the table as the program raises it for the test file."""
    return message.replace("%s", PATH, 1).replace("%d", "42")


class TableTest(unittest.TestCase):
    def test_messages_are_the_programs(self):
        rows, codes = program_table()
        self.assertGreater(len(rows), 10, "the message table of err.cpp was not found")
        self.assertEqual(report.MESSAGES, program_messages())
        self.assertEqual(report.BAD_HANDLE_STATUS, codes["kErrBadFileNumber"])
        self.assertEqual(report.CLOSE_FAILED_STATUS, codes["kErrCloseFailed"])
        self.assertEqual(report.TOO_LONG_STATUS, codes["kConTooLongStatus"])
        self.assertIn((None, report.TOO_LONG_STATUS, False), rows)
        self.assertEqual(report.USAGE_STATUS, [status for text, status, _ in rows
                                               if text == report.USAGE_TEXT][0])

    def test_statuses_that_leave_the_file_are_the_programs(self):
        rows, _ = program_table()
        self.assertEqual(report.FILE_LEFT_STATUSES,
                         {status for _, status, left in rows if left})
        self.assertLess(report.FILE_LEFT_STATUSES, {status for _, status, _ in rows})

    def test_readme_status_table_is_the_programs(self):
        """README's table of exit statuses: a row for 0 and each status of
        the message table, no other; a row whose status has a text of
        the table quotes that text first."""
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme.split("\n## Exit statuses\n", 1)[1].split("\n## ", 1)[0]
        readme_rows = re.findall(r"^\| (\d+) \| (.*) \|$", section, re.MULTILINE)
        statuses = [int(status) for status, _ in readme_rows]
        rows, _ = program_table()
        self.assertEqual(statuses, sorted(set(statuses)), "one row a status, in order")
        self.assertEqual(set(statuses), {0} | {status for _, status, _ in rows})
        meanings = {int(status): meaning for status, meaning in readme_rows}
        for text, status, _ in rows:
            if text is None or text == report.USAGE_TEXT:
                continue
            with self.subTest(status=status):
                quoted = re.match(r'"([^"]*)"', meanings[status])
                self.assertIsNotNone(quoted, meanings[status])
                self.assertEqual(quoted.group(1), text.rstrip("\n"))

    def test_manual_page_lists_the_programs_statuses(self):
        with open(os.path.join(SOURCE_DIR, "man", "torvik.1"), encoding="utf-8") as f:
            page = f.read()
        section = page.split("\n.SH EXIT STATUS\n", 1)[1].split("\n.SH ", 1)[0]
        statuses = [int(status) for status in
                    re.findall(r"^\.TP(?: \d+)?\n\.B (\d+)$", section, re.MULTILINE)]
        rows, _ = program_table()
        self.assertEqual(statuses, sorted(set(statuses)), "one entry a status, in order")
        self.assertEqual(set(statuses), {0} | {status for _, status, _ in rows})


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
        for message, status in program_messages().items():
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
            # A system's text comes only where a pass closes its file.
            head + "Input/output error",
            head + "\nWriting  5000 kbytes   Input/output error",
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
        self.assertTrue(lines[3].endswith(
            "| Duplicated path specification<br>/a\\|b/<br>/c/ | no |"), lines[3])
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
        rows = self.screenshot(page, "summary", 520)
        for name in ("write", "read"):
            self.assertBarsInProportion(
                colour_bars(rows, report.PASS_COLOURS[name]),
                [float(row[name + "_kbps_median"]) for row in summaries])
        for text in (b"unstable", b"stable", b"cache bypassed, 1048576 kbytes still cached",
                     b"4 runs, 1 failed", b"status 9: Can&#x27;t create file"):
            self.assertIn(text, page)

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
        compared = read_csv(self.run_page("--compare", base, new).stdout)
        rows = self.screenshot(page, "compare", 420)
        for name in ("write", "read"):
            for side, colours in (("base", report.BASE_COLOURS), ("new", report.PASS_COLOURS)):
                self.assertBarsInProportion(
                    colour_bars(rows, colours[name]),
                    [float(row[side + "_kbps_median"]) for row in compared
                     if row["pass"] == name])

    def test_fifty_labels(self):
        arguments = [self.saved("host %02d" % n, output(100 + n, 50 + n)) for n in range(50)]
        page = self.run_page("--summary", "--format", "html", *arguments).stdout
        self.assertEqual(page.count(b"<section>"), 50)
        rows = self.screenshot(page, "fifty", 4000, keep=False)
        # Every label's two bars are drawn, each shorter than the one above.
        for name in ("write", "read"):
            bars = colour_bars(rows, report.PASS_COLOURS[name])
            self.assertEqual(len(bars), 50)
            self.assertEqual(bars, sorted(bars, reverse=True))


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
        for name in ("write", "read"):
            self.assertNotEqual(row[name + "_kbps_low"], "")

    def test_drive_run(self):
        row = self.run_program("/L:64", "/D")
        self.assertEqual((row["status"], row["kbytes"], row["cache"]), (0, 64, "bypassed"))
        self.assertIn(row["cached_kbytes"], range(65))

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
            ("a system's text where only /D flushes",
             report.BANNER + test_line() + "\nWriting  5000 kbytes   Input/output error"),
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


class CompareTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def table(self, name, runs, summary=True):
        """A CSV that torvik-report wrote for {label: [(write, read) ticks]}."""
        arguments = []
        for label, ticks in runs.items():
            for index, (write, read) in enumerate(ticks):
                path = os.path.join(self.dir.name, "%s-%s-%d.out" % (name, label, index))
                with open(path, "w", encoding="utf-8") as f:
                    f.write(output(write, read))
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

    def test_threshold(self):
        # 100 -> 104 ticks: the intervals are apart, the change about 3.8 %.
        base = self.table("base", {"disk": [(100, 100)]})
        new = self.table("new", {"disk": [(104, 100)]})
        # (arguments, exit status, write verdict)
        cases = [([], 0, "same"), (["--threshold", "3"], 1, "slower"),
                 (["--threshold", "3.9"], 0, "same"), (["--threshold", "0"], 1, "slower")]
        for arguments, status, verdict in cases:
            with self.subTest(arguments=arguments):
                result = run_tool("--compare", base, new, *arguments)
                self.assertEqual(result.returncode, status)
                self.assertEqual(read_csv(result.stdout)[0]["verdict"], verdict)
        result = run_tool("--compare", new, base, "--threshold", "3")
        self.assertEqual((result.returncode, read_csv(result.stdout)[0]["verdict"]), (0, "faster"))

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
        self.assertEqual(result.returncode, 0)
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
                 ["--compare", base, base, "--threshold", "100"],
                 ["--threshold", "5", base], ["--summary"]]
        for arguments in cases:
            with self.subTest(arguments=arguments[-1]):
                result = run_tool(*arguments)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertNotIn(b"Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()

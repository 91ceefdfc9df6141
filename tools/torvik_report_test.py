"""Tests of tools/torvik-report: python3 -m unittest torvik_report_test, run
from tools/. TORVIK_PROGRAM names the built program for the tests that read
its real output (CTest sets it); without it they are skipped."""

import codecs
import csv
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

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
    """The message table of src/gen/err.cpp: {text: exit status}, without the
    usage text, and the statuses of the two close codes of err.h."""
    with open(os.path.join(SOURCE_DIR, "src", "gen", "err.cpp"), encoding="utf-8") as f:
        source = f.read()
    texts = {name: codecs.decode(literal, "unicode_escape") for name, literal in
             re.findall(r'const char (k\w+)\[\] = "((?:[^"\\]|\\.)*)";', source)}
    rows = re.findall(r"\{(\w+),\s+0x[0-9A-Fa-f]+ \| (\d+)\}", source)
    table = {texts[name]: int(status) for name, status in rows if name != "UsageText"}
    with open(os.path.join(SOURCE_DIR, "src", "gen", "err.h"), encoding="utf-8") as f:
        header = f.read()
    codes = {name: int(value, 16) & 0xFF for name, value in
             re.findall(r"constexpr ErrCode (\w+) = (0x[0-9A-Fa-f]+);", header)}
    return table, len(rows), codes


def formatted(message):
    """A message of the table as the program raises it for the test file."""
    return message.replace("%s", PATH, 1).replace("%d", "42")


class TableTest(unittest.TestCase):
    def test_messages_are_the_programs(self):
        table, rows, codes = program_table()
        self.assertGreater(rows, 10, "the message table of err.cpp was not found")
        self.assertEqual(report.MESSAGES, table)
        self.assertEqual(report.BAD_HANDLE_STATUS, codes["kErrBadFileNumber"])
        self.assertEqual(report.CLOSE_FAILED_STATUS, codes["kErrCloseFailed"])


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
        table, _, _ = program_table()
        for message, status in table.items():
            with self.subTest(message=message):
                text = report.BANNER + test_line() + "\nWriting  5000 kbytes   " + formatted(message)
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["message"]), (status, formatted(message)))
                self.assertEqual((row["path"], row["kbytes"], row["write_s"]), (PATH, 5000, ""))

    def test_failures_where_the_program_raises_them(self):
        write = pass_text("Writing", 5000, 164)
        head = report.BANNER + test_line()
        # (text, status, message, kbytes, write_ticks)
        cases = [
            (head + "Can't create file " + PATH, 9, "Can't create file " + PATH, "", ""),
            (report.BANNER + "Not enough memory", 36, "Not enough memory", "", ""),
            (head + write + "File %s not found" % PATH, 47, "File %s not found" % PATH,
             5000, 164),
            (head + write + "\nReading  5000 kbytes   File %s is too short" % PATH, 180,
             "File %s is too short" % PATH, 5000, 164),
            (head + write + "\nReading  5000 kbytes   Assertion failed at '..\\GEN\\CLOCK' line 7",
             122, "Assertion failed at '..\\GEN\\CLOCK' line 7", 5000, 164),
            # A close (or the closing flush of the write pass) that the
            # system refuses shows the system's own text.
            (head + write + "Bad file descriptor", 101, "Bad file descriptor", 5000, 164),
            (head + write + "Input/output error", 102, "Input/output error", 5000, 164),
            (head + write + "Disk full writing file " + PATH, 221,
             "Disk full writing file " + PATH, 5000, 164),
            (output(164, 90).replace("\ncomplete", "Input/output error"), 102,
             "Input/output error", 5000, 164),
            (output(164, 90).replace("complete", "MemRelease is faulted"), 90,
             "MemRelease is faulted", 5000, 164),
        ]
        for text, status, message, kbytes, ticks in cases:
            with self.subTest(message=message):
                row = report.parse_output(text)
                self.assertEqual((row["status"], row["message"], row["kbytes"],
                                  row["write_ticks"]), (status, message, kbytes, ticks))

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
                self.assertEqual((row["status"], row["message"]), (status, message))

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
                self.assertEqual(row["status"], "", row)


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


def run_tool(*args, stdin=b""):
    return subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True,
                          timeout=60, check=False)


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
            "| Duplicated path specification<br>/a\\|b/<br>/c/ |"), lines[3])
        self.assertEqual([len(re.findall(r"(?<!\\)\|", line)) for line in lines],
                         [len(report.COLUMNS) + 1] * 4)


@unittest.skipUnless(PROGRAM, "TORVIK_PROGRAM names no program")
class ProgramOutputTest(unittest.TestCase):
    """The program's real output, read back: the row's status is the
    program's own exit status."""

    def run_program(self, *args):
        with tempfile.TemporaryDirectory() as work:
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

    def test_missing_directory(self):
        with tempfile.TemporaryDirectory() as work:
            directory = os.path.join(work, "missing") + "/"
            row = self.run_program(directory, "/L:1")
        path = directory + "$$0$21$.$gh"
        self.assertEqual((row["status"], row["path"], row["message"]),
                         (9, path, "Can't create file " + path))

    def test_command_line(self):
        cases = [
            (("/X",), 106, "Unknown option '/X'"),
            (("/L:0",), 106, "File length specification error : out of range 1..2097151"),
            (("/?",), 0, "help: the usage text, no run"),
            (("/" + "x" * 1100,), 1,
             "a formatted text reached 1023 characters: nothing more shown"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args[0][:10]):
                row = self.run_program(*args)
                self.assertEqual((row["status"], row["message"]), (status, message))


if __name__ == "__main__":
    unittest.main()

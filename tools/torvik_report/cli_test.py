"""Tests of cli: torvik-report's command line, its formats and statuses.
Run from tools/: python3 -m unittest torvik_report.cli_test."""

import csv
import io
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import unittest

from torvik_report.messages import BANNER, USAGE_TEXT
from torvik_report.reader import COLUMNS
from torvik_report.test_util import PATH, TOOL, TOOLS_DIR, output, run_tool, test_line, TempDirTest


class SavedTest(TempDirTest):
    """A test with saved outputs in its directory."""

    def save(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(text.encode("utf-8"))
        return path


class CommandTest(SavedTest):
    def test_rows_labels_and_statuses(self):
        good = self.save("a.out", output(164, 90))
        failed = self.save("b.out", BANNER + test_line() + "Can't create file " + PATH)
        result = run_tool(good, "host-b=" + failed, "-", stdin=output(3, 4).encode())
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        rows = list(csv.DictReader(io.StringIO(result.stdout.decode())))
        self.assertEqual([(r["label"], r["status"]) for r in rows],
                         [("a.out", "0"), ("host-b", "9"), ("-", "0")])
        self.assertEqual(list(rows[0]), list(COLUMNS))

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
        dup = self.save("dup.out", BANNER + "\nDuplicated path specification\n/a|b/\n"
                        "/c/\n" + USAGE_TEXT)
        out = os.path.join(self.dir.name, "report.md")
        result = run_tool("--format", "md", "-o", out, path, dup)
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        with open(out, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 4)
        self.assertEqual(lines[0], "| " + " | ".join(COLUMNS) + " |")
        # The columns after file_left are empty for a command-line fault.
        after = len(COLUMNS) - COLUMNS.index("file_left") - 1
        self.assertTrue(lines[3].endswith(
            "| Duplicated path specification<br>/a\\|b/<br>/c/ | no |" + "  |" * after), lines[3])
        self.assertEqual([len(re.findall(r"(?<!\\)\|", line)) for line in lines],
                         [len(COLUMNS) + 1] * 4)


class TextFormatTest(SavedTest):
    """--format text, and the default on a terminal: a plain table of the
    label, the pass, the rate in kbytes per second and MiB/s, the bounds and
    the verdict, with no control character of the inputs."""

    def test_each_job_as_a_text_table(self):
        red = "/x\033[31m\033]2;PWNED\007/$$0$21$.$gh"
        runs = [self.save("a.out", output(164, 90)), self.save("b.out", output(165, 91)),
                self.save("c.out", BANNER + test_line(red) + "Can't create file " + red)]
        base = os.path.join(self.dir.name, "base.csv")
        self.assertEqual(run_tool("--summary", "-o", base, "disk=" + runs[0]).returncode, 0)
        # 5000 kbytes in 164 ticks of 55 ms: 554.3 kbytes per second, 0.54
        # MiB/s (554.3 / 1024 = 0.541), between 5000000/(165*55) = 550.9
        # and 5000000/(163*55) = 557.8 (rounded up); the reads' medians
        # 1010.1 and 999.0 (91 ticks) give 1004.55. Runs without /D are
        # "cache", whatever their spread.
        cases = [
            (runs, ["label  pass   kbytes/s  MiB/s  bounds         status",
                    "a.out  write     554.3   0.54  550.9\u2013557.8    complete",
                    "a.out  read    1,010.1   0.99  999.0\u20131,021.5  complete"]),
            (["--summary", "--label", "disk"] + runs[:2],
             ["label  pass   runs  median kbytes/s  MiB/s  bounds         verdict",
              "disk   write  2              552.65   0.54  547.6\u2013557.8    cache",
              "disk   read   2            1,004.55   0.98  988.1\u20131,021.5  cache"]),
            (["--compare", base, base],
             ["label  pass   base kbytes/s  new kbytes/s  change  verdict",
              "disk   write          554.3         554.3     0 %  same",
              "disk   read         1,010.1       1,010.1     0 %  same"]),
        ]
        for arguments, head in cases:
            with self.subTest(arguments=arguments[0]):
                result = run_tool("--format", "text", *arguments)
                text = result.stdout.decode()
                self.assertEqual(text.splitlines()[:len(head)], head)
                self.assertTrue(text.endswith("(a kbyte is 1024 bytes; MiB/s is 1024 kbytes "
                                              "(1,048,576 bytes) per second)\n"), text)
        text = run_tool("--format", "text", runs[2]).stdout.decode()
        # The name's escape sequences are shown, not sent to the terminal.
        self.assertNotRegex(text, r"[\x00-\x09\x0b-\x1f\x7f]")
        self.assertIn("status 9: Can't create file /x\\x1b[31m\\x1b]2;PWNED\\x07/", text)

    def test_a_terminal_gets_the_text_table_and_a_pipe_csv(self):
        path = self.save("a.out", output(164, 90))
        pid, terminal = pty.fork()
        if pid == 0:
            try:
                os.execv(sys.executable, [sys.executable, TOOL, path])
            finally:
                os._exit(127)
        shown = b""
        while True:
            try:
                data = os.read(terminal, 4096)
            except OSError:
                break
            if not data:
                break
            shown += data
        os.close(terminal)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        lines = shown.decode().replace("\r\n", "\n").splitlines()
        self.assertEqual(lines[0].split(), ["label", "pass", "kbytes/s", "MiB/s", "bounds",
                                            "status"])
        self.assertEqual(len(lines), 4, lines)
        # Not a terminal: the csv, as before.
        self.assertEqual(run_tool(path).stdout, run_tool("--format", "csv", path).stdout)

    def test_python_m_torvik_report_is_the_launcher(self):
        path = self.save("a.out", output(164, 90))
        for arguments in ([path], ["--format", "md", "--summary", path], ["--bogus"]):
            with self.subTest(arguments=arguments):
                launched = run_tool(*arguments)
                module = subprocess.run([sys.executable, "-m", "torvik_report", *arguments],
                                        capture_output=True, timeout=60, check=False,
                                        cwd=TOOLS_DIR)
                self.assertEqual((module.returncode, module.stdout, module.stderr),
                                 (launched.returncode, launched.stdout, launched.stderr))


class LauncherTest(TempDirTest):
    """tools/torvik-report finds its package from its own real path: beside
    it in a checkout, at ../share/torvik where it is installed, also when
    it is run through a link from another directory; and writes no byte
    code beside the package."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.dir.name, "usr", "bin")
        os.makedirs(self.bin)
        shutil.copy(TOOL, self.bin)

    def run_launcher(self, program):
        env = dict(os.environ)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        return subprocess.run([sys.executable, program, "--format", "md", "-"],
                              input=output(164, 90).encode(), capture_output=True, timeout=60,
                              check=False, env=env)

    def test_installed_and_linked_launchers_print_what_the_checkouts_does(self):
        package = os.path.join(self.dir.name, "usr", "share", "torvik", "torvik_report")
        shutil.copytree(os.path.join(TOOLS_DIR, "torvik_report"), package,
                        ignore=shutil.ignore_patterns("__pycache__"))
        elsewhere = os.path.join(self.dir.name, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(os.path.join(self.bin, "torvik-report"),
                   os.path.join(elsewhere, "torvik-report"))
        expected = run_tool("--format", "md", "-", stdin=output(164, 90).encode())
        self.assertEqual(expected.returncode, 0, expected.stderr)
        for program in (os.path.join(self.bin, "torvik-report"),
                        os.path.join(elsewhere, "torvik-report")):
            with self.subTest(program=program):
                result = self.run_launcher(program)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, expected.stdout, b""))
        self.assertNotIn("__pycache__", os.listdir(package))

    def test_a_launcher_without_its_package_says_where_it_looked(self):
        result = self.run_launcher(os.path.join(self.bin, "torvik-report"))
        share = os.path.join(self.dir.name, "usr", "share", "torvik")
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                         (1, b"", "torvik-report: its package torvik_report is neither in %s "
                          "nor in %s\n" % (os.path.realpath(self.bin), os.path.realpath(share))))


if __name__ == "__main__":
    unittest.main()

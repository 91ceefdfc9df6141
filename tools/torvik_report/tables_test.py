"""Tests of tables: outputs that a careless user or an attacker could hand
over, each one row in every format.
Run from tools/: python3 -m unittest torvik_report.tables_test."""

import csv
import html
import json
import os
import re
import unittest

from torvik_report.messages import BANNER
from torvik_report.reader import COLUMNS, MAX_PATH, parse_output
from torvik_report.tables import csv_cell, csv_cell_value
from torvik_report.test_util import bypassed, output, read_csv, run_tool, test_line, TempDirTest


class HostileInputTest(TempDirTest):
    """Outputs that a careless user or an attacker could hand over: each is
    one row, never a traceback, in every format."""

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
                row = parse_output(text)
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
            ("escape sequences", "/data/\033]2;PWNED\007\033[2J\033[31mx\x9b1m\x7f/"),
        ]
        for what, directory in cases:
            path = directory + "$$0$21$.$gh"
            text = output(164, 90, path=path)
            with self.subTest(what):
                row = parse_output(text)
                self.assertEqual((row["status"], row["path"], row["comp"]), (0, path, 10))
                failed = BANNER + test_line(path) + "Can't create file " + path
                self.assertEqual(parse_output(failed)["status"], 9)
                saved = self.save("run.out", text)
                result = run_tool(saved, saved)
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = read_csv(result.stdout)
                self.assertEqual(len(rows), 2)
                self.assertEqual(csv_cell_value(rows[0]["path"]), path)
                lines = run_tool("--format", "md", saved).stdout.decode().split("\n")
                self.assertEqual(len(lines), 4, lines)
                # No markup and no control character: each is its &#N;.
                self.assertNotRegex(lines[2].replace("<br>", ""),
                                    r"[<>\x00-\x1f\x7f-\x9f]|&(?!amp;|lt;|gt;|#[0-9]+;)")
                self.assertEqual(len(re.findall(r"(?<!\\)\|", lines[2])), len(COLUMNS) + 1)
                # The page lists a failed run with its message, the path in it.
                page = run_tool("--format", "html", self.save("failed.out", failed)).stdout
                # A carriage return or an escape is shown as \x0d or \x1b, a
                # line feed as itself.
                shown = re.sub(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]",
                               lambda match: "\\x%02x" % ord(match.group()), path)
                self.assertIn(html.escape(shown).encode(), page)
                self.assertNotRegex(page.decode(), r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
                if html.escape(directory) != directory:
                    self.assertNotIn(directory.encode(), page)

    def test_formula_cells_get_a_quote_in_csv_alone(self):
        # (cell, as the csv format writes it)
        cases = [("=1+1", "'=1+1"), ("+A1", "'+A1"), ("-2+3", "'-2+3"), ("@SUM(A1)", "'@SUM(A1)"),
                 ("\t=1", "'\t=1"), ("'=1", "''=1"), ("-", "-"), ("a=1", "a=1"),
                 ("'plain", "'plain"), ("=a,b", "\"'=a,b\"")]
        for cell, written in cases:
            with self.subTest(cell=cell):
                self.assertEqual(csv_cell(cell), written)
                self.assertEqual(csv_cell_value(next(csv.reader([written]))[0]), cell)
        label = "@SUM(1+1)*cmd|' /C calc'!A0"
        saved = self.save("a.out", output(164, 90))
        rows = read_csv(run_tool(label + "=" + saved).stdout)
        self.assertEqual(rows[0]["label"], "'" + label)
        rows = json.loads(run_tool("--format", "json", label + "=" + saved).stdout)
        self.assertEqual(rows[0]["label"], label)

    def test_names_that_are_not_utf8(self):
        name = b"run-\xff\xfe.out"
        path = b"/data/\xe9t\xe9/$$0$21$.$gh"
        text = (BANNER + test_line("PATH")).encode() + b"Can't create file PATH"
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
        self.assertEqual(len(long_path), MAX_PATH)
        self.assertEqual(parse_output(output(164, 90, path=long_path))["status"], 0)
        self.assertEqual(parse_output(output(164, 90, path="d" + long_path))["status"], "")


if __name__ == "__main__":
    unittest.main()

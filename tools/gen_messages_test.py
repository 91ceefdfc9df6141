"""Tests of tools/gen_messages.py and of what it reads: python3 -m unittest
gen_messages_test, run from tools/. The program's lists of its failures and
texts (src/gen/messages.def, src/program_texts.def) against torvik-report's
generated copy and against the tables of README.md and man/torvik.1, which
are written by hand."""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import gen_messages

SOURCE_DIR = gen_messages.SOURCE_DIR
COMMITTED = gen_messages.OUTPUT


def messages_def_rows():
    rows, _, _ = gen_messages.contract()
    return rows


class GeneratedModuleTest(unittest.TestCase):
    def test_committed_module_is_what_the_lists_give(self):
        with tempfile.TemporaryDirectory() as directory:
            written = os.path.join(directory, "messages.py")
            subprocess.run([sys.executable, os.path.join(gen_messages.TOOLS_DIR, "gen_messages.py"),
                            written], check=True)
            self.assertTrue(filecmp.cmp(written, COMMITTED, shallow=False),
                            "%s differs from what src/gen/messages.def and "
                            "src/program_texts.def give: make messages writes it again"
                            % os.path.relpath(COMMITTED, SOURCE_DIR))

    def test_module_holds_the_lists_as_torvik_report_reads_them(self):
        namespace = {}
        exec(compile(gen_messages.module_text(), "messages.py", "exec"), namespace)
        rows = messages_def_rows()
        by_name = {row.get("name"): row for row in rows}
        usage = [row for row in rows if row["kind"] == "TORVIK_USAGE_ROW"][0]
        self.assertEqual(namespace["USAGE_STATUS"], usage["status"])
        self.assertEqual(namespace["TOO_LONG_STATUS"], by_name["kConTooLongStatus"]["status"])
        self.assertEqual(namespace["BAD_HANDLE_STATUS"], by_name["kErrBadFileNumber"]["status"])
        self.assertEqual(namespace["CLOSE_FAILED_STATUS"], by_name["kErrCloseFailed"]["status"])
        # What can follow the banner: every message but the closed standard
        # handle's, which stops the program before it.
        self.assertEqual(list(namespace["MESSAGES"].items()),
                         [(row["text"], row["status"]) for row in rows
                          if row["kind"] == "TORVIK_MESSAGE"
                          and row["name"] != "kStandardHandleClosed"])
        self.assertEqual(namespace["FILE_LEFT_STATUSES"],
                         {row["status"] for row in rows if row["left"]})
        self.assertEqual(namespace["NOT_A_FILE_NAME"],
                         {"Assertion failed at '%s' line %d",
                          "Can't fill %s: its file system is held in memory"})
        self.assertTrue(namespace["USAGE_TEXT"].startswith("\nUsage :  Torvik DirPath "))
        self.assertTrue(namespace["BANNER"].startswith("Torvik - file access benchmark  "))
        for name in ("MESSAGES", "FILE_LEFT_STATUSES", "NOT_A_FILE_NAME", "USAGE_TEXT",
                     "BANNER"):
            self.assertIsInstance(namespace[name], {"MESSAGES": dict, "USAGE_TEXT": str,
                                                    "BANNER": str}.get(name, set), name)


class UnreadableListTest(unittest.TestCase):
    """A list that the compiler would take but the script would read
    otherwise is refused, never read in part."""

    def refused(self, old, new):
        with tempfile.TemporaryDirectory() as directory:
            for path in (gen_messages.MESSAGES_DEF, gen_messages.PROGRAM_TEXTS_DEF):
                os.makedirs(os.path.dirname(os.path.join(directory, path)), exist_ok=True)
                shutil.copy(os.path.join(SOURCE_DIR, path), os.path.join(directory, path))
            path = os.path.join(directory, gen_messages.MESSAGES_DEF)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            self.assertIn(old, text)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(old, new, 1))
            with self.assertRaises(gen_messages.DefError) as caught:
                gen_messages.module_text(directory)
            return str(caught.exception)

    def test_rows_it_cannot_read_are_refused(self):
        row = 'TORVIK_MESSAGE(kSeekError,'
        cases = [
            ("an indented row", row, "  " + row),
            ("a row over two lines", '"Seek error for %s")', '\n    "Seek error for %s")'),
            ("an escape it does not read", '"Seek error for %s"', '"Seek error\\x20for %s"'),
            ("a missing column", "0x04, 247, kFileLeft,   \"Seek", "247, kFileLeft,   \"Seek"),
            ("a status twice", "0x04, 247,", "0x04, 221,"),
            ("a text twice", '"Seek error for %s"', '"Disk full writing file %s"'),
            ("an unknown kind", "TORVIK_CODE(kErrCloseFailed", "TORVIK_KODE(kErrCloseFailed"),
        ]
        for what, old, new in cases:
            with self.subTest(what):
                self.assertRegex(self.refused(old, new), r"messages\.def")


def readme_says(text):
    """README quotes the text first, without its line end."""
    return '^"' + re.escape(text.rstrip("\n")) + '"'


def manual_page_says(text):
    """The manual page begins with the text, its values in italics
    (\\fIname\\fR), and ends it with a full stop, a colon or a semicolon."""
    pattern = re.sub(r"%l?[sd]", lambda _: r"\\fI[a-z]+\\fR", re.escape(text.rstrip("\n")))
    return "^" + pattern + "[.:;]"


# (file, the line that begins its table of exit statuses, what begins the next
# section, an entry: its status and its first line, how it names a text).
HAND_WRITTEN = [
    ("README.md", "\n## Exit statuses\n", "\n## ", r"^\| (\d+) \| (.*) \|$", readme_says),
    ("man/torvik.1", "\n.SH EXIT STATUS\n", "\n.SH ", r"^\.TP(?: \d+)?\n\.B (\d+)\n(.*)$",
     manual_page_says),
]


class HandWrittenTablesTest(unittest.TestCase):
    def test_exit_statuses_are_the_programs(self):
        """README's and the manual page's exit statuses against the
        program's list: an entry for 0 and for each status of the list, no
        other, in order, and each message's text where the list has one."""
        table = {row["status"]: row.get("text") for row in messages_def_rows()}
        table[0] = None
        for path, start, end, entry, says in HAND_WRITTEN:
            with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
                section = f.read().split(start, 1)[1].split(end, 1)[0]
            entries = [(int(status), first) for status, first in
                       re.findall(entry, section, re.MULTILINE)]
            statuses = [status for status, _ in entries]
            with self.subTest(path):
                self.assertEqual(statuses, sorted(set(statuses)), "one entry a status, in order")
                self.assertEqual(set(statuses), set(table))
            for status, first in entries:
                if table.get(status) is not None:
                    with self.subTest(path, status=status):
                        self.assertRegex(first, says(table[status]))


if __name__ == "__main__":
    unittest.main()

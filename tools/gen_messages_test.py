"""Tests of tools/gen_messages.py and of what it reads: python3 -m unittest
gen_messages_test, run from tools/. The program's lists of its failures and
texts (src/gen/messages.def, src/program_texts.def) against torvik-report's
generated copy and against the table of exit statuses of man/torvik.1, which
is written by hand."""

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
            write_changed(os.path.join(directory, gen_messages.MESSAGES_DEF), old, new)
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

    def test_rows_that_break_the_rules_are_refused_with_their_line(self):
        # (what, the change, the reason after "file:line: ")
        for what, old, new, reason in BROKEN_RULES + [
                ("a status that is no number", "0x04, 247,", "0x04, 24x7,",
                 "the status is no number: 24x7"),
                ("a module that is no number", "0x04, 247,", "0xg4, 247,",
                 "the module is no number: 0xg4"),
                ("a byte that is not UTF-8", '"Seek error for %s"', '"Seek error f\udcffor %s"',
                 r"a byte that is not UTF-8 \(0xff at column \d+\)")]:
            with self.subTest(what):
                self.assertRegex(self.refused(old, new),
                                 r"^[^ ]*src/gen/messages\.def:%d: %s" % (SEEK_ERROR_LINE, reason))

    def test_script_says_where_the_list_is_broken_and_never_raises(self):
        # The script run on a copy of the checkout's tools/ and lists.
        with tempfile.TemporaryDirectory() as directory:
            for path in (gen_messages.MESSAGES_DEF, gen_messages.PROGRAM_TEXTS_DEF,
                         os.path.join("tools", "gen_messages.py")):
                os.makedirs(os.path.dirname(os.path.join(directory, path)), exist_ok=True)
                shutil.copy(os.path.join(SOURCE_DIR, path), os.path.join(directory, path))
            write_changed(os.path.join(directory, gen_messages.MESSAGES_DEF), '"Seek error for',
                          '"Seek \udcfe error for')
            script = os.path.join(directory, "tools", "gen_messages.py")
            run = subprocess.run([sys.executable, script, os.path.join(directory, "out.py")],
                                 capture_output=True, text=True)
        with open(os.path.join(SOURCE_DIR, gen_messages.MESSAGES_DEF), encoding="utf-8") as f:
            column = f.readlines()[SEEK_ERROR_LINE - 1].index('"Seek error') + len('"Seek ') + 1
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertEqual(run.stderr, "gen_messages.py: src/gen/messages.def:%d: a byte that is not "
                         "UTF-8 (0xfe at column %d)\n" % (SEEK_ERROR_LINE, column))


def write_changed(path, old, new):
    """Writes path again with its first old replaced by new, whose lone
    surrogates (\\udcXX) are written as the bytes XX."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError("%r is not in %s" % (old, path))
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text.replace(old, new, 1))


def row_line(name):
    """The line number of name's row in messages.def."""
    with open(os.path.join(SOURCE_DIR, gen_messages.MESSAGES_DEF), encoding="utf-8") as f:
        return next(number for number, line in enumerate(f, 1) if "(%s," % name in line)


SEEK_ERROR_LINE = row_line("kSeekError")
# Lists that break a rule of messages.def's columns, each a change to the row
# of kSeekError: (what, old, new, the reason the script gives). The compiler
# refuses each too, through the static_asserts of err.cpp.
BROKEN_RULES = [
    ("status 256", "0x04, 247,", "0x04, 256,", "the status 256 is not from 1 to 255"),
    ("status 0", "0x04, 247,", "0x04, 0,", "the status 0 is not from 1 to 255"),
    ("a module not in the list", "0x04, 247,", "0x999, 247,",
     "the module 0x999 is none of the list's, 0x00 to 0x06"),
    ("a name twice", "TORVIK_MESSAGE(kSeekError,", "TORVIK_MESSAGE(kDiskFull, ",
     "the name kDiskFull again, first on line %d" % row_line("kDiskFull")),
]


@unittest.skipUnless(os.environ.get("TORVIK_CXX"), "TORVIK_CXX names no C++ compiler")
class CompiledListTest(unittest.TestCase):
    """The same lists refused by the compiler as it compiles src/gen/err.cpp
    (TORVIK_CXX, the build's compiler), and the checkout's own taken."""

    def compile(self, old=None, new=None):
        with tempfile.TemporaryDirectory() as directory:
            os.mkdir(os.path.join(directory, "gen"))
            path = os.path.join(directory, "gen", "messages.def")
            shutil.copy(os.path.join(SOURCE_DIR, gen_messages.MESSAGES_DEF), path)
            if old is not None:
                write_changed(path, old, new)
            # The copy comes before src/, where err.cpp finds the rest.
            return subprocess.run([os.environ["TORVIK_CXX"], "-std=c++17", "-fsyntax-only",
                                   "-I", directory, "-I", os.path.join(SOURCE_DIR, "src"),
                                   os.path.join(SOURCE_DIR, "src", "gen", "err.cpp")],
                                  capture_output=True, text=True, timeout=120)

    def test_checkout_list_compiles(self):
        run = self.compile()
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_lists_that_break_the_rules_do_not_compile(self):
        # (what, the static_assert's message)
        asserts = {"status 256": "every status is from 1 to 255",
                   "status 0": "every status is from 1 to 255",
                   "a module not in the list": "every module is one of the list's",
                   "a name twice": "no name is given twice",
                   "a status twice": "no two rows share a status"}
        for what, old, new, _ in BROKEN_RULES + [("a status twice", "0x04, 247,", "0x04, 221,",
                                                   None)]:
            with self.subTest(what):
                run = self.compile(old, new)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("gen/messages.def: " + asserts[what], run.stderr)


def manual_page_says(text):
    """The manual page begins with the text, its values in italics
    (\\fIname\\fR), and ends it with a full stop, a colon or a semicolon."""
    pattern = re.sub(r"%l?[sd]", lambda _: r"\\fI[a-z]+\\fR", re.escape(text.rstrip("\n")))
    return "^" + pattern + "[.:;]"


# (file, the line that begins its table of exit statuses, what begins the next
# section, an entry: its status and its first line, how it names a text).
HAND_WRITTEN = [
    ("man/torvik.1", "\n.SH EXIT STATUS\n", "\n.SH ", r"^\.TP(?: \d+)?\n\.B (\d+)\n(.*)$",
     manual_page_says),
]


class HandWrittenTablesTest(unittest.TestCase):
    def test_exit_statuses_are_the_programs(self):
        """The manual page's exit statuses against the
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

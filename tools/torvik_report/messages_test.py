"""Tests of messages: the program's texts and statuses as torvik-report
knows them, against the program's sources, README and the manual page.
Run from tools/: python3 -m unittest torvik_report.messages_test."""

import os
import re
import unittest

from torvik_report.messages import (BAD_HANDLE_STATUS, CLOSE_FAILED_STATUS, FILE_LEFT_STATUSES,
                                    MESSAGES, TOO_LONG_STATUS, USAGE_STATUS, USAGE_TEXT)
from torvik_report.test_util import SOURCE_DIR, program_messages, program_table


class TableTest(unittest.TestCase):
    def test_messages_are_the_programs(self):
        rows, codes = program_table()
        self.assertGreater(len(rows), 10, "the message table of err.cpp was not found")
        self.assertEqual(MESSAGES, program_messages())
        self.assertEqual(BAD_HANDLE_STATUS, codes["kErrBadFileNumber"])
        self.assertEqual(CLOSE_FAILED_STATUS, codes["kErrCloseFailed"])
        self.assertEqual(TOO_LONG_STATUS, codes["kConTooLongStatus"])
        self.assertIn((None, TOO_LONG_STATUS, False), rows)
        self.assertEqual(USAGE_STATUS, [status for text, status, _ in rows
                                               if text == USAGE_TEXT][0])

    def test_statuses_that_leave_the_file_are_the_programs(self):
        rows, _ = program_table()
        self.assertEqual(FILE_LEFT_STATUSES,
                         {status for _, status, left in rows if left})
        self.assertLess(FILE_LEFT_STATUSES, {status for _, status, _ in rows})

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
            if text is None or text == USAGE_TEXT:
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


if __name__ == "__main__":
    unittest.main()

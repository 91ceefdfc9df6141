"""Tests of reader: outputs of the program, made up and real, read as rows.
Run from tools/: python3 -m unittest torvik_report.reader_test."""

import os
import subprocess
import tempfile
import unittest

from torvik_report.messages import BANNER, MESSAGES, USAGE_TEXT
from torvik_report.reader import CHECK_FAILED, KNEE_FIELDS, TOO_SHORT, parse_output
from torvik_report.test_util import (PATH, PROGRAM, bypassed, drive_moved, fleet_report,
                                     formatted, output, pass_fields, pass_text, read_csv,
                                     run_tool, slowed, test_line, unflushed, unique)


def assert_unreadable(test, cases):
    """Each (what, text) of cases is unreadable: a row without a status,
    with a message that says why."""
    for what, text in cases:
        with test.subTest(what):
            row = parse_output(text)
            test.assertEqual(row["status"], "", row)
            test.assertNotEqual(row["message"], "")


class WorkedExampleTest(unittest.TestCase):
    def test_default_run_of_164_and_90_ticks(self):
        text = output(164, 90)
        for line in ("Writing  5000 kbytes     9.02 seconds\n",
                     "Writing rate           554.3 kbytes per second\n",
                     "Reading  5000 kbytes     4.95 seconds\n",
                     "Reading rate          1010.1 kbytes per second\n"):
            self.assertIn(line, text)
        row = parse_output(text, "disk")
        self.assertEqual((row["label"], row["status"], row["path"], row["comp"], row["kbytes"],
                          row["message"]), ("disk", 0, PATH, 10, 5000, ""))
        # 5000 kbytes in more than 163 and less than 165 ticks; in more than
        # 89 and less than 91.
        self.assertEqual(pass_fields(row, "write"), ("9.02", 164, "554.3", "550.9", "557.8"))
        self.assertEqual(pass_fields(row, "read"), ("4.95", 90, "1010.1", "999.0", "1021.5"))

    def test_crlf_lines_give_the_same_row(self):
        for text in (output(164, 90), output(3, 0),
                     BANNER + test_line() + "\nWriting  5000 kbytes   "
                     + formatted("Disk full writing file %s")):
            with self.subTest(text=text[-30:]):
                self.assertEqual(parse_output(text.replace("\n", "\r\n")),
                                 parse_output(text))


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
                row = parse_output(output(ticks, ticks, kbytes))
                self.assertEqual(row["status"], 0, row["message"])
                expected = (seconds, ticks, rate, low, high)
                self.assertEqual(pass_fields(row, "write"), expected)
                self.assertEqual(pass_fields(row, "read"), expected)

    def test_too_short_pass_has_only_a_lower_bound(self):
        text = output(0, 0, 1)
        self.assertIn("\nWriting     1 kbytes     0.00 seconds\nToo short file - cannot compute "
                      "exact operation time\nTry to increase file length by specifing greater "
                      "/L:length\n", text)
        row = parse_output(text)
        self.assertEqual(row["status"], 0)
        self.assertEqual(pass_fields(row, "write"), ("0.00", 0, "", "18.1", ""))

    def test_figures_that_do_not_fit_the_clock_are_unreadable(self):
        good = output(164, 90)
        cases = [
            ("seconds no multiple of a tick", good.replace("9.02 seconds", "9.04 seconds")),
            ("rate not from the seconds", good.replace("554.3", "555.3")),
            ("rate of a too short pass", output(0, 90).replace(
                TOO_SHORT, "Writing rate           554.3 kbytes per second\n")),
            ("a length padded past its field", good.replace("Writing  5000", "Writing   5000")),
            ("a length short of its field", good.replace("Writing  5000", "Writing 5000")),
            ("passes of two lengths", good.replace("Reading  5000 kbytes     4.95",
                                                   "Reading  4000 kbytes     4.95")),
            ("text after complete", good + "\n"),
            ("two write passes", good.replace("\nReading", "\nWriting", 1)),
        ]
        assert_unreadable(self, cases)


class FailureTest(unittest.TestCase):
    def test_each_message_of_the_table_ends_a_run_with_its_status(self):
        for message, status in MESSAGES.items():
            with self.subTest(message=message):
                text = (BANNER + test_line() + "\nWriting  5000 kbytes   "
                        + formatted(message))
                row = parse_output(text)
                self.assertEqual((row["status"], row["message"]), (status, formatted(message)))
                self.assertEqual((row["path"], row["kbytes"], row["write_s"]), (PATH, 5000, ""))

    def test_failures_where_the_program_raises_them(self):
        write = pass_text("Writing", 5000, 164)
        head = BANNER + test_line()
        # (text, status, message, kbytes, write_ticks, file_left): a failure
        # after the test line leaves the file unless the create made none of
        # the run's own or the name is no longer the run's file.
        cases = [
            (head + "Can't create file " + PATH, 9, "Can't create file " + PATH, "", "", "no"),
            (BANNER + "Not enough memory", 36, "Not enough memory", "", "", "no"),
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
            # /F refused before anything is written: no file of the run's.
            (head + "Can't fill /data/: its file system is held in memory", 61,
             "Can't fill /data/: its file system is held in memory", "", "", "no"),
            (BANNER + "Assertion failed at 'TORVIK' line 213", 122,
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
                row = parse_output(text)
                self.assertEqual((row["status"], row["message"], row["kbytes"],
                                  row["write_ticks"], row["file_left"]),
                                 (status, message, kbytes, ticks, left))

    def test_command_line_faults(self):
        cases = [
            (BANNER + "\nUnknown option '/X'\n" + USAGE_TEXT, 106,
             "Unknown option '/X'"),
            (BANNER + "\nDuplicated path specification\n/a/\n/b/\n" + USAGE_TEXT,
             106, "Duplicated path specification\n/a/\n/b/"),
            (BANNER + USAGE_TEXT, 0, "help: the usage text, no run"),
            (BANNER + "\n", 1,
             "a formatted text reached 1023 characters: nothing more shown"),
        ]
        for text, status, message in cases:
            with self.subTest(message=message):
                row = parse_output(text)
                self.assertEqual((row["status"], row["message"], row["file_left"]),
                                 (status, message, "no"))

    def test_texts_that_are_no_failure_of_the_run(self):
        write = pass_text("Writing", 5000, 164)
        head = BANNER + test_line()
        cases = [
            # A file message names the test file.
            head + "Can't create file /elsewhere/x",
            # A system's text comes only where a pass moves or closes its
            # file.
            head + "Input/output error",
            # A system's text is one line.
            head + write + "Input/output error\nmore",
            # Not the whole usage text after a complaint.
            BANNER + "\nUnknown option '/X'\n" + USAGE_TEXT[:-1],
        ]
        for text in cases:
            with self.subTest(text=text[-40:]):
                row = parse_output(text)
                self.assertEqual((row["status"], row["file_left"]), ("", ""), row)


class UnreadableTest(unittest.TestCase):
    def test_every_cut_of_a_complete_run_is_an_error_row(self):
        for text in (output(164, 90), output(0, 0, 1), output(164, 90).replace("\n", "\r\n")):
            for end in range(len(text)):
                with self.subTest(cut=text[:end][-20:]):
                    row = parse_output(text[:end])
                    self.assertEqual(row["status"], "")
                    self.assertNotEqual(row["message"], "")

    def test_a_run_stopped_mid_pass_keeps_what_it_read(self):
        # Ctrl-C during the read pass: its header is the last text.
        text = BANNER + test_line() + pass_text("Writing", 5000, 164) + \
            "\nReading  5000 kbytes   "
        row = parse_output(text)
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
            ("banner alone", BANNER),
            ("bytes", "\x00\xff\ufffd"),
        ]
        for what, text in cases:
            with self.subTest(what):
                row = parse_output(text)
                self.assertEqual(row["status"], "")
                self.assertNotEqual(row["message"], "")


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
        row = parse_output(result.stdout.decode("utf-8", errors="replace"))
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
        row = parse_output(result.stdout.decode("utf-8", errors="replace"))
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
             bypassed(BANNER + test_line()) + "\nWriting  5000 kbytes   Input/output error",
             102, "bypassed", 0),
            ("/D, no room at the flush", bypassed(BANNER + test_line())
             + "\nWriting  5000 kbytes   Disk full writing file " + PATH, 221, "bypassed", 0),
            ("/D, the read pass's close refused after the note",
             bypassed(output(164, 90), 7).replace("\ncomplete", "Input/output error"), 102,
             "bypassed", 7),
            ("a failure before the test line", BANNER + "Not enough memory", 36, "", ""),
        ]
        for what, text, status, cache, cached in cases:
            with self.subTest(what):
                row = parse_output(text)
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
                row = parse_output(text)
                self.assertEqual(row["status"], "", row)

    def test_every_cut_of_a_bypassed_run_is_an_error_row(self):
        text = bypassed(output(164, 90), 5000)
        for end in range(len(text)):
            with self.subTest(cut=text[:end][-20:]):
                self.assertEqual(parse_output(text[:end])["status"], "")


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
            ("/F, the whole drive", drive_moved(unique(ms_run).replace(
                ", unique blocks\n", ", unique blocks, whole drive\n", 1), big, big),
             "whole drive", big, big, 1, 0, 0),
            ("a failure before the test line", BANNER + "Not enough memory",
             "", "", "", "", "", ""),
        ]
        for what, text, data, write, read, tick, write_cached, cached in cases:
            with self.subTest(what):
                row = parse_output(text)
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
                row = parse_output(text)
                self.assertEqual((row["status"], row["tick_ms"]), (0, 1), row["message"])
                self.assertEqual(pass_fields(row, "write"), write)
                self.assertEqual(pass_fields(row, "read"), read)

    def test_a_drive_run_that_fits_55_ms_ticks(self):
        # Without a line that only the millisecond clock's program prints,
        # figures that fit 55 ms ticks are read in them, as an output of
        # the program before it (whose /D was timed so) always was: bounds
        # that hold either way. A drive line says the clock was 1 ms.
        text = bypassed(output(164, 90))
        row = parse_output(text)
        self.assertEqual((row["tick_ms"], row["write_ticks"], row["write_kbps_low"]),
                         (55, 164, "550.9"))
        row = parse_output(drive_moved(text, 5000))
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
        assert_unreadable(self, cases)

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
                row = parse_output(failed)
                self.assertEqual((row["status"], row["write_drive_kbytes"],
                                  row["read_drive_kbytes"], row["tick_ms"]),
                                 (status, 10, read, 1), row["message"])

    def test_every_cut_of_a_run_with_every_line_is_an_error_row(self):
        text = drive_moved(unique(bypassed(unflushed(bypassed(output(2000, 7, 64, tick=1))), 7)),
                           64, 3)
        self.assertEqual(parse_output(text)["status"], 0)
        for end in range(len(text)):
            with self.subTest(cut=text[:end][-20:]):
                self.assertEqual(parse_output(text[:end])["status"], "")


def knees(row):
    return tuple(row["%s_%s" % (name, field)] for name in ("write", "read")
                 for field in KNEE_FIELDS)


class KneeLineTest(unittest.TestCase):
    """The line after a /D pass's drive line that says where the drive
    slowed for good."""

    def test_knee_columns(self):
        big = 163840
        ms_run = drive_moved(unique(bypassed(output(10100, 2000, big, tick=1), 0)), big + 60, big)
        # (what, text, the write pass's knee, the read pass's; a knee is
        # (kbytes, rate before, rate after))
        cases = [
            ("default run", output(164, 90), None, None),
            ("/D without drive lines", bypassed(output(164, 90)), None, None),
            ("/D, a steady drive", ms_run, None, None),
            ("/D, the write pass slowed", slowed(ms_run, (98816, 40861, 8181)),
             (98816, 40861, 8181), None),
            ("/D, the read pass slowed, after its note",
             slowed(drive_moved(bypassed(output(10100, 2000, big, tick=1), 12), None, big),
                    read=(50000, 90000, 30000)), None, (50000, 90000, 30000)),
            ("/D, both", slowed(ms_run, (1, 2, 1), (big, 1, 0)), (1, 2, 1), (big, 1, 0)),
            ("/D, a knee line and a failed close after it",
             slowed(ms_run, None, (7, 3, 2)).replace("\ncomplete", "Input/output error"),
             None, (7, 3, 2)),
        ]
        for what, text, write, read in cases:
            with self.subTest(what):
                row = parse_output(text)
                self.assertEqual(row["status"], 0 if "complete" in text else 102, row["message"])
                self.assertEqual(knees(row), (write or ("", "", "")) + (read or ("", "", "")))

    def test_knee_lines_that_do_not_fit_are_unreadable(self):
        ms_run = drive_moved(bypassed(output(10100, 2000, 163840, tick=1)), 163840, 163840)
        knee = "Drive slowed from 40861 to 8181 kbytes per second after 98816 kbytes\n"
        cases = [
            ("no drive line before it", bypassed(output(10100, 2000, 163840, tick=1)).replace(
                "\nReading", knee + "\nReading")),
            ("before the drive line", ms_run.replace("Drive moved", knee + "Drive moved", 1)),
            ("two knee lines", slowed(slowed(ms_run, (98816, 40861, 8181)),
                                      (98816, 40861, 8181))),
            ("a rise", slowed(ms_run, (98816, 8181, 40861))),
            ("beyond what the drive moved", slowed(ms_run, (163841, 40861, 8181))),
            ("a leading zero", slowed(ms_run, (98816, 40861, 8181)).replace(" 8181", " 08181")),
            ("a negative rate", slowed(ms_run, (98816, 40861, 8181)).replace(" 8181", " -8181")),
        ]
        assert_unreadable(self, cases)


class CheckFailedTest(unittest.TestCase):
    """The read pass's check of what it read, failed: the run's own status,
    after the figures, which stay in their columns."""

    def test_data_that_came_back_wrong_fails_the_run_with_the_figures(self):
        self.assertIn(CHECK_FAILED, MESSAGES)
        message = CHECK_FAILED.replace("%ld", "59392", 1).replace("%ld", "200000", 1)
        run = drive_moved(unique(bypassed(output(10100, 2000, 200000, tick=1), 64)),
                          200064, 200000)
        # (what, text, write_kbps, read_kbps, cached_kbytes, read_drive_kbytes,
        # read_knee_kbytes)
        cases = [
            ("after the read pass's drive line", run.replace("\ncomplete", message),
             "19802.0", "100000.0", 64, 200000, ""),
            ("after its knee line", slowed(run, None, (100000, 150000, 60000)).replace(
                "\ncomplete", message), "19802.0", "100000.0", 64, 200000, 100000),
            ("after a read too short to time", unique(bypassed(output(10100, 0, 200000, tick=1),
                                                               0)).replace("\ncomplete", message),
             "19802.0", "", 0, "", ""),
        ]
        for what, text, write, read, cached, moved, knee in cases:
            with self.subTest(what):
                row = parse_output(text)
                self.assertEqual((row["status"], row["message"], row["file_left"]),
                                 (MESSAGES[CHECK_FAILED], message, "yes"))
                self.assertEqual((row["kbytes"], row["write_kbps"], row["read_kbps"],
                                  row["cached_kbytes"], row["read_drive_kbytes"],
                                  row["read_knee_kbytes"], row["tick_ms"]),
                                 (200000, write, read, cached, moved, knee, 1))

    def test_jobs_count_a_failed_check_as_a_failed_run(self):
        good = drive_moved(bypassed(output(200, 100, tick=1), 0), 5000, 5000)
        # Faster than every complete run: were its figures counted, the
        # medians and the verdicts would move.
        wrong = drive_moved(bypassed(output(50, 25, tick=1), 0), 5000, 5000).replace(
            "\ncomplete", CHECK_FAILED.replace("%ld", "1200", 1).replace("%ld", "5000", 1))
        with tempfile.TemporaryDirectory() as directory:
            def saved(name, text):
                path = os.path.join(directory, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                return "stick=" + path
            runs = [saved("1.out", good), saved("2.out", wrong), saved("3.out", good)]
            result = run_tool("--summary", *runs)
            summary = read_csv(result.stdout)[0]
            self.assertEqual((result.returncode, summary["runs"], summary["failed"],
                              summary["write_kbps_max"], summary["read_kbps_max"]),
                             (0, "3", "1", "25000.0", "50000.0"))
            base, new = (os.path.join(directory, name) for name in ("base.csv", "new.csv"))
            for path, arguments in ((base, runs[:1]), (new, runs[1:2])):
                with open(path, "wb") as f:
                    f.write(run_tool(*arguments).stdout)
            result = run_tool("--compare", base, new)
            self.assertEqual([(row["pass"], row["verdict"], row["message"])
                              for row in read_csv(result.stdout)],
                             [(name, "failed", "every run failed in NEW (1 of 1)")
                              for name in ("write", "read")])
            self.assertEqual(result.returncode, 2, result.stderr)
            report = fleet_report(directory, {"h1": ("SSD", [good]), "h2": ("SSD", [good]),
                                              "h3": ("SSD", [wrong])})
            rows = read_csv(run_tool("--fleet", report).stdout)
        self.assertEqual([(row["kind"], row["hosts"], row["kbps_median"]) for row in rows
                          if row["kind"] == "group"], [("group", "2", "25000.0"),
                                                       ("group", "2", "50000.0")])
        self.assertEqual([(row["host"], row["message"]) for row in rows
                          if row["kind"] == "missing"],
                         [("h3", "no complete run: run 1: status 60: "
                           + CHECK_FAILED.replace("%ld", "1200", 1).replace("%ld", "5000", 1))])

    def test_every_cut_of_a_failed_check_is_an_error_row(self):
        text = slowed(drive_moved(unique(bypassed(output(2000, 7, 64, tick=1), 7)), 64, 3),
                      (10, 9, 2), (2, 3, 1)).replace(
            "\ncomplete", CHECK_FAILED.replace("%ld", "4"))
        self.assertEqual(parse_output(text)["status"], MESSAGES[CHECK_FAILED])
        for end in range(len(text)):
            with self.subTest(cut=text[:end][-20:]):
                self.assertEqual(parse_output(text[:end])["status"], "")


if __name__ == "__main__":
    unittest.main()

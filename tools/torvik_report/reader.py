"""The reader of torvik-report: saved outputs of torvik as rows of data,
with the bounds that the clock puts on each rate (55 ms ticks, or whole
milliseconds for a /D run that the program timed to the millisecond).

Each input is one whole output of one run of the program, as it was written
to standard output (LF or CR LF line ends). The text is read piece by piece
in the order the program prints it; wherever it stops early it must stop
with one of the program's failure messages, whose exit status the row then
carries. Anything else is an error row: status empty, message saying what
was wrong.
"""

import decimal
import math
import re

from .messages import (BAD_HANDLE_STATUS, BANNER, CLOSE_FAILED_STATUS, FILE_LEFT_STATUSES,
                       MESSAGES, NOT_A_FILE_NAME, TOO_LONG_STATUS, USAGE_STATUS, USAGE_TEXT)

# The system's text for a handle that is not open (Linux and Windows alike).
BAD_HANDLE_TEXT = "Bad file descriptor"

TICK_MS = 55
# With /D the program times each pass in whole milliseconds.
DRIVE_TICK_MS = 1

# The longest text the program prints in one run is a few kbytes (every
# piece of its output is below 1023 characters, and a run prints a dozen);
# an input longer than this is no output of it and is read no further.
MAX_OUTPUT = 64 * 1024
# The test file's path as the program prints it fits its 256-byte buffer.
MAX_PATH = 255

PASSES = (("write", "Writing"), ("read", "Reading"))
PASS_FIELDS = ("s", "ticks", "kbps", "kbps_low", "kbps_high")
# A pass's knee: where its drive slowed for good, and its rates either side.
KNEE_FIELDS = ("knee_kbytes", "rate_before", "rate_after")
COLUMNS = (["label", "status", "path", "comp", "kbytes", "cache", "cached_kbytes"]
           + ["%s_%s" % (name, field) for name, _ in PASSES for field in PASS_FIELDS]
           + ["message", "file_left"]
           + ["data", "write_drive_kbytes", "read_drive_kbytes", "tick_ms",
              "write_cached_kbytes"]
           + ["%s_%s" % (name, field) for name, _ in PASSES for field in KNEE_FIELDS])
# The columns that every table of rows has, those written before the ones
# above them were added among them: file_left and what follows it came later.
ROW_COLUMNS_ALWAYS = COLUMNS[:COLUMNS.index("file_left")]
DATA_REPEATED = "repeated"
DATA_UNIQUE = "unique"
# /F: unique blocks over the drive's free space, every byte checked.
DATA_WHOLE = "whole drive"

# Every number is read with no more digits than the program can print: a
# length and comp are signed 32-bit, the milliseconds of a pass unsigned
# 32-bit (at most 4294967.30 seconds), a rate at most 2097151 kbytes in one
# millisecond. A longer figure makes the output unreadable, never a number.
TEST_LINE_START = "Test on file "
TEST_LINE_END = re.compile(
    r", compression (\d{1,10})(, cache bypassed)?(, unique blocks)?(, whole drive)?\n")
PASS_HEADER = {label: re.compile(r"\n%s ( *\d{1,10}) kbytes   " % label) for _, label in PASSES}
SECONDS_LINE = re.compile(r"( *\d{1,10}\.\d\d) seconds\n")
RATE_LINE = {label: re.compile(r"%s rate         ( *\d{1,13}\.\d) kbytes per second\n" % label)
             for _, label in PASSES}
TOO_SHORT = ("Too short file - cannot compute exact operation time\n"
             "Try to increase file length by specifing greater /L:length\n")
# After the read pass of a /D run: how much of the file the system still held
# in memory when that pass began; after the write pass, all of the file when
# the system could not flush it.
CACHE_LINE = re.compile(r"Cache not bypassed for (\d{1,10}) of (\d{1,10}) kbytes\n")
NOTE_START = "Cache not bypassed for "
# After each pass of a /D run (after its note), where the system tells: what
# the block device under the file system moved meanwhile.
DRIVE_LINE = re.compile(r"Drive moved (\d{1,19}) kbytes\n")
DRIVE_START = "Drive moved "
# After a pass's drive line, where the drive's rate fell for good during the
# pass: its rates before and after, and the kbytes it had moved by then.
KNEE_LINE = re.compile(r"Drive slowed from (\d{1,19}) to (\d{1,19}) kbytes per second "
                       r"after (\d{1,19}) kbytes\n")
KNEE_START = "Drive slowed from "
# The run's own check of the read pass, which fails after that pass's lines.
CHECK_FAILED = "Data read back differs from data written in %ld of %ld kbytes"
# A pass whose drive moved less than this share of the file's kbytes did not
# time the drive: the file system shrank or shared the data, or a cache
# served part of it.
DRIVE_LESS = decimal.Decimal("0.9")
CACHE_BYPASSED = "bypassed"
CACHE_USED = "used"


class Unreadable(Exception):
    """The text is no whole output of the program; the message says why."""


def message_pattern(text):
    """A regular expression for a message text: %s any text, %d and %ld a
    number."""
    pattern = re.escape(text).replace("%s", "(.*)")
    pattern = pattern.replace("%ld", "-?[0-9]+").replace("%d", "-?[0-9]+")
    return re.compile(pattern, re.DOTALL)


MESSAGE_PATTERNS = [(text, message_pattern(text), status) for text, status in MESSAGES.items()]


def decimals(numerator, denominator, round_up):
    """numerator/denominator with one decimal, rounded down or up: a bound
    that is printed still holds."""
    tenths, rest = divmod(numerator * 10, denominator)
    if round_up and rest:
        tenths += 1
    return "%d.%d" % (tenths // 10, tenths % 10)


def rate_bounds(kbytes, ticks, tick=TICK_MS, most=None):
    """The lowest and highest rate that a pass of kbytes printed as ticks
    can have had, as texts; "" where there is no bound.

    A pass printed as n ticks lasted more than (n-1) and less than (n+1)
    ticks of tick ms (55, or 1 for a pass timed to the millisecond); one
    printed as 0 ("Too short file") less than one tick. most, when given,
    is the largest count that the printed figures allow, ticks then the
    smallest.
    """
    most = ticks if most is None else most
    low = decimals(kbytes * 1000, (most + 1) * tick, round_up=False)
    high = "" if ticks <= 1 else decimals(kbytes * 1000, (ticks - 1) * tick, round_up=True)
    return low, high


def pass_ticks(kbytes, seconds, rate, tick):
    """(ticks, least, most) of a pass whose seconds and rate (None for "Too
    short file") were printed from a whole count of tick ms, or None when no
    count gives both: ticks the count nearest to the printed rate, least and
    most the smallest and the largest that the figures allow (all three the
    same but where a rate of one decimal and seconds of two fit several
    milliseconds)."""
    ms = float(seconds) * 1000
    # Two decimals of the seconds are within 5 ms of the count.
    counts = range(max(0, math.ceil((ms - 5.0001) / tick)), math.floor((ms + 5.0001) / tick) + 1)
    if rate is None:
        return (0, 0, 0) if 0 in counts else None
    printed = float(rate)
    fits = [n for n in counts
            if n > 0 and abs(printed - kbytes * 1000 / (n * tick)) <= 0.05001]
    if not fits:
        return None
    nearest = min(fits, key=lambda n: abs(printed - kbytes * 1000 / (n * tick)))
    return nearest, min(fits), max(fits)


def check_width(field, width, what):
    """A printf field: right-aligned in width, never padded beyond it."""
    if len(field) != max(width, len(field.lstrip(" "))):
        raise Unreadable("%s is not printed as the program prints it: %r" % (what, field))


def failure_status(rest, path):
    """The status of a text that ends an output with a failure message, or
    None when the text is no message of the program."""
    for text, pattern, status in MESSAGE_PATTERNS:
        match = pattern.fullmatch(rest)
        if match is None:
            continue
        if path is not None and "%s" in text and text not in NOT_A_FILE_NAME:
            if match.group(1) != path:
                raise Unreadable("%r names another file than the test file %s" % (rest, path))
        return status
    return None


def system_text_status(rest):
    """The status of the system's own text for a refused close (or flush),
    or None when rest cannot be one: such a text is one line that begins
    with a letter, and no beginning of the lines that a /D run prints after
    a pass or of the message of its check (a cut-off line is no failure)."""
    if rest == "" or "\n" in rest or "\r" in rest or not rest[0].isalpha():
        return None
    for start in (NOTE_START, DRIVE_START, KNEE_START, CHECK_FAILED.split("%", 1)[0]):
        if start.startswith(rest) or rest.startswith(start):
            return None
    return BAD_HANDLE_STATUS if rest == BAD_HANDLE_TEXT else CLOSE_FAILED_STATUS


def plain_number(text, what):
    """A %ld field: digits without leading zeros."""
    if text != str(int(text)):
        raise Unreadable("%s is not printed as the program prints it: %r" % (what, text))
    return int(text)


class Parser:
    """Reads one output into a row (a dict over COLUMNS)."""

    def __init__(self, text):
        self.rest = text
        self.row = dict.fromkeys(COLUMNS, "")
        self.path = None
        self.bypassed = False
        # (prefix, kbytes, seconds, rate) of each pass read, whose ticks wait
        # for the row's tick: a /D run is known to be timed to the
        # millisecond only once a line that earlier programs never printed
        # shows it, or its figures fit no 55 ms ticks.
        self.timings = []
        self.in_milliseconds = False

    def take(self, piece):
        """Consumes piece when the text goes on with it."""
        if self.rest.startswith(piece):
            self.rest = self.rest[len(piece):]
            return True
        return False

    def take_re(self, pattern):
        match = pattern.match(self.rest)
        if match is not None:
            self.rest = self.rest[match.end():]
        return match

    def end(self, where, system_text=False):
        """The text stops here: a failure message ends the row, anything
        else makes it unreadable. where says what was expected instead."""
        status = failure_status(self.rest, self.path)
        if status is None and system_text:
            status = system_text_status(self.rest)
        if status is None:
            if self.rest == "":
                raise Unreadable("cut off: the text ends where %s should follow" % where)
            raise Unreadable("%s expected, found %r" % (where, self.rest[:60]))
        self.row["status"] = status
        self.row["message"] = self.rest
        return self.row

    def parse(self):
        if self.rest == "":
            raise Unreadable("empty: no output of torvik")
        if not self.take(BANNER):
            raise Unreadable("no output of torvik: it does not begin with the program's banner")
        if self.rest == "\n":
            # A text that would have reached 1023 characters ends the
            # program right after the line end that comes before a complaint.
            self.row["status"] = TOO_LONG_STATUS
            self.row["message"] = "a formatted text reached 1023 characters: nothing more shown"
            return self.row
        if self.rest == USAGE_TEXT:
            self.row["status"] = 0
            self.row["message"] = "help: the usage text, no run"
            return self.row
        if self.rest.startswith("\n") and self.rest.endswith("\n" + USAGE_TEXT):
            self.row["status"] = USAGE_STATUS
            self.row["message"] = self.rest[1:-len("\n" + USAGE_TEXT)]
            return self.row
        if self.rest.startswith("\n"):
            raise Unreadable("a command-line complaint without the whole usage text after it")
        if not self.rest.startswith(TEST_LINE_START):
            return self.end("the line 'Test on file ...'")
        return self.parse_run()

    def parse_run(self):
        """The run after the banner. The path may hold line ends and even
        ", compression N": each place where the test line could end is
        tried in turn, and the first that reads as a whole run is taken;
        when none does, the first one's fault is reported."""
        head = self.rest[len(TEST_LINE_START):]
        ends = [match for match in TEST_LINE_END.finditer(head, 0, MAX_PATH + 64)
                if match.start() <= MAX_PATH]
        if not ends:
            self.rest = head
            raise Unreadable("the test line ', compression N' expected after the path, "
                             "found %r" % head[:60])
        first_fault = None
        for match in ends:
            attempt = Parser(head[match.end():])
            attempt.row.update(self.row)
            try:
                row = attempt.parse_passes(head[:match.start()], match)
            except Unreadable as fault:
                if first_fault is None:
                    attempt.settle_ticks(quiet=True)
                    first_fault = (attempt.row, fault)
                continue
            return row
        self.row = first_fault[0]
        raise first_fault[1]

    def parse_passes(self, path, test):
        self.path = path
        self.row["path"] = path
        self.row["comp"] = plain_number(test.group(1), "comp")
        self.bypassed = test.group(2) is not None
        self.row["cache"] = CACHE_BYPASSED if self.bypassed else CACHE_USED
        self.row["data"] = (DATA_WHOLE if test.group(4) is not None else
                            DATA_UNIQUE if test.group(3) is not None else DATA_REPEATED)
        if self.bypassed:
            self.row["cached_kbytes"] = 0
            self.row["write_cached_kbytes"] = 0
        # Unique blocks came with the millisecond clock of /D.
        self.in_milliseconds = test.group(3) is not None
        for name, label in PASSES:
            if not self.parse_pass(name, label):
                return self.settle_ticks()
        if not self.take("\n"):
            self.end("the line end after the read pass", system_text=True)
            return self.settle_ticks()
        if not self.take("complete"):
            self.end("'complete'")
            return self.settle_ticks()
        if self.rest != "":
            raise Unreadable("text after 'complete': %r" % self.rest[:60])
        self.row["status"] = 0
        return self.settle_ticks()

    def parse_pass(self, name, label):
        """Reads one pass into the row; False when a failure ended the text.
        Its ticks and bounds come once the row's tick is known
        (settle_ticks)."""
        header = self.take_re(PASS_HEADER[label])
        if header is None:
            # A failure to open comes before the header; one to close the
            # pass before comes after its lines.
            self.end("the %s pass" % label, system_text=(name == "read"))
            return False
        check_width(header.group(1), 5, "the length")
        kbytes = int(header.group(1))
        if self.row["kbytes"] not in ("", kbytes):
            raise Unreadable("the read pass has %d kbytes, the write pass %d"
                             % (kbytes, self.row["kbytes"]))
        self.row["kbytes"] = kbytes
        seconds = self.take_re(SECONDS_LINE)
        if seconds is None:
            # A transfer that the system refuses, and with /D the write
            # pass's flush inside its interval, shows the system's text right
            # after the header.
            self.end("the seconds of the %s pass" % label, system_text=True)
            return False
        check_width(seconds.group(1), 6, "the seconds")
        text = seconds.group(1).strip()
        prefix = name + "_"
        self.row[prefix + "s"] = text
        rate_text = None
        if not self.take(TOO_SHORT):
            rate = self.take_re(RATE_LINE[label])
            if rate is None:
                self.end("the rate or the 'Too short file' lines of the %s pass" % label)
                return False
            check_width(rate.group(1), 7, "the rate")
            rate_text = rate.group(1).strip()
            self.row[prefix + "kbps"] = rate_text
        self.timings.append((prefix, kbytes, text, rate_text))
        if not self.bypassed:
            return True
        cached = self.take_re(CACHE_LINE)
        if cached is not None:
            held = plain_number(cached.group(1), "the cached kbytes")
            # The write pass's note is all of the file, which it could not
            # flush; the read pass's what the system still held of it.
            fits = held == kbytes if name == "write" else held <= kbytes
            if plain_number(cached.group(2), "the file's kbytes") != kbytes or not fits:
                raise Unreadable("%r does not fit the %s pass of a file of %d kbytes"
                                 % (cached.group(0).strip(), name, kbytes))
            self.row["cached_kbytes" if name == "read" else "write_cached_kbytes"] = held
        drive = self.take_re(DRIVE_LINE)
        if drive is not None:
            self.row[prefix + "drive_kbytes"] = plain_number(drive.group(1),
                                                             "the drive's kbytes")
            self.in_milliseconds = True
            knee = self.take_re(KNEE_LINE)
            if knee is not None:
                before, after, at = (plain_number(text, "the knee's figures")
                                     for text in knee.groups())
                # The drive slowed, part of the way through what it moved.
                if after > before or at > self.row[prefix + "drive_kbytes"]:
                    raise Unreadable("%r does not fit a drive that moved %d kbytes"
                                     % (knee.group(0).strip(), self.row[prefix + "drive_kbytes"]))
                for field, value in zip(KNEE_FIELDS, (at, before, after)):
                    self.row[prefix + field] = value
        return True

    def settle_ticks(self, quiet=False):
        """The row's tick, and each pass's ticks and bounds in it; returns
        the row. A run without /D is timed in 55 ms ticks. A /D run of this
        program is timed in whole milliseconds, and one of a program before
        it in ticks: where nothing in the text tells them apart and the
        figures fit both, the ticks are taken, whose bounds hold either way.
        Figures that fit no clock make the text unreadable (quiet: the
        passes keep their ticks empty)."""
        if not self.timings:
            return self.row
        if not self.bypassed:
            ticks = (TICK_MS,)
        elif self.in_milliseconds:
            ticks = (DRIVE_TICK_MS,)
        else:
            ticks = (TICK_MS, DRIVE_TICK_MS)
        for tick in ticks:
            counts = [pass_ticks(kbytes, seconds, rate, tick)
                      for _, kbytes, seconds, rate in self.timings]
            if None not in counts:
                break
        else:
            if quiet:
                return self.row
            _, kbytes, seconds, rate = self.timings[counts.index(None)]
            clock = "55 ms ticks" if tick == TICK_MS else "milliseconds"
            if rate is None:
                raise Unreadable("'Too short file' after %s seconds" % seconds)
            if pass_ticks(kbytes, seconds, None, tick) is not None:
                raise Unreadable("a rate after %s seconds" % seconds)
            ms = float(seconds) * 1000
            if abs(ms - round(ms / tick) * tick) > 5.0001:
                raise Unreadable("%s seconds is no whole number of %s" % (seconds, clock))
            raise Unreadable("rate %s does not follow from %d kbytes in %s seconds of %s"
                             % (rate, kbytes, seconds, clock))
        self.row["tick_ms"] = tick
        for (prefix, kbytes, _, _), (count, least, most) in zip(self.timings, counts):
            self.row[prefix + "ticks"] = count
            low, high = rate_bounds(kbytes, least, tick, most)
            self.row[prefix + "kbps_low"] = low
            self.row[prefix + "kbps_high"] = high
        return self.row


def parse_output(text, label=""):
    """The row of one output; an error row (status "") when it is unreadable,
    with the fields read before the fault."""
    parser = Parser(text.replace("\r\n", "\n"))
    try:
        row = parser.parse()
    except Unreadable as error:
        # What was read before the fault stays in the row.
        row = parser.row
        row["status"] = ""
        row["message"] = str(error)
    row["label"] = label
    row["file_left"] = file_left(row)
    return row


def file_left(row):
    """Whether the run can have left its test file behind: "yes" after a
    failure that can come once the create has made the file, when the test
    line, which comes before the create, was printed; "" when the text is
    no whole output; else "no" (a completed run deletes the file unless /N
    kept it, which its output does not show)."""
    if row["status"] == "":
        return ""
    return "yes" if row["status"] in FILE_LEFT_STATUSES and row["path"] != "" else "no"


def read_input(argument, stdin, default_label=None, most=MAX_OUTPUT):
    """(label, text, error) of one input of at most most bytes: PATH,
    LABEL=PATH or - for standard input; a bare PATH takes default_label
    when one is given, else its file's name. A text that cannot be read is None, with the reason as
    error. Bytes that are not UTF-8 are kept as they are (surrogateescape),
    so that a path in the text compares and prints as the same bytes."""
    label, sep, path = argument.partition("=")
    if not sep:
        label, path = "", argument
        if default_label is not None:
            label = default_label
    if label == "":
        label = path if path == "-" else path.replace("\\", "/").rsplit("/", 1)[-1]
    try:
        if path == "-":
            data = stdin.read(most + 1)
        else:
            with open(path, "rb") as handle:
                data = handle.read(most + 1)
    except OSError as error:
        return label, None, "cannot read %s: %s" % (path, error.strerror or error)
    if len(data) > most:
        return label, None, ("longer than %d bytes: no %s of torvik is that long"
                             % (most, "output" if most == MAX_OUTPUT else "profile"))
    return label, data.decode("utf-8", errors="surrogateescape"), None


def error_row(label, message):
    row = dict.fromkeys(COLUMNS, "")
    row.update(label=label, message=message)
    return row

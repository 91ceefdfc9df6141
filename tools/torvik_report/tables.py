"""The table formats (csv, json, md) of rows, summaries and comparisons,
written and read back, and the writing of a whole text."""

import csv
import decimal
import io
import json
import re
import sys

from .reader import CACHE_BYPASSED, CACHE_USED, DATA_REPEATED, DATA_UNIQUE, DATA_WHOLE, PASSES
from .summary import stable_text

# A spreadsheet runs a cell that begins with =, +, - or @ (or a tab or CR
# before them) as a formula; the csv format puts a ' before such a cell, and
# before one that already begins with ' and then one of them, so that a cell
# read back loses exactly the ' it got. One of these characters alone is no
# formula (standard input's label "-") and stays as it is.
FORMULA = re.compile(r"'*[=+\-@\t\r]")
# A signed number (a change in percent) is no formula: it stays as it is.
SIGNED_NUMBER = re.compile(r"[+-][0-9]{1,20}")
TEXT_COLUMNS = ("label", "path", "message", "file_left", "cache", "pass", "verdict",
                "write_stable", "read_stable", "data", "warning", "knee_from")


def csv_cell(value):
    """A field of the csv format: quoted when it holds a comma, a quote, CR
    or LF, so that every row stays one record; a formula start defused."""
    text = str(value)
    if len(text) > 1 and FORMULA.match(text) and not SIGNED_NUMBER.fullmatch(text):
        text = "'" + text
    if any(c in text for c in ',"\r\n'):
        text = '"' + text.replace('"', '""') + '"'
    return text


# The control characters (C0, DEL and C1), which a terminal would act on.
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
# A byte that is not UTF-8, kept by surrogateescape.
STRAY_BYTE = re.compile(r"[\udc80-\udcff]")


def markdown_cell(value):
    """A cell of a Markdown table: one line, no markup of its own, and no
    control character (a line feed is <br>, any other its &#N;)."""
    text = str(value).replace("\\", "\\\\").replace("&", "&amp;").replace("<", "&lt;")
    text = text.replace(">", "&gt;").replace("|", "\\|").replace("\n", "<br>")
    return CONTROL.sub(lambda match: "&#%d;" % ord(match.group()), text)


def shown(value):
    """A text for a terminal: each control character, and each byte that is
    not UTF-8, as \\xNN."""
    text = CONTROL.sub(lambda match: "\\x%02x" % ord(match.group()), str(value))
    return STRAY_BYTE.sub(lambda match: "\\x%02x" % (ord(match.group()) - 0xDC00), text)


# The program's kbyte is 1024 bytes; the rates are also shown in MiB/s
# (1 MiB = 1024 kbytes = 1048576 bytes), a unit of the same kind.
KBYTES_PER_MIB = 1024
UNIT_TEXT = "a kbyte is 1024 bytes; MiB/s is 1024 kbytes (1,048,576 bytes) per second"


def grouped(figure):
    """A figure as printed (digits, maybe a point and decimals) with
    thousands separators: 76108.15 as 76,108.15."""
    whole, point, decimals = str(figure).partition(".")
    return format(int(whole), ",") + point + decimals


def mib_figure(kbps):
    """A rate of kbytes per second in MiB/s, with three significant digits
    or more (whole MiB/s from 100 on), with thousands separators."""
    mib = decimal.Decimal(str(kbps)) / KBYTES_PER_MIB
    places = "1" if mib >= 100 else "0.1" if mib >= 1 else "0.01" if mib >= decimal.Decimal(
        "0.01") else "0.0001"
    return format(mib.quantize(decimal.Decimal(places)), ",")


def rate_figure(kbps):
    """A rate of the pages and the text table: kbytes per second as printed,
    with thousands separators, and beside it in MiB/s."""
    return "%s \u00b7 %s MiB/s" % (grouped(kbps), mib_figure(kbps))


def bounds_figure(low, high):
    """The bounds of a rate as one text; no upper bound is shown so."""
    if low == "":
        return ""
    return "%s\u2013%s" % (grouped(low), grouped(high) if high != "" else "no upper bound")


def text_table(header, lines, right=()):
    """A plain text table: the header, then a line a row, each column as
    wide as its widest cell, two spaces apart; the columns numbered in
    right are aligned to the right. Cells are shown for a terminal."""
    cells = [[shown(cell) for cell in line] for line in [header] + lines]
    widths = [max(len(line[column]) for line in cells) for column in range(len(header))]
    out = []
    for line in cells:
        out.append("  ".join(cell.rjust(width) if column in right else cell.ljust(width)
                             for column, (cell, width) in enumerate(zip(line, widths)))
                   .rstrip() + "\n")
    return "".join(out)


def notes_text(notes):
    """The notes after a text table, one a line."""
    return "".join("%s\n" % shown(note) for note in notes)


def rows_text(rows):
    """The text table of single runs: a line a pass, its rate and bounds,
    and the run's status."""
    lines = []
    for row in rows:
        status = "complete" if str(row["status"]) == "0" and row["message"] == "" else (
            "error row: %s" % row["message"] if str(row["status"]) == "" else
            "status %s: %s" % (row["status"], row["message"]))
        passes = [name for name, _ in PASSES if str(row[name + "_s"]) != ""] or [""]
        for name in passes:
            rate = str(row[name + "_kbps"]) if name else ""
            lines.append([row["label"], name, grouped(rate) if rate else "",
                          mib_figure(rate) if rate else "",
                          bounds_figure(str(row[name + "_kbps_low"]),
                                        str(row[name + "_kbps_high"])) if name else "", status])
    return text_table(["label", "pass", "kbytes/s", "MiB/s", "bounds", "status"], lines,
                      (2, 3)) + notes_text(["(%s)" % UNIT_TEXT])


def summary_text(summaries):
    """The text table of a summary: a line a label and pass, its median,
    the bounds of its runs and the verdict; then the labels' messages and
    warnings."""
    lines, notes = [], []
    for summary in summaries:
        for name, _ in PASSES:
            median = str(summary[name + "_kbps_median"])
            lines.append([summary["label"], name, "%s" % summary["runs"]
                          + (" (%s failed)" % summary["failed"]
                             if str(summary["failed"]) not in ("", "0") else ""),
                          grouped(median) if median else "",
                          mib_figure(median) if median else "",
                          bounds_figure(str(summary[name + "_kbps_low"]),
                                        str(summary[name + "_kbps_high"])),
                          stable_text(summary, name)])
        for key in ("message", "warning"):
            if summary[key]:
                notes.append("%s: %s" % (summary["label"], summary[key]))
    return (text_table(["label", "pass", "runs", "median kbytes/s", "MiB/s", "bounds",
                        "verdict"], lines, (3, 4))
            + notes_text(notes + ["(%s)" % UNIT_TEXT]))


def compare_text(rows):
    """The text table of a comparison: a line a label and pass, the two
    medians, the change and the verdict, then the messages."""
    lines, notes = [], []
    for row in rows:
        base, new = row["base_kbps_median"], row["new_kbps_median"]
        lines.append([row["label"], row["pass"], grouped(base) if base else "",
                      grouped(new) if new else "",
                      "%s %%" % row["change_percent"] if row["change_percent"] != "" else "",
                      row["verdict"]])
        if row["message"]:
            notes.append("%s%s: %s" % (row["label"], " " + row["pass"] if row["pass"] else "",
                                       row["message"]))
    return (text_table(["label", "pass", "base kbytes/s", "new kbytes/s", "change", "verdict"],
                       lines, (2, 3, 4))
            + notes_text(notes + ["(%s)" % UNIT_TEXT]))


def json_value(key, value):
    """A field as JSON: null when empty, the figures as numbers."""
    if value == "":
        return None
    if key not in TEXT_COLUMNS and isinstance(value, str):
        return int(value) if value.lstrip("+-").isdigit() else float(value)
    return value


def table_text(rows, columns, form):
    """The rows in the csv, json or md format, as one text."""
    out = io.StringIO()
    if form == "csv":
        for cells in [columns] + [[row[key] for key in columns] for row in rows]:
            out.write(",".join(csv_cell(cell) for cell in cells) + "\n")
    elif form == "json":
        json.dump([{key: json_value(key, row[key]) for key in columns} for row in rows], out,
                  indent=2)
        out.write("\n")
    else:
        out.write("| " + " | ".join(columns) + " |\n")
        out.write("|" + "---|" * len(columns) + "\n")
        for row in rows:
            out.write("| " + " | ".join(markdown_cell(row[key]) for key in columns) + " |\n")
    return out.getvalue()


def write_rows(rows, columns, args, stdout, parser, page, plain):
    """The rows as --format asks, written as write_text writes: for html
    the page that page() makes of them, for text plain()'s table, else
    table_text's."""
    if args.format == "html":
        text = page()
    elif args.format == "text":
        text = plain()
    else:
        text = table_text(rows, columns, args.format)
    write_text(text, args.output, stdout, parser)


# A figure in a table that torvik-report wrote: a count or a rate.
TABLE_NUMBER = re.compile(r"[0-9]{1,20}(\.[0-9]{1,4})?")
COUNT = re.compile(r"[0-9]{1,20}")
# What each column of torvik-report's tables may hold besides nothing, as a
# pattern or the words it may be; a column not named here is text, and a
# column that torvik-report does not write (the fleet's host columns) is
# left alone.
FIELD_FORMS = dict(
    [(column, COUNT) for column in (
        "status", "comp", "kbytes", "cached_kbytes", "write_cached_kbytes", "tick_ms", "runs",
        "failed", "write_ticks", "read_ticks", "write_drive_kbytes", "read_drive_kbytes",
        "write_drive_less", "read_drive_less", "write_knees", "read_knees")]
    + [("%s_%s" % (name, field), TABLE_NUMBER) for name, _ in PASSES for field in (
        "kbps", "kbps_low", "kbps_high", "kbps_median", "kbps_min", "kbps_max",
        "kbps_spread_low", "kbps_spread_high", "knee_kbytes", "rate_before", "rate_after")]
    + [("%s_s" % name, re.compile(r"[0-9]{1,10}\.[0-9][0-9]")) for name, _ in PASSES]
    + [("%s_stable" % name, ("yes", "no")) for name, _ in PASSES]
    + [("cache", (CACHE_USED, CACHE_BYPASSED)), ("data", (DATA_REPEATED, DATA_UNIQUE, DATA_WHOLE)),
       ("file_left", ("yes", "no"))])


class BadInput(Exception):
    """A file given to --compare that torvik-report did not write."""


def csv_cell_value(text):
    """A cell read back from the csv format: the ' put before a formula
    cell goes again."""
    if text.startswith("'") and FORMULA.match(text, 1):
        return text[1:]
    return text


def field_fault(column, value):
    """What is wrong with a field of a known column, or None."""
    form = FIELD_FORMS.get(column)
    if value == "" or form is None:
        return None
    if isinstance(form, tuple):
        return None if value in form else "%r is none of %s" % (value[:40], ", ".join(form))
    if not form.fullmatch(value):
        kind = "no whole number" if form is COUNT else "no figure of torvik-report"
        return "%r is %s" % (value[:40], kind)
    return None


def read_records(path):
    """(header, [(row number, record)]) of a CSV file; the header is row 1.
    A row of another number of fields than the header is refused."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape", newline="") as handle:
            reader = csv.reader(handle)
            lines = list(reader)
    except OSError as error:
        raise BadInput("cannot read %s: %s" % (path, error.strerror or error)) from error
    except csv.Error as error:
        raise BadInput("%s: row %d: not a CSV file: %s" % (path, reader.line_num, error)) \
            from error
    if not lines:
        return [], []
    header = lines[0]
    for column in header:
        if header.count(column) > 1:
            raise BadInput("%s: row 1: the column %s twice" % (path, column))
    records = []
    for number, cells in enumerate(lines[1:], 2):
        if len(cells) != len(header):
            raise BadInput("%s: row %d: %d fields, the header has %d%s"
                           % (path, number, len(cells), len(header),
                              ": column %d has no name" % (len(header) + 1)
                              if len(cells) > len(header) else ""))
        records.append((number, {key: csv_cell_value(value) for key, value in
                                 zip(header, cells)}))
    return header, records


def write_text(text, output, stdout, parser):
    """The whole text to standard output, or to output once it is whole.
    Bytes of a name that are not UTF-8 go out as they came in."""
    data = text.encode("utf-8", errors="surrogateescape")
    if output is None:
        if stdout is not None:
            stdout.write(data.decode("utf-8", errors="surrogateescape"))
            stdout.flush()
        else:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        return
    try:
        with open(output, "wb") as out:
            out.write(data)
    except OSError as error:
        parser.error("cannot write %s: %s" % (output, error.strerror or error))

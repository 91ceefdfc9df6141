"""The table formats (csv, json, md) of rows, summaries and comparisons,
written and read back, and the writing of a whole text."""

import csv
import io
import json
import re
import sys

from .reader import CACHE_BYPASSED, CACHE_USED, DATA_REPEATED, DATA_UNIQUE, PASSES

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


def markdown_cell(value):
    """A cell of a Markdown table: one line, no markup of its own."""
    text = str(value).replace("\\", "\\\\").replace("&", "&amp;").replace("<", "&lt;")
    text = text.replace(">", "&gt;").replace("|", "\\|").replace("\r", "&#13;")
    return text.replace("\n", "<br>")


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


def write_rows(rows, columns, args, stdout, parser, page):
    """The rows as --format asks, written as write_text writes: for html
    the page that page() makes of them, else table_text's."""
    text = page() if args.format == "html" else table_text(rows, columns, args.format)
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
    + [("cache", (CACHE_USED, CACHE_BYPASSED)), ("data", (DATA_REPEATED, DATA_UNIQUE)),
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

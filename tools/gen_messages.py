#!/usr/bin/python3
"""gen_messages.py: write torvik-report's copy of what the program prints
(tools/torvik_report/messages.py) from the program's own lists of it:
src/gen/messages.def (every failure, its exit status and whether it can leave
the test file) and src/program_texts.def (the banner and the usage text).

    tools/gen_messages.py [OUTPUT]

OUTPUT defaults to tools/torvik_report/messages.py of this checkout; make
messages writes that. gen_messages_test.py fails while the committed copy
differs from what this script writes.
"""

import json
import os
import re
import sys

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(TOOLS_DIR)
MESSAGES_DEF = os.path.join("src", "gen", "messages.def")
PROGRAM_TEXTS_DEF = os.path.join("src", "program_texts.def")
OUTPUT = os.path.join(TOOLS_DIR, "torvik_report", "messages.py")

# The columns of each kind of row, as the .def files describe them.
COLUMNS = {
    "TORVIK_USAGE_ROW": ("module", "status", "left"),
    "TORVIK_MESSAGE": ("name", "module", "status", "left", "text"),
    "TORVIK_CODE": ("name", "module", "status", "left"),
    "TORVIK_CONSOLE_STATUS": ("name", "status", "left"),
    "TORVIK_BANNER_LINE": ("text",),
    "TORVIK_USAGE_LINE": ("text",),
}
# The modules of messages.def's list whose rows torvik-report reads apart:
# the file layer's %s is the test file's name, and the start-up raises
# before the banner, where torvik-report reads no failure.
FILE_LAYER = 0x04
START_UP = 0x05
# Every module of messages.def's list (its comment names them); err.cpp
# checks the same at compile time.
MODULES = range(0x00, 0x07)
# The exit statuses a row may give: a process ends with the low 8 bits of its
# status, and 0 is success.
STATUSES = range(1, 256)
# The codes and statuses that torvik-report names, by their names in C++.
STATUS_NAMES = {
    "kErrBadFileNumber": "BAD_HANDLE_STATUS",
    "kErrCloseFailed": "CLOSE_FAILED_STATUS",
    "kConTooLongStatus": "TOO_LONG_STATUS",
}

ROW = re.compile(r"(TORVIK_[A-Z_]+)\((.*)")
TOKEN = re.compile(r'\s*("(?:[^"\\\n]|\\.)*"|[A-Za-z_0-9]+)\s*([,)])')
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", "'": "'", '"': '"'}
ESCAPE = re.compile(r"\\(.)")


class DefError(Exception):
    """A .def file that this script cannot read; the message says where."""


def literal(token, where):
    """The text of a C string literal that uses only the escapes above."""
    def escape(match):
        if match.group(1) not in ESCAPES:
            raise DefError("%s: the escape \\%s is not read here" % (where, match.group(1)))
        return ESCAPES[match.group(1)]
    return ESCAPE.sub(escape, token[1:-1])


def read_rows(path):
    """The rows of a .def file, in order, as dicts of their columns (module,
    status as numbers, text decoded) with "kind" and "comment" (the text of a
    // comment after the row, or "")."""
    rows = []
    names = {}
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            where = "%s:%d" % (os.path.relpath(path, SOURCE_DIR), number)
            try:
                line = raw.decode("utf-8")
            except UnicodeDecodeError as error:
                raise DefError("%s: a byte that is not UTF-8 (0x%02x at column %d)"
                               % (where, raw[error.start], error.start + 1)) from None
            stripped = line.strip()
            if not stripped or stripped.startswith(("//", "#")):
                continue
            match = ROW.match(line)
            if not match:
                raise DefError("%s: neither a row nor a comment: %s" % (where, stripped))
            kind, rest = match.groups()
            if kind not in COLUMNS:
                raise DefError("%s: no such kind of row: %s" % (where, kind))
            values = []
            at = 0
            while True:
                token = TOKEN.match(rest, at)
                if token is None:
                    raise DefError("%s: not a row of one line: %s" % (where, line.strip()))
                values.append(token.group(1))
                at = token.end()
                if token.group(2) == ")":
                    break
            comment = rest[at:].strip()
            if comment and not comment.startswith("//"):
                raise DefError("%s: more after the row: %s" % (where, comment))
            if len(values) != len(COLUMNS[kind]):
                raise DefError("%s: %s has the columns %s" % (where, kind, ", ".join(COLUMNS[kind])))
            row = {"kind": kind, "comment": comment[2:].strip()}
            for column, value in zip(COLUMNS[kind], values):
                if column == "text":
                    if not value.startswith('"'):
                        raise DefError("%s: the text is no string literal: %s" % (where, value))
                    value = literal(value, where)
                elif column in ("module", "status"):
                    try:
                        value = int(value, 0)
                    except ValueError:
                        raise DefError("%s: the %s is no number: %s"
                                       % (where, column, value)) from None
                    if column == "module" and value not in MODULES:
                        raise DefError("%s: the module 0x%02x is none of the list's, 0x00 to 0x%02x"
                                       % (where, value, MODULES[-1]))
                    if column == "status" and value not in STATUSES:
                        raise DefError("%s: the status %d is not from 1 to 255" % (where, value))
                elif column == "name":
                    if value in names:
                        raise DefError("%s: the name %s again, first on line %d"
                                       % (where, value, names[value]))
                    names[value] = number
                elif column == "left" and value not in ("kFileLeft", "kNoFileLeft"):
                    raise DefError("%s: left is kFileLeft or kNoFileLeft, not %s" % (where, value))
                row[column] = value
            rows.append(row)
    return rows


def contract(source_dir=SOURCE_DIR):
    """(message rows, banner, usage text) of the checkout at source_dir; the
    rows are those of messages.def, each with its "left" a bool."""
    rows = read_rows(os.path.join(source_dir, MESSAGES_DEF))
    texts = read_rows(os.path.join(source_dir, PROGRAM_TEXTS_DEF))
    for row in rows:
        if row["kind"] in ("TORVIK_BANNER_LINE", "TORVIK_USAGE_LINE"):
            raise DefError("%s holds no lines of the program's texts" % MESSAGES_DEF)
        row["left"] = row["left"] == "kFileLeft"
    if any(row["kind"] not in ("TORVIK_BANNER_LINE", "TORVIK_USAGE_LINE") for row in texts):
        raise DefError("%s holds only the lines of the program's texts" % PROGRAM_TEXTS_DEF)
    banner = "".join(row["text"] + "\n" for row in texts if row["kind"] == "TORVIK_BANNER_LINE")
    usage = "".join(row["text"] + "\n" for row in texts if row["kind"] == "TORVIK_USAGE_LINE")
    statuses = [row["status"] for row in rows]
    if len(set(statuses)) != len(statuses):
        raise DefError("%s: two rows share a status" % MESSAGES_DEF)
    texts_given = [row["text"] for row in rows if "text" in row]
    if len(set(texts_given)) != len(texts_given):
        raise DefError("%s: two rows share a text" % MESSAGES_DEF)
    if [row["kind"] for row in rows].count("TORVIK_USAGE_ROW") != 1:
        raise DefError("%s: the usage text has one row" % MESSAGES_DEF)
    return rows, banner, usage


def python_text(text, indent):
    """A text as Python literals of one line each, joined by indent."""
    lines = text.splitlines(keepends=True)
    return ("\n" + indent).join(json.dumps(line) for line in lines)


def module_text(source_dir=SOURCE_DIR):
    """The text of messages.py for the checkout at source_dir."""
    rows, banner, usage = contract(source_dir)
    usage_row = [row for row in rows if row["kind"] == "TORVIK_USAGE_ROW"][0]
    messages = [row for row in rows if row["kind"] == "TORVIK_MESSAGE"]
    named = {row["name"]: row for row in rows if row.get("name") in STATUS_NAMES}
    if set(named) != set(STATUS_NAMES):
        raise DefError("%s lacks %s" % (MESSAGES_DEF, ", ".join(sorted(set(STATUS_NAMES)
                                                                        - set(named)))))
    out = [
        "# Generated by tools/gen_messages.py from src/gen/messages.def and",
        "# src/program_texts.def: do not edit. `make messages` writes it again",
        "# (python3 tools/gen_messages.py); gen_messages_test.py fails while it",
        "# differs from what those files give.",
        '"""What the program prints, as torvik-report reads it: the banner, the',
        "usage text, and the failure messages with their exit statuses.\"\"\"",
        "",
        "# Every run's first lines.",
        "BANNER = (" + python_text(banner, " " * 10) + ")",
        "",
        "# The program's usage text, shown for help and after a command-line fault.",
        "USAGE_TEXT = (",
        "    " + python_text(usage, "    ") + ")",
        "",
    ]
    for name, row in [("USAGE_STATUS", usage_row)] + [
            (STATUS_NAMES[name], named[name])
            for name in ("kConTooLongStatus", "kErrBadFileNumber", "kErrCloseFailed")]:
        if not row["comment"]:
            raise DefError("%s: the row of %s says what it is in a comment" % (MESSAGES_DEF, name))
        out += ["# %s%s." % (row["comment"][0].upper(), row["comment"][1:]),
                "%s = %d" % (name, row["status"])]
    out += [
        "",
        "# The failures that end a run after the banner, and their exit statuses,",
        "# in the order of the program's table.",
        "MESSAGES = {",
    ]
    out += ["    %s: %d," % (json.dumps(row["text"]), row["status"])
            for row in messages if row["module"] != START_UP]
    out += [
        "}",
        "",
        "# The failures that can leave the test file behind, since they can come",
        "# once the run's create has made it.",
        "FILE_LEFT_STATUSES = {%s}" % ", ".join(str(row["status"]) for row in rows if row["left"]),
        "",
        "# In every message above but these, %s is the name of the test file.",
        "NOT_A_FILE_NAME = {%s}" % ", ".join(
            json.dumps(row["text"]) for row in messages
            if "%s" in row["text"] and row["module"] != FILE_LAYER),
    ]
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        sys.stderr.write("usage: gen_messages.py [OUTPUT]\n")
        return 2
    output = argv[1] if len(argv) == 2 else OUTPUT
    try:
        text = module_text()
    except DefError as error:
        sys.stderr.write("gen_messages.py: %s\n" % error)
        return 1
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

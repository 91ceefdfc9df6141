"""Random bytes through torvik-report's reader for a bounded while.

    python3 tools/torvik_report_stress.py [SECONDS] [SEED]

Feeds the reader random bytes and outputs of the program with bytes
flipped, cut, doubled or spliced in, and checks for each input what every
row promises: no exception, the row's columns, a status that is a number or
empty with a message, and one record per row in the csv and md formats
(the csv read back field by field). The summary and its page are made of
each batch. The first input that breaks one is written to
torvik-report-finding.bin in the current directory, and the run fails.
"""

import csv
import io
import os
import random
import sys
import time

# torvik-report's package, beside this file.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvik_report.messages import BANNER, USAGE_TEXT  # noqa: E402
from torvik_report.reader import COLUMNS, TOO_SHORT, parse_output  # noqa: E402
from torvik_report.tables import CONTROL, csv_cell_value, table_text  # noqa: E402
from torvik_report.summary import SUMMARY_COLUMNS, group_by_label, summarise_groups  # noqa: E402
from torvik_report.page import summary_page  # noqa: E402


def seeds():
    """Outputs of the program to mutate: runs with and without /D, failures,
    the usage text."""
    head = BANNER + "Test on file /d/$$0$21$.$gh, compression 10"
    passes = ("\n\nWriting  5000 kbytes     9.02 seconds\n"
              "Writing rate           554.3 kbytes per second\n"
              "\nReading  5000 kbytes     0.00 seconds\n" + TOO_SHORT)
    texts = [
        head + passes + "\ncomplete",
        head + ", cache bypassed" + passes + "Cache not bypassed for 5000 of 5000 kbytes\n"
        "\ncomplete",
        head + ", cache bypassed\n\nWriting  5000 kbytes   Input/output error",
        # /D /U timed to the millisecond, with the write pass's note and the
        # drive lines.
        head + ", cache bypassed, unique blocks\n\nWriting  5000 kbytes     9.02 seconds\n"
        "Writing rate           554.3 kbytes per second\n"
        "Cache not bypassed for 5000 of 5000 kbytes\nDrive moved 4096 kbytes\n"
        "\nReading  5000 kbytes     0.00 seconds\n"
        "Reading rate         1666666.7 kbytes per second\nDrive moved 5000 kbytes\n\ncomplete",
        head + "\nCan't create file /d/$$0$21$.$gh",
        BANNER + "\nUnknown option '/X'\n" + USAGE_TEXT,
        BANNER + USAGE_TEXT,
    ]
    return [text.encode() for text in texts]


PIECES = [b"\n", b"\r\n", b"\r", b", compression ", b", cache bypassed", b"9" * 50,
          b"Cache not bypassed for 1 of 5000 kbytes\n", b"|", b"<", b"&", b"=", b"\xff",
          b"\xc3", b"\x00", b'"', b",", b"Writing", b"Reading", b" seconds\n"]


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(0, 3)):
        choice = rng.randrange(9)
        at = rng.randint(0, len(data))
        if choice == 0 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif choice == 1:
            del data[at:at + rng.randint(1, 40)]
        elif choice == 2:
            data[at:at] = rng.choice(PIECES)
        elif choice == 3:
            data[at:at] = data[rng.randint(0, len(data)):][:rng.randint(1, 80)]
        elif choice == 4:
            data = data[:at]
        else:
            # Where a path may hold anything: inside the test line.
            start = data.find(b"/d/")
            if start >= 0:
                data[start:start] = rng.choice(PIECES)
    return bytes(data)


def one_input(rng, seed_texts):
    if rng.random() < 0.2:
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 400)))
    return mutate(rng, rng.choice(seed_texts))


def check(data):
    """Raises AssertionError (or anything else) when a promise breaks."""
    text = data.decode("utf-8", errors="surrogateescape")
    row = parse_output(text, "stress")
    assert list(row) == list(COLUMNS), "columns %r" % list(row)
    status = row["status"]
    assert status == "" or (isinstance(status, int) and 0 <= status <= 255), status
    assert status != "" or row["message"] != "", "an error row without a message"
    assert row["cache"] in ("", "used", "bypassed"), row["cache"]
    table = table_text([row], COLUMNS, "csv")
    records = list(csv.reader(io.StringIO(table, newline="")))
    assert len(records) == 2, "csv: %d records" % len(records)
    assert [csv_cell_value(cell) for cell in records[1]] == \
        [str(row[key]) for key in COLUMNS], "csv: fields changed"
    markdown = table_text([row], COLUMNS, "md")
    assert markdown.count("\n") == 3 and "\r" not in markdown, "md: not one line a row"
    assert CONTROL.sub("", markdown.replace("\n", "")) == markdown.replace("\n", ""), \
        "md: a control character"
    table_text([row], COLUMNS, "json")
    return row


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1994
    rng = random.Random(seed)
    seed_texts = seeds()
    deadline = time.monotonic() + seconds
    count = 0
    statuses = {}
    while time.monotonic() < deadline:
        batch = []
        for _ in range(50):
            data = one_input(rng, seed_texts)
            try:
                row = check(data)
            except Exception as error:  # every failure is a finding
                with open("torvik-report-finding.bin", "wb") as f:
                    f.write(data)
                print("torvik-report stress FAILED after %d inputs: %s: %s\n%r"
                      % (count, type(error).__name__, error, data[:400]))
                return 1
            count += 1
            statuses[row["status"]] = statuses.get(row["status"], 0) + 1
            row["label"] = "label %d" % (count % 3)
            batch.append(("run%d.out" % count, row))
        groups = group_by_label(batch)
        summaries = list(summarise_groups(groups).values())
        table_text(summaries, SUMMARY_COLUMNS, "csv")
        summary_page(groups, summaries)
    read = sum(n for status, n in statuses.items() if status != "")
    print("torvik-report stress: %d inputs in %.0f s (seed %d), %d read as outputs, "
          "%d error rows" % (count, seconds, seed, read, statuses.get("", 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""--compare: two CSV files of torvik-report read back as summaries, and
each label's passes compared beyond the runs' spread and the threshold."""

import decimal
import re

from .reader import CACHE_BYPASSED, DATA_REPEATED, PASSES, ROW_COLUMNS_ALWAYS, TICK_MS
from .tables import BadInput, field_fault, read_records
from .summary import CONDITIONS, SUMMARY_COLUMNS_ALWAYS, complete, group_by_label, summarise_groups

COMPARE_COLUMNS = ["label", "pass", "comp", "kbytes", "cache",
                   "base_kbps_median", "base_kbps_low", "base_kbps_high",
                   "new_kbps_median", "new_kbps_low", "new_kbps_high",
                   "ratio", "verdict", "message",
                   "data", "change_percent",
                   "base_kbps_spread_low", "base_kbps_spread_high",
                   "new_kbps_spread_low", "new_kbps_spread_high"]
DEFAULT_THRESHOLD = decimal.Decimal(5)
# A threshold as given on the command line: a percentage up to 1000, with at
# most three decimals, so that it is printed as it was given.
THRESHOLD = re.compile(r"(0|[1-9][0-9]{0,3})(\.[0-9]{1,3})?")
# The verdicts that make --compare's exit status 1.
REGRESSIONS = ("slower", "failed")


def figure(record, column):
    """A field of a figure as a Decimal; None when it is empty or absent."""
    value = record.get(column, "")
    return decimal.Decimal(value) if value != "" else None


# The figures of a pass that lie in order, each pair (lower, higher,
# the column at fault when they do not): a low bound at or below its high
# one, a rate within its bounds, a median within its runs' rates, the
# spread within the bounds and its low at or below its high.
ROW_ORDER = (("kbps_low", "kbps_high", "kbps_low"), ("kbps_low", "kbps", "kbps"),
             ("kbps", "kbps_high", "kbps"))
SUMMARY_ORDER = (("kbps_low", "kbps_high", "kbps_low"), ("kbps_min", "kbps_max", "kbps_min"),
                 ("kbps_min", "kbps_median", "kbps_median"),
                 ("kbps_median", "kbps_max", "kbps_median"), ("kbps_low", "kbps_min", "kbps_low"),
                 ("kbps_max", "kbps_high", "kbps_high"),
                 ("kbps_spread_low", "kbps_spread_high", "kbps_spread_low"),
                 ("kbps_low", "kbps_spread_low", "kbps_spread_low"),
                 ("kbps_spread_high", "kbps_high", "kbps_spread_high"))


def bounds_fault(record, summary):
    """(column, what is wrong) of figures that cannot go together (the
    pairs of ROW_ORDER or SUMMARY_ORDER out of order); None when they do."""
    for name, _ in PASSES:
        for lower, higher, culprit in SUMMARY_ORDER if summary else ROW_ORDER:
            low, high = ("%s_%s" % (name, column) for column in (lower, higher))
            if figure(record, low) is None or figure(record, high) is None:
                continue
            if figure(record, low) > figure(record, high):
                return "%s_%s" % (name, culprit), "%s %s lies above %s %s" % (
                    low, record[low], high, record[high])
    return None


def record_fault(record, summary):
    """(column, what is wrong) of a row or summary whose fields do not go
    together as torvik-report writes them, or None."""
    fault = bounds_fault(record, summary)
    if fault is not None:
        return fault
    if summary:
        if record["runs"] == "":
            return "runs", "empty"
        if int(record["failed"] or 0) > int(record["runs"]):
            return "failed", "more failed runs (%s) than runs (%s)" % (record["failed"],
                                                                      record["runs"])
        runs = int(record["runs"]) - int(record["failed"] or 0)
        if runs and record["message"] == "":
            for name, _ in PASSES:
                for column in (name + "_kbps_low", name + "_kbps_spread_low"):
                    if record.get(column, "x") == "":
                        return column, "empty, but %d runs were complete" % runs
        return None
    if not complete(record):
        return None
    if record["kbytes"] == "":
        return "kbytes", "empty in a complete run"
    for name, _ in PASSES:
        for field in ("s", "ticks", "kbps_low"):
            if record["%s_%s" % (name, field)] == "":
                return "%s_%s" % (name, field), "empty in a complete run"
        rate = record[name + "_kbps"]
        if (record[name + "_ticks"] == "0") != (rate == ""):
            return name + "_kbps", ("%r after %s ticks" % (rate, record[name + "_ticks"])
                                    if rate else "empty after %s ticks" % record[name + "_ticks"])
    return None


def check_record(path, number, record, summary):
    """Raises BadInput with the file, the row and the column at fault when
    a field of record is one that torvik-report cannot have written, or its
    fields do not go together (record_fault)."""
    for key, value in record.items():
        fault = field_fault(key, value)
        if fault is not None:
            raise BadInput("%s: row %d, column %s: %s" % (path, number, key, fault))
    fault = record_fault(record, summary)
    if fault is not None:
        raise BadInput("%s: row %d, column %s: %s" % (path, number, fault[0], fault[1]))


def read_summaries(path):
    """{label: summary row} of a CSV that torvik-report wrote: summary rows
    as they are, the rows of single runs summarised per label. A field that
    torvik-report cannot have written ends the reading with the file, the
    row and the column at fault; the columns of older tables that lack the
    newer ones get what those mean for them."""
    header, records = read_records(path)
    fields = set(header)
    if records and fields >= set(SUMMARY_COLUMNS_ALWAYS):
        summary = True
    elif records and fields >= set(ROW_COLUMNS_ALWAYS):
        summary = False
    else:
        raise BadInput("%s: no rows or summaries of torvik-report (or none at all)" % path)
    labels = {}
    for number, record in records:
        check_record(path, number, record, summary)
        if summary and record["label"] in labels:
            raise BadInput("%s: rows %d and %d: two summaries of the label %r"
                           % (path, labels[record["label"]], number, record["label"]))
        labels.setdefault(record["label"], number)
        older_columns(record, summary)
    if summary:
        return {record["label"]: record for _, record in records}
    return summarise_groups(group_by_label((None, record) for _, record in records))


def older_columns(record, summary):
    """Fills in the columns that a table written before them lacks: its runs
    used the one buffer repeated and 55 ms ticks, and nothing said what the
    drive moved; a summary's spread was its widest bounds."""
    if "data" not in record:
        record["data"] = DATA_REPEATED if record["comp"] != "" else ""
    if "tick_ms" not in record:
        record["tick_ms"] = str(TICK_MS) if record.get("write_ticks", "x") != "" else ""
    if "write_cached_kbytes" not in record:
        record["write_cached_kbytes"] = "0" if record["cache"] == CACHE_BYPASSED else ""
    for name, _ in PASSES:
        for field in ("drive_kbytes", "drive_less"):
            record.setdefault("%s_%s" % (name, field), "")
        if summary:
            for side in ("low", "high"):
                record.setdefault("%s_kbps_spread_%s" % (name, side),
                                  record["%s_kbps_%s" % (name, side)])
    record.setdefault("warning", "")
    record.setdefault("file_left", "")


def bound(text, infinite):
    """A bound as a Decimal; an empty upper bound is none at all."""
    if text == "":
        return decimal.Decimal("Infinity") if infinite else None
    return decimal.Decimal(text)


def compare_row(label, summary, **fields):
    """A comparison row of label with the conditions of summary."""
    row = dict.fromkeys(COMPARE_COLUMNS, "")
    row.update(label=label, **fields)
    for column in CONDITIONS:
        row[column] = summary[column]
    return row


def compare_pass(base, new, name, threshold):
    """The comparison row of one pass of one label in both files."""
    prefix = name + "_"
    row = compare_row(base["label"], base, **{"pass": name})
    for side, summary in (("base", base), ("new", new)):
        for field in ("kbps_median", "kbps_low", "kbps_high", "kbps_spread_low",
                      "kbps_spread_high"):
            row["%s_%s" % (side, field)] = summary[prefix + field]
    for side, summary in (("BASE", base), ("NEW", new)):
        if summary["message"] != "":
            row["message"] = "not compared: in %s %s" % (side, summary["message"])
            return row
    if int(new["runs"]) > 0 and new["runs"] == new["failed"]:
        # Runs that no longer complete are the worst regression of all.
        row["verdict"] = "failed"
        row["message"] = "every run failed in NEW (%s of %s)" % (new["failed"], new["runs"])
        return row
    if base["runs"] == base["failed"]:
        row["message"] = "not compared: every run failed in BASE (%s of %s)" % (
            base["failed"], base["runs"])
        return row
    differ = [column for column in CONDITIONS if str(base[column]) != str(new[column])]
    if differ:
        row["message"] = "not compared: %s" % ", ".join(
            "%s %s in BASE, %s in NEW" % (column, base[column] or "none", new[column] or "none")
            for column in differ)
        return row
    for side, summary in (("BASE", base), ("NEW", new)):
        for column, what in (("cached_kbytes", "the read pass found %s kbytes of the file "
                              "still cached"),
                             ("write_cached_kbytes", "the write pass could not flush %s kbytes")):
            if str(summary[column]) not in ("", "0"):
                row["message"] = ("not compared: in %s %s (%s): its rates are the memory's, not "
                                  "the drive's" % (side, what % summary[column], column))
                return row
    if base[prefix + "kbps_median"] == "" or new[prefix + "kbps_median"] == "":
        row["message"] = "not compared: no complete run with a rate in %s" % (
            "BASE" if base[prefix + "kbps_median"] == "" else "NEW")
        return row
    base_median = decimal.Decimal(base[prefix + "kbps_median"])
    new_median = decimal.Decimal(new[prefix + "kbps_median"])
    if base_median == 0:
        # A rate printed as 0.0: a kbyte in more than 20 seconds.
        row["message"] = "not compared: BASE's median rate is 0.0"
        return row
    ratio = new_median / base_median
    row["ratio"] = str(ratio.quantize(decimal.Decimal("0.0001")))
    change = ((ratio - 1) * 100).quantize(decimal.Decimal(1), rounding=decimal.ROUND_HALF_UP)
    row["change_percent"] = "%+d" % change if change else "0"
    base_low = bound(base[prefix + "kbps_spread_low"], False)
    base_high = bound(base[prefix + "kbps_spread_high"], True)
    new_low = bound(new[prefix + "kbps_spread_low"], False)
    new_high = bound(new[prefix + "kbps_spread_high"], True)
    # A verdict other than "same" needs both: the middle halves of the runs,
    # with the clock's intervals, apart, and a change of the medians of more
    # than the threshold. A run far off the others, such as a cold first
    # one, moves neither.
    if new_high < base_low and new_median * 100 < base_median * (100 - threshold):
        row["verdict"] = "slower"
    elif new_low > base_high and new_median * 100 > base_median * (100 + threshold):
        row["verdict"] = "faster"
    else:
        row["verdict"] = "same"
    return row


def compare(base, new, threshold):
    """The comparison rows: each label of both files pass by pass, then the
    labels of only one file, listed with a message."""
    rows = []
    for label in base:
        if label in new:
            rows.extend(compare_pass(base[label], new[label], name, threshold)
                        for name, _ in PASSES)
    for side, summaries, other in (("BASE", base, new), ("NEW", new, base)):
        for label, summary in summaries.items():
            if label not in other:
                rows.append(compare_row(label, summary,
                                        message="only in %s: not compared" % side))
    return rows


def nothing_compared(new, rows):
    """Why the comparison gives no verdict at all, or None when it gives one."""
    if sum(int(summary["runs"]) - int(summary["failed"] or 0) for summary in new.values()) == 0:
        return "every run in NEW failed"
    if not any(row["verdict"] for row in rows):
        return "no label has figures in both files that can be compared"
    return None

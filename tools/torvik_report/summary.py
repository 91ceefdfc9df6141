"""--summary: one row per label over its runs, with the medians, the
spread of the runs within the clock's resolution and the warnings."""

import decimal
import statistics

from .reader import (CACHE_BYPASSED, CACHE_USED, DATA_UNIQUE, DATA_WHOLE, DRIVE_LESS,
                     KNEE_FIELDS, PASSES, TICK_MS)

SUMMARY_PASS_FIELDS = ("kbps_median", "kbps_min", "kbps_max", "kbps_low", "kbps_high", "stable")
SUMMARY_COLUMNS = (["label", "runs", "failed", "comp", "kbytes", "cache", "cached_kbytes"]
                   + ["%s_%s" % (name, field) for name, _ in PASSES
                      for field in SUMMARY_PASS_FIELDS]
                   + ["message"]
                   + ["data", "tick_ms", "write_cached_kbytes"]
                   + ["%s_%s" % (name, field) for name, _ in PASSES
                      for field in ("kbps_spread_low", "kbps_spread_high", "drive_less")]
                   + ["warning"]
                   + ["%s_%s" % (name, field) for name, _ in PASSES
                      for field in ("knees",) + KNEE_FIELDS])
# The columns of every summary, those written before the ones above them were
# added among them.
SUMMARY_COLUMNS_ALWAYS = SUMMARY_COLUMNS[:SUMMARY_COLUMNS.index("message") + 1]
# What makes runs comparable: runs that differ in one of these are not
# summarised together.
CONDITIONS = ("comp", "kbytes", "cache", "data")


def number_text(value):
    """A Decimal as plain text: no exponent, no trailing zeros past one
    decimal (a median of two rates can have a second decimal)."""
    text = format(value, "f")
    if "." in text:
        text = text.rstrip("0")
        if text.endswith("."):
            text += "0"
    return text


def complete(row):
    """A run that reached "complete": it counts in the figures."""
    return str(row["status"]) == "0" and str(row["write_ticks"]) != ""


def quartile(values, which, rounding):
    """The lower (which 1) or upper (3) quartile of Decimal values, between
    the two nearest of them in order as a spreadsheet's QUARTILE does,
    rounded to one decimal by rounding (outwards); Infinity stays so."""
    ordered = sorted(values)
    position = decimal.Decimal(which * (len(ordered) - 1)) / 4
    below = int(position)
    value = ordered[below]
    if position != below:
        above = ordered[below + 1]
        value = above if above.is_infinite() else value + (above - value) * (position - below)
    if value.is_infinite():
        return value
    return value.quantize(decimal.Decimal("0.1"), rounding=rounding)


def drive_moved_less(row, name):
    """Whether the pass's drive line says the drive moved less than nine
    tenths of the file's kbytes; None without a line."""
    moved = str(row.get(name + "_drive_kbytes", ""))
    if moved == "" or str(row["kbytes"]) == "":
        return None
    return decimal.Decimal(moved) < DRIVE_LESS * decimal.Decimal(str(row["kbytes"]))


def summarise_knees(summary, runs, name):
    """The pass's knee over the runs: in how many of them the drive slowed
    for good, and the medians of where and from which rate to which."""
    prefix = name + "_"
    slowed = [row for row in runs if str(row.get(prefix + "knee_kbytes", "")) != ""]
    if any(str(row.get(prefix + "drive_kbytes", "")) != "" for row in runs):
        summary[prefix + "knees"] = len(slowed)
    if slowed:
        for field in KNEE_FIELDS:
            summary[prefix + field] = number_text(statistics.median(
                decimal.Decimal(str(row[prefix + field])) for row in slowed))


# Runs agree when every run's rate lies within this many percent of their
# median, or within the clock's resolution where that is wider.
AGREE_PERCENT = 2


def ticks_agree(runs, prefix):
    """Whether one time lies inside every run's interval: a pass of n ticks
    of t ms lasted more than (n-1)t and less than (n+1)t ms."""
    spans = [(int(row[prefix + "ticks"]), int(row.get("tick_ms") or TICK_MS)) for row in runs]
    return max((n - 1) * tick for n, tick in spans) < min((n + 1) * tick for n, tick in spans)


def runs_agree(runs, prefix, rates):
    """Whether the runs agree: each printed rate within AGREE_PERCENT of
    their median, or one time inside every run's interval (the clock
    cannot tell them apart)."""
    if ticks_agree(runs, prefix):
        return True
    if len(rates) < len(runs):
        return False
    median = statistics.median(rates)
    return all(abs(rate - median) * 100 <= AGREE_PERCENT * median for rate in rates)


def spread_percent(summary, name):
    """How far the furthest run's rate lies from the median, in percent of
    it, as a Decimal; None without a median above 0."""
    median = str(summary[name + "_kbps_median"])
    if median == "" or decimal.Decimal(median) == 0:
        return None
    median = decimal.Decimal(median)
    furthest = max(median - decimal.Decimal(str(summary[name + "_kbps_min"])),
                   decimal.Decimal(str(summary[name + "_kbps_max"])) - median)
    return furthest * 100 / median


def stable_text(summary, name):
    """The verdict of a pass as a person reads it: "stable" or "unstable"
    with the furthest run's distance from the median (\u00b10.25 %), "cache"
    for runs without /D, which never reached the drive, or ""."""
    if summary["cache"] == CACHE_USED and summary["message"] == "":
        return "cache"
    stable = str(summary[name + "_stable"])
    if stable == "":
        return ""
    spread = spread_percent(summary, name)
    word = "stable" if stable == "yes" else "unstable"
    if spread is None:
        return word
    places = decimal.Decimal("0.01" if spread < 1 else "0.1" if spread < 10 else "1")
    return "%s \u00b1%s %%" % (word, spread.quantize(places, rounding=decimal.ROUND_HALF_UP))


def summarise(label, rows):
    """The summary row of one label over its rows (parsed or read back from
    a CSV, so every field is taken as text)."""
    summary = dict.fromkeys(SUMMARY_COLUMNS, "")
    summary["label"] = label
    summary["runs"] = len(rows)
    runs = [row for row in rows if complete(row)]
    summary["failed"] = len(rows) - len(runs)
    for column in CONDITIONS:
        values = []
        for row in rows:
            value = str(row[column])
            if value != "" and value not in values:
                values.append(value)
        if len(values) > 1:
            summary["message"] = ("the outputs differ in %s (%s): not summarised together"
                                  % (column, ", ".join(values)))
            return summary
        summary[column] = values[0] if values else ""
    if runs and summary["cache"] == CACHE_BYPASSED:
        summary["cached_kbytes"] = max(int(row["cached_kbytes"] or 0) for row in runs)
        summary["write_cached_kbytes"] = max(int(row.get("write_cached_kbytes") or 0)
                                             for row in runs)
    if runs:
        summary["tick_ms"] = max(int(row.get("tick_ms") or TICK_MS) for row in runs)
    warnings = []
    if runs and summary["cache"] == CACHE_USED:
        warnings.append("cache used (no /D): the system's cache, not the drive")
    if str(summary["cached_kbytes"]) not in ("", "0"):
        warnings.append("read from memory: up to %s kbytes still cached when the read pass "
                        "began" % summary["cached_kbytes"])
    if str(summary["write_cached_kbytes"]) not in ("", "0"):
        warnings.append("write not flushed: the system could not flush the file, so the write "
                        "pass timed the cache")
    for name, _ in PASSES:
        prefix = name + "_"
        if not runs:
            continue
        rates = sorted(decimal.Decimal(str(row[prefix + "kbps"])) for row in runs
                       if str(row[prefix + "kbps"]) != "")
        lows = [decimal.Decimal(str(row[prefix + "kbps_low"])) for row in runs]
        highs = [decimal.Decimal(str(row[prefix + "kbps_high"])) if str(row[prefix + "kbps_high"])
                 else None for row in runs]
        if rates:
            summary[prefix + "kbps_median"] = number_text(statistics.median(rates))
            summary[prefix + "kbps_min"] = number_text(rates[0])
            summary[prefix + "kbps_max"] = number_text(rates[-1])
        summary[prefix + "kbps_low"] = number_text(min(lows))
        if None not in highs:
            summary[prefix + "kbps_high"] = number_text(max(highs))
        # The middle half of the runs with the clock's resolution: a run far
        # off the others (a cold first run) moves it little.
        summary[prefix + "kbps_spread_low"] = number_text(
            quartile(lows, 1, decimal.ROUND_FLOOR))
        spread_high = quartile([decimal.Decimal("Infinity") if high is None else high
                                for high in highs], 3, decimal.ROUND_CEILING)
        if spread_high.is_finite():
            summary[prefix + "kbps_spread_high"] = number_text(spread_high)
        less = [drive_moved_less(row, name) for row in runs]
        if less.count(None) < len(less):
            summary[prefix + "drive_less"] = less.count(True)
            if True in less:
                warnings.append("drive moved less: the %s pass of %d of %d runs moved less than "
                                "nine tenths of the file"
                                % (name, less.count(True), len(less) - less.count(None)))
        summarise_knees(summary, runs, name)
        if len(runs) >= 2:
            # Within AGREE_PERCENT of the median, or one rate inside every
            # run's interval, taken exactly rather than from the rounded
            # bounds: a pass of n ticks lasted more than n-1 and less than
            # n+1 ticks, so runs of one length and one clock can have taken
            # one time, at one rate, exactly when their tick counts differ
            # by at most one.
            summary[prefix + "stable"] = "yes" if runs_agree(runs, prefix, rates) else "no"
    summary["warning"] = "; ".join(warnings)
    return summary


def directory_of(path):
    """The directory of the test file's path as the program printed it:
    all before the file's name."""
    cut = max(path.rfind("/"), path.rfind("\\"))
    return path[:cut + 1] if cut >= 0 else ""


def condition_labels(rows):
    """A label for each row: the directory and the options of its run, as
    a command line would give them (/media/stick/ /C:10 /L:1048576 /D /U),
    so that runs of the same conditions share one; a run that stopped
    before its pass's length goes with the first of the same directory,
    comp, cache and data that has one. A row that does not reach the test
    line keeps its label."""
    def options(row, kbytes):
        # /F takes the free space for its length, which differs run to run.
        if row["data"] == DATA_WHOLE:
            return "%s /C:%s /F" % (directory_of(str(row["path"])), row["comp"])
        return "%s /C:%s%s%s%s" % (directory_of(str(row["path"])), row["comp"],
                                   " /L:%s" % kbytes if kbytes != "" else "",
                                   " /D" if row["cache"] == CACHE_BYPASSED else "",
                                   " /U" if row["data"] == DATA_UNIQUE else "")
    lengths = {}
    for row in rows:
        if str(row["comp"]) != "" and str(row["kbytes"]) != "":
            lengths.setdefault(options(row, ""), str(row["kbytes"]))
    labels = []
    for row in rows:
        if str(row["comp"]) == "":
            labels.append(row["label"])
            continue
        kbytes = str(row["kbytes"])
        labels.append(options(row, kbytes if kbytes != "" else lengths.get(options(row, ""),
                                                                           "")))
    return labels


def group_by_label(labelled):
    """{label: [(source, row), ...]} in the order the labels first come."""
    groups = {}
    for source, row in labelled:
        groups.setdefault(row["label"], []).append((source, row))
    return groups


def summarise_groups(groups):
    """{label: summary row} of the groups of group_by_label, in their order."""
    return {label: summarise(label, [row for _, row in runs]) for label, runs in groups.items()}


def failure_text(row):
    """Why a run counts in no figure: its status and message, or why its
    text is no whole output."""
    if str(row["status"]) == "":
        return "no whole output: %s" % row["message"]
    return "status %s%s" % (row["status"], ": " + row["message"] if row["message"] else "")

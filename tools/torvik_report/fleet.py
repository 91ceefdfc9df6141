"""--fleet: the rows of many hosts' runs grouped by their conditions,
each group's median of the hosts' medians, its MAD, the outliers, the
thresholds and the missing hosts; as a table or a page."""

import argparse
import bisect
import csv
import decimal
import json
import re
import statistics

from .reader import COLUMNS, PASSES
from .tables import (BadInput, TEXT_COLUMNS, UNIT_TEXT, csv_cell_value, grouped, json_value,
                     mib_figure, notes_text, rate_figure, read_records, text_table, write_rows,
                     write_text)
from .summary import complete, failure_text, number_text, summarise
from .compare import bound, check_record
from .page import (CHART_LEFT, CHART_WIDTH, LOG_SPAN, PASS_COLOURS, PLOT_WIDTH, Page, figures_of,
                   page_text)

# What makes hosts comparable, by default: each of these columns that the
# fleet's report has (a report of torvik-report alone has no host columns).
# Not the clock's tick: a /D run's follows from what its output shows, not
# from the host, and the bounds of every row already hold it.
FLEET_GROUP_BY = ("device", "fs_type", "kernel", "comp", "kbytes", "cache", "data")
DEFAULT_OUTLIER = decimal.Decimal(3)
# The columns of a fleet table after the group's own: a group row per group
# and pass, then a row per host of it that is an outlier or below its
# threshold, and at the end a row per missing host.
FLEET_COLUMNS = ["pass", "hosts", "runs", "failed", "kbps_median", "kbps_mad", "fail_below",
                 "host", "host_kbps", "host_kbps_low", "host_kbps_high", "factor", "outlier",
                 "below", "message"]
FLEET_FIGURES = ("hosts", "runs", "failed", "kbps_median", "kbps_mad", "fail_below", "host_kbps",
                 "host_kbps_low", "host_kbps_high", "factor")
# A row of a fleet report has every column that rows have always had
# (file_left and those after it came later).
FLEET_NEEDS = COLUMNS[:COLUMNS.index("file_left")]
FLEET_OUTLIER_COLOUR = "#d62728"
# A threshold: a plain decimal, as short as a figure the program prints.
PLAIN_DECIMAL = re.compile(r"[0-9]{1,13}(\.[0-9]{1,4})?")
# K, the MADs beyond which a host is an outlier: from 0 to 1000, with at
# most three decimals, printed as given.
OUTLIER_TEXT = re.compile(r"[0-9]{1,4}(\.[0-9]{1,3})?")
MAX_OUTLIER = 1000


def read_fleet_rows(path):
    """(header, rows) of a fleet report: a CSV of rows of single runs that
    torvik-report wrote, with the fleet's columns after its own. Raises
    BadInput naming the row and the column at fault, as --compare does."""
    header, records = read_records(path)
    if "runs" in header and "status" not in header:
        raise BadInput("%s: a summary; --fleet reads the rows of single runs (the fleet's "
                       "report.csv)" % path)
    absent = [column for column in FLEET_NEEDS if column not in header]
    if absent:
        raise BadInput("%s: no rows of torvik-report: no column %s" % (path, ", ".join(absent)))
    for number, row in records:
        check_record(path, number, row, summary=False)
    return header, [row for _, row in records]


def group_columns(header, text):
    """The columns to group by: those given, comma-separated, each one of
    the report's; by default those of FLEET_GROUP_BY that it has."""
    if text is None:
        return [column for column in FLEET_GROUP_BY if column in header]
    columns = [column.strip() for column in text.split(",")]
    for column in columns:
        if column == "" or column not in header:
            raise BadInput("--group-by: %r is no column of the report (it has %s)"
                           % (column, ", ".join(header)))
    if len(set(columns)) != len(columns):
        raise BadInput("--group-by names a column twice: %s" % text)
    return columns


def outlier_value(text):
    if not OUTLIER_TEXT.fullmatch(text) or decimal.Decimal(text) > MAX_OUTLIER:
        raise argparse.ArgumentTypeError("a number of MADs from 0 to %d, such as 3 or 2.5: %r"
                                         % (MAX_OUTLIER, text))
    return text


def threshold_rules(values, columns):
    """The thresholds of --fail-below as rules (conditions, pass, kbps), in
    the order given; a group and pass takes the first rule that fits it.
    KBPS applies to both passes, PASS=KBPS to one, anything else names a CSV
    with a kbps column, optionally a pass column, and group columns, whose
    empty cells fit any group."""
    rules = []
    for text in values:
        match = re.fullmatch(r"(?:(write|read)=)?(%s)" % PLAIN_DECIMAL.pattern, text)
        if match is not None:
            rules.append(({}, match.group(1), decimal.Decimal(match.group(2))))
            continue
        try:
            with open(text, encoding="utf-8", errors="surrogateescape", newline="") as handle:
                reader = csv.DictReader(handle)
                header = reader.fieldnames or []
                records = [(record, reader.line_num) for record in reader]
        except OSError as error:
            raise BadInput("--fail-below: %r is no number of kbytes per second, nor a CSV "
                           "file that can be read: %s" % (text, error.strerror or error)) from error
        except (csv.Error, UnicodeError) as error:
            raise BadInput("--fail-below: %s: not a CSV file: %s" % (text, error)) from error
        if "kbps" not in header:
            raise BadInput("--fail-below: %s has no column kbps" % text)
        for column in header:
            if column not in ("kbps", "pass") and column not in columns:
                raise BadInput("--fail-below: %s: %r is not one of the columns the hosts are "
                               "grouped by (%s)" % (text, column, ", ".join(columns)))
        if not records:
            raise BadInput("--fail-below: %s has no thresholds" % text)
        for record, line in records:
            if None in record or None in record.values():
                raise BadInput("--fail-below: %s: line %d does not have the header's fields"
                               % (text, line))
            record = {key: csv_cell_value(value) for key, value in record.items()}
            if not PLAIN_DECIMAL.fullmatch(record["kbps"]):
                raise BadInput("--fail-below: %s: line %d: kbps is no figure: %r"
                               % (text, line, record["kbps"][:40]))
            if record.get("pass", "") not in ("", "write", "read"):
                raise BadInput("--fail-below: %s: line %d: pass is write, read or empty, not %r"
                               % (text, line, record["pass"][:40]))
            conditions = {key: value for key, value in record.items()
                          if key not in ("kbps", "pass") and value != ""}
            rules.append((conditions, record.get("pass") or None,
                          decimal.Decimal(record["kbps"])))
    return rules


def threshold_of(rules, values, name):
    """The threshold of a group (its {column: value}) for one pass, or None."""
    for conditions, which, kbps in rules:
        if which in (None, name) and all(values[key] == value
                                         for key, value in conditions.items()):
            return kbps
    return None


def fleet_table(rows, columns, outlier, rules, hosts=()):
    """(groups, missing): each group as (values, {host: summary}, pass rows)
    with the rows of the fleet table for each pass (the group's row first),
    and the rows of the missing hosts: those with no complete run, and
    those of hosts that have no row at all."""
    by_host = {}
    for row in rows:
        by_host.setdefault(row["label"], []).append(row)
    groups, missing = {}, []
    for host, runs in by_host.items():
        keys = []
        for row in runs:
            if complete(row):
                key = tuple(row[column] for column in columns)
                if key not in keys:
                    keys.append(key)
                groups.setdefault(key, {}).setdefault(host, []).append(row)
        if not keys:
            texts = {}
            for run, row in enumerate(runs, 1):
                texts.setdefault(failure_text(row), []).append(row.get("run") or str(run))
            reasons = ["run%s %s: %s" % ("" if len(numbers) == 1 else "s", ", ".join(numbers),
                                         text) for text, numbers in texts.items()]
            missing.append(fleet_row(columns, runs[0], kind="missing", host=host,
                                     runs=len(runs), failed=len(runs),
                                     message="no complete run: " + "; ".join(reasons)))
            continue
        # The runs that failed count with the host's first group.
        groups[keys[0]][host].extend(row for row in runs if not complete(row))
    for host in hosts:
        if host not in by_host:
            missing.append(fleet_row(columns, {}, kind="missing", host=host, runs=0, failed=0,
                                     message="no output: the report has no row of this host"))
    result = []
    for key, members in groups.items():
        values = dict(zip(columns, key))
        summaries = {host: summarise(host, runs) for host, runs in members.items()}
        passes = [(name, fleet_pass(values, columns, summaries, name, outlier,
                                    threshold_of(rules, values, name)))
                  for name, _ in PASSES]
        result.append((values, summaries, passes))
    return result, missing


def fleet_row(columns, values, **fields):
    row = dict.fromkeys(["kind"] + columns + FLEET_COLUMNS, "")
    row.update((column, values.get(column, "")) for column in columns)
    row.update(fields)
    return row


def fleet_pass(values, columns, summaries, name, outlier, threshold):
    """The rows of one group and pass: the group's median of its hosts'
    medians and their median absolute deviation, then each host that lies
    more than outlier MADs from that median, with the median outside the
    rates that its runs' ticks allow (so that hosts within one tick of each
    other are never told apart), or below the threshold."""
    prefix = name + "_"
    rated = {host: decimal.Decimal(summary[prefix + "kbps_median"])
             for host, summary in summaries.items() if summary[prefix + "kbps_median"] != ""}
    group = fleet_row(columns, values, kind="group", **{"pass": name})
    group.update(hosts=len(summaries), runs=sum(s["runs"] for s in summaries.values()),
                 failed=sum(s["failed"] for s in summaries.values()),
                 fail_below="" if threshold is None else number_text(threshold))
    notes = []
    unrated = len(summaries) - len(rated)
    if unrated:
        notes.append("%d host%s without a rate for this pass (a \"Too short file\" pass or "
                     "mixed conditions) in no figure" % (unrated, "" if unrated == 1 else "s"))
    if not rated:
        group["message"] = "; ".join(notes)
        return [group]
    median = statistics.median(rated.values())
    mad = statistics.median(abs(rate - median) for rate in rated.values())
    group.update(kbps_median=number_text(median), kbps_mad=number_text(mad))
    if len(rated) < 3:
        notes.append("a group of %d host%s cannot have outliers"
                     % (len(rated), "" if len(rated) == 1 else "s"))
    limit = decimal.Decimal(outlier) * mad
    hosts = []
    for host, rate in sorted(rated.items(), key=lambda item: item[1]):
        summary = summaries[host]
        low = bound(summary[prefix + "kbps_low"], False)
        high = bound(summary[prefix + "kbps_high"], True)
        side = ""
        if len(rated) >= 3 and abs(rate - median) > limit and not low <= median <= high:
            side = "slow" if rate < median else "fast"
        below = threshold is not None and rate < threshold
        if side or below:
            hosts.append(fleet_row(
                columns, values, kind="outlier" if side else "below", host=host,
                runs=summary["runs"], failed=summary["failed"], host_kbps=number_text(rate),
                host_kbps_low=summary[prefix + "kbps_low"],
                host_kbps_high=summary[prefix + "kbps_high"],
                factor=str((rate / median).quantize(decimal.Decimal("0.0001")))
                if median else "", outlier=side, below="yes" if below else "",
                fail_below=group["fail_below"], **{"pass": name}))
    group["message"] = "; ".join(notes)
    return [group] + hosts


def fleet_json(rows, columns):
    figures = [key for key in columns if key in FLEET_FIGURES
               or (key in COLUMNS and key not in TEXT_COLUMNS)]
    out = [{key: json_value(key, row[key]) if key in figures
            else (None if row[key] == "" else row[key]) for key in columns} for row in rows]
    return json.dumps(out, indent=2) + "\n"


def fleet_text(table, columns):
    """The text of --fleet: the groups by number, then a table of a line
    per group and pass (its median and MAD), under it each outlier and host
    below its threshold with its rate and why; then the groups' messages
    and the missing hosts."""
    lines, notes, titles = [], [], []
    for row in table:
        title = group_title({column: row[column] for column in columns})
        if row["kind"] != "missing" and title not in titles:
            titles.append(title)
        name = "group %d" % (titles.index(title) + 1) if title in titles else ""
        if row["kind"] == "group":
            median = row["kbps_median"]
            lines.append([name, row["pass"], str(row["hosts"]), grouped(median) if median else "",
                          mib_figure(median) if median else "",
                          grouped(row["kbps_mad"]) if row["kbps_mad"] != "" else "", ""])
            if row["message"]:
                notes.append("%s, %s: %s" % (name, row["pass"], row["message"]))
        elif row["kind"] == "missing":
            notes.append("missing %s: %s" % (row["host"], row["message"]))
        else:
            verdict = ("%s \u00d7%s" % (row["outlier"], row["factor"]) if row["outlier"]
                       else "")
            if row["below"]:
                verdict += (", " if verdict else "") + "below %s" % grouped(row["fail_below"])
            lines.append(["  " + row["host"], row["pass"], "", grouped(row["host_kbps"]),
                          mib_figure(row["host_kbps"]), "", verdict])
    return (notes_text("group %d: %s" % (number, title) for number, title in
                       enumerate(titles, 1))
            + text_table(["group or host", "pass", "hosts", "median kbytes/s", "MiB/s", "MAD",
                          "outlier"], lines, (2, 3, 4, 5))
            + notes_text(notes + ["(%s)" % UNIT_TEXT]))


def group_title(values):
    """A group as one line: its columns' values, empty ones left out."""
    parts = ["%s %s" % (column, value) for column, value in values.items() if value != ""]
    return " \u00b7 ".join(parts) or "all hosts"


FLEET_LANE = 9          # the rows of dots where hosts of one rate would hide each other
FLEET_PASS_HEIGHT = 52


class FleetPage(Page):
    """The fleet's page: each group has an axis of its own, drawn with it."""

    def axis(self):
        return ""


def fleet_page(groups, missing, outlier):
    """The page of --fleet: per group and pass each host as a dot on the
    group's axis, the median and the band of K MADs, outliers in red, and
    the missing hosts with their reasons."""
    outliers = len({row["host"] for _, _, passes in groups for _, rows in passes
                    for row in rows if row["kind"] == "outlier"})
    page = FleetPage(
        "Torvik fleet: %d group%s, %d outlier%s, %d missing"
        % (len(groups), "" if len(groups) == 1 else "s", outliers,
           "" if outliers == 1 else "s", len(missing)),
        "Each group holds the hosts whose runs share its conditions, on an axis of its own. "
        "Each dot is one host's median rate in kbytes per second; the black line is the "
        "median of the hosts' medians and the grey band %s median absolute deviations (MAD) "
        "either side of it. An outlier, in red, lies outside the band and so far from the "
        "median that the clock's ticks cannot explain it. Rates in kbytes per second and "
        "MiB/s: %s. A group whose hosts' rates span more than %d times is drawn on a log "
        "axis (log scale), each tick ten times the one before it."
        % (outlier, UNIT_TEXT, LOG_SPAN), ())
    for values, summaries, passes in groups:
        page.scale(figures_of(summaries.values(),
                              ["%s_kbps_median" % name for name, _ in PASSES]))
        height = FLEET_PASS_HEIGHT * len(passes) + 20
        svg = ["<svg class=\"chart\" width=\"%d\" height=\"%d\">%s"
               % (CHART_WIDTH, height, page.grid(height - 20))]
        flagged = []
        for index, (name, rows) in enumerate(passes):
            group = rows[0]
            y = index * FLEET_PASS_HEIGHT
            middle = y + FLEET_PASS_HEIGHT // 2
            svg.append("<text x=\"0\" y=\"%d\">%s</text>" % (middle + 4, name))
            svg.append("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#bbb\"/>"
                       % (CHART_LEFT, middle, CHART_LEFT + PLOT_WIDTH, middle))
            median_line = ""
            if group["kbps_median"] != "":
                median = decimal.Decimal(group["kbps_median"])
                spread = decimal.Decimal(outlier) * decimal.Decimal(group["kbps_mad"])
                left, right = page.x(max(median - spread, 0)), page.x(median + spread)
                svg.append("<rect class=\"band\" x=\"%s\" y=\"%d\" width=\"%s\" height=\"%d\" "
                           "fill=\"#e6e6e6\"/>" % (left, y + 6, round(right - left, 2),
                                                   FLEET_PASS_HEIGHT - 12))
                # Drawn after the dots, over them.
                median_line = ("<line class=\"median\" data-pass=\"%s\" data-median=\"%s\" "
                               "x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\" stroke=\"#222\" "
                               "stroke-width=\"2\"/>"
                               % (name, group["kbps_median"], page.x(median), y + 4,
                                  page.x(median), y + FLEET_PASS_HEIGHT - 4))
            marked = {row["host"]: row for row in rows[1:] if row["kind"] == "outlier"}
            placed = []
            rated = [(float(summary[name + "_kbps_median"]), host, summary[name + "_kbps_median"])
                     for host, summary in summaries.items() if summary[name + "_kbps_median"]]
            for _, host, rate in sorted(rated):
                # In order of rate, so every dot placed lies at or left of
                # this one: those closer than a lane are the last few.
                x = page.x(rate)
                lane = len(placed) - bisect.bisect_right(placed, x - FLEET_LANE)
                placed.append(x)
                offset = ((lane + 1) // 2) * (1 if lane % 2 else -1) * 7
                colour = FLEET_OUTLIER_COLOUR if host in marked else PASS_COLOURS[name]
                svg.append("<circle class=\"%s\" data-pass=\"%s\" data-host=\"%s\" "
                           "data-kbps=\"%s\" cx=\"%s\" cy=\"%d\" r=\"%d\" fill=\"%s\" "
                           "stroke=\"#fff\" stroke-width=\"1\"><title>%s: %s kbytes per second"
                           " (%s MiB/s)</title></circle>"
                           % ("outlier" if host in marked else "host", name, page_text(host),
                              rate, x, middle + max(-14, min(14, offset)),
                              6 if host in marked else 4, colour, page_text(host),
                              grouped(rate), mib_figure(rate)))
            svg.append(median_line)
            figure = ("median %s, MAD %s" % (rate_figure(group["kbps_median"]),
                                             grouped(group["kbps_mad"]))
                      if group["kbps_median"] != "" else "no rate")
            svg.append("<text x=\"%d\" y=\"%d\">%s</text>"
                       % (CHART_LEFT + PLOT_WIDTH + 8, middle + 4, page_text(figure)))
            for row in rows[1:]:
                percent = ""
                if row["factor"] != "":
                    change = (decimal.Decimal(row["factor"]) - 1) * 100
                    percent = " (%+.0f %%)" % change
                text = "%s, %s: %s kbytes per second (%s MiB/s)" % (
                    row["host"], name, grouped(row["host_kbps"]), mib_figure(row["host_kbps"]))
                if row["outlier"]:
                    text += ", %s, \u00d7%s%s of the median" % (row["outlier"], row["factor"],
                                                                percent)
                if row["below"]:
                    text += ", below its threshold of %s" % grouped(row["fail_below"])
                flagged.append(text)
        svg.append("".join(
            "<text x=\"%s\" y=\"%d\" text-anchor=\"middle\">%s</text>"
            % (page.x(tick), height - 4, label)
            for tick, label in zip(page.ticks(), page.labels())))
        svg.append("</svg>")
        first = passes[0][1][0]
        details = ["%d host%s, %d run%s%s" % (
            first["hosts"], "" if first["hosts"] == 1 else "s", first["runs"],
            "" if first["runs"] == 1 else "s",
            ", %d failed" % first["failed"] if first["failed"] else "")]
        if page.log:
            details.append("log scale")
        notes = "; ".join(sorted({rows[0]["message"] for _, rows in passes
                                  if rows[0]["message"]}))
        page.section(group_title(values), details, "".join(svg), flagged, notes)
    if missing:
        page.section("Missing hosts", ["%d host%s gave no complete run"
                                       % (len(missing), "" if len(missing) == 1 else "s")],
                     "", ["%s: %s" % (row["host"], row["message"]) for row in missing])
    return page.text()


def fleet_main(args, parser, stdout):
    """--fleet: the table or the page, and the exit status; None without
    --fleet, after refusing the options that belong to it."""
    if args.fleet is None:
        for option, value in (("--group-by", args.group_by), ("--outlier", args.outlier),
                              ("--fail-below", args.fail_below), ("--hosts", args.hosts)):
            if value is not None:
                parser.error("%s belongs to --fleet" % option)
        return None
    if args.inputs or args.summary or args.label is not None or args.compare is not None \
            or args.threshold is not None:
        parser.error("--fleet takes one CSV file and no outputs, --summary, --label, "
                     "--compare or --threshold")
    try:
        header, rows = read_fleet_rows(args.fleet)
        columns = group_columns(header, args.group_by)
        rules = threshold_rules(args.fail_below or [], columns)
    except BadInput as error:
        parser.error(str(error))
    hosts = [name for text in args.hosts or [] for name in text.split(",") if name != ""]
    outlier = args.outlier if args.outlier is not None else str(DEFAULT_OUTLIER)
    groups, missing = fleet_table(rows, columns, outlier, rules, hosts)
    table = [row for _, _, passes in groups for _, pass_rows in passes for row in pass_rows]
    table += missing
    all_columns = ["kind"] + columns + FLEET_COLUMNS
    if args.format == "json":
        write_text(fleet_json(table, all_columns), args.output, stdout, parser)
    else:
        write_rows(table, all_columns, args, stdout, parser,
                   lambda: fleet_page(groups, missing, outlier),
                   lambda: fleet_text(table, columns))
    if rules and (missing or any(row["below"] for row in table)):
        return 1
    return 0


def add_fleet_arguments(parser):
    parser.add_argument("--fleet", metavar="REPORT.csv",
                        help="a fleet report (the playbook's report.csv): per group of hosts "
                             "and pass the median of the hosts' medians, its MAD, the outliers "
                             "and the hosts that gave no complete run")
    parser.add_argument("--group-by", metavar="COLUMNS",
                        help="with --fleet: the columns, comma-separated, whose values make "
                             "a group (default: those of %s that the report has)"
                             % ", ".join(FLEET_GROUP_BY))
    parser.add_argument("--outlier", type=outlier_value, metavar="K",
                        help="with --fleet: a host further than K MADs from its group's "
                             "median, and apart from it by the clock, is an outlier "
                             "(default 3)")
    parser.add_argument("--fail-below", action="append", metavar="KBPS|PASS=KBPS|CSV",
                        help="with --fleet: exit 1 when a host's median rate lies below this, "
                             "for both passes, for one (write=KBPS, read=KBPS), or per group "
                             "from a CSV file (columns kbps, pass and group columns); also "
                             "when a host is missing")
    parser.add_argument("--hosts", action="append", metavar="NAME,...",
                        help="with --fleet: the hosts that were to run, so that one without "
                             "any row is listed as missing")

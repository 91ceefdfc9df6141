"""--profile: the profiles that torvik's /P:file writes, one row per file
and pass, and a page that draws each pass's drive rate against the kbytes
the drive had moved, its knee marked.

A profile is a CSV file of the header PROFILE_HEADER and one row per
reading of a pass, the write pass's then the read pass's: the pass, the
milliseconds since its first clock reading, the kbytes the program had
handed to the system by then and the kbytes the drive had moved (empty
where the drive has no counters). A saved output of torvik given beside it
under the same label gives the knee of its lines; without one the knee is
found in the profile by the same rule (knee.find_knee).
"""

import os
import statistics
import sys

from .knee import find_knee
from .messages import BANNER
from .page import KNEE_COLOUR, PASS_COLOURS, nice_scale, page_head, page_text
from .reader import KNEE_FIELDS, PASSES, parse_output, read_input
from .tables import table_text, write_text

PROFILE_HEADER = "pass,ms,kbytes_handed,kbytes_drive"
PROFILE_COLUMNS = (["label", "pass", "readings", "ms", "kbytes_handed", "kbytes_drive",
                    "drive_kbps"] + list(KNEE_FIELDS) + ["knee_from", "message"])
PASS_NAMES = [name for name, _ in PASSES]
# The drawn rate of an interval is the median of the intervals within half
# this either side of it: the rule's shortest span.
SMOOTH_MS = 1000
# The most points a drawn line has; a longer profile is drawn from every
# n-th of its smoothed points.
MOST_POINTS = 1000
# Where the knee came from: the run's own line, or the rule over the profile.
KNEE_FROM_OUTPUT = "output"
KNEE_FROM_PROFILE = "profile"
# The lines of each file, write and read, in shades of the passes' colours.
LINE_COLOURS = {
    "write": (PASS_COLOURS["write"], "#1f3e6e", "#7da4dd", "#2f8fa8"),
    "read": (PASS_COLOURS["read"], "#8f4a0e", "#f0b071", "#c4542a"),
}
PLOT_LEFT, PLOT_TOP, PLOT_WIDTH, PLOT_HEIGHT = 80, 30, 800, 360
# The legend under the chart: a swatch of each line's colour and its text.
LEGEND_STYLE = ("ul.legend { list-style: none; padding: 0; margin: 8px 0; }\n"
                ".swatch { display: inline-block; width: 24px; height: 4px; margin: 0 8px 3px 0; "
                "vertical-align: middle; }\n")
# A profile is read whole. The program's table of readings is of a fixed
# size, a few hundred kbytes of text: a file larger than this is none.
MAX_PROFILE = 256 * 1024 * 1024


class BadProfile(Exception):
    """A file that is no profile of torvik; the message says where."""


def read_profile(text):
    """{pass: [(ms, kbytes handed, kbytes drive or None), ...]} of a
    profile's text, each pass from its first reading on. A text that is no
    profile raises BadProfile with the row at fault."""
    lines = text.replace("\r\n", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != PROFILE_HEADER:
        raise BadProfile("no profile of torvik: the first line is not %r" % PROFILE_HEADER)
    passes = {}
    for number, line in enumerate(lines[1:], 2):
        cells = line.split(",")
        if len(cells) != 4:
            raise BadProfile("row %d: %d fields, the header has 4" % (number, len(cells)))
        name, figures = cells[0], cells[1:]
        if name not in PASS_NAMES:
            raise BadProfile("row %d: the pass %r is neither write nor read" % (number, name[:20]))
        if name == "write" and "read" in passes:
            raise BadProfile("row %d: a write reading after the read pass's" % number)
        values = []
        for column, cell in zip(("ms", "kbytes_handed", "kbytes_drive"), figures):
            if cell == "" and column == "kbytes_drive":
                values.append(None)
            elif cell.isdigit() and cell.isascii() and len(cell) <= 20:
                values.append(int(cell))
            else:
                raise BadProfile("row %d, column %s: %r is no whole number" % (number, column,
                                                                             cell[:20]))
        readings = passes.setdefault(name, [])
        if readings:
            for index, column in enumerate(("ms", "kbytes_handed", "kbytes_drive")):
                if None not in (values[index], readings[-1][index]) \
                        and values[index] < readings[-1][index]:
                    raise BadProfile("row %d, column %s: %d, less than the reading before"
                                     % (number, column, values[index]))
        readings.append(tuple(values))
    if not passes:
        raise BadProfile("no readings: the header alone")
    return passes


def drive_samples(readings):
    """(ms, kbytes) of a pass from (0, 0) on: the drive's kbytes, or the
    kbytes handed to the system where the drive has no counters (any of
    its readings empty); and whether they are the drive's."""
    drive = all(kbytes is not None for _, _, kbytes in readings)
    samples = [(ms, kbytes if drive else handed) for ms, handed, kbytes in readings]
    if samples[0] != (0, 0):
        samples.insert(0, (0, 0))
    return samples, drive


def smoothed(samples):
    """The points (kbytes, kbytes per second) of a pass's line: for each
    interval between two readings, at the kbytes halfway through it, the
    median rate of the intervals whose middles lie within SMOOTH_MS / 2 of
    its own. A median keeps a fall a step where a mean would make it a
    slope, and leaves out a stray interval."""
    intervals = [((ms0 + ms1) / 2, (kbytes0 + kbytes1) / 2, (kbytes1 - kbytes0) * 1000 / (ms1 - ms0))
                 for (ms0, kbytes0), (ms1, kbytes1) in zip(samples, samples[1:]) if ms1 > ms0]
    points = []
    first = last = 0
    for middle, kbytes, _ in intervals:
        while intervals[first][0] < middle - SMOOTH_MS / 2:
            first += 1
        while last + 1 < len(intervals) and intervals[last + 1][0] <= middle + SMOOTH_MS / 2:
            last += 1
        points.append((kbytes, statistics.median(rate for _, _, rate in
                                                 intervals[first:last + 1])))
    step = max(1, -(-len(points) // MOST_POINTS))
    return points[::step] + ([points[-1]] if points and (len(points) - 1) % step else [])


def knee_of_output(row, name):
    """(kbytes, rate before, rate after) of the pass's knee line in a row
    of a saved output, or None without one."""
    prefix = name + "_"
    if str(row[prefix + "knee_kbytes"]) == "":
        return None
    return tuple(row[prefix + field] for field in KNEE_FIELDS)


def profile_rows(label, passes, output_row=None):
    """The rows of one profile, a pass each, with the drawn points kept
    under "points" and whether they are the drive's under "drive"."""
    rows = []
    for name in PASS_NAMES:
        readings = passes.get(name)
        if not readings:
            continue
        samples, drive = drive_samples(readings)
        row = dict.fromkeys(PROFILE_COLUMNS, "")
        row.update(label=label, readings=len(readings), ms=readings[-1][0],
                   kbytes_handed=readings[-1][1], points=smoothed(samples), drive=drive)
        knee = None
        if drive:
            row["kbytes_drive"] = readings[-1][2]
            if readings[-1][0] > 0:
                row["drive_kbps"] = "%.1f" % (readings[-1][2] * 1000 / readings[-1][0])
            if output_row is not None:
                knee, row["knee_from"] = knee_of_output(output_row, name), KNEE_FROM_OUTPUT
            else:
                # The rule on the pass's readings as the program's table held them.
                knee = find_knee([(ms, kbytes) for ms, _, kbytes in readings])
                row["knee_from"] = KNEE_FROM_PROFILE
        else:
            row["message"] = "the drive has no counters: drawn are the kbytes handed to the system"
        if knee is not None:
            row.update(zip(KNEE_FIELDS, knee))
        row["pass"] = name
        rows.append(row)
    return rows


def read_inputs(arguments, stdin, default_label):
    """(rows, whether every file was read, the labels of outputs left
    without a profile) of the files given: each profile paired with the
    saved outputs of its label in order. A bare PATH's label is its file's
    name without its extension."""
    files = []
    for argument in arguments:
        label, text, error = read_input(argument, stdin, default_label, MAX_PROFILE)
        if "=" not in argument and default_label is None and argument != "-":
            # run.csv and run.out, the profile and the output of one run.
            label = os.path.splitext(label)[0] or label
        files.append((label, text, error))
    outputs = {}
    for label, text, error in files:
        if error is None and text.startswith(BANNER):
            outputs.setdefault(label, []).append(parse_output(text, label))
    rows, good = [], True
    for label, text, error in files:
        if error is None and text.startswith(BANNER):
            continue
        if error is None:
            try:
                passes = read_profile(text)
            except BadProfile as fault:
                error = str(fault)
        if error is not None:
            good = False
            row = dict.fromkeys(PROFILE_COLUMNS, "")
            row.update(label=label, message=error, points=[], drive=False)
            rows.append(row)
            continue
        output_row = outputs[label].pop(0) if outputs.get(label) else None
        rows += profile_rows(label, passes, output_row)
    unpaired = sorted(label for label, left in outputs.items() if left)
    return rows, good, unpaired


def axis_label(value):
    return format(int(value), ",") if value == int(value) else format(value, ",")


def profile_page(rows):
    """The page of --profile: one chart, x the kbytes the drive had moved,
    y its rate, a line per file and pass and a mark at each knee."""
    drawn = [row for row in rows if row["points"]]
    x_end, x_step = nice_scale(max((kbytes for row in drawn for kbytes, _ in row["points"]),
                                   default=0))
    y_end, y_step = nice_scale(max([rate for row in drawn for _, rate in row["points"]]
                                   + [float(row["rate_before"]) for row in drawn
                                      if row["rate_before"] != ""], default=0))

    def x(kbytes):
        return round(PLOT_LEFT + PLOT_WIDTH * min(float(kbytes), x_end) / x_end, 2)

    def y(rate):
        return round(PLOT_TOP + PLOT_HEIGHT * (1 - min(float(rate), y_end) / y_end), 2)

    bottom = PLOT_TOP + PLOT_HEIGHT
    svg = ["<svg class=\"profile\" width=\"%d\" height=\"%d\">"
           % (PLOT_LEFT + PLOT_WIDTH + 50, bottom + 50)]
    for index in range(int(round(x_end / x_step)) + 1):
        tick = index * x_step
        svg.append("<line x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\" stroke=\"#eee\"/>"
                   "<text x=\"%s\" y=\"%d\" text-anchor=\"middle\">%s</text>"
                   % (x(tick), PLOT_TOP, x(tick), bottom, x(tick), bottom + 16,
                      axis_label(tick)))
    for index in range(int(round(y_end / y_step)) + 1):
        tick = index * y_step
        svg.append("<line x1=\"%d\" y1=\"%s\" x2=\"%d\" y2=\"%s\" stroke=\"#eee\"/>"
                   "<text x=\"%d\" y=\"%s\" text-anchor=\"end\">%s</text>"
                   % (PLOT_LEFT, y(tick), PLOT_LEFT + PLOT_WIDTH, y(tick), PLOT_LEFT - 6,
                      y(tick) + 4, axis_label(tick)))
    svg.append("<g stroke=\"#888\" shape-rendering=\"crispEdges\">"
               "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>"
               "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/></g>"
               % (PLOT_LEFT, bottom, PLOT_LEFT + PLOT_WIDTH, bottom, PLOT_LEFT, PLOT_TOP,
                  PLOT_LEFT, bottom))
    svg.append("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">kbytes the drive had moved</text>"
               "<text x=\"%d\" y=\"%d\">kbytes per second</text>"
               % (PLOT_LEFT + PLOT_WIDTH // 2, bottom + 38, 0, PLOT_TOP - 12))
    legend = []
    files = []
    for row in drawn:
        if row["label"] not in files:
            files.append(row["label"])
    for row in drawn:
        shades = LINE_COLOURS[row["pass"]]
        colour = shades[files.index(row["label"]) % len(shades)]
        path = " ".join("%s,%s" % (x(kbytes), y(rate)) for kbytes, rate in row["points"])
        svg.append("<polyline class=\"pass\" data-label=\"%s\" data-pass=\"%s\" points=\"%s\" "
                   "fill=\"none\" stroke=\"%s\" stroke-width=\"2\"%s/>"
                   % (page_text(row["label"]), row["pass"], path, colour,
                      "" if row["drive"] else " stroke-dasharray=\"6 4\""))
        text = "%s, %s pass" % (row["label"], row["pass"])
        if row["knee_kbytes"] != "":
            kbytes, before, after = (row[field] for field in KNEE_FIELDS)
            svg.append("<g class=\"knee\" data-kbytes=\"%s\"><line x1=\"%s\" y1=\"%s\" "
                       "x2=\"%s\" y2=\"%s\" stroke=\"%s\" stroke-width=\"3\"/>"
                       "<circle cx=\"%s\" cy=\"%s\" r=\"5\" fill=\"%s\"/></g>"
                       % (kbytes, x(kbytes), y(before), x(kbytes), y(after), KNEE_COLOUR,
                          x(kbytes), y(after), KNEE_COLOUR))
            text += (": slowed from %s to %s kbytes per second after %s kbytes (%s)"
                     % (format(before, ","), format(after, ","), format(kbytes, ","),
                        "the run's line" if row["knee_from"] == KNEE_FROM_OUTPUT
                        else "found in the profile"))
        elif row["knee_from"]:
            text += ": no knee"
        if not row["drive"]:
            text += " (no counters: kbytes handed to the system, dashed)"
        legend.append("<li><span class=\"swatch\" style=\"background:%s\"></span>%s</li>"
                      % (colour, page_text(text)))
    svg.append("</svg>")
    failed = ["<li>%s: %s</li>" % (page_text(row["label"]), page_text(row["message"]))
              for row in rows if not row["points"]]
    title = "Torvik profiles: %d file%s" % (len(files), "" if len(files) == 1 else "s")
    how = ("Each line is one pass of one run: the drive's rate in kbytes per second, the "
           "median of the intervals between readings within half a second either side, against the kbytes the drive had moved "
           "(1 MB = 1000 kbytes); dashed, where the drive has no counters, the rate at which "
           "the program handed data to the system. A purple mark is a knee, where the drive slowed for good: "
           "from the rate before it to the rate after, at the kbytes it had moved then.")
    return (page_head(title, how, LEGEND_STYLE)
            + "%s\n<ul class=\"legend\">%s</ul>\n%s</body>\n</html>\n"
            % ("".join(svg), "".join(legend),
               "<ul class=\"failed\">%s</ul>\n" % "".join(failed) if failed else ""))


def profile_main(args, parser, stdin, stdout):
    """--profile: the rows or the page of the profiles given, and the exit
    status; None without --profile."""
    if not args.profile:
        return None
    if args.summary or args.compare is not None or args.threshold is not None:
        parser.error("--profile takes profiles and outputs, and no --summary, --compare or "
                     "--threshold")
    if not args.inputs:
        parser.error("no profile given: name at least one [LABEL=]PATH")
    rows, good, unpaired = read_inputs(args.inputs, stdin or sys.stdin.buffer, args.label)
    if unpaired:
        parser.error("an output of torvik without a profile of its label: %s"
                     % ", ".join(unpaired))
    if args.format == "html":
        text = profile_page(rows)
    else:
        text = table_text(rows, PROFILE_COLUMNS, args.format)
    write_text(text, args.output, stdout, parser)
    return 0 if good else 1


def add_profile_arguments(parser):
    parser.add_argument("--profile", action="store_true",
                        help="the PATHs are profiles that torvik's /P:file wrote (and saved "
                             "outputs of the same runs, under the same labels, for their knee "
                             "lines): one row per file and pass, or with --format html the "
                             "drive's rate against the kbytes it had moved, the knees marked")


"""--format html: the self-contained page of a summary or a comparison,
with the figures drawn in SVG."""

import html
import math
import re

from .reader import CACHE_BYPASSED, CACHE_USED, DATA_UNIQUE, DATA_WHOLE, DRIVE_TICK_MS, PASSES
from .knee import knee_text
from .summary import AGREE_PERCENT, complete, drive_moved_less, failure_text, stable_text
from .tables import UNIT_TEXT, rate_figure

PAGE_STYLE = """
body { font: 14px/1.4 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; color: #222;
       margin: 16px 24px; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; }
p.how { margin: 0 0 12px; color: #555; max-width: 900px; }
.axis { position: sticky; top: 0; background: #fff; border-bottom: 1px solid #ccc; }
section { display: flex; align-items: flex-start; border-bottom: 1px solid #e4e4e4;
          padding: 6px 0; }
.name { width: 230px; flex: none; padding-right: 10px; overflow-wrap: anywhere; }
.name h2 { font-size: 15px; margin: 0; }
.name p { margin: 0; color: #555; font-size: 11.5px; }
.chart { flex: none; }
ul.failed { margin: 2px 0 0; padding-left: 18px; color: #a33; font-size: 12px; }
ul.failed li { overflow-wrap: anywhere; white-space: pre-wrap; }
.note, .name p.note { color: #a33; }
svg text { font: 12px "DejaVu Sans", "Liberation Sans", Arial, sans-serif; fill: #222; }
svg text.unstable, svg text.slower, svg text.failed { fill: #b03a2e; font-weight: bold; }
svg text.faster { fill: #1e7b45; font-weight: bold; }
svg text.same, svg text.cache { fill: #555; }
svg text.cache { font-style: italic; }
"""

NAME_WIDTH = 240       # the label's column, with its padding
CHART_LEFT = 46        # the pass names
PLOT_WIDTH = 330       # the rate axis
CHART_RIGHT = 330      # the figures and the verdict
CHART_WIDTH = CHART_LEFT + PLOT_WIDTH + CHART_RIGHT
ROW_HEIGHT = 24
BAR_HEIGHT = 14
# Medians that span more than this factor are drawn on a log axis, where the
# smallest stays as readable as the largest.
LOG_SPAN = 100
PASS_COLOURS = {"write": "#3f6fb5", "read": "#e07b24"}
BASE_COLOURS = {"write": "#a9bedf", "read": "#f2c49b"}
# A knee: where the drive slowed for good, from the rate before to the rate
# after.
KNEE_COLOUR = "#7a2e8c"


def nice_scale(largest):
    """The axis's end and tick step: 1, 2 or 5 times a power of ten, about
    five ticks, the end at or above largest."""
    if largest <= 0:
        return 1.0, 0.2
    magnitude = 10 ** math.floor(math.log10(largest / 5))
    for factor in (1, 2, 5, 10):
        step = factor * magnitude
        if largest / step <= 6:
            break
    return math.ceil(largest / step - 1e-9) * step, step


# The control characters a page shows as \xNN: all but the line feed and
# the tab, which it shows as what they are.
PAGE_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def page_text(value):
    """A text for the page: escaped, bytes that are not UTF-8 shown as the
    replacement character and the other control characters (a CR among
    them) as \\xNN, so that the page's source holds none that a terminal
    acts on."""
    text = str(value).encode("utf-8", errors="surrogateescape").decode("utf-8", errors="replace")
    return html.escape(PAGE_CONTROL.sub(lambda match: "\\x%02x" % ord(match.group()), text))


def page_head(title, how, style=""):
    """A page's beginning up to its first chart: the head, which lets the
    page load nothing, its style (PAGE_STYLE and style), the title and what
    the page shows."""
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'\">\n"
            "<title>%s</title>\n<style>%s%s</style>\n</head>\n<body>\n<h1>%s</h1>\n"
            "<p class=\"how\">%s</p>\n" % (page_text(title), PAGE_STYLE, style,
                                           page_text(title), page_text(how)))


def log_text(page):
    """What the page says of its axis when it is a log one."""
    return (" The labels' rates span more than %d times: the axis is logarithmic (log scale), "
            "each tick ten times the one before it, and a bar's length is not in proportion "
            "to its rate." % LOG_SPAN if page.log else "")


def interval_line(x1, y1, x2, y2):
    """One stroke of a tick interval: the span or an end's cap."""
    return ("<line x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\" stroke=\"#222\" "
            "stroke-width=\"1.5\"/>" % (x1, y1, x2, y2))


class Page:
    """One self-contained page: inline CSS and SVG, nothing loaded from
    anywhere, no script."""

    def __init__(self, title, how, figures, medians=None):
        self.scale(figures, medians)
        how += log_text(self)
        self.parts = [page_head(title, how), self.axis()]

    def scale(self, figures, medians=None):
        """The axis for the figures (floats): linear from 0 to a round end,
        or logarithmic from a power of ten to one where the medians (the
        figures unless given) span more than LOG_SPAN times."""
        figures = list(figures)
        positive = [value for value in figures if value > 0]
        middles = [value for value in (figures if medians is None else medians) if value > 0]
        self.log = bool(middles) and max(middles) > LOG_SPAN * min(middles)
        if self.log:
            self.start = 10.0 ** math.floor(math.log10(min(positive)) + 1e-9)
            self.end = 10.0 ** math.ceil(math.log10(max(positive)) - 1e-9)
            self.step = None
        else:
            self.start = 0.0
            self.end, self.step = nice_scale(max(figures, default=0.0))

    def x(self, rate):
        """The x of a rate, clipped to the plot."""
        rate = min(float(rate), self.end)
        if self.log:
            if rate <= self.start:
                return float(CHART_LEFT)
            share = math.log10(rate / self.start) / math.log10(self.end / self.start)
            return round(CHART_LEFT + PLOT_WIDTH * share, 2)
        return round(CHART_LEFT + PLOT_WIDTH * rate / self.end, 2)

    def ticks(self):
        if self.log:
            decades = int(round(math.log10(self.end / self.start)))
            # A few decades get ticks at 2 and 5 times too.
            factors = (1, 2, 5) if decades <= 3 else (1,)
            return [self.start * 10 ** power * factor for power in range(decades)
                    for factor in factors] + [self.end]
        count = int(round(self.end / self.step))
        return [self.step * i for i in range(count + 1)]

    def tick_label(self, tick):
        """A tick's label: a plain number with thousands separators, with the
        decimals of the step (of the tick on a log axis) below 1."""
        smallest = self.start if self.log else self.step
        places = max(0, -math.floor(math.log10(smallest) + 1e-9))
        return format(tick, ",.%df" % places)

    def axis_title(self):
        return "kbytes per second" + (", log scale" if self.log else "")

    def labels(self):
        """The label of each tick, "" for those left without one: on a
        linear axis every other tick where neighbouring labels would touch
        (about 7 pixels a character), on a log axis the powers of ten alone,
        every other one where they would touch."""
        ticks = self.ticks()
        widest = len(self.tick_label(self.end)) * 7 + 10
        if self.log:
            decade = PLOT_WIDTH / math.log10(self.end / self.start)
            every = 2 if decade < widest else 1
            powers = [round(math.log10(tick / self.start), 6) for tick in ticks]
            return [self.tick_label(tick) if power.is_integer() and int(power) % every == 0
                    else "" for tick, power in zip(ticks, powers)]
        every = 2 if PLOT_WIDTH * self.step / self.end < widest else 1
        return [self.tick_label(tick) if index % every == 0 else ""
                for index, tick in enumerate(ticks)]

    def axis(self):
        texts = []
        for tick, label in zip(self.ticks(), self.labels()):
            texts.append("<text x=\"%s\" y=\"26\" text-anchor=\"middle\">%s</text>"
                         "<line x1=\"%s\" y1=\"30\" x2=\"%s\" y2=\"36\" stroke=\"#888\"/>"
                         % (self.x(tick), label, self.x(tick), self.x(tick)))
        return ("<div class=\"axis\"><svg width=\"%d\" height=\"36\" style=\"margin-left:%dpx\">"
                "<text x=\"%d\" y=\"12\" text-anchor=\"middle\">%s</text>%s</svg>"
                "</div>\n" % (CHART_WIDTH, NAME_WIDTH, CHART_LEFT + PLOT_WIDTH // 2,
                              self.axis_title(), "".join(texts)))

    def grid(self, height):
        return "".join("<line x1=\"%s\" y1=\"0\" x2=\"%s\" y2=\"%d\" stroke=\"#eee\"/>"
                       % (self.x(tick), self.x(tick), height) for tick in self.ticks())

    def bar(self, y, name, median, low, high, colour, kind):
        """A bar at the median with the tick interval across it; an
        interval without an upper bound runs off the axis with an arrow."""
        middle = y + ROW_HEIGHT // 2
        top = middle - BAR_HEIGHT // 2
        parts = []
        if median != "":
            parts.append("<rect class=\"%s\" data-pass=\"%s\" data-median=\"%s\" x=\"%d\" "
                         "y=\"%d\" width=\"%s\" height=\"%d\" fill=\"%s\" "
                         "shape-rendering=\"crispEdges\"/>"
                         % (kind, name, median, CHART_LEFT, top,
                            round(self.x(median) - CHART_LEFT, 2), BAR_HEIGHT, colour))
        if low != "":
            x1 = self.x(low)
            x2 = self.x(high) if high != "" else CHART_LEFT + PLOT_WIDTH
            parts.append(interval_line(x1, middle, x2, middle))
            parts.append(interval_line(x1, middle - 4, x1, middle + 4))
            if high != "":
                parts.append(interval_line(x2, middle - 4, x2, middle + 4))
            else:
                parts.append("<path d=\"M%s %dl-7 -4v8z\" fill=\"#222\"/>" % (x2, middle))
        return "".join(parts)

    def knee_mark(self, y, name, before, after):
        """The knee's mark above a pass's bar: an arrow from the rate
        before the drive slowed to the rate after."""
        top, x1, x2 = y + 2, self.x(before), self.x(after)
        return ("<g class=\"knee\" data-pass=\"%s\" data-before=\"%s\" data-after=\"%s\">"
                "<line x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\" stroke=\"%s\" "
                "stroke-width=\"2\"/><path d=\"M%s %dl6 -3v6z\" fill=\"%s\"/></g>"
                % (name, before, after, x1, top, x2, top, KNEE_COLOUR, x2, top, KNEE_COLOUR))

    def section(self, name, details, svg, failures=(), note=""):
        items = "".join("<li>%s</li>" % page_text(text) for text in failures)
        self.parts.append(
            "<section><div class=\"name\"><h2>%s</h2>%s%s%s</div>%s</section>\n"
            % (page_text(name), "".join("<p>%s</p>" % page_text(d) for d in details),
               "<p class=\"note\">%s</p>" % page_text(note) if note else "",
               "<ul class=\"failed\">%s</ul>" % items if items else "", svg))

    def text(self):
        return "".join(self.parts) + "</body>\n</html>\n"


def conditions_text(summary):
    if summary.get("message", "").startswith("the outputs differ"):
        return "mixed conditions"
    if summary["comp"] == "" and summary["kbytes"] == "" and summary["cache"] == "":
        return "no run reached the test line"
    parts = []
    if summary["comp"] != "":
        parts.append("comp %s" % summary["comp"])
    if summary["kbytes"] != "":
        parts.append("%s kbytes" % summary["kbytes"])
    if summary["cache"] == CACHE_BYPASSED:
        cached = summary.get("cached_kbytes", "")
        parts.append("cache bypassed" + (", %s kbytes still cached" % cached
                                         if str(cached) not in ("", "0") else ""))
    elif summary["cache"] == CACHE_USED:
        parts.append("cache used")
    if summary.get("data") == DATA_UNIQUE:
        parts.append("unique blocks")
    elif summary.get("data") == DATA_WHOLE:
        parts.append("unique blocks, whole drive")
    if str(summary.get("tick_ms", "")) == str(DRIVE_TICK_MS):
        parts.append("timed to the millisecond")
    return ", ".join(parts)


def figures_of(records, fields):
    """The figures of the fields of the records, as floats, empty ones left
    out."""
    return [float(record[field]) for record in records for field in fields
            if str(record.get(field, "")) != ""]


def summary_page(groups, summaries):
    """The page of --summary: per label a bar per pass at its median, the
    tick interval, each run as a dot, the verdict, the conditions and the
    failed runs."""
    fields = ["%s_%s" % (name, field) for name, _ in PASSES
              for field in ("kbps_median", "kbps_max", "kbps_low", "kbps_high", "rate_before")]
    medians = ["%s_kbps_median" % name for name, _ in PASSES]
    page = Page("Torvik results: %d label%s" % (len(summaries), "" if len(summaries) == 1 else "s"),
                "Each bar is a pass's median rate over the label's complete runs, each dot one "
                "run's rate (hollow: the drive moved less than nine tenths of the file); the "
                "black line spans the lowest to the highest rate that the clock (55 ms, or 1 ms "
                "for /D) allows for any run (an arrow: no upper bound). Rates in kbytes per "
                "second and MiB/s: %s. Stable: every run's rate lies within %d %% of the "
                "runs' median, or the clock cannot tell the runs apart (one rate lies inside "
                "every run's interval); beside the verdict, the furthest run's distance from "
                "the median. Runs without /D time the cache, not the drive, and show no stable "
                "verdict." % (UNIT_TEXT, AGREE_PERCENT),
                figures_of(summaries, fields), figures_of(summaries, medians))
    for summary in summaries:
        label = summary["label"]
        height = ROW_HEIGHT * len(PASSES)
        svg = ["<svg class=\"chart\" width=\"%d\" height=\"%d\">%s"
               % (CHART_WIDTH, height, page.grid(height))]
        for index, (name, _) in enumerate(PASSES):
            y = index * ROW_HEIGHT
            prefix = name + "_"
            svg.append("<text x=\"0\" y=\"%d\">%s</text>" % (y + 16, name))
            svg.append(page.bar(y, name, summary[prefix + "kbps_median"],
                                summary[prefix + "kbps_low"], summary[prefix + "kbps_high"],
                                PASS_COLOURS[name], "bar"))
            for _, row in groups[label]:
                if complete(row) and str(row[prefix + "kbps"]) != "":
                    less = drive_moved_less(row, name)
                    svg.append("<circle class=\"%s\" cx=\"%s\" cy=\"%d\" r=\"3\" fill=\"%s\" "
                               "stroke=\"%s\" stroke-width=\"1\"/>"
                               % ("run drive-less" if less else "run",
                                  page.x(row[prefix + "kbps"]), y + ROW_HEIGHT // 2,
                                  "#fff" if less else "#111", "#b03a2e" if less else "#fff"))
            if knee_text(summary, name):
                svg.append(page.knee_mark(y, name, summary[prefix + "rate_before"],
                                          summary[prefix + "rate_after"]))
            median = summary[prefix + "kbps_median"]
            figure = rate_figure(median) if median != "" else "no rate"
            verdict = stable_text(summary, name)
            svg.append("<text x=\"%d\" y=\"%d\">%s</text>"
                       % (CHART_LEFT + PLOT_WIDTH + 8, y + 16, page_text(figure)))
            if verdict:
                # Its first word (stable, unstable or cache) is its class.
                svg.append("<text class=\"%s\" x=\"%d\" y=\"%d\">%s</text>"
                           % (verdict.split(" ")[0], CHART_LEFT + PLOT_WIDTH + 200, y + 16,
                              page_text(verdict)))
        svg.append("</svg>")
        runs = "%d run%s" % (summary["runs"], "" if summary["runs"] == 1 else "s")
        if summary["failed"]:
            runs += ", %d failed" % summary["failed"]
        failures = ["run %d (%s): %s" % (run, source, failure_text(row))
                    for run, (source, row) in enumerate(groups[label], 1) if not complete(row)]
        failures += ["%s: drive moved less in the %s pass: %s of %s kbytes"
                     % (source, name, row[name + "_drive_kbytes"], row["kbytes"])
                     for source, row in groups[label] if complete(row)
                     for name, _ in PASSES if drive_moved_less(row, name)]
        knees = [knee_text(summary, name) for name, _ in PASSES if knee_text(summary, name)]
        page.section(label, ["%s \u00b7 %s" % (conditions_text(summary), runs)] + knees,
                     "".join(svg),
                     failures, " \u00b7 ".join(text for text in (summary["message"],
                                                                 summary["warning"]) if text))
    return page.text()


def compare_page(rows, threshold):
    """The page of --compare: per label and pass the base and the new bar,
    each with its interval, and the verdict in colour."""
    fields = ["%s_%s" % (side, field) for side in ("base", "new")
              for field in ("kbps_median", "kbps_spread_low", "kbps_spread_high")]
    medians = ["%s_kbps_median" % side for side in ("base", "new")]
    slower = sum(1 for row in rows if row["verdict"] == "slower")
    failed = sum(1 for row in rows if row["verdict"] == "failed")
    page = Page("Torvik comparison: %d slower%s" % (slower, ", %d failed" % failed if failed
                                                    else ""),
                "For each label and pass the upper, pale bar is BASE's median rate and the lower "
                "one NEW's, each with the span of its middle half of runs, widened by the rates "
                "the clock allows. Slower or faster only when the spans do not overlap and the "
                "medians differ by more than %s %%; failed when every run of the label failed "
                "in NEW. Rates in kbytes per second and MiB/s (%s); the change of the median "
                "as a factor and in percent." % (threshold, UNIT_TEXT),
                figures_of(rows, fields), figures_of(rows, medians))
    labels = {}
    for row in rows:
        labels.setdefault(row["label"], []).append(row)
    for label, passes in labels.items():
        compared = [row for row in passes if row["pass"] != ""]
        height = 2 * ROW_HEIGHT * len(compared)
        svg = ["<svg class=\"chart\" width=\"%d\" height=\"%d\">%s"
               % (CHART_WIDTH, height, page.grid(height))]
        notes = []
        for index, row in enumerate(compared):
            y = index * 2 * ROW_HEIGHT
            name = row["pass"]
            svg.append("<text x=\"0\" y=\"%d\">%s</text>" % (y + 28, name))
            for offset, side, colours in ((0, "base", BASE_COLOURS), (ROW_HEIGHT, "new",
                                                                      PASS_COLOURS)):
                svg.append(page.bar(y + offset, name, row[side + "_kbps_median"],
                                    row[side + "_kbps_spread_low"],
                                    row[side + "_kbps_spread_high"], colours[name], side))
                median = row[side + "_kbps_median"]
                svg.append("<text x=\"%d\" y=\"%d\">%s %s</text>"
                           % (CHART_LEFT + PLOT_WIDTH + 8, y + offset + 16, side,
                              page_text(rate_figure(median) if median != "" else "-")))
            if row["verdict"]:
                svg.append("<text class=\"%s\" x=\"%d\" y=\"%d\">%s</text>"
                           % (row["verdict"], CHART_LEFT + PLOT_WIDTH + 210, y + 20,
                              row["verdict"]))
            if row["ratio"]:
                svg.append("<text class=\"%s\" x=\"%d\" y=\"%d\">\u00d7%s \u00b7 %s %%</text>"
                           % (row["verdict"], CHART_LEFT + PLOT_WIDTH + 210, y + 38,
                              row["ratio"], row["change_percent"]))
            if row["message"]:
                notes.append("%s: %s" % (name, row["message"]))
        if not compared:
            notes = [row["message"] for row in passes]
        svg.append("</svg>")
        page.section(label, [conditions_text(passes[0])], "".join(svg) if compared else "",
                     notes)
    return page.text()

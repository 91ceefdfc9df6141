"""torvik-report's command line: the arguments, which table or page they
ask for, and the exit status."""

import argparse
import decimal
import sys

from .reader import COLUMNS, error_row, parse_output, read_input
from .tables import BadInput, compare_text, rows_text, summary_text, write_rows
from .summary import SUMMARY_COLUMNS, condition_labels, group_by_label, summarise_groups
from .compare import (COMPARE_COLUMNS, DEFAULT_THRESHOLD, REGRESSIONS, THRESHOLD, compare,
                      nothing_compared, read_summaries)
from .page import compare_page, summary_page
from .fleet import add_fleet_arguments, fleet_main
from .profile import add_profile_arguments, profile_main


def threshold_value(text):
    """The threshold as a Decimal, which prints as it was given."""
    if not THRESHOLD.fullmatch(text) or decimal.Decimal(text) > 1000:
        raise argparse.ArgumentTypeError("a percentage from 0 to 1000 with at most three "
                                         "decimals: %r" % text[:40])
    return decimal.Decimal(text)


def output_format(args, stdout):
    """The format asked for; without --format, text when the rows go to a
    terminal, else csv."""
    if args.format is not None:
        return args.format
    if args.output is None and (stdout if stdout is not None else sys.stdout).isatty():
        return "text"
    return "csv"


def main(argv=None, stdin=None, stdout=None, prog="torvik-report"):
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Read saved outputs of torvik and print one row per output, with the "
                    "bounds that the clock (55 ms ticks, or whole milliseconds for /D) puts "
                    "on each rate; or one row per label over repeated runs (--summary); or "
                    "compare two such tables (--compare); or draw the profiles that /P:file writes "
                    "(--profile).",
        epilog="Exit status: 0 when every input was read as an output of torvik (whatever "
               "the status of its run), 1 when any input was an error row (unreadable, "
               "cut off, empty or another program's output) or a label's outputs differ "
               "in comp, kbytes, cache or data; with --compare 1 when any pass is slower or "
               "every run of a label failed in NEW, else 0; 2 for a usage error, a file "
               "--compare cannot read (with its row and column), or a comparison that "
               "compared nothing (every run in NEW failed, or no label could be compared).")
    parser.add_argument("--format", choices=("csv", "json", "md", "html", "text"),
                        help="the form of the rows (default csv, or text when they go to a "
                             "terminal); html is a page with the figures drawn, of the summary "
                             "or the comparison; text a plain table of the rates, bounds and "
                             "verdicts")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the rows to FILE, once they are whole, instead of "
                             "standard output")
    parser.add_argument("--summary", action="store_true",
                        help="one row per label over all the outputs given for it")
    parser.add_argument("--label", metavar="LABEL",
                        help="the label of every PATH given without one")
    parser.add_argument("--compare", nargs=2, metavar=("BASE", "NEW"),
                        help="compare two CSV files of torvik-report (rows or summaries)")
    parser.add_argument("--threshold", type=threshold_value, metavar="PERCENT",
                        help="with --compare: the change of the median, in percent from 0 "
                             "to 1000 with at most three decimals, that counts as slower or "
                             "faster, beyond the runs' spread (default %s)" % DEFAULT_THRESHOLD)
    add_fleet_arguments(parser)
    add_profile_arguments(parser)
    parser.add_argument("inputs", nargs="*", metavar="[LABEL=]PATH",
                        help="a saved output, or - for standard input; the label is "
                             "the file's name unless LABEL= is given (with --summary or a "
                             "page: the run's directory and options, so that runs of the "
                             "same conditions go together)")
    args = parser.parse_args(argv)
    args.format = output_format(args, stdout)
    status = fleet_main(args, parser, stdout)
    if status is None:
        status = profile_main(args, parser, stdin, stdout)
    if status is not None:
        return status
    if args.compare is not None:
        if args.inputs or args.summary or args.label is not None:
            parser.error("--compare takes two CSV files and no outputs, --summary or --label")
        threshold = args.threshold if args.threshold is not None else DEFAULT_THRESHOLD
        try:
            base, new = (read_summaries(path) for path in args.compare)
        except BadInput as error:
            parser.error(str(error))
        rows = compare(base, new, threshold)
        write_rows(rows, COMPARE_COLUMNS, args, stdout, parser,
                   lambda: compare_page(rows, threshold), lambda: compare_text(rows))
        nothing = nothing_compared(new, rows)
        if nothing is not None:
            # No verdict is no pass: the table says why of each label.
            sys.stderr.write("%s: nothing compared: %s\n" % (parser.prog, nothing))
            return 2
        return 1 if any(row["verdict"] in REGRESSIONS for row in rows) else 0
    if args.threshold is not None:
        parser.error("--threshold belongs to --compare")
    if not args.inputs:
        parser.error("no output given: name at least one [LABEL=]PATH")
    stdin = stdin if stdin is not None else sys.stdin.buffer
    labelled, unlabelled = [], []
    for argument in args.inputs:
        label, text, error = read_input(argument, stdin, args.label)
        row = error_row(label, error) if text is None else parse_output(text, label)
        source = argument.partition("=")[2] if "=" in argument else argument
        if "=" not in argument and args.label is None:
            unlabelled.append(row)
        labelled.append((source, row))
    rows = [row for _, row in labelled]
    status = 1 if any(row["status"] == "" for row in rows) else 0
    if args.summary or args.format == "html":
        # Runs given without a label go together by their conditions.
        for row, label in zip(unlabelled, condition_labels(unlabelled)):
            row["label"] = label
        groups = group_by_label(labelled)
        summaries = list(summarise_groups(groups).values())
        if any(summary["message"] for summary in summaries):
            status = 1
        if args.summary:
            for summary in summaries:
                if summary["warning"]:
                    sys.stderr.write("%s: warning: %s: %s\n"
                                     % (parser.prog, summary["label"], summary["warning"]))
        write_rows(summaries, SUMMARY_COLUMNS, args, stdout, parser,
                   lambda: summary_page(groups, summaries), lambda: summary_text(summaries))
    else:
        write_rows(rows, COLUMNS, args, stdout, parser, None, lambda: rows_text(rows))
    return status


if __name__ == "__main__":
    sys.exit(main())

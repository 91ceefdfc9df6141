#!/usr/bin/python
"""Ansible module for torvik.yml, run on this machine: writes the reports of
a fleet run from the outputs in the results directory.

torvik-report reads the outputs; this module adds what torvik-report cannot
know, after its own columns: the run's number and the host's kernel, file
system, mount options and device, and writes the tables with the table code
of torvik-report's package (tools/torvik_report of this repository), as
torvik-report writes its own. report.csv and report.md have one row per
run. With more than one run on any host, summary.csv (torvik-report --summary,
one row per host, with the host's columns added likewise, and failures, the
status and message of each run that did not complete) and report.html (its
page of the summary, which names each failed run by its number and its
file in the results directory) are written too. With more than one host,
fleet.csv and fleet.html (torvik-report --fleet of report.csv, given every
host's name so that none goes unlisted) name the hosts that are odd for
their kind and those that gave no complete run.

Every host has its rows, whatever its outputs hold: when torvik-report
cannot make rows of all the outputs together, each output goes to it alone,
and one that it cannot read alone becomes an error row saying so. A run
without an output says why, when the play knew (error). Each file is
written under another name and renamed once whole, so that a report that
cannot be written leaves none behind, and the module fails.

incomplete lists the hosts with a run that left no whole output of torvik
(an error row, whose status is empty); outliers and missing those that
fleet.csv names, each with why; files the reports written.
"""

import csv
import importlib
import io
import os
import re
import subprocess
import sys

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: torvik_report
short_description: Write report.csv, report.md and the summaries of a fleet run
options:
  results:
    description: The directory with the outputs, which receives the reports.
    type: path
    required: true
  report:
    description: The torvik-report program.
    type: path
    required: true
  tools:
    description: The directory that holds torvik-report's package
      torvik_report, whose table code writes the reports.
    type: path
    required: true
  hosts:
    description: One entry per host, with name and runs (the runs it was to
      make, as the play read torvik_repeat: 1 to 100, or 0 for a setting
      that it refused), and kernel, fs_type, mount_options and device where
      known, and error when the play could not get all its outputs.
    type: list
    elements: dict
    required: true
"""

HOST_COLUMNS = ("kernel", "fs_type", "mount_options", "device")
ENCODING = dict(encoding="utf-8", errors="surrogateescape")
# torvik-report's table code and its summary's reading of a run (its
# package's tables and summary modules), which main loads from the
# directory that the play names.
tables = None
summary_code = None


class ReportError(Exception):
    """A report that cannot be written; the message says why."""


def load_package(tools):
    """torvik-report's tables and summary modules from its package in
    tools, loaded without writing byte code into the checkout."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, tools)
    try:
        return (importlib.import_module("torvik_report.tables"),
                importlib.import_module("torvik_report.summary"))
    except ImportError as error:
        raise ReportError("cannot load torvik-report's package from %s: %s" % (tools, error))


def runs_of(host):
    """The runs the host was to make, which the play has read and checked;
    1 for one whose setting it refused (its error row says so), and for
    anything that is not a plain decimal of a few digits."""
    runs = str(host.get("runs") or 1)
    return int(runs) if re.fullmatch(r"[1-9][0-9]{0,5}", runs) else 1


def output_name(host, run, runs):
    """The output's file name: <host>.out for a single run, else <host>.<n>.out."""
    return "%s.out" % host if runs == 1 else "%s.%d.out" % (host, run)


def torvik_report(report, arguments, cwd=None):
    """(status, standard output, last line of standard error) of one call of
    torvik-report, in cwd when given."""
    try:
        done = subprocess.run([report] + arguments, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False, cwd=cwd)
    except OSError as error:
        raise ReportError("cannot run %s: %s" % (report, error.strerror or error))
    complaint = done.stderr.decode(**ENCODING).strip().splitlines()
    return done.returncode, done.stdout.decode(**ENCODING), complaint[-1] if complaint else ""


def csv_rows(report, arguments, cwd=None):
    """(status, header, rows, complaint) of torvik-report's CSV."""
    status, text, complaint = torvik_report(report, ["--format", "csv"] + arguments, cwd)
    header, rows = read_table(text)
    return status, header, rows, complaint


def read_table(text):
    """(header, rows) of a CSV text of torvik-report, each cell as it was
    before the csv format defused it."""
    reader = csv.DictReader(io.StringIO(text, newline=""))
    rows = [{key: tables.csv_cell_value(value) for key, value in row.items()} for row in reader]
    return reader.fieldnames, rows


def output_rows(report, inputs):
    """(header, rows): torvik-report's row of each input (label, path), in
    order. An input that it fails on alone is an error row."""
    arguments = ["%s=%s" % item for item in inputs]
    status, header, rows, _ = csv_rows(report, arguments)
    if status in (0, 1) and header and len(rows) == len(inputs):
        return header, rows
    header, rows, failed = None, [], []
    for (label, path), argument in zip(inputs, arguments):
        status, fields, single, complaint = csv_rows(report, [argument])
        if status in (0, 1) and fields and len(single) == 1:
            header = fields
            rows.append(single[0])
        else:
            failed.append(len(rows))
            rows.append(dict(label=label, message="torvik-report cannot read %s: %s"
                             % (path, complaint or "status %d" % status)))
    if header is None:
        raise ReportError("torvik-report reads none of the outputs: %s" % rows[0]["message"])
    for index in failed:
        rows[index] = dict(dict.fromkeys(header, ""), **rows[index])
    return header, rows


def write_whole(path, text):
    """Writes text to path under another name first, then renames it."""
    partial = "%s.partial" % path
    try:
        with open(partial, "w", newline="", **ENCODING) as out:
            out.write(text)
        os.replace(partial, path)
    except OSError as error:
        try:
            os.unlink(partial)
        except OSError:
            pass
        raise ReportError("cannot write %s: %s" % (path, error.strerror or error))


def with_host(row, host):
    row.update((key, host.get(key) or "") for key in HOST_COLUMNS)
    return row


def failures(rows):
    """The status and message of each run among rows that did not complete
    (as torvik-report --summary counts them), by its number."""
    return "; ".join("run %s: %s" % (row["run"], summary_code.failure_text(row))
                     for row in rows if not summary_code.complete(row))


def fleet_report(results, report, hosts):
    """Writes fleet.csv and fleet.html from report.csv; returns the outliers
    and the missing hosts, each as a text that says why."""
    arguments = ["--fleet", "report.csv", "--hosts", ",".join(host["name"] for host in hosts)]
    status, text, complaint = torvik_report(report, arguments, results)
    header, rows = read_table(text)
    if status != 0 or not header or "kind" not in header:
        raise ReportError("torvik-report --fleet gives no table: %s"
                          % (complaint or "status %d" % status))
    write_whole(os.path.join(results, "fleet.csv"), text)
    status, page, complaint = torvik_report(report, arguments + ["--format", "html"], results)
    if status != 0 or not page:
        raise ReportError("torvik-report --fleet --format html gives no page: %s"
                          % (complaint or "status %d" % status))
    write_whole(os.path.join(results, "fleet.html"), page)
    outliers = {}
    for row in rows:
        if row["kind"] == "outlier":
            outliers.setdefault(row["host"], []).append("%s %s" % (row["pass"], row["factor"]))
    return (["%s (%s of its group's median)" % (host, ", ".join(texts))
             for host, texts in outliers.items()],
            ["%s (%s)" % (row["host"], row["message"]) for row in rows
             if row["kind"] == "missing"])


def write_reports(results, report, hosts):
    """Writes the reports; returns the hosts with a run that left no whole
    output, the outliers and missing hosts of fleet.csv, and the files
    written."""
    runs = [(host, run, os.path.join(results, output_name(host["name"], run, runs_of(host))))
            for host in hosts for run in range(1, runs_of(host) + 1)]
    inputs = [(host["name"], path) for host, _, path in runs]
    header, rows = output_rows(report, inputs)
    incomplete = []
    for row, (host, run, path) in zip(rows, runs):
        if row["status"] == "":
            if host["name"] not in incomplete:
                incomplete.append(host["name"])
            if host.get("error") and not os.path.exists(path):
                row["message"] = host["error"]
        row["run"] = str(run)
        with_host(row, host)
    header = header + ["run"] + list(HOST_COLUMNS)
    write_whole(os.path.join(results, "report.csv"), tables.table_text(rows, header, "csv"))
    write_whole(os.path.join(results, "report.md"), tables.table_text(rows, header, "md"))
    files = ["report.csv", "report.md"]
    if any(runs_of(host) > 1 for host in hosts):
        # The outputs by their names in the results directory, which the
        # page shows beside each failed run's number.
        arguments = ["--summary"] + ["%s=%s" % (name, os.path.basename(path))
                                     for name, path in inputs]
        status, fields, summary, complaint = csv_rows(report, arguments, results)
        if status not in (0, 1) or not fields or len(summary) != len(hosts):
            raise ReportError("torvik-report --summary gives no row per host: %s"
                              % (complaint or "status %d" % status))
        by_name = {host["name"]: host for host in hosts}
        for row in summary:
            with_host(row, by_name.get(row["label"], {}))
            row["failures"] = failures(r for r in rows if r["label"] == row["label"])
        write_whole(os.path.join(results, "summary.csv"),
                    tables.table_text(summary, fields + list(HOST_COLUMNS) + ["failures"], "csv"))
        status, page, complaint = torvik_report(report, arguments + ["--format", "html"],
                                                results)
        if status not in (0, 1) or not page:
            raise ReportError("torvik-report --summary --format html gives no page: %s"
                              % (complaint or "status %d" % status))
        write_whole(os.path.join(results, "report.html"), page)
        files += ["summary.csv", "report.html"]
    outliers, missing = [], []
    if len(hosts) > 1:
        outliers, missing = fleet_report(results, report, hosts)
        files += ["fleet.csv", "fleet.html"]
    return incomplete, outliers, missing, files


def main():
    module = AnsibleModule(
        argument_spec=dict(
            results=dict(type="path", required=True),
            report=dict(type="path", required=True),
            tools=dict(type="path", required=True),
            hosts=dict(type="list", elements="dict", required=True),
        ),
    )
    params = module.params
    global tables, summary_code
    try:
        tables, summary_code = load_package(params["tools"])
        incomplete, outliers, missing, files = write_reports(params["results"], params["report"],
                                                             params["hosts"])
    except ReportError as error:
        module.fail_json(msg=str(error))
    module.exit_json(changed=True, incomplete=incomplete, outliers=outliers, missing=missing,
                     files=files)


if __name__ == "__main__":
    main()

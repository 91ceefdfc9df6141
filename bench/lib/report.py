"""How torvik-report --fleet's time grows with the hosts of its report, as
csv and as its page. Run through bench/report."""

import os
import random
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402
from torvik_report.reader import COLUMNS, parse_output  # noqa: E402
from torvik_report.tables import table_text  # noqa: E402
from torvik_report.test_util import output  # noqa: E402

REPORT_TOOL = os.path.join(bl.REPO_DIR, "tools", "torvik-report")
HOST_COLUMNS = ["run", "kernel", "fs_type", "mount_options", "device"]


def parse_args():
    def options(p):
        p.add_argument("--hosts", help="comma-separated numbers of hosts "
                                       "(default 1000,5000,10000,20000)")
        p.add_argument("--rounds", type=int, help="rounds of each command (default 3)")
    a = bl.parse_args("report", "1000 and 4000 hosts, one round, result under /tmp", options)
    if a.hosts:
        a.hosts = [int(x) for x in a.hosts.split(",")]
    else:
        a.hosts = [1000, 4000] if a.quick else [1000, 5000, 10000, 20000]
    a.rounds = a.rounds or (1 if a.quick else 3)
    return a


def fleet_report(path, hosts):
    """A fleet's report.csv of one run a host, all of one device: writes of
    95 to 105 ticks, and every 500th host at twice the time, an outlier."""
    rng = random.Random(1)
    rows, parsed = [], {}
    for host in range(hosts):
        ticks = (200 if host % 500 == 0 else rng.randint(95, 105), rng.randint(95, 105))
        if ticks not in parsed:
            parsed[ticks] = parse_output(output(*ticks))
        row = dict(parsed[ticks], label="host%05d" % host)
        row.update(run="1", kernel="6.1.0-18-amd64", fs_type="ext4", mount_options="rw",
                   device="SSD 1")
        rows.append(row)
    with open(path, "w", encoding="utf-8") as f:
        f.write(table_text(rows, list(COLUMNS) + HOST_COLUMNS, "csv"))


def main():
    a = parse_args()
    directory, own_dir = bl.test_directory(a.dir, "torvik-report-bench.")
    bl.name_path(REPORT_TOOL, "tools/torvik-report")
    facts = bl.machine(directory, [("python3", [sys.executable, "--version"])])
    results = []
    for hosts in a.hosts:
        report = os.path.join(directory, "report-%d.csv" % hosts)
        fleet_report(report, hosts)
        entry = {"hosts": hosts, "bytes": os.path.getsize(report), "commands": {},
                 "seconds": {"csv": [], "html": []}, "peak_kb": {"csv": [], "html": []}}
        for _ in range(a.rounds):
            for form in ("csv", "html"):
                argv = [sys.executable, REPORT_TOOL, "--fleet", report, "--format", form,
                        "-o", os.path.join(directory, "out." + form)]
                result = bl.run(argv, rss=True)
                entry["commands"][form] = bl.command_text(argv)
                entry["seconds"][form].append(result.wall)
                entry["peak_kb"][form].append(result.maxrss_kb)
        results.append(entry)
        os.unlink(report)
    if own_dir:
        shutil.rmtree(directory, ignore_errors=True)
    data = {"facts": facts, "rounds": a.rounds, "results": results}
    bl.write_json(os.path.splitext(a.out)[0] + ".json", data)
    bl.write_text(a.out, markdown(data))
    print("wrote %s" % a.out)


def markdown(data):
    lines = ["# torvik-report --fleet: time against hosts\n",
             "Made by `%s`, %d round%s of each command, csv and html alternating. Each report "
             "holds one run per host, all of one group (one device, file system, kernel and "
             "length), of writes and reads of 95 to 105 ticks and an outlier at every 500th "
             "host: the page draws every host as a dot.\n"
             % (bl.invocation("report"), data["rounds"], "" if data["rounds"] == 1 else "s"),
             "## Machine\n", bl.facts_markdown(data["facts"]) + "\n", "## Commands\n", "```"]
    for entry in data["results"]:
        lines += [entry["commands"]["csv"], entry["commands"]["html"]]
    lines += ["```\n", "DIR is the test directory above.\n", "## Results\n",
              "| hosts | report | csv median s | csv min to max | html median s | "
              "html min to max | html / csv | html ms per 1000 hosts | peak MB csv, html |",
              "|---|---|---|---|---|---|---|---|---|"]
    for entry in data["results"]:
        csv_s, html_s = (bl.median(entry["seconds"][form]) for form in ("csv", "html"))
        lines.append("| %d | %.1f MB | %.2f | %s | %.2f | %s | %.1f | %.0f | %.0f, %.0f |" % (
            entry["hosts"], entry["bytes"] / 1e6, csv_s, bl.spread(entry["seconds"]["csv"]),
            html_s, bl.spread(entry["seconds"]["html"]), html_s / csv_s,
            html_s * 1000 * 1000 / entry["hosts"],
            max(entry["peak_kb"]["csv"]) / 1024, max(entry["peak_kb"]["html"]) / 1024))
    first, last = data["results"][0], data["results"][-1]
    growth = (bl.median(last["seconds"]["html"]) / bl.median(first["seconds"]["html"]))
    lines += ["", "## What the numbers show\n",
              "From %d to %d hosts, %.0f times as many, the page took %.1f times as long: "
              "a time per host that stays about flat is linear growth (a page whose dots were "
              "placed by comparing each with every other grew with the square of the hosts). "
              "The page costs a small factor over the csv, which reads and checks the same "
              "report; both include Python's start, about 0.05 s. Other work on the machine "
              "disturbs these times: run it alone.\n"
              % (first["hosts"], last["hosts"], last["hosts"] / first["hosts"], growth)]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()

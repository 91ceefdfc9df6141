"""How close Torvik's printed rates come to fio's bandwidth for the same work.
Run through bench/accuracy, which installs what this needs."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bl  # noqa: E402

MAX_LENGTH = 2097151


def parse_args():
    def options(p):
        p.add_argument("--lengths",
                       help="comma-separated kbytes (default 5000,65536,262144,1048576)")
        p.add_argument("--runs", type=int, help="runs of each tool per length (default 10)")
    a = bl.parse_args("accuracy", "3 runs at 5000, 65536 and 262144 kbytes, result under /tmp",
                      options, budget=True)
    if a.lengths:
        a.lengths = [int(x) for x in a.lengths.split(",")]
    else:
        a.lengths = [5000, 65536, 262144] if a.quick else [5000, 65536, 262144, 1048576]
    a.runs = a.runs or (3 if a.quick else 10)
    return a


def main():
    a = parse_args()
    deadline = bl.Deadline(a.budget)
    directory, own_dir = bl.test_directory(a.dir, "torvik-accuracy.")
    need_kb = max(a.lengths) + 65536
    if bl.free_space_kb(directory) < need_kb:
        raise SystemExit("%s has less than %d kbytes free" % (directory, need_kb))
    torvik_file = os.path.join(directory, bl.TEST_FILE_NAME)
    peer = os.path.join(directory, "peer.dat")
    facts = bl.machine(directory, [("fio", ["fio", "--version"])])

    def clean():
        bl.remove(torvik_file)
        bl.remove(peer)
        bl.sync()

    # Warm-up: one run of each at the first length, not counted.
    fw, fr = bl.fio_commands(peer, a.lengths[0], end_fsync=False)
    clean()
    bl.run([bl.TORVIK, bl.torvik_dir_arg(directory), "/L:%d" % a.lengths[0]], cwd=directory)
    bl.run(fw, cwd=directory)
    bl.run(fr, cwd=directory)
    clean()

    results = []
    notes = []
    for n_len, length in enumerate(a.lengths):
        torvik_cmd = [bl.TORVIK, bl.torvik_dir_arg(directory), "/L:%d" % length]
        fw, fr = bl.fio_commands(peer, length, end_fsync=False)
        entry = {"length": length, "torvik": [], "fio": [],
                 "commands": [bl.command_text(torvik_cmd), bl.command_text(fw),
                              bl.command_text(fr)]}
        for i in range(a.runs):
            # Leave room for the lengths still to come: they take longer.
            if i >= 3 and deadline.left() < deadline.elapsed() * 0.5:
                notes.append("/L:%d: stopped after %d runs to stay within the time budget"
                             % (length, i))
                break
            order = ("torvik", "fio") if i % 2 == 0 else ("fio", "torvik")
            for tool in order:
                clean()
                if tool == "torvik":
                    r = bl.run(torvik_cmd, cwd=directory)
                    p = bl.parse_torvik(r.stdout)
                    entry["torvik"].append({"write_s": p["Writing"][0], "write_rate": p["Writing"][1],
                                            "read_s": p["Reading"][0], "read_rate": p["Reading"][1],
                                            "wall": r.wall})
                else:
                    w = bl.run(fw, cwd=directory)
                    r = bl.run(fr, cwd=directory)
                    entry["fio"].append({"write": bl.fio_job(w, "write"), "read": bl.fio_job(r, "read")})
            clean()
        t = entry["torvik"]
        print("/L:%d: %d runs; Torvik write %s, read %s; fio write %s, read %s kbytes/s" % (
            length, len(t),
            bl.fmt(bl.median([x["write_rate"] for x in t if x["write_rate"]])),
            bl.fmt(bl.median([x["read_rate"] for x in t if x["read_rate"]])),
            bl.fmt(bl.median([x["write"]["bw_kbs"] for x in entry["fio"]])),
            bl.fmt(bl.median([x["read"]["bw_kbs"] for x in entry["fio"]]))))
        results.append(entry)
    clean()
    if own_dir:
        os.rmdir(directory)
    data = {"results": results, "facts": facts, "notes": notes, "runs": a.runs}
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    bl.write_json(os.path.splitext(a.out)[0] + ".json", data)
    bl.write_text(a.out, report(a, data))
    print("Wrote %s and %s" % (a.out, os.path.splitext(a.out)[0] + ".json"))


def summarize(entry, direction):
    key = "write" if direction == "write" else "read"
    t = entry["torvik"]
    rates = [x[key + "_rate"] for x in t if x[key + "_rate"] is not None]
    seconds = [x[key + "_s"] for x in t]
    ticks = sorted(set(round(s / bl.TICK) for s in seconds))
    fio_bw = [x[key]["bw_kbs"] for x in entry["fio"]]
    fio_call = [x[key]["call_rate_kbs"] for x in entry["fio"] if x[key]["call_rate_kbs"]]
    fio_ms = [x[key]["runtime_ms"] for x in entry["fio"]]
    return {"rates": rates, "too_short": len(t) - len(rates), "runs": len(t), "ticks": ticks,
            "fio_bw": fio_bw, "fio_call": fio_call, "fio_ms": fio_ms}


def report(a, data):
    L = []
    w = L.append
    w("# Accuracy: Torvik's printed rates against fio\n")
    w("Produced by `%s`. For each length the script runs Torvik and fio "
      "%d times each, alternating which goes first, and compares the write and read rates "
      "Torvik prints with fio's bandwidth for the same work: one file of the same length "
      "written and then read back in 32 KiB calls, with no cache drop. Torvik flushes the "
      "written data in the close that ends its write pass, after its second clock reading, "
      "so its printed write rate does not include the flush; fio runs without "
      "`--end_fsync`, whose time its bandwidth would include, so that both rates cover the "
      "same calls. Every run starts with no test file; the script deletes the files and runs "
      "`sync` between runs, outside any timing.\n" % (bl.invocation("accuracy"), data["runs"]))
    w("## Machine\n")
    w(bl.facts_markdown(data["facts"]) + "\n")
    w("## Commands\n")
    w("```")
    for e in data["results"]:
        w("(cd DIR && %s)" % e["commands"][0])
        w(e["commands"][1])
        w(e["commands"][2])
    w("```\n")
    w("DIR is the test directory above. Torvik runs with its defaults otherwise (comp 10, "
      "the file deleted at the end); fio's files are the same size and written by fio's own "
      "buffers.\n")
    for note in data["notes"]:
        w("**Note:** %s.\n" % note)
    w("## Results (kbytes per second; 1 kbyte = 1024 bytes for both tools)\n")
    w("| length | pass | Torvik runs | \"Too short file\" | Torvik median | Torvik min to max "
      "| pass in ticks | fio median bandwidth | fio min to max | Torvik / fio | fio runtime ms "
      "| fio rate from its per-call latencies | Torvik mean printed s | fio pass s |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    summary = []
    for e in data["results"]:
        for direction in ("write", "read"):
            s = summarize(e, direction)
            tm = bl.median(s["rates"])
            fm = bl.median(s["fio_bw"])
            ratio = tm / fm if s["rates"] and fm else float("nan")
            summary.append((e["length"], direction, s, tm, fm, ratio))
            secs = [x[direction + "_s"] for x in e["torvik"]]
            ref = bl.median(s["fio_call"]) or fm
            w("| %d | %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %.3f | %.3f |" % (
                e["length"], direction, s["runs"], s["too_short"], bl.fmt(tm),
                bl.spread(s["rates"]), ", ".join(str(x) for x in s["ticks"]), bl.fmt(fm),
                bl.spread(s["fio_bw"]), bl.fmt(ratio, 2), bl.spread(s["fio_ms"], int),
                bl.fmt(bl.median(s["fio_call"])), sum(secs) / len(secs) if secs else float("nan"),
                e["length"] / ref if ref else float("nan")))
    w("")
    w("\"pass in ticks\" lists the distinct numbers of 55 ms ticks that Torvik's printed "
      "seconds came to (0 means \"Too short file\"). fio's bandwidth is its bytes divided by "
      "its job runtime, which fio counts in whole milliseconds; the last column divides the "
      "bytes by the sum of fio's per-call latencies instead, a figure without that rounding. "
      "The last two columns compare the mean of Torvik's printed seconds (a \"Too short "
      "file\" pass counts as 0.00) with the pass time that rate implies. The tick makes each "
      "run's figure coarse but not biased: over steady runs the mean comes near the true "
      "time, and where it does not, the runs themselves differed (see the min to max "
      "columns of both tools).\n")
    w("## What the numbers show\n")
    w(explain(summary))
    return "\n".join(L) + "\n"


def explain(summary):
    out = []
    out.append(
        "Both tools measured the same thing: how fast the kernel copies 32 KiB blocks into the "
        "page cache on writing (nothing is flushed to the drive during the timed pass; "
        "Torvik's flush comes after it) and out of it on reading (the file was just written, so every "
        "block is already cached). Neither figure is the drive's speed unless the file is "
        "larger than the memory the kernel lets dirty pages use.\n")
    out.append(
        "Torvik's clock ticks every 55 ms and a pass is timed as the number of tick "
        "boundaries it crosses, so a pass of true length d prints either floor(d / 55 ms) or "
        "one tick more. The printed rate is therefore off by up to one tick in either "
        "direction: about 1 / n for a pass of n ticks. A pass needs about 20 ticks (1.1 s) "
        "before its printed rate is within 5 %, and about 100 ticks (5.5 s) for 1 %. A pass "
        "shorter than one tick usually prints \"0.00 seconds\" and \"Too short file\", and "
        "when it happens to straddle a tick boundary it prints one tick, which makes the rate "
        "look far lower than it is.\n")
    lines = []
    for length, direction, s, tm, fm, ratio in summary:
        ref = bl.median(s["fio_call"]) or fm
        d = length / ref if ref else float("nan")
        n = d / bl.TICK
        lines.append(
            "- /L:%d, %s: fio puts the pass at %.3f s, %s ticks. Torvik printed \"Too short "
            "file\" in %d of %d runs%s." % (
                length, direction, d, ("%.1f" if n >= 1 else "%.2f") % n, s["too_short"],
                s["runs"],
                "" if not s["rates"] else
                "; its median printed rate is %.2f times fio's (spread %s kbytes/s)" % (
                    ratio, bl.spread(s["rates"]))))
    out.append("On this machine:\n\n" + "\n".join(lines) + "\n")
    fastest = max((bl.median(s["fio_call"]) or fm) for _, _, s, _, fm, _ in summary)
    longest = MAX_LENGTH / fastest
    out.append(
        "The manual page, torvik(1), advises a length that takes \"at least a second or two "
        "per pass\", \"often 1 GiB or more\". That is right for the tick, but a page-cache pass on this "
        "machine runs at %.1f GiB/s and takes a second only for about %.1f GiB, beyond the "
        "largest file the program accepts; at /L:1048576 the write and read passes took "
        "only %s ticks here.\n" % (
            fastest / 2**20, fastest * 1.0 / 2**20,
            ", ".join(str(t) for t in sorted({t for e in summary if e[0] == 1048576
                                               for t in e[2]["ticks"]})) or "(not measured)"))
    out.append(
        "The longest file Torvik accepts, /L:%d (2 GiB less 1 kbyte), passes in about %.2f s "
        "(%.0f ticks) at the fastest rate measured here (%s kbytes/s), so no length can bring "
        "a page-cache pass on this machine within 5 %%: the best is about %.0f %%. The "
        "length that gives 20 ticks is 1.1 s times the rate:\n" % (
            MAX_LENGTH, longest, longest / bl.TICK, bl.fmt(fastest), 100 * bl.TICK / longest))
    out.append("| rate | example | /L: for 20 ticks (5 %) | /L: for 100 ticks (1 %) |")
    out.append("|---|---|---|---|")
    for rate_mb, example in ((100, "hard disk, or a USB stick"), (500, "SATA SSD"),
                             (1500, "slow NVMe drive"), (fastest / 1024, "page cache here")):
        kbs = rate_mb * 1024
        need20 = 20 * bl.TICK * kbs
        need100 = 100 * bl.TICK * kbs
        cell = lambda x: ("%d" % x) if x <= MAX_LENGTH else "over the maximum"  # noqa: E731
        out.append("| %.0f MiB/s | %s | %s | %s |" % (rate_mb, example, cell(need20),
                                                    cell(need100)))
    out.append("")
    out.append(
        "To time a drive rather than memory, the file must also be larger than the page cache "
        "can absorb: writes run at memory speed until the kernel's dirty limit (by default 20 % "
        "of available memory, `vm.dirty_ratio`) and slow to the drive's speed after it, and "
        "the read pass reads what the write pass left cached. A length of about 1.1 s times "
        "the drive's rate, and more than the dirty limit, gives figures within 5 %; on a "
        "machine with a lot of memory and a fast drive the program cannot reach that, and its "
        "rates are only as good as one tick in the number of ticks the pass took, either way.\n")
    return "\n".join(out)


if __name__ == "__main__":
    main()

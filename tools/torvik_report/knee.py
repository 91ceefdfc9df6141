"""The knee of a pass: where the drive's rate fell for good, found in a
profile of the pass by the rule that the program's /D applies, and said in
words for the summary and the pages."""

import fractions

# The rule's bounds: the later rate at most two thirds of the earlier, and
# each span at least a tenth of the pass's kbytes and a second.
KNEE_FALL = fractions.Fraction(2, 3)
KNEE_SHARE = fractions.Fraction(1, 10)
KNEE_SPAN_MS = 1000


def find_knee(samples):
    """(kbytes, rate before, rate after) of the knee of a pass, or None.

    samples are the pass's readings in order, (milliseconds since its first
    clock reading, kbytes the drive had moved by then), from (0, 0) on.
    The rates of the intervals between them are split in two spans of
    steady rate, each span's rate the kbytes it moved over its time, at the
    reading that gives the least sum of squares of the intervals' rates
    from their span's rate, each interval weighted by its time; of the
    splits where each span holds at least a tenth of the pass's kbytes and
    a second. That split is a knee when the later span's rate is at most
    two thirds of the earlier's. The kbytes are those the drive had moved at
    the split, the rates in kbytes per second, rounded to the nearest."""
    intervals = []
    for (ms0, kbytes0), (ms1, kbytes1) in zip(samples, samples[1:]):
        if ms1 > ms0:
            intervals.append((ms1 - ms0, kbytes1 - kbytes0))
        elif intervals:
            # Two readings at one time: what moved between them counts in
            # the interval before.
            ms, kbytes = intervals[-1]
            intervals[-1] = (ms, kbytes + kbytes1 - kbytes0)
    if len(intervals) < 2:
        return None
    total_ms = sum(ms for ms, _ in intervals)
    total_kbytes = sum(kbytes for _, kbytes in intervals)
    if total_kbytes <= 0:
        return None
    total_square = sum(kbytes * kbytes / ms for ms, kbytes in intervals)
    best = None
    ms_before = kbytes_before = square_before = 0
    for ms, kbytes in intervals[:-1]:
        ms_before += ms
        kbytes_before += kbytes
        square_before += kbytes * kbytes / ms
        ms_after, kbytes_after = total_ms - ms_before, total_kbytes - kbytes_before
        if (min(ms_before, ms_after) < KNEE_SPAN_MS
                or min(kbytes_before, kbytes_after) < KNEE_SHARE * total_kbytes):
            continue
        # Each span's sum of weighted squares about its rate: the sum of
        # kbytes squared over ms less the span's kbytes squared over its ms.
        error = (square_before - kbytes_before * kbytes_before / ms_before
                 + (total_square - square_before) - kbytes_after * kbytes_after / ms_after)
        if best is None or error < best[0]:
            best = (error, ms_before, kbytes_before, ms_after, kbytes_after)
    if best is None:
        return None
    _, ms_before, kbytes_before, ms_after, kbytes_after = best
    before = fractions.Fraction(kbytes_before * 1000, ms_before)
    after = fractions.Fraction(kbytes_after * 1000, ms_after)
    if after > KNEE_FALL * before:
        return None
    return kbytes_before, rounded(before), rounded(after)


def rounded(value):
    """A Fraction to the nearest whole number, halves up."""
    return int(value + fractions.Fraction(1, 2)) if value >= 0 else -rounded(-value)


def knee_text(summary, name):
    """The knee of a summary's pass in words, or "" where no run showed
    one."""
    prefix = name + "_"
    if str(summary.get(prefix + "knees", "")) in ("", "0"):
        return ""
    return ("the drive slowed in the %s pass of %s of %s runs: from %s to %s kbytes per second "
            "after %s kbytes (medians)"
            % (name, summary[prefix + "knees"], int(summary["runs"]) - int(summary["failed"]),
               summary[prefix + "rate_before"], summary[prefix + "rate_after"],
               summary[prefix + "knee_kbytes"]))

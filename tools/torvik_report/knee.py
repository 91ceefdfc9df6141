"""The knee of a pass: where the drive's rate fell for good, found in a
profile of the pass by the rule that the program's /D applies
(ProfileFindKnee, computed the same way), and said in words for the summary
and the pages. knee_cases.txt beside this file holds the cases that both
this rule's tests and the program's run."""

import fractions

# The shortest span of the rule, the program's kKneeSpanMs.
KNEE_SPAN_MS = 1000


def find_knee(samples):
    """(kbytes, rate before, rate after) of the knee of a pass, or None.

    samples are the pass's readings in order as the program's table holds
    them, (milliseconds since its first clock reading, kbytes the drive had
    moved by then or None where its counters did not answer). The rule is
    the program's, computed as it computes it, in the same floating-point
    steps, so that both find the same knee in the same samples: of every
    split of the samples at one of them, the first and the last excepted,
    into an earlier and a later span, each at least KNEE_SPAN_MS long and
    moving at least a tenth of what the drive moved in the pass, the one
    whose two least-squares lines of kbytes against time leave the least
    sum of squared errors (the first of equals). It is a knee when the
    earlier line rises, the later line's rate is at most two thirds of the
    earlier's, and so is the drive's mean rate over each half of the later
    span, read on the straight lines between samples. The kbytes are where
    the two lines meet, kept between the samples on either side of the
    split, less the first sample's; the rates are the lines' slopes in
    kbytes per second; each rounded to the nearest whole number, halves
    away from 0. None for fewer than three samples, any without the drive's
    kbytes, or a pass in which the drive moved nothing."""
    last = len(samples) - 1
    if last < 2 or any(kbytes is None or kbytes < 0 for _, kbytes in samples):
        return None
    (start_ms, start_kbytes), (end_ms, end_kbytes) = samples[0], samples[last]
    moved = end_kbytes - start_kbytes
    if moved <= 0:
        return None
    best, best_error = -1, 0.0
    for k in range(1, last):
        ms, kbytes = samples[k]
        before = kbytes - start_kbytes
        if (ms - start_ms < KNEE_SPAN_MS or end_ms - ms < KNEE_SPAN_MS
                or before * 10 < moved or (moved - before) * 10 < moved):
            continue
        error = fit(samples, 0, k)[2] + fit(samples, k, last)[2]
        if best == -1 or error < best_error:
            best, best_error = k, error
    if best == -1:
        return None
    earlier_slope, earlier_zero, _ = fit(samples, 0, best)
    later_slope, later_zero, _ = fit(samples, best, last)
    if earlier_slope <= 0 or 3 * later_slope > 2 * earlier_slope:
        return None
    # The lower rate must hold in each half of the later span.
    start, end = float(samples[best][0]), float(end_ms)
    middle = (start + end) / 2
    at_middle = drive_at(samples, middle)
    first_half = (at_middle - float(samples[best][1])) / (middle - start)
    second_half = (float(end_kbytes) - at_middle) / (end - middle)
    if 3 * first_half > 2 * earlier_slope or 3 * second_half > 2 * earlier_slope:
        return None
    at = float(samples[best][1])
    if earlier_slope > later_slope:
        ms = (later_zero - earlier_zero) / (earlier_slope - later_slope)
        at = earlier_zero + earlier_slope * ms
    low, high = float(samples[best - 1][1]), float(samples[best + 1][1])
    if not at >= low:
        at = low
    if at > high:
        at = high
    return (rounded(at - float(start_kbytes)), rounded(earlier_slope * 1000),
            rounded(later_slope * 1000))


def fit(samples, first, last):
    """(slope in kbytes per ms, value at ms 0, sum of squared errors) of the
    least-squares line through samples first to last, taken about their
    means, each sum added up in order as the program adds it (in loops:
    sum() of floats compensates its rounding from Python 3.12 on)."""
    span = samples[first:last + 1]
    count = float(last - first + 1)
    mean_t = mean_d = 0.0
    for ms, kbytes in span:
        mean_t += float(ms)
        mean_d += float(kbytes)
    mean_t /= count
    mean_d /= count
    tt = td = dd = 0.0
    for ms, kbytes in span:
        t = float(ms) - mean_t
        d = float(kbytes) - mean_d
        tt += t * t
        td += t * d
        dd += d * d
    slope = td / tt if tt > 0 else 0.0
    error = dd - slope * td
    return slope, mean_d - slope * mean_t, error if error > 0 else 0.0


def drive_at(samples, ms):
    """The drive's kbytes at ms, on the straight line between the samples
    around it."""
    for (ms0, kbytes0), (ms1, kbytes1) in zip(samples, samples[1:]):
        if float(ms1) >= ms:
            span = float(ms1 - ms0)
            part = (ms - float(ms0)) / span if span > 0 else 1.0
            return float(kbytes0) + part * float(kbytes1 - kbytes0)
    return float(samples[-1][1])


def rounded(value):
    """A float to the nearest whole number, halves away from 0."""
    exact = abs(fractions.Fraction(value))
    whole = int(exact + fractions.Fraction(1, 2))
    return whole if value >= 0 else -whole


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

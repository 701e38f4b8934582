"""The figures of bench/run-appliance: rounds reduced to medians and ranges, the goals judged
against them, the host pipeline's rows read by name, and the text of the table. Pure functions:
no appliance, no processes.

A round is a dict of figures measured side by side in one go (rates in MiB/s, round trips in µs);
ratios are taken within each round, so that a slow moment of the shared machine hits both sides
of a ratio alike, and only then reduced over the rounds.
"""

import re
import statistics


class Spread:
    """The median and the range of one figure over the rounds that have it."""

    def __init__(self, values):
        values = [v for v in values if v is not None]
        self.count = len(values)
        self.median = statistics.median(values) if values else None
        self.low = min(values) if values else None
        self.high = max(values) if values else None

    def text(self, digits):
        if self.median is None:
            return "-"
        f = "%%.%df" % digits
        if self.count < 2 or f % self.low == f % self.high:
            return f % self.median
        return (f + " [" + f + "–" + f + "]") % (self.median, self.low, self.high)

    def as_json(self):
        return {"median": self.median, "min": self.low, "max": self.high}


def spread(rounds, key):
    return Spread([r.get(key) for r in rounds])


def ratio_spread(rounds, numerator, denominator):
    """numerator / denominator within each round where both are there and the denominator is not 0."""
    return Spread([r[numerator] / r[denominator] for r in rounds
                   if r.get(numerator) is not None and r.get(denominator)])


class Goal:
    """`text` holds when the ratio's median is at most (`at_most`) or at least the limit."""

    def __init__(self, text, ratio, limit, at_most):
        self.text, self.ratio, self.limit, self.at_most = text, ratio, limit, at_most

    @property
    def met(self):
        """True, False, or None when the ratio was not measured."""
        if self.ratio.median is None:
            return None
        return self.ratio.median <= self.limit if self.at_most else self.ratio.median >= self.limit

    def limit_text(self):
        return ("<= %.1f" if self.at_most else ">= %.1f") % self.limit

    def verdict(self):
        return {True: "met", False: "missed", None: "-"}[self.met]

    def as_json(self):
        return {"goal": self.text, "ratio": self.ratio.as_json(), "limit": self.limit,
                "at_most": self.at_most, "met": self.met}


# --- usbmon

READ_10 = 0x28


def read10_lengths(lines):
    """{data length: count} of the READ(10) command block wrappers submitted in usbmon text
    lines (split into fields): bulk OUT submissions of 31 bytes that start with "USBC", whose
    byte 15 (the first byte of the command block) is 0x28. usbmon shows the bytes as hex words in
    the order they are sent; the length is bytes 8 to 11, little endian."""
    lengths = {}
    for f in lines:
        if len(f) < 11 or f[2] != "S" or not f[3].startswith("Bo:") or f[5] != "31" or f[6] != "=":
            continue
        try:
            wrapper = bytes.fromhex("".join(f[7:]))
        except ValueError:
            continue
        if len(wrapper) < 16 or wrapper[:4] != b"USBC" or wrapper[15] != READ_10:
            continue
        length = int.from_bytes(wrapper[8:12], "little")
        lengths[length] = lengths.get(length, 0) + 1
    return lengths


def size_text(n):
    for unit, size in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return ("%d %s" if n % size == 0 else "%.1f %s") % (n / size if n % size else n // size, unit)
    return "%d B" % n


def lengths_text(lengths, expected):
    """"all N of 1 MiB" when every command had the expected length, else each length with its count."""
    if not lengths:
        return "none seen"
    if set(lengths) == {expected}:
        return "all %d of %s" % (lengths[expected], size_text(expected))
    return ", ".join("%s x%d" % (size_text(n), lengths[n]) for n in sorted(lengths, reverse=True))


# --- the host pipeline benchmark (Google Benchmark's JSON)

def row_name(benchmark):
    """A benchmark's name without the run options Google Benchmark appends."""
    return re.split(r"/(?:min_time|repeats|iterations|process_time|real_time|manual_time)\b",
                    benchmark["name"])[0]


def _args(name):
    return dict(re.findall(r"(\w+):(\d+)", name))


def _microseconds(benchmark):
    """A round-trip figure of a row: a counter in µs, or its own time."""
    for key, value in benchmark.items():
        if (re.search(r"(rtt|round_?trip)", key) and key.endswith("_us")) or key.startswith("us_per_"):
            return float(value)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}.get(benchmark.get("time_unit", "ns"))
    return float(benchmark["real_time"]) * scale if "real_time" in benchmark and scale else None


RAW_ROUND_TRIP = re.compile(r"raw.*(rtt|round_?trip)|(rtt|round_?trip).*raw|tcp.*(rtt|round_?trip)", re.I)


def pipeline_goals(benchmarks):
    """The goals of the host pipeline: every 1 MiB row's ratio to raw loopback TCP (at least 0.9),
    and the 64-byte round trip at depth 1 against a raw loopback TCP round trip (at most 2). The
    raw round trip is a counter of the 64-byte row (a name with "raw" and "rtt" or "round_trip",
    in µs) or a row of its own named so; without it that goal shows "-"."""
    goals = []
    rows = [b for b in benchmarks if b.get("run_type", "iteration") == "iteration"]
    for b in rows:
        args = _args(row_name(b))
        if args.get("bytes") == str(1 << 20) and "ratio" in b:
            goals.append(Goal("pipeline (host) %s: 1 MiB / raw loopback TCP" % row_name(b).split("/", 1)[-1],
                              Spread([b["ratio"]]), 0.9, at_most=False))
    small = [b for b in rows if _args(row_name(b)).get("bytes") == "64" and _args(row_name(b)).get("depth", "1") == "1"]
    relay_us = raw_us = None
    if small and "us_per_transfer" in small[0]:
        relay_us = float(small[0]["us_per_transfer"])
        for key, value in small[0].items():
            if RAW_ROUND_TRIP.search(key) and key.endswith("_us"):
                raw_us = float(value)
    if raw_us is None:
        for b in rows:
            if RAW_ROUND_TRIP.search(row_name(b)) and b not in small:
                raw_us = _microseconds(b)
                break
    ratio = relay_us / raw_us if relay_us is not None and raw_us else None
    goals.append(Goal("pipeline (host): 64-byte round trip / raw loopback TCP round trip",
                      Spread([ratio]), 2.0, at_most=True))
    return goals


# --- text

def table(header, rows):
    """Columns padded to their widest cell; the first column left-aligned, the others right."""
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]

    def line(row):
        cells = [str(row[0]).ljust(widths[0])] + [str(c).rjust(w) for c, w in zip(row[1:], widths[1:])]
        return "  ".join(cells).rstrip()
    return "\n".join([line(header)] + [line(r) for r in rows])


def goal_digits(goal):
    """Two decimals, or as many more as it takes for a median that is not the limit not to look
    like it (0.8996 against 0.9)."""
    digits = 2
    while (digits < 6 and goal.ratio.median is not None and goal.ratio.median != goal.limit
           and "%.*f" % (digits, goal.ratio.median) == "%.*f" % (digits, goal.limit)):
        digits += 1
    return digits


def goal_table(goals):
    return table(["goal", "ratio [range]", "target", "verdict"],
                 [[g.text, g.ratio.text(goal_digits(g)), g.limit_text(), g.verdict()] for g in goals])

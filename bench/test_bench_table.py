"""Unit tests of bench/bench_table.py: the goals' verdicts, ratios taken within rounds, and the
host pipeline's rows read by name."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_table import Goal, Spread, goal_table, lengths_text, pipeline_goals, ratio_spread, read10_lengths, spread  # noqa: E402

MIB = 1 << 20


def row(name, **counters):
    b = {"name": name + "/min_time:1.000/process_time/manual_time", "run_type": "iteration",
         "real_time": 5.0, "time_unit": "ms"}
    b.update(counters)
    return b


class GoalVerdicts(unittest.TestCase):
    def test_limits_in_both_directions(self):
        cases = [  # median, limit, at_most, met
            (1.0, 1.0, True, True), (1.01, 1.0, True, False), (0.5, 1.0, True, True),
            (1.5, 1.5, False, True), (1.49, 1.5, False, False), (3.0, 1.5, False, True),
        ]
        for median, limit, at_most, met in cases:
            with self.subTest(median=median, limit=limit, at_most=at_most):
                goal = Goal("g", Spread([median]), limit, at_most)
                self.assertIs(goal.met, met)
                self.assertEqual(goal.verdict(), "met" if met else "missed")

    def test_a_missed_ratio_never_prints_as_its_limit(self):
        cases = [(0.8996, 0.9, False, "0.8996"), (0.9, 0.9, False, "0.90"), (1.004, 1.0, True, "1.004"),
                 (0.8799, 0.9, False, "0.88")]
        for median, limit, at_most, shown in cases:
            with self.subTest(median=median):
                line = goal_table([Goal("g", Spread([median]), limit, at_most)]).splitlines()[1]
                self.assertEqual(line.split()[1], shown)

    def test_unmeasured_ratio_is_neither_met_nor_missed(self):
        goal = Goal("g", Spread([None, None]), 1.0, at_most=True)
        self.assertIsNone(goal.met)
        self.assertEqual(goal.verdict(), "-")
        self.assertEqual(goal.ratio.text(2), "-")


class Rounds(unittest.TestCase):
    def test_ratio_is_taken_within_each_round(self):
        # The ratio of the medians would be 3.0; within the rounds the ratios are 1, 1 and 3.
        rounds = [{"a": 1.0, "b": 1.0}, {"a": 10.0, "b": 10.0}, {"a": 3.0, "b": 1.0}]
        s = ratio_spread(rounds, "a", "b")
        self.assertEqual((s.median, s.low, s.high), (1.0, 1.0, 3.0))

    def test_rounds_without_a_figure_or_with_a_zero_denominator_are_left_out(self):
        rounds = [{"a": 2.0, "b": 1.0}, {"a": 5.0, "b": 0.0}, {"b": 2.0}, {"a": 4.0, "b": 1.0}]
        s = ratio_spread(rounds, "a", "b")
        self.assertEqual((s.count, s.median), (2, 3.0))

    def test_text_shows_a_range_only_when_it_differs(self):
        self.assertEqual(spread([{"x": 1.0}, {"x": 2.0}, {"x": 4.0}], "x").text(1), "2.0 [1.0–4.0]")
        self.assertEqual(Spread([1.001, 1.002]).text(2), "1.00")


# usbmon text of the stick's last 1 MiB read: sd's last-sector quirk split it into 2040 sectors and
# then single ones; a completion, a TEST UNIT READY and a line cut short sit among them.
USBMON = """\
ffff8a6e172096c0 7197983 S Bo:2:002:2 -115 31 = 55534243 1f000000 00001000 80000a28 00000070 00000800 00000000 000000
ffff8a6e172096c0 7198127 C Bo:2:002:2 0 31 >
ffff8a6e172096c0 7199270 S Bo:2:002:2 -115 31 = 55534243 20000000 00f00f00 80000a28 00000078 000007f8 00000000 000000
ffff8a6e172096c0 7201351 S Bo:2:002:2 -115 31 = 55534243 21000000 00020000 80000a28 0000007f f8000001 00000000 000000
ffff8a6e172096c0 7201837 S Bo:2:002:2 -115 31 = 55534243 22000000 00020000 80000a28 0000007f f9000001 00000000 000000
ffff8a6e172096c0 7201900 S Bo:2:002:2 -115 31 = 55534243 23000000 00000000 00000600 00000000 00000000 00000000 000000
ffff8a6e172096c0 7201950 S Bi:2:002:1 -115 1048576 <
ffff8a6e172096c0 7202000 S Bo:2:002:2 -115 31 = 5553
"""


class Usbmon(unittest.TestCase):
    def test_read10_lengths_of_a_split_command(self):
        lengths = read10_lengths(line.split() for line in USBMON.splitlines())
        self.assertEqual(lengths, {MIB: 1, 2040 * 512: 1, 512: 2})
        self.assertEqual(lengths_text(lengths, MIB), "1 MiB x1, 1020 KiB x1, 512 B x2")

    def test_all_of_the_expected_length(self):
        self.assertEqual(lengths_text({MIB: 15}, MIB), "all 15 of 1 MiB")
        self.assertEqual(lengths_text({}, MIB), "none seen")


class Pipeline(unittest.TestCase):
    ONE_MIB_ROWS = [row("pipeline/large:0/depth:1/bytes:%d" % MIB, ratio=0.95, us_per_transfer=300.0),
                    row("pipeline/large:1/depth:4/bytes:%d" % MIB, ratio=0.85, us_per_transfer=250.0)]

    def goal(self, goals, text):
        found = [g for g in goals if text in g.text]
        self.assertEqual(len(found), 1, [g.text for g in goals])
        return found[0]

    def test_every_one_mib_row_is_a_goal_of_its_own(self):
        goals = pipeline_goals(self.ONE_MIB_ROWS + [row("pipeline/large:1/depth:1/bytes:64", ratio=0.1,
                                                        us_per_transfer=60.0)])
        self.assertEqual(self.goal(goals, "large:0/depth:1/bytes:%d:" % MIB).met, True)
        self.assertEqual(self.goal(goals, "large:1/depth:4/bytes:%d:" % MIB).met, False)
        self.assertFalse(any("bytes:64:" in g.text for g in goals))  # its stream ratio is no round trip

    def test_round_trip_goal_is_unmeasured_without_a_raw_round_trip(self):
        goals = pipeline_goals(self.ONE_MIB_ROWS + [row("pipeline/large:1/depth:1/bytes:64", ratio=0.1,
                                                        us_per_transfer=60.0)])
        self.assertIsNone(self.goal(goals, "64-byte").met)

    def test_round_trip_against_a_raw_counter_of_the_row(self):
        goals = pipeline_goals([row("pipeline/large:1/depth:1/bytes:64", us_per_transfer=60.0, raw_rtt_us=20.0)])
        g = self.goal(goals, "64-byte")
        self.assertAlmostEqual(g.ratio.median, 3.0)
        self.assertIs(g.met, False)

    def test_round_trip_against_a_raw_row_of_its_own(self):
        benchmarks = [row("pipeline/large:1/depth:1/bytes:64", us_per_transfer=30.0),
                      row("raw_tcp_round_trip", us_per_round_trip=20.0),
                      dict(row("raw_tcp_round_trip_mean"), run_type="aggregate")]
        g = self.goal(pipeline_goals(benchmarks), "64-byte")
        self.assertAlmostEqual(g.ratio.median, 1.5)
        self.assertIs(g.met, True)

    def test_aggregate_rows_are_not_goals(self):
        mean = dict(row("pipeline/large:0/depth:1/bytes:%d_mean" % MIB, ratio=0.1), run_type="aggregate")
        goals = pipeline_goals(self.ONE_MIB_ROWS + [mean])
        self.assertEqual(sum("1 MiB" in g.text for g in goals), 2)


if __name__ == "__main__":
    unittest.main()

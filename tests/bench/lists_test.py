#!/usr/bin/env python3
"""The comparators of the benchmarks (bench/) list what the library's scan
lists, on a small tree whose names are equal in two and three types.

Environment: ROVA_SCAN_LIST (path of the rova_scan_list program)."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import check_lists  # noqa: E402

SCAN_LIST = os.environ.get("ROVA_SCAN_LIST", "rova_scan_list")


def expected(order):
    """The library's list of the tie tree, written out by hand: newest first,
    equal names in the order of the type array."""
    m, s, b = "Movie", "Movie_s", "Movie_b"
    tie3 = [t for t in order if t in (m, s, b)]
    tie2 = [t for t in order if t in (s, b)]
    return (["2024_06_01_000000_00.MP4 Movie",
             "2024_05_01_120000_01_s.MP4 Movie_s",
             "2024_05_01_120000_01.MP4 Movie"]
            + ["2024_05_01_120000_00_s.MP4 " + t for t in tie3]
            + ["2024_05_01_120000_00_b.JPG " + t for t in tie2]
            + ["2024_05_01_120000_00.MP4 Movie",
               "2023_12_31_235959_99.TS Movie"])


class ComparatorListsTest(unittest.TestCase):
    def setUp(self):
        # mkdtemp names hold only letters, digits and '_', which the root rules accept.
        self.tmp = tempfile.mkdtemp(prefix="rova_lists_", dir="/tmp")
        self.root = self.tmp + "/sd"
        check_lists.make_tie_tree(self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_every_comparator_lists_the_library_list(self):
        for order in check_lists.TIE_ORDERS:
            with self.subTest(order=order):
                failures, lists = check_lists.check(SCAN_LIST, self.root, order)
                self.assertEqual(failures, [])
                self.assertEqual(lists["library"], expected(order))
                self.assertEqual(sorted(lists), ["cpp_std", "floor", "library", "platform", "python", "shell"])

    def test_a_difference_is_found(self):
        want = expected(check_lists.TIE_ORDERS[0])
        swapped = want[:3] + [want[4], want[3]] + want[5:]   # a tie in the other order
        cases = [(swapped, "entry 3:"), (want[:-1], "library lists 10 entries, comparator 9"),
                 ([w.replace(" Movie_b", " Movie") for w in want], "entry 5:")]
        for got, where in cases:
            with self.subTest(where=where):
                self.assertIn(where, check_lists.first_difference(want, got) or "")
        self.assertIsNone(check_lists.first_difference(want, list(want)))


if __name__ == "__main__":
    unittest.main()

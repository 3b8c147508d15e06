#!/usr/bin/env python3
"""Checks that every comparator of the scan lists exactly what the library
lists: the same names with the same types in the same order.  Prints one
line and exits 1 at the first list that differs, showing where.

usage: check_lists.py tree [--count N] [--out OUTDIR] SCAN_LIST ROOT DIR...
           the lists of a scan of ROOT's type directories DIR... (in this
           order); --count: the library's list must hold N entries; --out:
           each list is written to OUTDIR/<comparator>.txt
       check_lists.py ties SCAN_LIST ROOT
           makes a small tree in ROOT (which must not exist) whose names are
           equal in two and three types, and checks the lists of two scans
           with the types in different orders

SCAN_LIST is the rova_scan_list program (the library's list and the C++
references); the Python and shell comparators are run from this directory.
Each list is "NAME DIR" lines, newest first.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# The tie tree: names equal in two and three types (the name check does not
# tie a suffix to a directory), two names of one second, three kinds, a
# directory named like a recording (admitted: only the name counts) and
# foreign names, one of them a recording's name with more after a blank.
TIE_TREE = {
    "Movie": ["2024_05_01_120000_00_s.MP4", "2024_05_01_120000_01.MP4", "2024_05_01_120000_00.MP4",
              "2023_12_31_235959_99.TS", "2024_05_01_120000_00.mp4", "2024_05_01_120000_01.MP4.tmp",
              "IMG_0001.JPG", "0024_05_01_120000_00.MP4", "2024_05_01_120000_02.MP4 x",
              "2024_06_01_000000_00.MP4/"],
    "Movie_s": ["2024_05_01_120000_00_s.MP4", "2024_05_01_120000_01_s.MP4", "2024_05_01_120000_00_b.JPG",
                "2024_05_01_120000_00_x.MP4"],
    "Movie_b": ["2024_05_01_120000_00_b.JPG", "2024_05_01_120000_00_s.MP4"],
}
TIE_ORDERS = [["Movie_s", "Movie", "Movie_b"], ["Movie_b", "Movie", "Movie_s"]]


def make_tie_tree(root):
    os.makedirs(root)
    for d, names in TIE_TREE.items():
        os.makedirs(os.path.join(root, d))
        for n in names:
            if n.endswith("/"):
                os.makedirs(os.path.join(root, d, n))
            else:
                open(os.path.join(root, d, n), "wb").close()


def comparators(scan_list, root, dirs):
    """(name, command) of every list to compare, the library's first."""
    return [
        ("library", [scan_list, "library", root] + dirs),
        ("platform", [scan_list, "platform", root] + dirs),
        ("floor", [scan_list, "floor", root] + dirs),
        ("cpp_std", [scan_list, "std", root] + dirs),
        ("python", [sys.executable, os.path.join(HERE, "scan_py.py"), "list", root] + dirs),
        ("shell", ["bash", os.path.join(HERE, "scan_sh.sh"), root] + dirs),
    ]


def first_difference(want, got):
    """None when the lists are equal, else a text that says where they part."""
    for i, (w, g) in enumerate(zip(want, got)):
        if w != g:
            return "entry %d: library %r, comparator %r" % (i, w, g)
    if len(want) != len(got):
        return "library lists %d entries, comparator %d" % (len(want), len(got))
    return None


def run(cmd):
    env = dict(os.environ, LC_ALL="C")
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    if p.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (" ".join(cmd), p.returncode, p.stderr.strip()))
    return p.stdout.splitlines()


def check(scan_list, root, dirs, count=None, out=None):
    """Returns the failure texts (none when every list is the library's) and
    the lists by comparator."""
    failures = []
    lists = {}
    for name, cmd in comparators(scan_list, root, dirs):
        try:
            lists[name] = run(cmd)
        except RuntimeError as e:
            failures.append("%s: %s" % (name, e))
            continue
        if out:
            with open(os.path.join(out, name + ".txt"), "w") as f:
                f.writelines(line + "\n" for line in lists[name])
    if failures:
        return failures, lists
    want = lists["library"]
    if count is not None and len(want) != count:
        failures.append("library: %d entries, want %d" % (len(want), count))
    for name, got in lists.items():
        if name != "library":
            diff = first_difference(want, got)
            if diff:
                failures.append("%s: %s" % (name, diff))
    return failures, lists


def report(failures, lists, what):
    for f in failures:
        print("lists differ (%s): %s" % (what, f), file=sys.stderr)
    if failures:
        sys.exit(1)
    others = [n for n in lists if n != "library"]
    print("lists equal (%s): %s list the library's %d entries, names, types and order"
          % (what, ", ".join(others), len(lists["library"])))


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    sub = ap.add_subparsers(dest="cmd", required=True)
    tree = sub.add_parser("tree")
    tree.add_argument("--count", type=int)
    tree.add_argument("--out")
    tree.add_argument("scan_list")
    tree.add_argument("root")
    tree.add_argument("dirs", nargs="+")
    ties = sub.add_parser("ties")
    ties.add_argument("scan_list")
    ties.add_argument("root")
    a = ap.parse_args()
    if a.cmd == "tree":
        if a.out:
            os.makedirs(a.out, exist_ok=True)
        report(*check(a.scan_list, a.root, a.dirs, a.count, a.out), what="the tree")
    else:
        make_tie_tree(a.root)
        for order in TIE_ORDERS:
            report(*check(a.scan_list, a.root, order), what="equal names, types " + " ".join(order))


if __name__ == "__main__":
    main()

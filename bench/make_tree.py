#!/usr/bin/env python3
"""Creates the benchmark tree: four movie directories (the plain, "_s", "_b"
and "_b_s" variants that a two-camera recorder writes for every clip), each
with 2560 well-formed clip names and 500 foreign names that a scan must drop.

All files are empty: the scan looks at names only.  The layout is recorded in
a marker file so that a second run with the same layout does nothing.

usage: make_tree.py ROOT
"""
import os
import sys
import time

DIRS = [("Movie", ""), ("Movie_s", "_s"), ("Movie_b", "_b"), ("Movie_b_s", "_b_s")]
CLIPS = 2560          # per directory: 4 * 2560 = 10240 admitted names
FOREIGN = 500         # per directory: 4 * 500 = 2000 dropped names
START = 1704067200    # 2024-01-01 00:00:00 UTC; one clip a minute
LAYOUT = "clips=%d foreign=%d start=%d v1" % (CLIPS, FOREIGN, START)


def stamp(sec, seq=0):
    t = time.gmtime(sec)
    return "%04d_%02d_%02d_%02d%02d%02d_%02d" % (t.tm_year, t.tm_mon, t.tm_mday,
                                                  t.tm_hour, t.tm_min, t.tm_sec, seq)


def foreign_names(suffix):
    """Five kinds of names that fail the grammar at different depths."""
    out = []
    for k in range(FOREIGN):
        base = stamp(START + 60 * k + 7)
        kind = k % 5
        if kind == 0:
            out.append("%s%s.mp4" % (base, suffix))          # lower-case extension
        elif kind == 1:
            out.append("%s%s.MP4.tmp" % (base, suffix))      # unfinished file
        elif kind == 2:
            out.append("%s_x.MP4" % base)                    # unknown suffix
        elif kind == 3:
            out.append("IMG_%05d.JPG" % k)                   # another camera's name
        else:
            out.append("0%s%s.MP4" % (base[1:], suffix))     # leading zero
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    marker = os.path.join(root, ".bench-layout")
    try:
        with open(marker) as f:
            if f.read().strip() == LAYOUT:
                return
    except OSError:
        pass
    for name, suffix in DIRS:
        d = os.path.join(root, name)
        os.makedirs(d, exist_ok=True)
        for old in os.listdir(d):
            os.unlink(os.path.join(d, old))
        names = ["%s%s.MP4" % (stamp(START + 60 * k), suffix) for k in range(CLIPS)]
        names += foreign_names(suffix)
        for n in names:
            with open(os.path.join(d, n), "wb"):
                pass
    with open(marker, "w") as f:
        f.write(LAYOUT + "\n")


if __name__ == "__main__":
    main()

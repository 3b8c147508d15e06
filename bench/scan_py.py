#!/usr/bin/env python3
"""The scan in Python, for comparison: per directory sorted(os.listdir(...))
with the same name check as the library, newest first.  Timed in-process
around listing, check and sort; prints the median and the minimum in ms.

usage: scan_py.py RUNS DIR...
"""
import os
import re
import statistics
import sys
import time

NAME = re.compile(r"[1-9][0-9]{3}_[0-9]{2}_[0-9]{2}_[0-9]{6}_[0-9]{2}(?:_s|_b|_b_s)?\.(?:MP4|JPG|TS)")


def scan(dirs):
    match = NAME.fullmatch
    return [sorted((n for n in os.listdir(d) if match(n)), reverse=True) for d in dirs]


def main():
    runs = int(sys.argv[1])
    dirs = sys.argv[2:]
    admitted = sum(len(x) for x in scan(dirs))   # warm-up, and the count to check
    times = []
    for _ in range(runs):
        t0 = time.perf_counter_ns()
        scan(dirs)
        times.append(time.perf_counter_ns() - t0)
    print("admitted=%d median_ms=%.4f min_ms=%.4f runs=%d" %
          (admitted, statistics.median(times) / 1e6, min(times) / 1e6, runs))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Prints the table of one scripts/bench run: times and ratios over paired
rounds, the loop-cycle figures and the memory of the list (host and ARM).
Every comparator of the scan in it made the library's exact list (scripts/bench
checks that with check_lists.py before it times them).

A ratio is taken within each round, where both sides were timed side by
side in alternating order (bench/scan_rounds.cpp, bench/rounds.py, and the
Google Benchmark suite once per round, its order reversed every other
round); the table gives the median of the per-round ratios and their
[min..max], with the number of rounds.  A goal is judged on the median and
the rounds that met it are counted.  Times are the median [min..max] over
the rounds of each round's median.

usage: report.py OUTDIR   (the directory scripts/bench wrote into)
"""
import glob
import json
import os
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_jsonl(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def load_gbench_round(path):
    """{benchmark: (real time in ns, counters)} of one round's run, and the
    one-minute load average at its start."""
    with open(path) as f:
        data = json.load(f)
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
            "aggregate_name", "aggregate_unit", "bytes_per_second", "error_occurred", "error_message"}
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].replace("/real_time", "")
        if b.get("error_occurred"):
            sys.exit("benchmark %s failed in %s: %s" % (name, path, b.get("error_message")))
        out[name] = (b["real_time"] * UNIT_NS[b["time_unit"]], {k: v for k, v in b.items() if k not in skip})
    return out, data["context"]["load_avg"][0]


def load_kv(path):
    out = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.strip().split("=", 1)
                    out[k] = v
    return out


def fmt_ns(ns):
    if ns >= 1e6:
        return "%.3f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.3f us" % (ns / 1e3)
    return "%.1f ns" % ns


def spread(values, fmt):
    return "%s [%s..%s]" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))


def verdict(values, goal):
    """'met'/'missed' by the median, and the rounds that met the goal."""
    if goal is None:
        return "reported"
    op, bound = goal
    ok = (lambda v: v >= bound) if op == ">=" else (lambda v: v <= bound) if op == "<=" else (lambda v: v == bound)
    met = sum(1 for v in values if ok(v))
    return "%s %g: %s (%d of %d rounds)" % (op, bound, "met" if ok(statistics.median(values)) else "missed",
                                          met, len(values))


def main():
    out = sys.argv[1]
    machine = load_kv(os.path.join(out, "machine.txt"))
    cpp = load_jsonl(os.path.join(out, "cpp_rounds.jsonl"))
    py = load_jsonl(os.path.join(out, "python_rounds.jsonl"))
    sh = load_jsonl(os.path.join(out, "shell_rounds.jsonl"))
    gb_paths = sorted(glob.glob(os.path.join(out, "gbench", "round_*.json")))
    if not gb_paths:
        sys.exit("no Google Benchmark rounds in %s/gbench" % out)
    gb_loaded = [load_gbench_round(p) for p in gb_paths]
    gb = [g for g, _ in gb_loaded]
    loads = [r["loadavg"] for r in cpp + py + sh] + [load for _, load in gb_loaded]

    print("machine: %s cores (nproc), %s, kernel %s, tree on %s, Python %s"
          % (machine.get("nproc"), machine.get("cpu"), machine.get("kernel"), machine.get("fs"),
             machine.get("python")))
    print("load: 1-min load average %s at the start, %s at the end, %.2f to %.2f over the rounds"
          % (machine.get("loadavg_start"), machine.get("loadavg_end"), min(loads), max(loads)))
    print("rounds: C++ %d (%d calls each per round), Python %d (%d), shell %d (%d processes), "
          "Google Benchmark %d (one repetition each)"
          % (len(cpp), cpp[0]["calls"], len(py), py[0]["calls"], len(sh), sh[0]["calls"], len(gb)))

    def cpp_ns(name):
        return [r["median_ns"][name] for r in cpp]

    def gb_ns(name):
        return [g[name][0] for g in gb]

    print()
    print("%-56s %s" % ("operation (median [min..max] of the round medians)", ""))
    times = [
        ("Scan: 10240 names + 2000 foreign, 4 dirs", cpp_ns("library")),
        ("  platform calls alone (scandir+filter, qsort)", cpp_ns("platform")),
        ("  floor (getdents64 + check + strcmp sort)", cpp_ns("floor")),
        ("  kernel share: getdents64 only", cpp_ns("getdents")),
        ("C++ directory_iterator + std::regex + std::sort", cpp_ns("std")),
        ("Scan through ctypes (Python rounds)", [r["median_ns"]["library_ctypes"] for r in py]),
        ("Python scandir+re+sorted (in-process)", [r["median_ns"]["python"] for r in py]),
        ("rova_scan_list library, whole process", [r["median_ns"]["library_process"] for r in sh]),
        ("shell find|grep|sort, whole process", [r["median_ns"]["shell"] for r in sh]),
    ]
    gb_rows = [
        ("AddFile newest, 1000 entries", "BM_AddFile/entries:1000/middle:0"),
        ("AddFile newest, 10239 entries", "BM_AddFile/entries:10239/middle:0"),
        ("AddFile middle, 10239 entries", "BM_AddFile/entries:10239/middle:1"),
        ("memmove of 1000 entries (up one place)", "BM_MemmoveEntries/entries:1000/down:0"),
        ("memmove of 10239 entries (up one place)", "BM_MemmoveEntries/entries:10239/down:0"),
        ("memmove of 10239 entries (down one place)", "BM_MemmoveEntries/entries:10239/down:1"),
        ("DelFileByIndex first of 10240", "BM_DelFileByIndex/last:0"),
        ("DelFileByIndex last of 10240", "BM_DelFileByIndex/last:1"),
        ("GetOldestFileIndex, oldest of set at the end", "BM_GetOldestFileIndex/none:0"),
        ("GetOldestFileIndex, set matches nothing (10 types)", "BM_GetOldestFileIndex/none:1"),
        ("CreateFilePath", "BM_CreateFilePath"),
        ("GetRelatedFilePath", "BM_GetRelatedFilePath"),
        ("loop cycle, 1000 entries", "BM_LoopCycle/entries:1000"),
        ("loop cycle, 2560 entries", "BM_LoopCycle/entries:2560"),
        ("loop cycle, 5120 entries", "BM_LoopCycle/entries:5120"),
        ("loop cycle, 10239 entries (full list)", "BM_LoopCycle/entries:10239"),
        ("timer pause+resume (in each untimed restore)", "BM_PauseResumeOverhead"),
    ]
    times += [(label, gb_ns(key)) for label, key in gb_rows]
    for label, values in times:
        print("%-56s %s" % (label, spread(values, fmt_ns)))

    def per_round(rows, f):
        return [f(r) for r in rows]

    def m(r, k):
        return r["median_ns"][k]

    # Least squares of the loop cycle's cost over the four sizes, per round.
    sizes = [1000, 2560, 5120, 10239]

    def fit(g):
        ys = [g["BM_LoopCycle/entries:%d" % n][0] for n in sizes]
        mx, my = statistics.mean(sizes), statistics.mean(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(sizes, ys)) / sum((x - mx) ** 2 for x in sizes)
        icpt = my - slope * mx
        ss_res = sum((y - (icpt + slope * x)) ** 2 for x, y in zip(sizes, ys))
        ss_tot = sum((y - my) ** 2 for y in ys)
        return slope, icpt, (1 - ss_res / ss_tot if ss_tot else 1.0)

    fits = [fit(g) for g in gb]
    add_new = "BM_AddFile/entries:10239/middle:0"
    memmove_up = "BM_MemmoveEntries/entries:10239/down:0"
    cyc = "BM_LoopCycle/entries:10239"
    ratios = [
        ("Scan / platform calls alone", per_round(cpp, lambda r: m(r, "library") / m(r, "platform")),
         ("<=", 1.05)),
        ("Scan / floor", per_round(cpp, lambda r: m(r, "library") / m(r, "floor")), None),
        ("getdents64 only / Scan (kernel share)", per_round(cpp, lambda r: m(r, "getdents") / m(r, "library")), None),
        ("C++ std::filesystem + std::regex + std::sort / Scan",
         per_round(cpp, lambda r: m(r, "std") / m(r, "library")), None),
        ("  user-space part: (C++ std - getdents) / (Scan - getdents)",
         per_round(cpp, lambda r: (m(r, "std") - m(r, "getdents")) / (m(r, "library") - m(r, "getdents"))), None),
        ("Python script / Scan through ctypes (in-process)",
         per_round(py, lambda r: m(r, "python") / m(r, "library_ctypes")), (">=", 2.5)),
        ("shell pipeline / rova_scan_list (whole processes)",
         per_round(sh, lambda r: m(r, "shell") / m(r, "library_process")), (">=", 2.5)),
        ("AddFile newest @10239 / memmove 10239", [g[add_new][0] / g[memmove_up][0] for g in gb], ("<=", 3)),
        ("search comparisons, newest @10239", [g[add_new][1]["search_cmp"] for g in gb], ("<=", 14)),
        ("search comparisons, middle @10239",
         [g["BM_AddFile/entries:10239/middle:1"][1]["search_cmp"] for g in gb], ("<=", 14)),
        ("loop cycle: seam mallocs per cycle (full list)", [g[cyc][1]["mallocs_per_cycle"] for g in gb], ("==", 1)),
        ("loop cycle: storage reallocated (full list)", [g[cyc][1]["capacity_changed"] for g in gb], ("==", 0)),
        ("loop cycle: ns per entry (fit slope)", [f[0] for f in fits], None),
        ("loop cycle: fixed part, ns (fit intercept)", [f[1] for f in fits], None),
        ("loop cycle: R^2 of the linear fit", [f[2] for f in fits], None),
        ("memmove: ns per entry at 10239", [g[memmove_up][0] / 10239 for g in gb], None),
        ("loop cycle @10239: memmove share (main term)", [g[memmove_up][0] / g[cyc][0] for g in gb], (">=", 0.5)),
    ]
    print()
    print("%-60s %-26s %s" % ("ratio / figure (per round)", "median [min..max]", "goal"))
    for label, values, goal in ratios:
        print("%-60s %-26s %s" % (label, spread(values, lambda v: "%.3f" % v), verdict(values, goal)))

    print()
    print("memory of the list of 10240 scanned entries (bytes; usable = malloc_usable_size)")
    host = load_kv(os.path.join(out, "size_host.txt"))
    arm = load_kv(os.path.join(out, "size_arm.txt"))
    keys = [("pointer_bits", "pointer bits"), ("sizeof_RovaDirentEntry", "sizeof(RovaDirentEntry)"),
            ("sizeof_dirent", "sizeof(struct dirent)"), ("offsetof_d_name", "offsetof(d_name)"),
            ("capacity", "capacity (entries)"), ("array_B", "entry array: capacity * sizeof"),
            ("array_usable_B", "entry array: usable"), ("record_usable_min_B", "scandir record: usable min"),
            ("record_usable_max_B", "scandir record: usable max"),
            ("records_nominal_B", "records: sum of offsetof+strlen+1, rounded to 8"),
            ("records_usable_B", "records: sum usable"), ("list_B", "list: array + records, usable"),
            ("scan_held_B", "heap held by the scan when it returns"),
            ("scan_peak_B", "heap held by the scan at its peak"),
            ("added_record_usable_B", "record made by AddFile: usable")]
    print("%-52s %12s %12s" % ("", "host", "ARM (qemu)" if arm else "ARM: n/a"))
    for k, label in keys:
        print("%-52s %12s %12s" % (label, host.get(k, "-"), arm.get(k, "-")))
    for name, kv in (("host", host), ("ARM", arm)):
        if kv:
            extra = int(kv["scan_held_B"]) - int(kv["list_B"])
            print("%s: held by the scan beyond the entry array and the scandir records: %d bytes (target 0)"
                  % (name, extra))


if __name__ == "__main__":
    main()

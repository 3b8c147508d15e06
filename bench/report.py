#!/usr/bin/env python3
"""Prints the table of one scripts/bench run: times, ratios against their
targets, the loop-cycle figures and the memory of the list (host and ARM).
Every comparator of the scan in it made the library's exact list (scripts/bench
checks that with check_lists.py before it times them).

Times are medians over the repetitions of the run (the minimum in brackets).

usage: report.py OUTDIR   (the directory scripts/bench wrote into)
"""
import json
import os
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_benchmarks(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    counters = {}
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
            "aggregate_name", "aggregate_unit", "bytes_per_second", "error_occurred", "error_message"}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].replace("/real_time", "")
        if b.get("error_occurred"):
            sys.exit("benchmark %s failed: %s" % (name, b.get("error_message")))
        runs.setdefault(name, []).append(b["real_time"] * UNIT_NS[b["time_unit"]])
        counters.setdefault(name, {k: v for k, v in b.items() if k not in skip})
    return data.get("context", {}), runs, counters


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


def main():
    out = sys.argv[1]
    _, runs, counters = load_benchmarks(os.path.join(out, "results.json"))
    med = {k: statistics.median(v) for k, v in runs.items()}
    low = {k: min(v) for k, v in runs.items()}
    machine = load_kv(os.path.join(out, "machine.txt"))

    py = load_kv_line(os.path.join(out, "python.txt"))
    py_ns = float(py["median_ms"]) * 1e6
    py_min = float(py["min_ms"]) * 1e6
    shell_json = os.path.join(out, "shell.json")
    if os.path.exists(shell_json):
        with open(shell_json) as f:
            times = json.load(f)["results"][0]["times"]
        sh = [t * 1e9 for t in times]
        sh_how = "hyperfine -N, %d runs" % len(sh)
    else:
        with open(os.path.join(out, "shell_ns.txt")) as f:
            sh = [float(x) for x in f if x.strip()]
        sh_how = "date +%%s%%N loop, %d runs" % len(sh)
    sh_ns, sh_min = statistics.median(sh), min(sh)

    print("machine: %s cores (nproc), %s, kernel %s, tree on %s, load average at start %s, Python %s"
          % (machine.get("nproc"), machine.get("cpu"), machine.get("kernel"), machine.get("fs"),
             machine.get("loadavg"), machine.get("python")))
    print()
    print("%-52s %14s %14s" % ("operation", "median", "(min)"))
    rows = [
        ("Scan: 10240 names + 2000 foreign, 4 dirs", "BM_Scan"),
        ("  platform calls alone (scandir+filter, qsort)", "BM_ScanPlatformCalls"),
        ("  floor (getdents64 + check + strcmp sort)", "BM_ScanFloor"),
        ("C++ directory_iterator + std::regex + std::sort", "BM_ScanStd"),
        ("  kernel share: getdents64 only", "BM_ReadDirOnly"),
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
    for label, key in rows:
        print("%-52s %14s %14s" % (label, fmt_ns(med[key]), "(" + fmt_ns(low[key]) + ")"))
    print("%-52s %14s %14s" % ("Python scandir+re+sorted (in-process, %s runs)" % py["runs"], fmt_ns(py_ns),
                               "(" + fmt_ns(py_min) + ")"))
    print("%-52s %14s %14s" % ("shell find|grep|sort (%s)" % sh_how, fmt_ns(sh_ns), "(" + fmt_ns(sh_min) + ")"))

    scan = med["BM_Scan"]
    add = counters["BM_AddFile/entries:10239/middle:0"]
    cyc = counters["BM_LoopCycle/entries:10239"]
    checks = [
        # How quiet the run was: a spread well above 1.1 means other work on
        # the machine moved the figures; run again.
        ("spread of the Scan's repetitions: median / min", scan / low["BM_Scan"], "(info)", None),
        ("Scan / platform calls alone", scan / med["BM_ScanPlatformCalls"], "<= 1.05",
         scan / med["BM_ScanPlatformCalls"] <= 1.05),
        ("Scan / floor", scan / med["BM_ScanFloor"], "(info)", None),
        ("platform calls / floor", med["BM_ScanPlatformCalls"] / med["BM_ScanFloor"], "(info)", None),
        ("getdents64 only / Scan (kernel share)", med["BM_ReadDirOnly"] / scan, "(info)", None),
        ("C++ std::filesystem + std::regex + std::sort / Scan", med["BM_ScanStd"] / scan, "(info)", None),
        ("Python script / Scan", py_ns / scan, ">= 2.5", py_ns / scan >= 2.5),
        ("shell pipeline / Scan", sh_ns / scan, ">= 2.5", sh_ns / scan >= 2.5),
        # No scan can be faster than reading the directories: these bound the
        # two ratios above for any implementation on this file system.
        ("  bound: C++ std / getdents64 only", med["BM_ScanStd"] / med["BM_ReadDirOnly"], "(info)", None),
        ("  bound: Python script / getdents64 only", py_ns / med["BM_ReadDirOnly"], "(info)", None),
        ("  bound: shell pipeline / getdents64 only", sh_ns / med["BM_ReadDirOnly"], "(info)", None),
        ("  user-space part: (Python - getdents) / (Scan - getdents)",
         (py_ns - med["BM_ReadDirOnly"]) / (scan - med["BM_ReadDirOnly"]), "(info)", None),
        ("  user-space part: (C++ std - getdents) / (Scan - getdents)",
         (med["BM_ScanStd"] - med["BM_ReadDirOnly"]) / (scan - med["BM_ReadDirOnly"]), "(info)", None),
        ("AddFile newest @10239 / memmove 10239", med["BM_AddFile/entries:10239/middle:0"]
         / med["BM_MemmoveEntries/entries:10239/down:0"], "<= 3",
         med["BM_AddFile/entries:10239/middle:0"] / med["BM_MemmoveEntries/entries:10239/down:0"] <= 3),
        ("search comparisons, newest @10239", add["search_cmp"], "<= 14", add["search_cmp"] <= 14),
        ("search comparisons, middle @10239", counters["BM_AddFile/entries:10239/middle:1"]["search_cmp"],
         "<= 14", counters["BM_AddFile/entries:10239/middle:1"]["search_cmp"] <= 14),
        ("loop cycle: seam mallocs per cycle (full list)", cyc["mallocs_per_cycle"], "== 1",
         cyc["mallocs_per_cycle"] == 1),
        ("loop cycle: storage reallocated (full list)", cyc["capacity_changed"], "== 0",
         cyc["capacity_changed"] == 0),
    ]
    # Cost against list size: least squares over the four sizes.
    sizes = [1000, 2560, 5120, 10239]
    ys = [med["BM_LoopCycle/entries:%d" % n] for n in sizes]
    mx, my = statistics.mean(sizes), statistics.mean(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(sizes, ys)) / sum((x - mx) ** 2 for x in sizes)
    icpt = my - slope * mx
    ss_res = sum((y - (icpt + slope * x)) ** 2 for x, y in zip(sizes, ys))
    ss_tot = sum((y - my) ** 2 for y in ys)
    memmove_per_entry = med["BM_MemmoveEntries/entries:10239/down:0"] / 10239
    share = med["BM_MemmoveEntries/entries:10239/down:0"] / med["BM_LoopCycle/entries:10239"]
    checks += [
        ("loop cycle: ns per entry (fit slope)", slope, "(info)", None),
        ("loop cycle: fixed part, ns (fit intercept)", icpt, "(info)", None),
        ("loop cycle: R^2 of the linear fit", 1 - ss_res / ss_tot if ss_tot else 1.0, "(info)", None),
        ("memmove: ns per entry at 10239", memmove_per_entry, "(info)", None),
        ("loop cycle @10239: memmove share", share, "main term", share >= 0.5),
    ]
    print()
    print("%-58s %10s %10s %6s" % ("ratio / figure", "measured", "target", "met"))
    for label, value, target, ok in checks:
        met = "-" if ok is None else ("yes" if ok else "NO")
        print("%-58s %10.3f %10s %6s" % (label, value, target, met))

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


def load_kv_line(path):
    with open(path) as f:
        line = f.read().split()
    return dict(x.split("=", 1) for x in line)


if __name__ == "__main__":
    main()

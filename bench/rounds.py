#!/usr/bin/env python3
"""Paired rounds of the library's scan against the Python and the shell
comparators, as rova_scan_rounds does for the C++ ones: in every round the
two sides take turns call by call (the order reversed at every turn, the
first order alternating from round to round), and each round gives the
median time of each side.  A ratio is taken within a round, never across.

Like against like:
  python  in one Python process, a Python user's view: the library's
          ZU_ROVA_Scan called through ctypes against scan_py.scan.  Each
          side's previous list is freed outside the timed part (the
          library's by ZU_ROVA_DeInit and ZU_ROVA_Init, untimed).
  shell   whole processes, each started the same way (posix_spawn, its
          output to /dev/null) and timed from the spawn to its exit:
          "SCAN_LIST library ROOT DIR..." (one scan of the library, its
          list printed, exit) against "bash scan_sh.sh ROOT DIR...".  Nothing
          else runs inside the timed window.

usage: rounds.py python LIBRARY ROUNDS CALLS ROOT DIR...
       rounds.py shell SCAN_LIST ROUNDS CALLS ROOT DIR...
LIBRARY: the shared library (libzu_rova.so); SCAN_LIST: rova_scan_list.
Prints one JSON object a line per round:
  {"round": R, "calls": N, "first": NAME, "loadavg": L, "count": C,
   "median_ns": {NAME: ns, ...}, "min_ns": {NAME: ns, ...}}
"""
import ctypes
import json
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import scan_py  # noqa: E402

ROVA_DIR_COUNT = 14


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def rounds(contenders, count, n_rounds, calls):
    """Runs the rounds and prints a line for each.  contenders: [(name,
    call)], call() returning (ns, count of its list, or None where the list
    is not seen here)."""
    names = [n for n, _ in contenders]
    for r in range(n_rounds):
        times = {n: [] for n in names}
        for k in range(calls):
            order = contenders if (r + k) % 2 == 0 else contenders[::-1]
            for name, call in order:
                ns, got = call()
                if got is not None and got != count:
                    sys.exit("%s: %d entries in round %d, the library's list holds %d" % (name, got, r + 1, count))
                times[name].append(ns)
        line = {"round": r + 1, "calls": calls, "first": names[0] if r % 2 == 0 else names[-1],
                "loadavg": load_average(), "count": count,
                "median_ns": {n: statistics.median(times[n]) for n in names},
                "min_ns": {n: min(times[n]) for n in names}}
        print(json.dumps(line), flush=True)


def library(path):
    lib = ctypes.CDLL(path)
    lib.ZU_ROVA_Init.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    lib.ZU_ROVA_DeInit.argtypes = []
    lib.ZU_ROVA_GetDirNames.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.ZU_ROVA_Scan.argtypes = [ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32,
                                 ctypes.POINTER(ctypes.c_uint32)]
    for f in (lib.ZU_ROVA_Init, lib.ZU_ROVA_DeInit, lib.ZU_ROVA_GetDirNames, lib.ZU_ROVA_Scan):
        f.restype = ctypes.c_int32
    return lib


def python_rounds(lib_path, n_rounds, calls, root, dirs):
    lib = library(lib_path)
    broot = root.encode()
    if lib.ZU_ROVA_Init(broot, None) != 0:
        sys.exit("ZU_ROVA_Init(%s) failed" % root)
    table = (ctypes.c_char * 64 * ROVA_DIR_COUNT)()
    if lib.ZU_ROVA_GetDirNames(table, ROVA_DIR_COUNT) != 0:
        sys.exit("ZU_ROVA_GetDirNames failed")
    known = [table[t].value.decode() for t in range(ROVA_DIR_COUNT)]
    unknown = [d for d in dirs if d not in known]
    if unknown:
        sys.exit("%s is the directory of no type" % unknown[0])
    types = (ctypes.c_uint32 * len(dirs))(*[known.index(d) for d in dirs])
    amount = ctypes.c_uint32(0)
    scan = lib.ZU_ROVA_Scan
    clock = time.perf_counter_ns

    def library_call():
        # The previous list freed, untimed, as the Python side's is.
        if lib.ZU_ROVA_DeInit() != 0 or lib.ZU_ROVA_Init(broot, None) != 0:
            sys.exit("ZU_ROVA_DeInit / ZU_ROVA_Init failed")
        t0 = clock()
        rc = scan(types, len(dirs), ctypes.byref(amount))
        ns = clock() - t0
        if rc != 0:
            sys.exit("ZU_ROVA_Scan: 0x%x" % (rc & 0xffffffff))
        return ns, amount.value

    def python_call():
        t0 = clock()
        found = scan_py.scan(root, dirs)
        ns = clock() - t0
        n = len(found)
        del found
        return ns, n

    count = library_call()[1]
    python_call()   # warm-up: the regular expression, the caches
    rounds([("library_ctypes", library_call), ("python", python_call)], count, n_rounds, calls)
    lib.ZU_ROVA_DeInit()


def process_call(argv, env):
    """Wall time of one whole process, from its spawn to its exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, _ = os.wait4(pid, 0)
        ns = time.perf_counter_ns() - t0
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s exited with status %d" % (" ".join(argv), os.waitstatus_to_exitcode(status)))
    return ns


def shell_rounds(scan_list, n_rounds, calls, root, dirs):
    env = dict(os.environ, LC_ALL="C")
    bash = shutil.which("bash")
    lib_argv = [os.path.abspath(scan_list), "library", root] + dirs
    sh_argv = [bash, os.path.join(HERE, "scan_sh.sh"), root] + dirs
    # The processes' lists go to /dev/null: check_lists.py has compared them
    # with the library's before any timing.  The count is for the report.
    count = len(scan_py.scan(root, dirs))
    for argv in (lib_argv, sh_argv):   # warm-up: the page cache of each program
        process_call(argv, env)
    rounds([("library_process", lambda: (process_call(lib_argv, env), None)),
            ("shell", lambda: (process_call(sh_argv, env), None))], count, n_rounds, calls)


def main():
    a = sys.argv[1:]
    if len(a) < 6 or a[0] not in ("python", "shell") or not (a[2].isdigit() and a[3].isdigit()):
        sys.exit(__doc__)
    n_rounds, calls = int(a[2]), int(a[3])
    if n_rounds < 1 or calls < 1:
        sys.exit(__doc__)
    if a[0] == "python":
        python_rounds(a[1], n_rounds, calls, a[4], a[5:])
    else:
        shell_rounds(a[1], n_rounds, calls, a[4], a[5:])


if __name__ == "__main__":
    main()

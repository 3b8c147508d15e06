#!/usr/bin/env python3
"""Checks an `strace -f` log of the session program: between the window
markers, the library makes only the system calls it needs.

Allowed: mkdir; the stat family; opening a directory read-only to list it
(O_RDONLY|O_DIRECTORY), getdents64 and close; the clock; writes to fd 1 or 2
(the log and perror); and what the C library itself needs underneath: heap
growth (brk, anonymous mmap, munmap, mremap) and the malloc key that glibc
draws once (getrandom), futex, perror's probe of stderr (a dup of fd 2 and
F_GETFL on the copy), and a read-only load of the time-zone database by
localtime_r.  Anything that writes, removes,
renames or changes a file, or any other call, fails the check.

Usage: check_trace.py TRACE
"""
import re
import sys
from collections import Counter

BEGIN = '"/ROVA_STRACE_WINDOW_BEGIN"'
END = '"/ROVA_STRACE_WINDOW_END"'

STAT_FAMILY = {"stat", "lstat", "fstat", "newfstatat", "fstatat64", "stat64", "lstat64", "fstat64", "statx"}
CLOCK = {"gettimeofday", "clock_gettime", "clock_gettime64", "time"}
HEAP = {"brk", "munmap", "mremap"}
NEVER = re.compile(r"^(unlink|unlinkat|rename|renameat|renameat2|rmdir|truncate|truncate64|ftruncate|ftruncate64|"
                   r"chmod|fchmod|fchmodat|chown|fchown|lchown|fchownat|link|linkat|symlink|symlinkat|utime|"
                   r"utimes|utimensat|futimesat|creat|mknod|mknodat|setxattr|removexattr|fallocate)$")
WRITE_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND")
TZ_FILE = re.compile(r'"(/etc/localtime|/usr/share/zoneinfo/[^"]*)"')

LINE = re.compile(r"^(?:\[pid\s+)?(\d+\]?\s+)?(?P<name>\w+)\((?P<args>.*)\)\s+=\s+(?P<ret>-?\d+|\?)")


def main(path):
    problems = []
    seen = Counter()
    tz_fds = set()
    stderr_copies = set()
    inside = False
    windows = 0
    with open(path, encoding="utf-8", errors="replace") as trace:
        for raw in trace:
            line = raw.rstrip("\n")
            if BEGIN in line:
                inside = True
                windows += 1
                continue
            if END in line:
                inside = False
                continue
            if not inside or "+++" in line or "---" in line:
                continue
            m = LINE.match(line)
            if m is None:
                problems.append("unparsed line: " + line)
                continue
            name, args, ret = m.group("name"), m.group("args"), m.group("ret")
            first = args.split(",")[0].strip()
            seen[name] += 1
            if NEVER.match(name):
                problems.append("forbidden: " + line)
            elif name in ("mkdir", "mkdirat") or name in STAT_FAMILY or name in CLOCK or name in HEAP:
                pass
            elif name in ("open", "openat"):
                flags = args.split(",")[2 if name == "openat" else 1]
                if any(f in flags for f in WRITE_FLAGS):
                    problems.append("opened for writing: " + line)
                elif "O_DIRECTORY" in flags:
                    seen["open of a directory"] += 1
                elif TZ_FILE.search(args):
                    if ret != "?" and int(ret) >= 0:
                        tz_fds.add(ret)
                else:
                    problems.append("opened something that is not a directory: " + line)
            elif name in ("getdents64", "getdents", "close"):
                pass
            elif name in ("read", "pread64", "lseek", "_llseek"):
                if first not in tz_fds:
                    problems.append("read of a file: " + line)
            elif name in ("write", "writev"):
                if first not in ("1", "2"):
                    problems.append("write to fd " + first + ": " + line)
                else:
                    seen["write to fd " + first] += 1
            elif name in ("mmap", "mmap2"):
                if "MAP_ANONYMOUS" not in args:
                    problems.append("file mapping: " + line)
            elif name == "futex":
                pass
            elif name == "getrandom":
                if "GRND_NONBLOCK" not in args:
                    problems.append("unexpected getrandom: " + line)
            elif name in ("dup", "dup3", "dup2"):
                if first != "2":
                    problems.append("dup of fd " + first + ": " + line)
                else:
                    stderr_copies.add(ret)
            elif name in ("fcntl", "fcntl64"):
                if first not in stderr_copies or "F_GETFL" not in args:
                    problems.append("unexpected fcntl: " + line)
            else:
                problems.append("unexpected call: " + line)
    if windows == 0:
        problems.append("no window markers found: the session did not run under the trace")
    # The window must hold the library's real work, or the check proves nothing.
    for needed in ("mkdir", "getdents64", "open of a directory", "write to fd 1", "write to fd 2"):
        if seen[needed] == 0:
            problems.append("no " + needed + " inside the windows")
    print("strace: %d windows; calls seen: %s" % (windows, ", ".join(
        "%s %d" % (k, v) for k, v in sorted(seen.items()))))
    for p in problems:
        print("strace: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))

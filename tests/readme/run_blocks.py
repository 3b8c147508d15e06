#!/usr/bin/env python3
"""Runs the command blocks of the project's documents, as a user would.

A block fenced as ```sh in README.md or in docs/*.md is a command a user is
told to run: every one runs, in document order (README.md first, then docs/
by name), each in a fresh `bash -e -o pipefail` started in the checkout's top
directory, so blocks share only what they leave on disk.  A block that cannot
run here must say why, visibly, on the last non-blank line before its fence:

    *Not run by the README check: <why>.*

Blocks of other languages (C, CMake, plain text) are examples, not commands.

On a machine whose init is not systemd (no /run/systemd/system), the
blocks find tests/readme/bin first on PATH: a systemctl and a journalctl
that run the quick start's service as its unit says, and a sudo for root
(that directory's systemctl says what they do and what they leave out).

usage: run_blocks.py [--list] CHECKOUT
Exits non-zero when a block fails, times out, or the documents hold no
command block at all.
"""
import os
import re
import subprocess
import sys
import time

FENCE = re.compile(r"^```\s*([\w+-]*)\s*$")
SKIP = re.compile(r"^\*Not run by the README check: (.+)\*$")
BLOCK_TIMEOUT_S = int(os.environ.get("ROVA_README_BLOCK_TIMEOUT", "1800"))


def documents(top):
    docs = sorted(f for f in os.listdir(os.path.join(top, "docs")) if f.endswith(".md"))
    return ["README.md"] + [os.path.join("docs", f) for f in docs]


def blocks(top, rel):
    """(line of the fence, language, text, reason to skip or None) per fenced block."""
    with open(os.path.join(top, rel), encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start = i
        body = []
        i += 1
        while i < len(lines) and not FENCE.match(lines[i]):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit(f"{rel}:{start + 1}: a code fence is never closed")
        i += 1
        before = next((l for l in reversed(lines[:start]) if l.strip()), "")
        skip = SKIP.match(before.strip())
        found.append((start + 1, m.group(1), "\n".join(body) + "\n", skip.group(1) if skip else None))
    return found


def main():
    args = sys.argv[1:]
    listing = args[:1] == ["--list"]
    if listing:
        args = args[1:]
    if len(args) != 1:
        raise SystemExit(__doc__)
    top = os.path.abspath(args[0])
    env = dict(os.environ)
    if not os.path.isdir("/run/systemd/system"):
        env["PATH"] = os.path.join(top, "tests", "readme", "bin") + os.pathsep + env.get("PATH", "")
    ran = skipped = 0
    for rel in documents(top):
        for line, lang, text, skip in blocks(top, rel):
            if lang != "sh":
                continue
            where = f"{rel}:{line}"
            if skip:
                print(f"readme: {where}: not run: {skip}", flush=True)
                skipped += 1
                continue
            if listing:
                print(f"readme: {where}:\n{text}", flush=True)
                ran += 1
                continue
            print(f"readme: {where}: running\n{text}", end="", flush=True)
            t0 = time.monotonic()
            try:
                r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=top, env=env,
                                   timeout=BLOCK_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                print(f"readme: {where}: FAILED, still running after {BLOCK_TIMEOUT_S} s", flush=True)
                return 1
            if r.returncode != 0:
                print(f"readme: {where}: FAILED with exit status {r.returncode}", flush=True)
                return 1
            print(f"readme: {where}: ok ({time.monotonic() - t0:.0f} s)", flush=True)
            ran += 1
    if ran == 0:
        print("readme: no command block found", flush=True)
        return 1
    print(f"readme: {ran} blocks {'listed' if listing else 'ran'}, {skipped} not run (reasons above)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

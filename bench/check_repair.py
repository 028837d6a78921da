#!/usr/bin/env python3
"""kelvora-admin check's peak memory and repair's cost, beside a plain read.

    check_repair.py --admin PATH [--sizes 1000,100000,1000000] [--reps 3]

Rows, each the median of the runs:
  - check of a list (names repeat) and of a list whose names and phones all
    differ (the look-alike tables at their largest): seconds, peak RSS, and
    RSS per entry above that of a one-entry list; check --look-alikes of the
    list whose names repeat (a line for nearly every entry);
  - check of three entries with a 300 MB line, and of two lines before a
    Ctrl-Z and a 2 GB sparse tail: peak RSS, which must not grow with them;
  - repair of a sound list (it writes nothing) against `grep -c ''` piped
    and `cp`;
  - repair of the list with one stray line in its middle: seconds, and the
    lines its report takes.

List files come from make_list.py into bench/data/. Prints a Markdown table.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from run import generate  # the same lists, made once in bench/data/

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(command, shell=False):
    """Seconds and peak RSS (KiB) of one run under GNU time; its standard output."""
    with tempfile.NamedTemporaryFile("r") as rss:
        full = ["/usr/bin/time", "-f", "%M", "-o", rss.name] + (["/bin/sh", "-c", command] if shell else command)
        start = time.perf_counter()
        done = subprocess.run(full, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
        elapsed = time.perf_counter() - start
        text = rss.read().strip().splitlines()
        return elapsed, int(text[-1]) if text and text[-1].isdigit() else 0, done.stdout


def median(command, reps, shell=False, setup=None):
    runs = []
    for _ in range(reps):
        if setup:
            setup()
        runs.append(timed(command, shell))
    return (statistics.median(r[0] for r in runs), max(r[1] for r in runs), runs[-1][2])


def with_stray_line(source, path):
    """The list with one typed line in the middle of its middle entry."""
    with open(source, "rb") as f:
        data = f.read()
    at, lines = 0, data.count(b"\n") // 22 * 11 + 5
    for _ in range(lines):
        at = data.index(b"\n", at) + 1
    with open(path, "wb") as f:
        f.write(data[:at] + b"a line typed here by hand\r\n" + data[at:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--admin", required=True)
    parser.add_argument("--sizes", default="1000,100000,1000000")
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    admin = os.path.abspath(args.admin)
    work = tempfile.mkdtemp(prefix="kelvora-bench-check-")
    rows = []
    try:
        # What the program takes for itself, whatever the list: one entry's RSS.
        base = median([admin, "check", generate(1)], args.reps)[1]
        for count in [int(s) for s in args.sizes.split(",")]:
            for unique in (False, True):
                source = generate(count, unique)
                seconds, rss, _ = median([admin, "check", source], args.reps)
                rows.append(("check, %d entries%s" % (count, ", all different" if unique else ""),
                             "%.3f s" % seconds, "%d KiB" % rss, "%.1f B" % ((rss - base) * 1024.0 / count)))
            source = generate(count)
            # Every look-alike named: a second reading, numbers for the keys that repeat.
            seconds, rss, _ = median([admin, "check", "--look-alikes", source], args.reps)
            rows.append(("check --look-alikes, %d entries" % count, "%.3f s" % seconds, "%d KiB" % rss,
                         "%.1f B" % ((rss - base) * 1024.0 / count)))
            # In the C locale: in a UTF-8 one GNU grep takes its slow path.
            grep = median("LC_ALL=C grep -c '' %s | cat >/dev/null" % source, args.reps, shell=True)[0]
            copy = os.path.join(work, "copy")
            cp = median(["cp", source, copy], args.reps)[0]
            sound = os.path.join(work, "sound")
            shutil.copy(source, sound)
            seconds, rss, _ = median([admin, "repair", sound], args.reps)
            rows.append(("repair of a sound list, %d entries" % count, "%.3f s" % seconds, "%d KiB" % rss,
                         "%.1fx grep -c '', %.1fx cp" % (seconds / grep, seconds / cp)))
            stray = os.path.join(work, "stray")
            seconds, rss, out = median([admin, "repair", stray], args.reps,
                                       setup=lambda: with_stray_line(source, stray))
            rows.append(("repair, one stray line, %d entries" % count, "%.3f s" % seconds, "%d KiB" % rss,
                         "%d report lines" % out.count(b"\n")))

        huge = os.path.join(work, "huge")
        with open(huge, "wb") as f:
            for i in range(3):
                values = [b"Board %d" % i, b"555-0101", b"2400", b"24 hours", b"Unix", b"Waffle",
                          b"x" * (300 << 20) if i == 1 else b"Files", b"", b"Sue", b"sam", b"555-0202"]
                f.write(b"".join(v + b"\r\n" for v in values))
        seconds, rss, _ = median([admin, "check", huge], args.reps)
        rows.append(("check, 3 entries, one line of 300 MB", "%.3f s" % seconds, "%d KiB" % rss, "flat"))
        os.remove(huge)
        sparse = os.path.join(work, "sparse")
        with open(sparse, "wb") as f:
            f.write(b"A\r\n555-0101\r\n\x1a")
            f.truncate(2 << 30)
        seconds, rss, _ = median([admin, "check", sparse], args.reps)
        rows.append(("check, a 2 GB sparse tail after a Ctrl-Z", "%.3f s" % seconds, "%d KiB" % rss, "flat"))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("kelvora-admin check and repair, %s" % time.strftime("%Y-%m-%d"))
    print()
    print("| workload | time | peak RSS | per entry, or against |")
    print("|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))


if __name__ == "__main__":
    main()

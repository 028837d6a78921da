#!/usr/bin/env python3
"""kelvora's benchmark: median wall times of each workload beside its
references, measured interleaved in the same run, and kelvora's peak RSS.

    run.py --kelvora PATH [--admin PATH] [--sizes 1000,10000,100000,1000000] [--reps 5]
           [--only WORKLOAD]   (e.g. --only Delete: workloads whose name starts so)

With --admin, kelvora-admin's check, JSON export, remove --all and an import of a huge value run too.

Prints a Markdown table; on stderr, the lowest and highest ratio of a pair
run side by side, for each reference. List files are generated once into
bench/data/.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEARCH_MISS = "xyzzy"
OWNER = "owner3"


def generate(count, unique=False):
    data = os.path.join(HERE, "data")
    os.makedirs(data, exist_ok=True)
    path = os.path.join(data, ("list-unique-%d" if unique else "list-%d") % count)
    if not os.path.exists(path):
        subprocess.run([sys.executable, os.path.join(HERE, "make_list.py"), str(count), path + ".part"] +
                       (["--unique"] if unique else []), check=True)
        os.rename(path + ".part", path)
    return path


def huge_value(work):
    """A CSV file of one entry whose comment is 64 MB long, made once."""
    path = os.path.join(work, "huge-value.csv")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write("name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n")
            f.write("Huge,555,2400,24 hours,Unix,Waffle," + "x" * (64 << 20) + ",,Sysop,owner0,555\r\n")
    return path


def exported(admin, source, fmt, work):
    """The list exported in fmt (json or csv), made once per list."""
    path = os.path.join(work, "%s.%s" % (os.path.basename(source), fmt))
    if not os.path.exists(path):
        with open(path, "wb") as f:
            subprocess.run([admin, "export", source, "--format", fmt], stdout=f, check=True)
    return path


def no_list(path):
    """A setup that removes the list and its lock file, for an import into a new list."""
    def remove():
        for p in (path, path + ".lock"):
            if os.path.exists(p):
                os.remove(p)
    return remove


def timed(command, stdin_path=None, env=None, setup=None, shell=False):
    """Runs command once under GNU time; gives (seconds, peak RSS in KiB)."""
    if setup:
        setup()
    with tempfile.NamedTemporaryFile("r") as rss:
        full = ["/usr/bin/time", "-f", "%M", "-o", rss.name] + (["/bin/sh", "-c", command] if shell else command)
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        start = time.perf_counter()
        # kelvora-admin check reports its count of problems on standard error.
        subprocess.run(full, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=False)
        elapsed = time.perf_counter() - start
        if stdin_path:
            stdin.close()
        text = rss.read().strip().splitlines()
        return elapsed, int(text[-1]) if text and text[-1].isdigit() else 0


def cp_sync_mv(source, copy, fresh_copy):
    """The reference of a rewrite: a copy, a sync and a rename."""
    return ("cp+sync+mv", "cp %s %s.new && sync %s.new && mv %s.new %s" % (source, copy, copy, copy, copy),
            fresh_copy, True)


def writer_workloads(kelvora, source, copy, inputs, fresh_copy, work):
    """The list writer's rows: Add beside the append and fsync that it must
    at least make, and Delete beside a copy in the kernel, a sync and a
    rename. On a list that an Add left, the record in the lock file lets an
    Add append without reading the list, and a Delete copy all of it in the
    kernel; a list copied in has no record, and both read it.
    """
    entry = os.path.join(work, "entry")
    with open(entry, "wb") as f:
        f.write(b"\r\n" * 9 + b"owner3\r\n\r\n")

    def added_once():
        fresh_copy()
        subprocess.run([kelvora, copy, OWNER], stdin=open(inputs["add"], "rb"), stdout=subprocess.DEVNULL,
                       check=True)

    cp_sync_mv_ref = cp_sync_mv(source, copy, fresh_copy)
    append_fsync = ("append+fsync", ["dd", "if=" + entry, "of=" + copy, "oflag=append", "conv=notrunc,fsync",
                                     "status=none"], None, False)
    return [
        ("Add, list copied in", ([kelvora, copy, OWNER], inputs["add"], fresh_copy), [append_fsync]),
        ("Add, list an Add left", ([kelvora, copy, OWNER], inputs["add"], added_once), [append_fsync]),
        ("Delete, middle, list copied in", ([kelvora, copy, OWNER], inputs["delete"], fresh_copy), [cp_sync_mv_ref]),
        ("Delete, middle, list an Add left", ([kelvora, copy, OWNER], inputs["delete"], added_once), [cp_sync_mv_ref]),
        # The rewrite alone, without the walk through half the list's entries.
        ("Delete, first entry, list an Add left", ([kelvora, copy, OWNER], inputs["delete_first"], added_once),
         [cp_sync_mv_ref]),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvora", required=True)
    parser.add_argument("--admin", default="")
    parser.add_argument("--sizes", default="1000,10000,100000,1000000")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    kelvora = os.path.abspath(args.kelvora)
    admin = os.path.abspath(args.admin) if args.admin else ""
    work = tempfile.mkdtemp(prefix="kelvora-bench-")
    users = os.path.join(work, "users")
    os.makedirs(os.path.join(users, OWNER))
    static = os.path.join(work, "static")
    with open(static, "w") as f:
        f.write("user : %s\n\n" % users)
    env = dict(os.environ, WAFFLE=static, TZ="UTC")
    # The references run in the C locale: in a UTF-8 one GNU grep takes its
    # slow path, which would flatter every row measured against it.
    ref_env = dict(env, LC_ALL="C")
    printed = os.path.join(users, OWNER, "bench.txt")
    awk_printed = os.path.join(work, "awk.txt")
    empty = os.path.join(work, "empty")
    open(empty, "w").close()
    date = time.strftime("%a %b %d %H:%M:%S %Y")

    rows = []
    for count in [int(s) for s in args.sizes.split(",")]:
        source = generate(count)
        copy = os.path.join(work, "list")
        inputs = {}

        def keys(name, data):
            path = os.path.join(work, "%s-%d.keys" % (name, count))
            with open(path, "wb") as f:
                f.write(data)
            inputs[name] = path
            return path

        keys("quit", b"q")
        keys("search_miss", b"sa" + SEARCH_MISS.encode() + b"\nq")
        keys("search_all", b"sa\n" + b" " * count + b"q")
        keys("view", b"v" + b" " * count + b"q")
        keys("print", b"pbench.txt\rq")
        keys("add", b"a" + b"\r" * 10 + b"yq")
        middle = count // 2 // 10  # owned entries before the middle one
        keys("delete", b"d" + b"n" * middle + b"yqq")
        keys("delete_first", b"dyqq")

        def fresh_copy():
            # Synced, so that a workload's fsync pays only for its own write.
            shutil.copyfile(source, copy)
            fd = os.open(copy, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)

        def no_printed():
            for p in (printed, awk_printed):
                if os.path.exists(p):
                    os.remove(p)

        k = lambda list_path: [kelvora, list_path, OWNER]
        workloads = [
            ("start-up and Quit", (k(empty), inputs["quit"], None), [("true", ["true"], None, False)]),
            ("Search, no match", (k(source), inputs["search_miss"], None), [
                ("cat", ["cat", source], None, False),
                ("grep -ci", ["grep", "-ci", SEARCH_MISS, source], None, False),
                ("awk search", ["awk", "-v", "field=6", "-v", "string=" + SEARCH_MISS, "-f",
                                os.path.join(HERE, "search.awk"), source], None, False)]),
            ("Search, all match", (k(source), inputs["search_all"], None), [
                ("awk search", ["awk", "-v", "field=6", "-v", "string=", "-f",
                                os.path.join(HERE, "search.awk"), source], None, False),
                # A match is laid out from the read buffer, as View lays out every entry.
                ("kelvora View", "%s %s %s <%s" % (kelvora, source, OWNER, inputs["view"]), None, True)]),
            ("View, every entry", (k(source), inputs["view"], None), [
                ("awk view", ["awk", "-f", os.path.join(HERE, "view.awk"), source], None, False)]),
            # The same View for a caller whose terminal speaks UTF-8: every
            # byte shown goes through the CP437 table.
            ("View, every entry, UTF-8 caller", (["env", "KELVORA_CHARSET=utf-8"] + k(source), inputs["view"], None), [
                ("kelvora View, CP437 caller", "%s %s %s <%s" % (kelvora, source, OWNER, inputs["view"]), None, True)]),
            ("Print", (k(source), inputs["print"], no_printed), [
                ("awk print", ["awk", "-v", "out=" + awk_printed, "-v", "date=" + date, "-f",
                               os.path.join(HERE, "print.awk"), source], no_printed, False)]),
        ]
        workloads += writer_workloads(kelvora, source, copy, inputs, fresh_copy, work)
        if admin:
            # check's own figure on a list whose entries all differ, and
            # apart from it one that reports a look-alike for nearly every
            # entry of the usual list.
            unique = generate(count, unique=True)
            # grep -c '' counts every line, as a reader must; piped, since GNU
            # grep stops at the first match when its output is /dev/null.
            grep_c = lambda path: [("grep -c", ["grep", "-c", SEARCH_MISS, path], None, False),
                                   ("grep -c '' | cat", "grep -c '' %s | cat" % path, None, True)]
            workloads += [
                ("kelvora-admin check", ([admin, "check", unique], None, None), grep_c(unique)),
                ("kelvora-admin check, look-alikes reported", ([admin, "check", source], None, None),
                 grep_c(source)),
                ("kelvora-admin export --format json", ([admin, "export", source, "--format", "json"], None, None),
                 grep_c(source)),
                # Every entry shown to nobody and removed: two reads of the list
                # and an empty new one, in memory flat in the list's size.
                ("kelvora-admin remove --all --yes --quiet",
                 ([admin, "remove", copy, "--all", "--yes", "--quiet"], None, fresh_copy),
                 grep_c(source) + [cp_sync_mv(source, copy, fresh_copy)]),
                # Every entry of the list, exported and read back into a new
                # list, against the reading of the file it takes.
                ("kelvora-admin import, JSON", ([admin, "import", copy, exported(admin, source, "json", work)], None,
                                                 no_list(copy)), grep_c(exported(admin, source, "json", work))),
                ("kelvora-admin import, CSV", ([admin, "import", copy, exported(admin, source, "csv", work)], None,
                                                no_list(copy)), grep_c(exported(admin, source, "csv", work))),
                # Refused unheld: its peak RSS stays flat, far below the value's 64 MB.
                ("kelvora-admin import, one 64 MB value", ([admin, "import", copy, huge_value(work), "--dry-run"],
                                                           None, None), grep_c(huge_value(work))),
            ]
        for name, (command, stdin_path, setup), references in workloads:
            if not name.startswith(args.only):
                continue
            ours, rss, refs = [], [], {r[0]: [] for r in references}
            for _ in range(args.reps):
                seconds, peak = timed(command, stdin_path, env, setup)
                ours.append(seconds)
                rss.append(peak)
                for ref_name, ref_command, ref_setup, shell in references:
                    refs[ref_name].append(timed(ref_command, None, ref_env, ref_setup, shell)[0])
            ours_median = statistics.median(ours)
            spreads = []
            for ref_name in refs:
                ref_median = statistics.median(refs[ref_name])
                rows.append((count, name, ours_median, ref_name, ref_median, ours_median / ref_median, max(rss)))
                # The ratio of each pair run side by side: how far one run
                # can stray from the median under the machine's load.
                pairs = sorted(a / b for a, b in zip(ours, refs[ref_name]))
                spreads.append("%s %.2f-%.2f" % (ref_name, pairs[0], pairs[-1]))
            print("done: %d %s (ratio per pair: %s)" % (count, name, ", ".join(spreads)), file=sys.stderr)
        os.path.exists(copy) and os.remove(copy)

    measured = time.strftime("%Y-%m-%d")
    print("| entries | workload | kelvora (s) | reference | reference (s) | kelvora / reference | kelvora peak RSS (KiB) "
          "| measured |")
    print("|---:|---|---:|---|---:|---:|---:|---|")
    for count, name, ours, ref_name, ref, ratio, rss in rows:
        print("| %d | %s | %.4f | %s | %.4f | %.2f | %d | %s |" % (count, name, ours, ref_name, ref, ratio, rss,
                                                                    measured))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()

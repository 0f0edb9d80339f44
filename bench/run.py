#!/usr/bin/env python3
"""Whole-process benchmark of the built tool.

Generates its inputs, runs the binary on each and prints: median wall time of
several runs, the ratio to `cat FILE >/dev/null` where the input is one big
file, system calls per menu pass (strace -c), user-space instructions per
pass (callgrind), peak resident memory (/usr/bin/time) and start-up time
against /bin/true. Then a dialogue of shell calls, each its own transaction,
on a profile file and on a desktop in memory: the medians and their ratio,
system calls per call, and peak memory at CALL_PASSES and ten times as many.
Last, a short dialogue of two calls on an existing profile against a C
program (bench/two_calls.c, built here with the same SQLite, linked as the
tool is) and the sqlite3 shell making the same two changes, all at
synchronous=NORMAL: instructions in main (callgrind) and time from
interleaved runs, medians. What opening and judging the profile costs a run.

    bench/run.py [path/to/ombrix]      (default build/default/ombrix)

Sizes can be cut for a quick look:
    BIG_MIB=16 PASSES=20000 CALL_PASSES=3000 bench/run.py

Every run of the tool must end by EXIT (status 3), and one run of each input
must write the dialogue that input calls for; the script stops otherwise.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOOL = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default/ombrix")
BIG = int(os.environ.get("BIG_MIB", "256")) << 20
PASSES = int(os.environ.get("PASSES", "200000"))
RUNS = int(os.environ.get("RUNS", "5"))
CALL_PASSES = int(os.environ.get("CALL_PASSES", "30000"))


def ensure(command, package):
    if shutil.which(command) is None:
        subprocess.run(["apt-get", "install", "-y", "-q", package], check=True,
                       stdout=subprocess.DEVNULL)


def expect_exit(status, argv, path):
    """The tool must end by EXIT (status 3) on every input here; any other program with 0."""
    want = 3 if TOOL in argv else 0
    if status != want:
        sys.exit(f"{' '.join(argv)} <{path}: status {status}, not {want}")


def check_dialogue(path, counts):
    """Runs the tool once on path: it must end by EXIT at the menu's prompt,
    write each text of counts as many times as given, and one reason line on
    standard error for each call refused."""
    with open(path, "rb") as stdin:
        out = subprocess.run([TOOL], stdin=stdin, capture_output=True, check=False)
    expect_exit(out.returncode, [TOOL], path)
    text = out.stdout.decode("latin-1")
    wrong = [f"{what!r} {text.count(what)} times, not {n}" for what, n in counts.items()
             if text.count(what) != n]
    if not text.endswith("\t4) EXIT\r\n\t> "):
        wrong.append("no menu at the end")
    # A refused call says why in one line on standard error; nothing else
    # goes there.
    refused = text.count("ERROR!") + text.count("Error!")
    lines = out.stderr.decode("latin-1").splitlines()
    if len(lines) != refused or not all(line.startswith("pmwp: ") for line in lines):
        wrong.append(f"standard error, not {refused} reason lines: {out.stderr[:200]!r}")
    if wrong:
        sys.exit(f"dialogue of {path}: " + "; ".join(wrong))


def spawn(argv, path):
    """Runs argv with path as standard input and /dev/null as output and
    error (the refusals' reason lines were checked once); returns seconds."""
    with open(path, "rb") as stdin, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.run(argv, stdin=stdin, stdout=null, stderr=null,
                                check=False).returncode
        seconds = time.perf_counter() - start
    expect_exit(status, argv, path)
    return seconds


def median_time(argv, path, runs=RUNS):
    return statistics.median(spawn(argv, path) for _ in range(runs))


def peak_kb(path):
    with open(path, "rb") as stdin:
        out = subprocess.run(["/usr/bin/time", "-f", "%M", TOOL], stdin=stdin,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    expect_exit(out.returncode, [TOOL], path)
    return int(out.stderr.strip().splitlines()[-1])


def syscalls(path):
    """System calls by name, from strace -c."""
    with open(path, "rb") as stdin:
        out = subprocess.run(["strace", "-c", "-U", "calls,name", TOOL], stdin=stdin,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    expect_exit(out.returncode, [TOOL], path)
    counts = {}
    for line in out.stderr.splitlines():
        m = re.match(r"\s*(\d+)\s+(\w+)\s*$", line)
        if m and m.group(2) != "total":
            counts[m.group(2)] = int(m.group(1))
    return counts


def instructions(path):
    with open(path, "rb") as stdin:
        out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                              TOOL], stdin=stdin, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    expect_exit(out.returncode, [TOOL], path)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def shell_calls(path, passes):
    """A dialogue of passes shell calls: register, create, deregister, in turn."""
    texts = (b"2 MYDLL C%d\n", b"1 C%d\n", b"3 C%d\n")
    write_file(path, b"".join(texts[i % 3] % (i // 3) for i in range(passes)), b"4\n")
    # Each call succeeds: every class is new, and so is its object.
    return {"Class registered!": len(range(0, passes, 3)),
            "Object created!": len(range(1, passes, 3)),
            "Class deregistered!": len(range(2, passes, 3)), "rror": 0}


def on_profile(profile, measure, *args):
    """measure(*args) with the tool on profile, made afresh unless in memory."""
    if profile != ":memory:":
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(profile + suffix):
                os.remove(profile + suffix)
    os.environ["PMWP_PROFILE"] = profile
    try:
        return measure(*args)
    finally:
        os.environ["PMWP_PROFILE"] = ":memory:"


def measure_shell_calls(work):
    calls = os.path.join(work, "calls")
    expected = shell_calls(calls, CALL_PASSES)
    profile = os.path.join(work, "desktop.db")
    for where in (profile, ":memory:"):
        on_profile(where, check_dialogue, calls, expected)
    print(f"\nshell calls, {CALL_PASSES} passes (register, create, deregister in turn),"
          f" profile in {work}:")
    disk = statistics.median(on_profile(profile, spawn, [TOOL], calls) for _ in range(RUNS))
    memory = statistics.median(on_profile(":memory:", spawn, [TOOL], calls) for _ in range(RUNS))
    print(f"  median: file {disk * 1000:.0f} ms ({disk / CALL_PASSES * 1e6:.1f} us a pass),"
          f" :memory: {memory * 1000:.0f} ms ({memory / CALL_PASSES * 1e6:.1f} us a pass),"
          f" ratio {disk / memory:.2f}")
    counts = on_profile(profile, syscalls, calls)
    per_call = sorted(((c / CALL_PASSES, n) for n, c in counts.items()), reverse=True)
    print("  system calls per call, file: " +
          ", ".join(f"{c:.2f} {n}" for c, n in per_call if c >= 0.01))
    syncs = counts.get("fsync", 0) + counts.get("fdatasync", 0)
    print(f"  fsync and fdatasync: {syncs} in all, {syncs / CALL_PASSES:.4f} a call")
    many = os.path.join(work, "many")
    shell_calls(many, 10 * CALL_PASSES)
    small = on_profile(profile, peak_kb, calls)
    large = on_profile(profile, peak_kb, many)
    print(f"  peak RSS, file: {small} KB for {CALL_PASSES} passes, {large} KB for"
          f" {10 * CALL_PASSES} (ratio {large / small:.2f}); :memory:"
          f" {on_profile(':memory:', peak_kb, calls)} KB")


def build_two_calls(work):
    """bench/two_calls.c, with the same SQLite, linked as the tool is."""
    static = "not a dynamic executable" in subprocess.run(
        ["ldd", TOOL], capture_output=True, text=True).stdout + subprocess.run(
        ["ldd", TOOL], capture_output=True, text=True).stderr
    out = os.path.join(work, "two_calls")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "two_calls.c")
    link = ["-static", "-Wl,--wrap=dlopen"] if static else []
    subprocess.run(["cc", "-O2", "-o", out, source, *link, "-lsqlite3", "-lm"], check=True,
                   stderr=subprocess.DEVNULL)
    return out, static


def instructions_in_main(argv, path):
    """User-space instructions inside main (callgrind), the rest of the process left out."""
    with open(path, "rb") as stdin:
        out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                              "--toggle-collect=main", *argv], stdin=stdin,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    expect_exit(out.returncode, argv, path)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def measure_short_dialogue(work):
    """Two calls on an existing profile, against a C program and the sqlite3 shell.

    The C program (bench/two_calls.c) opens the profile with the same SQLite,
    linked as the tool is, and makes the same two changes in two
    transactions; the shell makes them in one process. All commit at
    synchronous=NORMAL, the store's setting (the shell's own default, FULL,
    syncs each commit). Runs are interleaved, one of each in turn, so that a
    busy moment of the machine falls on all alike."""
    profile = os.path.join(work, "short.db")
    answers = os.path.join(work, "two-calls")
    write_file(answers, b"2 MYDLL Bench\n3 Bench\n4\n")
    sql = ("PRAGMA synchronous = NORMAL;"
           " INSERT INTO classes (name, module, abstract) VALUES ('Bench', 'MYDLL', 0);"
           " DELETE FROM classes WHERE name = 'Bench';")
    program, static = build_two_calls(work)
    c_argv = [program, profile, "Bench"]
    runs = 10 * RUNS + 1

    def c_run():
        start = time.perf_counter()
        status = subprocess.run(c_argv, check=False).returncode
        seconds = time.perf_counter() - start
        expect_exit(status, c_argv, os.devnull)
        return seconds

    def measure():
        spawn([TOOL], answers)  # made, and laid out
        counts = (instructions_in_main([TOOL], answers), instructions_in_main(c_argv, os.devnull))
        runs_of = [(spawn([TOOL], answers), c_run(),
                    spawn(["sqlite3", profile, sql], os.devnull)) for _ in range(runs)]
        return counts, runs_of

    (ours_ir, c_ir), runs_of = on_profile(profile, measure)
    tool = statistics.median(t for t, _, _ in runs_of)
    c = statistics.median(c for _, c, _ in runs_of)
    shell = statistics.median(s for _, _, s in runs_of)
    print(f"\ntwo calls on an existing profile, synchronous=NORMAL, C program linked"
          f" {'statically' if static else 'dynamically'}, {runs} interleaved runs:")
    print(f"  instructions in main: tool {ours_ir:,}, C program {c_ir:,},"
          f" ratio {ours_ir / c_ir:.2f}")
    print(f"  medians: tool {tool * 1000:.2f} ms, C program {c * 1000:.2f} ms,"
          f" sqlite3 shell {shell * 1000:.2f} ms; median ratios: to the C program"
          f" {statistics.median(t / c for t, c, _ in runs_of):.2f}, to the shell"
          f" {statistics.median(t / s for t, _, s in runs_of):.2f}")


def write_file(path, *parts):
    with open(path, "wb") as f:
        for part in parts:
            f.write(part)


def main():
    # Every run names its own desktop: one in memory unless said otherwise.
    os.environ["PMWP_PROFILE"] = ":memory:"
    ensure("strace", "strace")
    ensure("valgrind", "valgrind")
    ensure("sqlite3", "sqlite3")
    print(f"{os.cpu_count()} cores; {TOOL}")
    work = tempfile.mkdtemp()
    try:
        # A scripted dialogue that leaves the shell's state as it found it:
        # each group of five passes is a wrong number, a bad answer, a
        # creation that fails once the object exists, a registration and its
        # deregistration.
        group = b"7\nx\n1 WPFolder\n2 MYDLL MyClass\n3 MyClass\n"
        dialogue = os.path.join(work, "dialogue")
        write_file(dialogue, group * (PASSES // 5), b"4\n")
        word = os.path.join(work, "word")
        write_file(word, b"1 ", b"W" * BIG, b"\n4\n")
        blanks = os.path.join(work, "blanks")
        write_file(blanks, b"   \t  \n" * (BIG // 7), b"4\n")

        # What each must write: in the dialogue, the object made in the first
        # group only; the word refused whole, and the rest of its line
        # dropped; the white space, no message at all.
        groups = PASSES // 5
        check_dialogue(dialogue, {"Please try again!": 2 * groups, "Object created!": min(groups, 1),
                                  "ERROR!  'WPFolder'": max(groups - 1, 0),
                                  "Class registered!": groups, "Class deregistered!": groups})
        check_dialogue(word, {"ERROR!  ''": 1, "Please try again!": 1})
        check_dialogue(blanks, {"!": 0})

        print(f"\n{'input':<34}{'median':>10}{'cat':>10}{'ratio':>8}{'peak RSS':>12}")
        for name, path, against_cat in [(f"dialogue, {PASSES} passes", dialogue, False),
                                        (f"one word, {BIG >> 20} MiB", word, True),
                                        (f"white space, {BIG >> 20} MiB", blanks, True)]:
            spawn(["cat", path], path)  # into the page cache
            t = median_time([TOOL], path)
            cat = median_time(["cat", path], path) if against_cat else None
            ratio = f"{t / cat:.2f}" if cat else "-"
            cat_s = f"{cat * 1000:.1f} ms" if cat else "-"
            print(f"{name:<34}{t * 1000:>7.1f} ms{cat_s:>10}{ratio:>8}{peak_kb(path):>9} KB")

        counts = syscalls(dialogue)
        # Texts per group of five passes: 6 for each menu, then the retry
        # message twice, 5 for the failed creation (its message is three),
        # 3 and 2 for the class commands; and the banner and the last menu.
        texts = (PASSES // 5) * (6 * 5 + 1 + 1 + 5 + 3 + 2) + 3 + 6
        print(f"\nsystem calls, dialogue of {PASSES} passes: " +
              ", ".join(f"{n} {c}" for n, c in sorted(counts.items(), key=lambda x: -x[1])[:6]))
        print(f"  write(2) per text written: {counts.get('write', 0) / texts:.3f}"
              f"; all calls per pass: {sum(counts.values()) / PASSES:.2f}"
              f"; bytes of input per read(2): {os.path.getsize(dialogue) / counts.get('read', 1):.0f}")

        # Instructions per pass: the difference between two runs of wrong
        # numbers, n and 2n passes, cancels start-up and exit.
        n = 2000
        small, large = os.path.join(work, "n"), os.path.join(work, "2n")
        write_file(small, b"5\n" * n, b"4\n")
        write_file(large, b"5\n" * (2 * n), b"4\n")
        per_pass = (instructions(large) - instructions(small)) / n
        print(f"user-space instructions per pass (wrong number, retry, menu): {per_pass:.0f}")

        four = os.path.join(work, "four")
        write_file(four, b"4\n")
        tool = median_time([TOOL], four, runs=301)
        true = median_time(["/bin/true"], four, runs=301)
        print(f"start-up, input 4: median {tool * 1000:.2f} ms, /bin/true {true * 1000:.2f} ms,"
              f" ratio {tool / true:.2f}")

        measure_shell_calls(work)
        measure_short_dialogue(work)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

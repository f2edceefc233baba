"""Runs the fuzzing targets one after the other, each for a bounded time, and reports what each reached.

    .venv-fuzz/bin/python fuzz/run.py [--seconds N] [--corpus DIR] [TARGET ...] [-- LIBFUZZER ARGUMENTS]

The environment is the fuzzing build's (scripts/test-extra fuzz makes it). Every target runs under atheris's
libFuzzer with AddressSanitizer, preloaded into the interpreter; a throwaway server serves the targets that need
a connection. Each target starts from its seeds, the texts of the test tables, in a temporary corpus; with
--corpus, DIR/TARGET keeps what the runs found for the next ones. A finding (crash, sanitizer report, failed
property) leaves its input in fuzz/artifacts/ and makes the run fail; input files after "--" are run once each
instead (`fuzz/run.py dates -- fuzz/artifacts/dates-crash-...` replays a finding).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import atheris
import harness

sys.path.insert(0, harness.TESTS)
from server import TestServer  # noqa: E402

FUZZ = os.path.dirname(os.path.abspath(__file__))
TARGETS = ["sql", "colon", "arrays", "dates", "bytea", "hstore", "composite", "dsn"]
ARTIFACTS = os.path.join(FUZZ, "artifacts")
# libFuzzer's closing status line: "#123456	DONE   cov: 1234 ft: 2345 corp: 345/12Kb ..."
_DONE = re.compile(r"^#(\d+)\s+DONE\s+cov: (\d+) ft: (\d+) corp: (\d+)/", re.M)


def target_environment(dsn):
    env = dict(os.environ)
    env.update(
        {
            # libFuzzer and the sanitizers' runtime, which the instrumented extension calls into.
            "LD_PRELOAD": os.path.join(atheris.path(), "asan_with_fuzzer.so"),
            # Every Python object in its own allocation, so that ASan sees the bounds of each.
            "PYTHONMALLOC": "malloc",
            # The interpreter's own allocations, left at exit, are not leaks of the driver.
            "ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1",
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
            harness.DSN_VARIABLE: dsn,
        }
    )
    return env


def run_target(name, seconds, corpus, extra, env):
    os.makedirs(ARTIFACTS, exist_ok=True)
    os.makedirs(corpus, exist_ok=True)
    log_path = os.path.join(ARTIFACTS, name + ".log")
    command = [sys.executable, os.path.join(FUZZ, name + ".py"), "-max_total_time=%d" % seconds, "-timeout=30"]
    command += ["-artifact_prefix=" + os.path.join(ARTIFACTS, name + "-")] + extra
    if all(a.startswith("-") for a in extra):  # no input files to run: fuzz, growing the corpus
        command.append(corpus)
    with open(log_path, "w") as log:
        status = subprocess.run(command, env=env, stdout=log, stderr=subprocess.STDOUT).returncode
    with open(log_path, errors="replace") as log:
        output = log.read()
    if status != 0:
        print("fuzz: %s FAILED (exit status %d); its log, %s, ends with:" % (name, status, log_path), flush=True)
        print("\n".join(output.splitlines()[-60:]), flush=True)
        return False
    done = _DONE.findall(output)
    if done:
        runs, cov, features, units = done[-1]
        print(
            "fuzz: %-10s %9s runs  coverage %5s edges  %6s features  corpus %5s inputs"
            % (name, runs, cov, features, units),
            flush=True,
        )
    else:
        print("fuzz: %s ran its inputs" % name, flush=True)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=60, help="fuzzing time of each target (default 60)")
    parser.add_argument("--corpus", help="directory keeping each target's corpus between runs")
    parser.add_argument(
        "targets", nargs="*", metavar="TARGET", help="targets to run (default: all): " + ", ".join(TARGETS)
    )
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:split])
    extra = argv[split + 1 :]
    unknown = set(args.targets) - set(TARGETS)
    if unknown:
        parser.error("unknown targets: %s" % ", ".join(sorted(unknown)))
    targets = args.targets or TARGETS
    scratch = tempfile.mkdtemp(prefix="torvane2-fuzz-")
    ok = True
    try:
        with TestServer() as server:
            env = target_environment(server.dsn())
            for name in targets:
                corpus = os.path.join(args.corpus or scratch, name)
                ok = run_target(name, args.seconds, corpus, extra, env) and ok
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""The benchmark: torvane2, asyncpg and pg8000 against the floor, a C program doing the same work on libpq alone.

Run it with bench/run, which sets up bench/.venv and builds the floor first:
    bench/run                       every workload
    bench/run fetch_ints copy_out   only these
    bench/run --list                the workloads
    bench/run --repeat 1 --drivers torvane2 --wrap "perf record -o /tmp/perf.data" fetch_ints
                                    profile one driver's child (perf report -i /tmp/perf.data)

Each repetition of each workload runs every driver once, in turn, each in a child process of its own: the child
connects and prepares its input, then times the work alone (elapsed and its own CPU time) and reports its peak
resident memory, so every driver's peak is its own. The table shows medians over the repetitions, their ratios to
the floor's and the peak memory ("+" is the growth during the work). A driver that cannot do a workload shows "n/a"
and the error.
"""

import argparse
import asyncio
import inspect
import io
import json
import os
import shlex
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOR = os.path.join(HERE, "build", "floor")

INTS = "SELECT g FROM generate_series(1, 1000000) g"
TYPES = (
    "SELECT g, g::int8 * 1000, g / 3.0::float8, (g / 7.0)::numeric(12,4), 'row ' || g, g % 2 = 0, "
    "timestamp '2024-01-01' + g * interval '1 second', date '2024-01-01' + g % 1000 "
    "FROM generate_series(1, 100000) g"
)
ARRAYS = (
    "SELECT ARRAY[g, g+1, g+2, g+3, g+4, g+5, g+6, g+7, g+8, g+9], "
    "ARRAY['a' || g, 'b' || g, 'c' || g, 'd' || g, 'e' || g], convert_to(lpad(g::text, 100, 'x'), 'UTF8') "
    "FROM generate_series(1, 100000) g"
)
COPY_ROWS = 1000000
COPY_QUERY = "SELECT g, 'row ' || g, (g + 0.5)::float8 FROM generate_series(1, %d) g" % COPY_ROWS
COPY_OUT = "COPY (%s) TO STDOUT" % COPY_QUERY
COPY_IN = "COPY bench_rows (a, b, c) FROM STDIN"
TABLE = "CREATE UNLOGGED TABLE bench_rows (a int, b text, c float8)"
INSERT = "INSERT INTO bench_rows (a, b, c) VALUES (%s, %s, %s)"
INSERT_NUMBERED = "INSERT INTO bench_rows (a, b, c) VALUES ($1, $2, $3)"
ITERSIZE = 2000
VALUES_PAGE = 100  # execute_values' default page size


def bench_rows(n):
    """The rows the INSERT workloads write; the floor formats the same ones."""
    return [(i, "row %d" % i, i + 0.5) for i in range(n)]


def copy_text(n):
    """What COPY_OUT produces: the input of the COPY IN workload."""
    return "".join("%d\trow %d\t%d.5\n" % (g, g, g) for g in range(1, n + 1)).encode()


class Workload:
    def __init__(self, name, title, floor, rows=None, data=False):
        self.name = name
        self.title = title
        self.floor = floor  # the floor's arguments
        self.rows = rows  # rows bench_rows must hold afterwards; the table is emptied before each run
        self.data = data  # the child reads the COPY data file
        self.drivers = {}  # label -> function(connection parameters) -> work


WORKLOADS = {}


def workload(name, title, floor, **kwargs):
    WORKLOADS[name] = Workload(name, title, floor, **kwargs)


workload("fetch_ints", "1,000,000 ints, fetchall", ["fetch", INTS])
workload("select1", "5,000 x SELECT 1", ["repeat", "5000", "SELECT 1"])
workload("insert", "5,000 x single-row INSERT with 3 parameters, in a transaction", ["insert", "5000"], rows=5000)
workload(
    "executemany",
    "executemany of 20,000 rows of 3 parameters, in a transaction (floor: pipeline mode)",
    ["pipeline", "20000"],
    rows=20000,
)
workload(
    "named_cursor", "named cursor iterating 1,000,000 ints, %d rows a fetch" % ITERSIZE, ["cursor", INTS, str(ITERSIZE)]
)
workload(
    "fetch_stream",
    "streamed cursor iterating 1,000,000 ints, fetchmany(%d) (floor: single-row mode)" % ITERSIZE,
    ["stream", INTS],
)
workload("fetch_types", "100,000 rows of int, int8, float8, numeric, text, bool, timestamp, date", ["fetch", TYPES])
workload("fetch_arrays", "100,000 rows of int[10], text[5], bytea of 100 bytes", ["fetch", ARRAYS])
workload("copy_out", "COPY 1,000,000 rows out to memory", ["copy_out", COPY_OUT])
workload(
    "copy_in", "COPY the same 1,000,000 rows in, in a transaction", ["copy_in", COPY_IN], rows=COPY_ROWS, data=True
)
workload(
    "values_20k",
    "execute_values of 20,000 rows, in a transaction (floor: pages of %d rows)" % VALUES_PAGE,
    ["values", "20000", str(VALUES_PAGE)],
    rows=20000,
)
workload(
    "values_100k",
    "execute_values of 100,000 rows, in a transaction (floor: pages of %d rows)" % VALUES_PAGE,
    ["values", "100000", str(VALUES_PAGE)],
    rows=100000,
)

DRIVERS = ("torvane2", "asyncpg", "pg8000")


def driver(workload_name, label):
    """Registers the function that prepares `label`'s work for a workload (outside the timing)."""

    def register(prepare):
        WORKLOADS[workload_name].drivers[label] = prepare
        return prepare

    return register


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_rows(rows, n, types):
    check(len(rows) == n, "%d rows instead of %d" % (len(rows), n))
    got = tuple(type(v).__name__ for v in rows[0])
    check(got == types, "first row has types %s, expected %s" % (got, types))


def check_arrays(rows):
    check(len(rows) == 100000, "%d rows instead of 100000" % len(rows))
    ints, texts, data = rows[0]
    check(
        list(ints) == list(range(1, 11)) and list(texts) == ["a1", "b1", "c1", "d1", "e1"],
        "first row's arrays came back as %r, %r" % (ints, texts),
    )
    check(
        isinstance(data, (bytes, memoryview, bytearray)) and len(data) == 100,
        "bytea came back as %s" % type(data).__name__,
    )


# workload -> (query, check of the fetched rows)
FETCHES = {
    "fetch_ints": (INTS, lambda rows: check_rows(rows, 1000000, ("int",))),
    "fetch_types": (
        TYPES,
        lambda rows: check_rows(rows, 100000, ("int", "int", "float", "Decimal", "str", "bool", "datetime", "date")),
    ),
    "fetch_arrays": (ARRAYS, check_arrays),
}


# -- the DB-API drivers: torvane2 and pg8000


def torvane2_connect(params):
    import torvane2

    return torvane2.connect(**params)


def pg8000_connect(params):
    import pg8000.dbapi

    return pg8000.dbapi.connect(
        user=params["user"], database=params["dbname"], unix_sock="%s/.s.PGSQL.%d" % (params["host"], params["port"])
    )


def dbapi_fetch(connect, query, checker):
    def prepare(params):
        conn = connect(params)

        def work():
            cur = conn.cursor()
            cur.execute(query)
            checker(cur.fetchall())

        return work

    return prepare


def dbapi_select1(connect):
    def prepare(params):
        conn = connect(params)
        conn.autocommit = True

        def work():
            cur = conn.cursor()
            for _ in range(5000):
                cur.execute("SELECT 1")
                cur.fetchall()

        return work

    return prepare


def dbapi_insert(connect):
    def prepare(params):
        conn = connect(params)
        rows = bench_rows(5000)

        def work():
            cur = conn.cursor()
            for row in rows:
                cur.execute(INSERT, row)
            conn.commit()

        return work

    return prepare


def dbapi_executemany(connect):
    def prepare(params):
        conn = connect(params)
        rows = bench_rows(20000)

        def work():
            conn.cursor().executemany(INSERT, rows)
            conn.commit()

        return work

    return prepare


for _label, _connect in (("torvane2", torvane2_connect), ("pg8000", pg8000_connect)):
    for _name, (_query, _checker) in FETCHES.items():
        driver(_name, _label)(dbapi_fetch(_connect, _query, _checker))
    driver("select1", _label)(dbapi_select1(_connect))
    driver("insert", _label)(dbapi_insert(_connect))
    driver("executemany", _label)(dbapi_executemany(_connect))


@driver("named_cursor", "torvane2")
def _(params):
    conn = torvane2_connect(params)

    def work():
        cur = conn.cursor("bench_cursor")
        cur.itersize = ITERSIZE
        cur.execute(INTS)
        n = sum(1 for _ in cur)
        check(n == 1000000, "%d rows" % n)
        conn.commit()

    return work


@driver("named_cursor", "pg8000")
def _(params):
    conn = pg8000_connect(params)

    def work():
        # pg8000's DB-API cursors are client-side: a server-side cursor is declared and fetched by hand.
        cur = conn.cursor()
        cur.execute("DECLARE bench_cursor NO SCROLL CURSOR FOR " + INTS)
        n = 0
        while True:
            cur.execute("FETCH FORWARD %d FROM bench_cursor" % ITERSIZE)
            rows = cur.fetchall()
            if not rows:
                break
            n += len(rows)
        check(n == 1000000, "%d rows" % n)
        conn.commit()

    return work


@driver("fetch_stream", "torvane2")
def _(params):
    conn = torvane2_connect(params)

    def work():
        cur = conn.cursor(stream=True)
        cur.itersize = ITERSIZE
        cur.execute(INTS)
        n = 0
        while rows := cur.fetchmany(ITERSIZE):
            n += len(rows)
        check(n == 1000000 and cur.rowcount == n, "%d rows" % n)
        conn.commit()

    return work


@driver("copy_out", "torvane2")
def _(params):
    conn = torvane2_connect(params)

    def work():
        out = io.BytesIO()
        conn.cursor().copy_expert(COPY_OUT, out)
        return out.tell()

    return work


@driver("copy_out", "pg8000")
def _(params):
    conn = pg8000_connect(params)

    def work():
        out = io.BytesIO()
        conn.cursor().execute(COPY_OUT, stream=out)
        return out.tell()

    return work


@driver("copy_in", "torvane2")
def _(params, data):
    conn = torvane2_connect(params)
    source = io.BytesIO(data)

    def work():
        conn.cursor().copy_from(source, "bench_rows", columns=("a", "b", "c"))
        conn.commit()

    return work


@driver("copy_in", "pg8000")
def _(params, data):
    conn = pg8000_connect(params)
    source = io.BytesIO(data)

    def work():
        conn.cursor().execute(COPY_IN, stream=source)
        conn.commit()

    return work


def torvane2_values(n):
    def prepare(params):
        from torvane2.extras import execute_values

        conn = torvane2_connect(params)
        rows = bench_rows(n)

        def work():
            execute_values(conn.cursor(), "INSERT INTO bench_rows (a, b, c) VALUES %s", rows, page_size=VALUES_PAGE)
            conn.commit()

        return work

    return prepare


driver("values_20k", "torvane2")(torvane2_values(20000))
driver("values_100k", "torvane2")(torvane2_values(100000))

# -- asyncpg


async def asyncpg_connect(params):
    import asyncpg

    return await asyncpg.connect(
        host=params["host"], port=params["port"], user=params["user"], database=params["dbname"]
    )


def asyncpg_fetch(query, checker):
    async def prepare(params):
        conn = await asyncpg_connect(params)

        async def work():
            checker(await conn.fetch(query))

        return work

    return prepare


for _name, (_query, _checker) in FETCHES.items():
    driver(_name, "asyncpg")(asyncpg_fetch(_query, _checker))


@driver("select1", "asyncpg")
async def _(params):
    conn = await asyncpg_connect(params)

    async def work():
        for _ in range(5000):
            await conn.fetch("SELECT 1")

    return work


@driver("insert", "asyncpg")
async def _(params):
    conn = await asyncpg_connect(params)
    rows = bench_rows(5000)

    async def work():
        async with conn.transaction():
            for row in rows:
                await conn.execute(INSERT_NUMBERED, *row)

    return work


def asyncpg_many(n, by_copy):
    """executemany of n rows, or copy_records_to_table of them, in a transaction."""

    async def prepare(params):
        conn = await asyncpg_connect(params)
        rows = bench_rows(n)

        async def work():
            async with conn.transaction():
                if by_copy:
                    await conn.copy_records_to_table("bench_rows", records=rows, columns=["a", "b", "c"])
                else:
                    await conn.executemany(INSERT_NUMBERED, rows)

        return work

    return prepare


driver("executemany", "asyncpg")(asyncpg_many(20000, False))
for _name, _n in (("values_20k", 20000), ("values_100k", 100000)):
    driver(_name, "asyncpg executemany")(asyncpg_many(_n, False))
    driver(_name, "asyncpg copy_records_to_table")(asyncpg_many(_n, True))


@driver("named_cursor", "asyncpg")
async def _(params):
    conn = await asyncpg_connect(params)

    async def work():
        n = 0
        async with conn.transaction():
            async for _ in conn.cursor(INTS, prefetch=ITERSIZE):
                n += 1
        check(n == 1000000, "%d rows" % n)

    return work


@driver("fetch_stream", "asyncpg")
async def _(params):
    conn = await asyncpg_connect(params)

    async def work():
        # asyncpg streams through a portal fetched a batch at a time.
        n = 0
        async with conn.transaction():
            cursor = await conn.cursor(INTS)
            while rows := await cursor.fetch(ITERSIZE):
                n += len(rows)
        check(n == 1000000, "%d rows" % n)

    return work


@driver("copy_out", "asyncpg")
async def _(params):
    conn = await asyncpg_connect(params)

    async def work():
        out = io.BytesIO()
        await conn.copy_from_query(COPY_QUERY, output=out)
        return out.tell()

    return work


@driver("copy_in", "asyncpg")
async def _(params, data):
    conn = await asyncpg_connect(params)
    source = io.BytesIO(data)

    async def work():
        async with conn.transaction():
            await conn.copy_to_table("bench_rows", source=source, columns=["a", "b", "c"])

    return work


# -- the child


def peak_kb():
    """The process's peak resident memory (VmHWM). Unlike ru_maxrss, it starts afresh at exec, so it never shows
    the parent's size."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def child(label, name, params, data_path):
    """Runs one driver's work once and prints its time and memory as one JSON line."""
    prepare = WORKLOADS[name].drivers[label]

    loop = asyncio.new_event_loop()

    def wait(value):
        return loop.run_until_complete(value) if inspect.isawaitable(value) else value

    args = [params]
    if WORKLOADS[name].data:
        with open(data_path, "rb") as f:
            args.append(f.read())
    try:
        work = wait(prepare(*args))
        base = peak_kb()
        start, cpu_start = time.perf_counter(), time.process_time()
        result = wait(work())
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
        if name == "copy_out":
            check(
                result == os.path.getsize(data_path),
                "%s bytes copied out instead of %d" % (result, os.path.getsize(data_path)),
            )
    except Exception as e:
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, str(e).strip().splitlines()[0] if str(e) else "")}))
        return
    peak = peak_kb()
    print(json.dumps({"seconds": seconds, "cpu": cpu, "base_kb": base, "peak_kb": peak}))


# -- the runner


def run_child(cmd, wrap):
    try:
        proc = subprocess.run(shlex.split(wrap) + cmd if wrap else cmd, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return {"error": "no answer within 600 seconds"}
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    error = (proc.stderr.strip().splitlines() or ["exit status %d" % proc.returncode])[-1]
    return {"error": error}


def row_count(srv):
    return int(srv.psql("SELECT count(*) FROM bench_rows").stdout)


def measure(srv, names, labels, repeat, wrap):
    params = dict(host=srv.host, port=srv.port, dbname=srv.dbname, user=srv.superuser)
    data_path = os.path.join(srv.tmpdir, "copy.data")
    if any(WORKLOADS[n].data or n == "copy_out" for n in names):
        with open(data_path, "wb") as f:
            f.write(copy_text(COPY_ROWS))
    results = {}  # (workload, label) -> list of child reports
    for name in names:
        w = WORKLOADS[name]
        runners = (
            {}
            if labels and "floor" not in labels
            else {"floor": [FLOOR, srv.dsn()] + w.floor + ([data_path] if w.data else [])}
        )
        for label in sorted(w.drivers, key=lambda label: DRIVERS.index(label.split()[0])):
            if not labels or label.split()[0] in labels:
                runners[label] = [
                    sys.executable,
                    os.path.abspath(__file__),
                    "--child",
                    label,
                    name,
                    json.dumps(params),
                    data_path,
                ]
        print("%s ..." % name, end="", flush=True, file=sys.stderr)
        for _ in range(repeat):
            for label, cmd in runners.items():
                reports = results.setdefault((name, label), [])
                if reports and "error" in reports[0]:
                    continue  # a driver that failed once is not tried again
                if w.rows is not None:
                    srv.psql("TRUNCATE bench_rows")
                report = run_child(cmd, wrap if label != "floor" else None)
                if w.rows is not None and "error" not in report and row_count(srv) != w.rows:
                    report = {"error": "bench_rows holds %d rows instead of %d" % (row_count(srv), w.rows)}
                reports.append(report)
            print(".", end="", flush=True, file=sys.stderr)
        print(file=sys.stderr)
    return results


def report(names, results, repeat):
    print(
        "medians of %d repetitions. seconds: elapsed; CPU: the client process's own CPU seconds (steadier than "
        "elapsed time on a busy machine);\nx floor: over the floor's; peak MB: the child's peak resident memory "
        "(+ its growth during the work)" % repeat
    )
    print("%-34s %9s %8s %9s %8s %18s" % ("workload / driver", "seconds", "x floor", "CPU", "x floor", "peak MB"))
    for name in names:
        print("%s: %s" % (name, WORKLOADS[name].title))
        floor = results.get((name, "floor"))
        floor_ok = floor and "error" not in floor[0]
        for (n, label), reports in results.items():
            if n != name:
                continue
            if "error" in reports[0]:
                print("  %-32s n/a: %s" % (label, reports[0]["error"]))
                continue
            line = "  %-32s" % label
            for key in ("seconds", "cpu"):
                value = statistics.median(r[key] for r in reports)
                floor_value = statistics.median(r[key] for r in floor) if floor_ok else 0
                line += " %9.4f %8s" % (value, "%.2fx" % (value / floor_value) if floor_value else "-")
            peak = statistics.median(r["peak_kb"] for r in reports) / 1024
            growth = statistics.median(r["peak_kb"] - r["base_kb"] for r in reports) / 1024
            print(line + " %18s" % ("%.1f (+%.1f)" % (peak, growth)))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), sys.argv[5])
        return
    parser = argparse.ArgumentParser(description="torvane2, asyncpg and pg8000 against libpq alone.")
    parser.add_argument("workloads", nargs="*", help="workloads to run (default: all)")
    parser.add_argument("--list", action="store_true", help="name the workloads and stop")
    parser.add_argument("--repeat", type=int, default=5, help="repetitions of each workload (default 5)")
    parser.add_argument("--drivers", default="", help="comma-separated drivers to run (floor, %s)" % ", ".join(DRIVERS))
    parser.add_argument("--wrap", default="", help="command line the drivers' children run under (e.g. perf)")
    args = parser.parse_args()
    if args.list:
        for w in WORKLOADS.values():
            print("%-14s %s" % (w.name, w.title))
        return
    unknown = [n for n in args.workloads if n not in WORKLOADS]
    if unknown:
        parser.error("unknown workloads: %s (see --list)" % ", ".join(unknown))
    names = [n for n in WORKLOADS if n in args.workloads or not args.workloads]
    labels = [d for d in args.drivers.split(",") if d]

    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from server import TestServer

    with TestServer() as srv:
        # The test server logs every statement; a benchmark measures the work, not the log.
        srv.psql("ALTER SYSTEM SET log_statement = 'none'; SELECT pg_reload_conf();")
        srv.psql(TABLE)
        results = measure(srv, names, labels, args.repeat, args.wrap)
    report(names, results, args.repeat)


if __name__ == "__main__":
    main()

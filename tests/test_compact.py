"""Large results keep their rows in a compact store: once a result with rows arrives, the engine copies its cells
out of the client library's result, which it frees, and the cursor reads them from there.

The compaction threshold (a result's memory size) is lowered here through the library's test hook,
ZRTsetCompactThreshold, reached through ctypes, so that small results are compacted too; the fault-injection
counter of ZRTResultCompact tells how many results were compacted."""

import ctypes
import gc
import io
import json
import os
import sys

import pytest

import torvane2
import torvane2.extras

LIBRARY = ctypes.CDLL(torvane2._torvane.__file__)
LIBRARY.ZRTsetCompactThreshold.argtypes = [ctypes.c_size_t]
LIBRARY.ZRTsetCompactThreshold.restype = ctypes.c_size_t
LIBRARY.ZRTfaultInject.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_int]
LIBRARY.ZRTResultGetRowCount.argtypes = [ctypes.c_void_p]
LIBRARY.ZRTResultIsBinary.argtypes = [ctypes.c_void_p, ctypes.c_int]
NEVER = 2**63  # a threshold no result reaches
FAULT_NULL = 1
COUNTING = 10**9  # an injected failure far enough away to count the compactions with


@pytest.fixture
def compacting():
    """Every result with rows is compacted while the test runs; gives the threshold setter and the count of the
    results compacted since its last call."""
    previous = LIBRARY.ZRTsetCompactThreshold(0)
    LIBRARY.ZRTfaultInject(b"ZRTResultCompact", COUNTING, FAULT_NULL)

    def compacted():
        return COUNTING - LIBRARY.ZRTfaultInject(b"ZRTResultCompact", COUNTING, FAULT_NULL)

    try:
        yield LIBRARY.ZRTsetCompactThreshold, compacted
    finally:
        LIBRARY.ZRTfaultInject(b"ZRTResultCompact", 0, 0)
        LIBRARY.ZRTsetCompactThreshold(previous)


def plain(value):
    """The value with its memoryviews (bytea) as bytes."""
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value)
    return value.tobytes() if isinstance(value, memoryview) else value


def binary_rows(cur):
    """Whether the cursor's result came in binary."""
    return LIBRARY.ZRTResultIsBinary(cur.vxresult_ptr, 0) == 1


ROWS = 1200  # enough rows for a statement to get them in binary on its next run
MANY_COLUMNS = ", ".join("g + %d" % i for i in range(120))

# Select lists over generate_series(1, ROWS) g, and whether their rows can come in binary.
CASES = {
    "ints_and_nulls": ("g, CASE WHEN g % 3 = 0 THEN NULL ELSE -g END, g::int8 * 1000000000000, g::int2", True),
    "text_empty_and_null": ("'row ' || g, CASE WHEN g % 4 = 0 THEN '' WHEN g % 4 = 1 THEN NULL END, 'héllo'", True),
    "bytea_with_zero_bytes": (r"decode(lpad(to_hex(g), 8, '0'), 'hex'), '\x00ff00'::bytea, ''::bytea", True),
    "arrays": ("ARRAY[g, NULL, -g], ARRAY['a' || g, '', NULL, 'q\"'], '{{1,2},{3,4}}'::int[], '{}'::text[]", True),
    "floats_dates_timestamps": (
        "g / 3.0::float8, date '2024-01-01' + g, timestamp '2024-01-01' + g * interval '1.5 s', g % 2 = 0",
        True,
    ),
    "numeric_and_timestamptz": (
        "(g / 7.0)::numeric(12, 4), timestamptz '2024-01-01 00:00+02' + g * interval '1 h'",
        False,
    ),
    "wide_rows": ("repeat('x', g * 37 % 3000), repeat('é', g % 50)", True),
    "many_columns": (MANY_COLUMNS, True),
    "all_null": ("NULL::int, NULL::text", True),
}


@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_values_are_those_of_the_library_result(conn, compacting, case, binary):
    set_threshold, compacted = compacting
    select_list, binary_capable = CASES[case]
    if binary and not binary_capable:
        pytest.skip("the statement's rows stay in text")
    conn.autocommit = True
    cur = conn.cursor()

    def fetch(threshold, marker):
        # A statement text of its own: its first run comes in text, the next one in binary.
        query = "SELECT %s FROM generate_series(1, %d) g -- %s" % (select_list, ROWS, marker)
        set_threshold(threshold)
        for _ in range(2 if binary else 1):
            cur.execute(query)
            rows = plain(cur.fetchall())
        assert binary_rows(cur) == binary
        return rows

    expected = fetch(NEVER, "kept")
    assert compacted() == 0
    assert fetch(0, "compacted") == expected
    assert compacted() == (2 if binary else 1)


def test_scroll_fetchmany_and_the_result_state(conn, compacting):
    _, compacted = compacting
    n = 10000  # the rows of several blocks
    expected = [(g, str(g)) for g in range(1, n + 1)]
    cur = conn.cursor()
    cur.execute("SELECT g, g::text AS t FROM generate_series(1, %s) g", (n,))
    assert compacted() == 1
    assert cur.rowcount == n and cur.rownumber == 0
    assert cur.statusmessage == "SELECT %d" % n
    assert [(c.name, c.type_code) for c in cur.description] == [("g", 23), ("t", 25)]
    assert cur.fetchall() == expected
    assert cur.fetchone() is None and cur.rownumber == n
    cur.scroll(0, "absolute")
    batches = []
    while batch := cur.fetchmany(3001):
        batches.append(batch)
    assert [len(b) for b in batches] == [3001, 3001, 3001, 997]
    assert sum(batches, []) == expected
    cur.scroll(-5000)
    assert cur.rownumber == 5000 and cur.fetchone() == expected[5000]
    cur.scroll(4095, "absolute")
    assert cur.fetchmany(3) == expected[4095:4098]
    with pytest.raises((torvane2.ProgrammingError, IndexError)):
        cur.scroll(n, "absolute")
    assert cur.fetchone() == expected[4098]
    assert list(cur)[-1] == expected[-1]


@pytest.mark.parametrize(
    "factory, row",
    [
        (torvane2.extras.DictCursor, lambda r: list(r.items())),
        (torvane2.extras.RealDictCursor, lambda r: list(r.items())),
        (torvane2.extras.NamedTupleCursor, lambda r: r._asdict()),
    ],
)
def test_row_factories(conn, compacting, factory, row):
    set_threshold, compacted = compacting
    query = "SELECT g AS a, CASE WHEN g % 2 = 0 THEN NULL ELSE 'x' || g END AS b FROM generate_series(1, 5000) g"
    cur = conn.cursor(cursor_factory=factory)
    set_threshold(NEVER)
    cur.execute(query)
    expected = [row(r) for r in cur.fetchall()]
    set_threshold(0)
    cur.execute(query)
    assert compacted() == 1
    assert [row(r) for r in cur.fetchall()] == expected
    cur.scroll(2500, "absolute")
    assert row(cur.fetchone()) == expected[2500]


def test_python_caster_raising_midway(conn, compacting):
    _, compacted = compacting
    raised = []

    def cast(value, cur):
        if value == "6000" and not raised:
            raised.append(value)
            raise ValueError("no 6000")
        return None if value is None else int(value) * 10

    cur = conn.cursor()
    torvane2._torvane.register_type(torvane2._torvane.new_type((23,), "TENFOLD", cast), cur)
    cur.execute("SELECT g, 'x' FROM generate_series(1, 10000) g")
    assert compacted() == 1
    enabled = gc.isenabled()
    with pytest.raises(ValueError, match="no 6000"):
        cur.fetchall()
    assert gc.isenabled() == enabled
    assert cur.rownumber == 6000  # past the row that failed
    assert cur.fetchone() == (60010, "x")
    cur.scroll(0, "absolute")
    assert cur.fetchall() == [(g * 10, "x") for g in range(1, 10001)]


def test_other_statements_and_cursors(conn, compacting):
    _, compacted = compacting
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE kept (a int, b text)")
    cur.execute("INSERT INTO kept SELECT g, 'b' || g FROM generate_series(1, 3000) g")
    assert cur.rowcount == 3000 and cur.statusmessage == "INSERT 0 3000"
    cur.execute("INSERT INTO kept VALUES (0, 'zero') RETURNING a, b")
    assert cur.fetchall() == [(0, "zero")] and cur.statusmessage == "INSERT 0 1"
    out = io.StringIO()
    cur.copy_expert("COPY (SELECT a FROM kept WHERE a < 3 ORDER BY a) TO STDOUT", out)
    assert out.getvalue() == "0\n1\n2\n"
    # executemany keeps the rows each statement returned, put back together
    cur.executemany(
        "SELECT a, b FROM kept WHERE a BETWEEN %s AND %s ORDER BY a", [(1, 3), (2998, 3000)], returning=True
    )
    assert cur.fetchall() == [(a, "b%d" % a) for a in (1, 2, 3, 2998, 2999, 3000)]
    # a named cursor's FETCH results
    named = conn.cursor("compacted")
    named.itersize = 700
    named.execute("SELECT a FROM kept WHERE a > 0 ORDER BY a")
    assert named.fetchmany(1000) == [(a,) for a in range(1, 1001)]
    assert [r[0] for r in named] == list(range(1001, 3001))
    named.close()
    # the rows of a result given out as the library's own result
    cur.execute("SELECT a FROM kept")
    assert LIBRARY.ZRTResultGetRowCount(cur.vxresult_ptr) == 3001
    assert len(cur.fetchall()) == 3001
    assert compacted() >= 5


def test_streamed_and_asynchronous_cursors(conn, dsn, compacting):
    _, compacted = compacting
    expected = [(g,) for g in range(1, 3001)]
    cur = conn.cursor(stream=True)
    cur.execute("SELECT generate_series(1, 3000)")
    assert cur.fetchall() == expected
    aconn = torvane2.connect(dsn, async_=True)
    try:
        torvane2.extras.wait_select(aconn)
        acur = aconn.cursor()
        acur.execute("SELECT generate_series(1, 3000)")
        torvane2.extras.wait_select(aconn)
        assert compacted() == 1
        assert acur.rowcount == 3000 and acur.fetchall() == expected
    finally:
        aconn.close()


def test_running_out_of_memory_keeps_the_library_result(conn, compacting):
    cur = conn.cursor()
    LIBRARY.ZRTfaultInject(b"ZRTResultCompact", 1, FAULT_NULL)
    cur.execute("SELECT g, NULL FROM generate_series(1, 5000) g")
    assert LIBRARY.ZRTfaultInject(b"ZRTResultCompact", 0, 0) == 0  # it fired
    assert LIBRARY.ZRTResultGetRowCount(cur.vxresult_ptr) == 5000
    assert cur.fetchall() == [(g, None) for g in range(1, 5001)]


PEAK = """
import ctypes, json, os, sys
import torvane2

library = ctypes.CDLL(torvane2._torvane.__file__)
library.ZRTsetCompactThreshold.argtypes = [ctypes.c_size_t]
libpq = ctypes.CDLL("libpq.so.5")
libpq.PQresultMemorySize.argtypes = [ctypes.c_void_p]
libpq.PQresultMemorySize.restype = ctypes.c_size_t

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

def aligned(size):
    return -(-size // 16) * 16

query = "SELECT g FROM generate_series(1, 500000) g"
conn = torvane2.connect(os.environ["DSN"])
cur = conn.cursor()
cur.execute("SELECT g FROM generate_series(1, 1000) g")
cur.fetchall()
base = peak()
cur.execute(query)
rows = cur.fetchall()
growth = peak() - base
size = sys.getsizeof(rows) + sum(aligned(sys.getsizeof(r)) + aligned(sys.getsizeof(r[0])) for r in rows)
del rows
library.ZRTsetCompactThreshold(2**63)
cur.execute(query)
print(json.dumps({"growth": growth, "rows": size, "result": libpq.PQresultMemorySize(cur.vxresult_ptr)}))
"""


def test_peak_memory_of_a_large_fetchall(run_child):
    # The rows' objects, and a fraction of what the library's result would have added to them.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer keeps freed memory in quarantine: resident memory tells nothing here")
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("a debug interpreter pads each allocation beyond the objects' sizes")
    report = json.loads(run_child(PEAK).strip().splitlines()[-1])
    assert report["result"] > 10 * 2**20  # above the default threshold
    assert report["growth"] < report["rows"] + report["result"] / 2, report

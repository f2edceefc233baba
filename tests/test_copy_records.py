"""cursor.copy_records: Python rows stored through COPY, by the blocking cursor and by torvane2.aio's. Every value type
written with it reads back as the same value written with execute(); bad values, failing iterators, wrong rows and
wrong names each fail the whole call and leave the connection usable; pandas' to_sql through extras.to_sql_copy."""

import asyncio
import datetime as dt
import inspect
import os
import re
import uuid
from decimal import Decimal

import pytest

import torvane2
import torvane2.aio as aio
from torvane2 import errors
from torvane2 import extensions as ext
from torvane2.extras import Json, UUID_adapter

UTC = dt.timezone.utc
EAST = dt.timezone(dt.timedelta(hours=5, minutes=30))
ODD = dt.timezone(-dt.timedelta(hours=1, minutes=1, seconds=1))
ESCAPES = "tab\t newline\n return\r backslash\\ quote' double\" \\N \\. comma, braces{} parens()"


class Money:
    """A type of the test's own, adapted to a string literal."""

    def __init__(self, cents):
        self.cents = cents


class Point:
    """A type whose literal is an expression: copy_records can't take it."""


# (column type, values): each is written with None after it, by copy_records and by execute.
ROUND_TRIP = [
    ("bool", [True, False]),
    ("int8", [0, -(2**63), 2**63 - 1]),
    ("numeric", [10**40, -(10**40) + 1, Decimal("-0.000001"), Decimal("1E+30"), Decimal("NaN"), Decimal("-Infinity")]),
    ("float8", [1.5, -0.1, -0.0, 1 / 3, 1e16, 5e-324, 1e300, float("inf"), float("-inf"), float("nan"), 123456789.125]),
    ("numeric", [1.5, 0.1, 0.0, -0.0, 1 / 3, 1e16]),
    ("text", ["", ESCAPES, "é € 😀", "\\"]),
    ("bytea", [b"", bytes(range(256)), bytearray(b"\\x'"), memoryview(b"\x00\t\n")]),
    ("date", [dt.date(1, 1, 1), dt.date(2024, 2, 29), dt.date(9999, 12, 31)]),
    ("time", [dt.time(0, 0), dt.time(23, 59, 59, 999999)]),
    ("timetz", [dt.time(12, 30, tzinfo=EAST), dt.time(1, 2, 3, 4, tzinfo=UTC)]),
    ("timestamp", [dt.datetime(1, 1, 1), dt.datetime(2024, 1, 2, 3, 4, 5, 6)]),
    ("timestamptz", [dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=EAST), dt.datetime(1999, 12, 31, tzinfo=ODD)]),
    ("interval", [dt.timedelta(0), dt.timedelta(days=-1, seconds=1, microseconds=1), dt.timedelta(days=999999)]),
    ("uuid", [uuid.UUID(int=0), uuid.UUID("12345678-9abc-def0-fedc-ba9876543210")]),
    ("int[]", [[], [1, None, 3], [[1, 2], [None, 4]]]),
    ("text[]", [["", "a,b", 'q"', "b\\s", "NULL", None, "{x}", " sp ", ESCAPES]]),
    ("float8[]", [[1.5, float("inf"), float("nan")]]),
    ("timestamptz[]", [[dt.datetime(2024, 1, 2, tzinfo=EAST), None]]),
    ("bytea[]", [[b"\\", b"", None]]),
    ("jsonb", [Json({"a": [1, 't\t\\"é'], "b": None}), Json([]), Json("x")]),
    ("tv_pair", [(1, 'a,b"c\\'), (None, None), (2, ""), (3, ESCAPES)]),
    ("text", [Money(150), Money(-5)]),
    ("int", [ext.AsIs("42"), ext.AsIs(" -7")]),
]


def readable(rows):
    """The rows as comparable text: bytea as bytes (in arrays too), NaN equal to NaN."""

    def value(v):
        if isinstance(v, memoryview):
            return bytes(v)
        return [value(item) for item in v] if isinstance(v, list) else v

    return repr([tuple(value(v) for v in row) for row in rows])


@pytest.fixture
def adapters():
    """Adapters for the test's own types and for UUID; the registry is restored afterwards."""
    saved = dict(ext.adapters)
    ext.register_adapter(Money, lambda m: ext.QuotedString("$%d.%02d" % divmod(m.cents, 100)))
    ext.register_adapter(Point, lambda p: ext.AsIs("point(1, 2)"))
    ext.register_adapter(uuid.UUID, UUID_adapter)
    yield
    ext.adapters.clear()
    ext.adapters.update(saved)


class Awaited:
    """A torvane2.aio connection or cursor used from plain code: its coroutine methods run to their end on the loop."""

    def __init__(self, loop, target):
        object.__setattr__(self, "_loop", loop)
        object.__setattr__(self, "_target", target)

    def __getattr__(self, name):
        value = getattr(self._target, name)
        if name == "cursor":
            return lambda *args, **kwargs: Awaited(self._loop, value(*args, **kwargs))
        if inspect.iscoroutinefunction(value):
            return lambda *args, **kwargs: self._loop.run_until_complete(value(*args, **kwargs))
        return value

    def __setattr__(self, name, value):
        setattr(self._target, name, value)


@pytest.fixture(params=["blocking", "aio"])
def any_conn(request, dsn):
    """A connection of each API: a blocking one, and a torvane2.aio one used through Awaited."""
    if request.param == "blocking":
        conn = torvane2.connect(dsn)
        yield conn
        conn.close()
        return
    loop = asyncio.new_event_loop()
    conn = loop.run_until_complete(aio.connect(dsn))
    try:
        yield Awaited(loop, conn)
    finally:
        loop.run_until_complete(conn.close())
        loop.close()


@pytest.fixture
def pair_type(any_conn):
    cur = any_conn.cursor()
    cur.execute("CREATE TYPE pg_temp.tv_pair AS (a int, b text)")
    any_conn.commit()


@pytest.mark.parametrize("key_type", ["int", "oid"])  # oid has no binary writer: the text format throughout
@pytest.mark.parametrize("column, values", ROUND_TRIP, ids=[c for c, _ in ROUND_TRIP])
def test_round_trip(any_conn, adapters, pair_type, column, values, key_type):
    """Each value, and NULL, reads back as execute() stores it, in the binary format where the column's type and the
    values allow it, else in the text format."""
    cur = any_conn.cursor()
    column = column.replace("tv_pair", "pg_temp.tv_pair")
    cur.execute(
        "CREATE TEMP TABLE tv_copied (id %s, v %s); CREATE TEMP TABLE tv_inserted (LIKE tv_copied)" % (key_type, column)
    )
    rows = list(enumerate(values + [None]))
    assert cur.copy_records("tv_copied", rows) == len(rows) == cur.rowcount
    for row in rows:
        cur.execute("INSERT INTO tv_inserted VALUES (%s, %s)", row)
    stored = []
    for table in ("tv_copied", "tv_inserted"):
        cur.execute("SELECT v FROM %s ORDER BY id" % table)
        stored.append(readable(cur.fetchall()))
    assert stored[0] == stored[1]


BINARY = "COPY tv_typed(a,b,c) FROM stdin WITH (FORMAT binary)"
TEXT = "COPY tv_typed(a,b,c) FROM stdin WITH DELIMITER AS '\t' NULL AS '\\N'"


@pytest.mark.parametrize(
    "first, statement",
    [
        ((1, "a", dt.date(2024, 1, 1)), BINARY),
        ((None, None, None), BINARY),
        (("1", "a", dt.date(2024, 1, 1)), TEXT),  # a str for an int column: only the text format takes it
        ((1, "a", "2024-01-01"), TEXT),
    ],
)
def test_format_chosen_by_first_row(trace, first, statement):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_typed (a int, b text, c date)")
    t.mark()
    assert cur.copy_records("tv_typed", [first, (2, "b", dt.date(2024, 1, 2))], ["a", "b", "c"]) == 2
    assert statement in t.statements()
    cur.execute("SELECT * FROM tv_typed WHERE a = 2")
    assert cur.fetchall() == [(2, "b", dt.date(2024, 1, 2))]


def test_dicts_registered_as_json(conn, adapters):
    """A dict written with the adapter registered for it, Json: as its JSON text."""
    ext.register_adapter(dict, Json)
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_docs (a jsonb, b json[])")
    doc = {"k": "tab\t and \\", "n": [1, None]}
    cur.copy_records("tv_docs", [(doc, [doc, None])])
    cur.execute("SELECT a, b FROM tv_docs")
    assert cur.fetchone() == (doc, [doc, None])


@pytest.mark.parametrize("encoding", ["UTF8", "LATIN9"])
def test_client_encoding(conn, encoding):
    conn.set_client_encoding(encoding)
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_words (a text, b text[])")
    cur.copy_records("tv_words", [("€ ü\t",)], ["a"])  # binary
    cur.copy_records("tv_words", [("ü €", ["€", "ü"])], ["a", "b"])  # text: text[] has no binary writer
    cur.execute("SELECT a, b FROM tv_words ORDER BY b NULLS FIRST")
    assert cur.fetchall() == [("€ ü\t", None), ("ü €", ["€", "ü"])]


def test_columns_and_chunks(any_conn):
    """A column list (any iterable of names, quoted or not) and chunks of a few rows: every row arrives, in order."""
    cur = any_conn.cursor()
    cur.execute('CREATE TEMP TABLE tv_cols (a int, "Mixed Case" text, c int DEFAULT 7)')
    rows = [(i, str(i)) for i in range(1000)]
    assert cur.copy_records("tv_cols", iter(rows), iter(['"Mixed Case"', "a"][::-1]), size=3) == 1000
    cur.execute('SELECT a, "Mixed Case", c FROM tv_cols ORDER BY a')
    assert cur.fetchall() == [(i, str(i), 7) for i in range(1000)]
    assert cur.copy_records("tv_cols", [], ["a"]) == 0


def bad_rows(bad, at=50_000, n=100_000):
    for i in range(n):
        yield (i, "row %d" % i) if i != at else bad


def failing_rows(exc):
    yield from bad_rows(None, n=3000)
    raise exc("the source failed")


# (what makes the rows copied, (the error, its message) or a dict of them by format)
MISMATCH = "value where the binary format, chosen from the first row's values, takes"
FAILURES = [
    (lambda: bad_rows((1, "NUL\0here")), (ValueError, "row 50001, column 2: a string can't hold a NUL character")),
    (lambda: bad_rows((2**40, "y")), (errors.NumericValueOutOfRange, 'value "1099511627776" is out of range for type')),
    (
        lambda: bad_rows(("x", "y")),
        {
            "text": (errors.InvalidTextRepresentation, 'invalid input syntax for type oid: "x"'),
            "binary": (TypeError, "row 50001, column 1: a 'str' " + MISMATCH + " an int"),
        },
    ),
    (
        lambda: bad_rows((1, Point())),
        {
            "text": (TypeError, "can't copy a value of type 'Point': its adapter gives b'point(1, 2)'"),
            "binary": (TypeError, "row 50001, column 2: a 'Point' " + MISMATCH + " a str"),
        },
    ),
    (lambda: bad_rows((1,)), (ValueError, "row 50001 has 1 values, 2 expected")),
    (lambda: bad_rows(None), (TypeError, "row 50001 is a 'NoneType', not a sequence")),
    (lambda: failing_rows(RuntimeError), (RuntimeError, "the source failed")),
    (lambda: failing_rows(KeyboardInterrupt), (KeyboardInterrupt, "the source failed")),
]


@pytest.mark.parametrize("rows, expected", FAILURES)
@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("format, key_type", [("binary", "int"), ("text", "oid")])  # oid: no binary writer
def test_failure_stores_nothing(any_conn, adapters, rows, expected, autocommit, format, key_type):
    """The error of the failure itself; nothing of the call is stored and the connection goes on."""
    error, message = expected[format] if isinstance(expected, dict) else expected
    conn = any_conn
    cur = conn.cursor()
    cur.execute("CREATE TABLE tv_target (a %s, b text)" % key_type)
    conn.commit()
    try:
        conn.autocommit = autocommit
        cur.copy_records("tv_target", [(1, "before")])
        with pytest.raises(error, match=re.escape(message)):
            cur.copy_records("tv_target", rows(), ["a", "b"], size=1000)
        if not autocommit:
            assert conn.info.transaction_status == ext.TRANSACTION_STATUS_INERROR
            conn.rollback()
        cur.execute("SELECT b FROM tv_target")
        assert cur.fetchall() == ([("before",)] if autocommit else [])
    finally:
        conn.rollback()
        conn.autocommit = True
        cur.execute("DROP TABLE tv_target")


@pytest.mark.parametrize(
    "table, columns, error",
    [
        ("tv_nowhere", None, errors.UndefinedTable),
        ("tv_named", ["a", "nowhere"], errors.UndefinedColumn),
        ("tv_named; DROP TABLE x", None, ValueError),
        ("tv_named", ["a) TO PROGRAM 'x'; --"], ValueError),
        ("tv_named", ["a", "a"], errors.DuplicateColumn),
    ],
)
def test_wrong_names(any_conn, table, columns, error):
    cur = any_conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_named (a int)")
    any_conn.commit()
    with pytest.raises(error):
        cur.copy_records(table, [(1, 2)], columns)
    any_conn.rollback()
    cur.execute("SELECT count(*) FROM tv_named")
    assert cur.fetchone() == (0,)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("tv_any", 5), {}, TypeError),  # not iterable
        (("tv_any", []), {"size": 0}, ValueError),
        (("tv_any", [], 5), {}, TypeError),  # columns not iterable
    ],
)
def test_bad_arguments(cur, args, kwargs, error):
    with pytest.raises(error):
        cur.copy_records(*args, **kwargs)


def test_closed_cursor(cur):
    cur.close()
    with pytest.raises(torvane2.InterfaceError):
        cur.copy_records("tv_any", [(1,)])


def test_aio_cancelled_task_ends_the_copy(run_child):
    """A task cancelled while its copy_records sends rows raises CancelledError; the COPY ends on the server with
    nothing stored, and the connection goes on."""
    out = run_child(
        """
        import asyncio, itertools, os
        import torvane2.aio as aio

        async def main():
            conn = await aio.connect(os.environ["DSN"])
            conn.autocommit = True
            cur = conn.cursor()
            await cur.execute("CREATE TEMP TABLE tv_endless (a int, b text)")
            task = asyncio.ensure_future(cur.copy_records("tv_endless", ((i, "row") for i in itertools.count())))
            await asyncio.sleep(0.3)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                print("cancelled")
            await cur.execute("SELECT count(*) FROM tv_endless")
            print(await cur.fetchone())

        asyncio.run(main())
        """
    )
    assert out == "cancelled\n(0,)\n"


def test_numpy_scalars(conn):
    """numpy scalars without an adapter are written as their Python values; NaT as NULL."""
    np = pytest.importorskip("numpy")
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_np (a int8, b float8, c bool, d timestamp, e int8[])")
    rows = [
        (np.int64(2**62), np.float32(0.5), np.bool_(True), np.datetime64("2024-01-02T03:04:05.000006"), [np.int16(3)]),
        (np.int8(-1), np.float64("nan"), np.bool_(False), np.datetime64("NaT"), [np.uint32(2**32 - 1)]),
    ]
    cur.copy_records("tv_np", rows)
    cur.execute("SELECT * FROM tv_np")
    assert readable(cur.fetchall()) == readable(
        [
            (2**62, 0.5, True, dt.datetime(2024, 1, 2, 3, 4, 5, 6), [3]),
            (-1, float("nan"), False, None, [2**32 - 1]),
        ]
    )


def test_memory_stays_flat(run_child):
    """Two million rows from a generator: the process's peak memory grows by a few megabytes at most."""
    out = run_child(
        """
        import os, torvane2

        def peak_kb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE tv_many (a int, b text, c float8)")
        cur.copy_records("tv_many", ((i, "row %d" % i, i / 4) for i in range(1000)))
        before = peak_kb()
        n = cur.copy_records("tv_many", ((i, "row %d" % i, i / 4) for i in range(2_000_000)))
        print(n, peak_kb() - before)
        """,
        timeout=300,
    )
    count, grown = out.split()
    assert count == "2000000"
    assert int(grown) < 16 * 1024 or "libasan" in os.environ.get("LD_PRELOAD", ""), out


def test_pandas_to_sql_copy(dsn):
    """DataFrame.to_sql through extras.to_sql_copy: NaN, NaT and None as NULL, time zones kept, numpy values exact."""
    pd = pytest.importorskip("pandas")
    sa = pytest.importorskip("sqlalchemy")
    from torvane2.extras import to_sql_copy

    engine = sa.create_engine(sa.URL.create("quillora+torvane2", query=ext.parse_dsn(dsn)))
    frame = pd.DataFrame(
        {
            "Id": pd.Series([1, 2, 3], dtype="int64"),
            "small": pd.array([None, 7, -8], dtype="Int64"),
            "ratio": [0.1, float("nan"), None],
            "flag": [True, False, True],
            "label": ["tab\there", None, "é"],
            "aware": pd.to_datetime(["2024-01-02 03:04:05.000006", None, "1999-12-31"], format="ISO8601").tz_localize(
                "Europe/Paris"
            ),
            "naive": pd.to_datetime(["2024-01-02 03:04:05", "NaT", "2000-02-29"], format="ISO8601"),
            "amount": [Decimal("1.25"), None, Decimal("-3")],  # an object column: text
        }
    )
    try:
        with engine.begin() as c:
            assert frame.to_sql("tv frame", c, index=False, method=to_sql_copy) == 3
        with engine.connect() as c:
            stored = c.exec_driver_sql('SELECT * FROM "tv frame" ORDER BY "Id"').fetchall()
        paris = frame["aware"].dt.tz
        assert [tuple(r) for r in stored] == [
            (
                1,
                None,
                0.1,
                True,
                "tab\there",
                dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=paris),
                dt.datetime(2024, 1, 2, 3, 4, 5),
                "1.25",
            ),
            (2, 7, None, False, None, None, None, None),
            (3, -8, None, True, "é", dt.datetime(1999, 12, 31, tzinfo=paris), dt.datetime(2000, 2, 29), "-3"),
        ]
    finally:
        with engine.begin() as c:
            c.exec_driver_sql('DROP TABLE IF EXISTS "tv frame"')
        engine.dispose()


@pytest.mark.parametrize("key_type", ["int", "oid"])  # the binary format, the text one
def test_value_code_emptying_the_rows(run_child, key_type):
    """A tzinfo whose utcoffset() empties the rows while they are formatted: a clear error, nothing stored."""
    out = run_child(
        """
        import datetime as dt, os, torvane2

        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE tv_mutated (k %s, a timestamptz, b text)")
        conn.commit()

        class Emptying(dt.tzinfo):
            def utcoffset(self, when):
                for row in rows:
                    row.clear()
                return dt.timedelta(0)

        rows = [[1, dt.datetime(2020, 1, 1, tzinfo=Emptying()), "b" * 100]]
        try:
            cur.copy_records("tv_mutated", rows)
        except RuntimeError as e:
            print(e)
        conn.rollback()
        cur.execute("SELECT count(*) FROM tv_mutated")
        print(cur.fetchone()[0])
        """
        % key_type
    )
    assert out.splitlines() == ["copy_records: row 1 changed size while it was being copied", "0"]

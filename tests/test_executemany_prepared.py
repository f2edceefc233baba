"""executemany sends parameter sets of the built-in types apart from one prepared statement: whatever the values,
the outcome (error, row count, query, status, notices, transaction, stored rows, returned rows) is the one of
running execute() for each set, and the statement text the server runs carries no value."""

import asyncio
import datetime
import decimal
import inspect
import random
import uuid

import pytest

import torvane2
import torvane2.aio as aio
from torvane2 import extensions, extras

TABLE = "ep_rows"
COLUMNS = {
    "i": "int",
    "n": "numeric",
    "f": "float8",
    "f4": "float4",
    "bo": "bool",
    "by": "bytea",
    "d": "date",
    "t": "time",
    "tz": "timetz",
    "ts": "timestamp",
    "tstz": "timestamptz",
    "iv": "interval",
    "u": "uuid",
    "j": "json",
    "e": "ep_mood",
    "ip": "inet",
    "x": "text",
    "v": "varchar(3)",
    "c": "char(4)",
}


@pytest.fixture
def db(dsn):
    """A connection with a fresh table of many types, whose trigger sends a notice for each row, and a table
    whose deferred check fails at COMMIT."""
    conn = torvane2.connect(dsn)
    extras.register_uuid(conn_or_curs=conn)
    cur = conn.cursor()
    cur.execute(
        "DROP TABLE IF EXISTS %s; DROP TABLE IF EXISTS ep_deferred; DROP TYPE IF EXISTS ep_mood;"
        "CREATE TYPE ep_mood AS ENUM ('sad', 'ok');"
        "CREATE TABLE %s (k int PRIMARY KEY, %s);"
        "CREATE OR REPLACE FUNCTION ep_notice() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE NOTICE 'stored %%', NEW.k; RETURN NEW; END$$;"
        "CREATE TRIGGER ep_notice BEFORE INSERT ON %s FOR EACH ROW EXECUTE FUNCTION ep_notice();"
        "CREATE TABLE ep_deferred (k int PRIMARY KEY, up int REFERENCES ep_deferred DEFERRABLE INITIALLY DEFERRED)"
        % (TABLE, TABLE, ", ".join("%s %s" % c for c in COLUMNS.items()), TABLE)
    )
    conn.commit()
    yield conn
    conn.rollback()
    conn.cursor().execute("DROP TABLE %s; DROP TABLE ep_deferred; DROP TYPE ep_mood" % TABLE)
    conn.commit()
    conn.close()


def outcome(conn, run):
    """What run(cursor) leaves, then what COMMIT says and the rows stored."""
    cur = conn.cursor()
    cur.execute("DELETE FROM %s; DELETE FROM ep_deferred" % TABLE)
    conn.commit()
    del conn.notices[:]
    cur = conn.cursor()
    error = rowcount = returned = None
    try:
        rowcount, returned = run(cur)
    except Exception as e:
        error = (type(e), getattr(e, "vxcode", None), str(e))
    state = (cur.rowcount if rowcount is None else rowcount, cur.query, cur.statusmessage, returned)
    notices = list(conn.notices)
    try:
        conn.commit()
        committed = True
    except torvane2.Error as e:
        committed = (type(e), e.vxcode, str(e))
    cur.execute("SELECT * FROM %s ORDER BY k" % TABLE)
    rows = [tuple(bytes(v) if isinstance(v, memoryview) else v for v in row) for row in cur.fetchall()]
    cur.execute("SELECT count(*) FROM ep_deferred")
    rows.append(cur.fetchone())
    conn.rollback()
    return error, repr(state), notices, committed, repr(rows)  # repr: NaN equals itself


def one_by_one(query, sets, returning):
    def run(cur):
        total, returned = 0, []
        for params in sets:
            cur.execute(query, params)
            total = -1 if -1 in (total, cur.rowcount) else total + cur.rowcount
            if returning:
                returned += cur.fetchall()
        return total, (returned, cur.description[0].name) if returning else None

    return run


def together(query, sets, returning):
    def run(cur):
        cur.executemany(query, sets, **({"returning": True} if returning else {}))
        return None, (cur.fetchall(), cur.description[0].name) if returning else None

    return run


class Awaited:
    """A torvane2.aio connection (or cursor) used through plain calls, each awaited on the test's own loop: the
    outcome of its executemany is read as the blocking one's is."""

    def __init__(self, loop, target):
        self._loop = loop
        self._target = target

    def __getattr__(self, name):
        value = getattr(self._target, name)
        if inspect.iscoroutinefunction(value):
            return lambda *args: self._loop.run_until_complete(value(*args))
        if name == "cursor":
            return lambda: Awaited(self._loop, value())
        return value


@pytest.fixture
def aio_db(db, dsn):
    """An asynchronous connection to the database of `db`."""
    loop = asyncio.new_event_loop()
    conn = loop.run_until_complete(aio.connect(dsn))
    extras.register_uuid(conn_or_curs=conn.connection)
    yield Awaited(loop, conn)
    loop.run_until_complete(conn.close())
    loop.close()


def insert(column, values):
    return "INSERT INTO %s (k, %s) VALUES (%%s, %%s)" % (TABLE, column), list(enumerate(values))


BIG = 2**63 + 5
CASES = {
    "ints": insert("i", [0, -1, 2**31 - 1, -(2**31), None, 7]),
    "int8-into-int-out-of-range": insert("i", [1, 2**31]),
    "int-above-2**63": insert("n", [BIG, -BIG, 2**63 - 1, -(2**63)]),
    "floats-into-numeric": insert("n", [0.1, 1e16, -2.5, 1 / 3, 1e-7, 1e-4, 123.0, 999999999999999.9, 5e-324]),
    # numbers of every magnitude and length of digits: their digits are repr()'s
    "many-floats-into-numeric": insert(
        "n",
        [
            round(r.uniform(-1, 1) * 10 ** r.randint(-6, 17), r.randint(0, 18))
            for r in [random.Random(7)]
            for _ in range(3000)
        ],
    ),
    "floats": insert("f", [0.1, 1e300, -0.0, float("inf"), float("-inf")]),
    "float-nan": insert("f", [float("nan")]),
    # floats where the statement only assigns them to a column: float8 where it is one
    "floats-into-float8": insert(
        "f", [0.1, 1 / 3, 1e308, 5e-324, -2.5, 1e16, 123.0, float("nan"), -0.0, float("-inf")]
    ),
    "floats-into-float4": insert("f4", [0.1, 1 / 3, 16777217.0, 3.4e38, 1e-45]),
    "floats-into-int": insert("i", [2.5, 3.5, -2.5, 0.49999999999999994]),  # numeric rounds half away from zero
    "floats-into-text": insert("x", [0.1, 1e16, 1e-7, 2.5]),
    "mixed-none-int-float-into-float8": insert("f", [None, 1, 2.5, None, 2**40, 0.1, 2**70, -0.0, 7]),
    "floats-in-expressions": ("INSERT INTO %s (k, f, i) VALUES (%%s, %%s + 1, round(%%s))" % TABLE, [(1, 0.1, 2.5)]),
    "floats-in-function-call": ("INSERT INTO %s (k, i) VALUES (%%s, round(%%s))" % TABLE, [(1, 2.5), (2, -0.5)]),
    "floats-after-parentheses": ("INSERT INTO %s (k, n) VALUES (%%s, (2)^%%s)" % TABLE, [(1, 0.5)]),
    "floats-multi-row-values": ("INSERT INTO %s (k, i) VALUES (%%s, %%s), (%%s, %%s)" % TABLE, [(1, 2.5, 2, 3.5)]),
    "floats-insert-select": ("INSERT INTO %s (k, i) SELECT %%s, %%s" % TABLE, [(1, 2.5), (2, -0.5)]),
    "floats-on-conflict": (
        "INSERT INTO %s (k, f) VALUES (%%s, %%s) ON CONFLICT (k) DO UPDATE SET f = EXCLUDED.f RETURNING f" % TABLE,
        [(1, 0.1), (1, 0.2), (2, 1e308)],
    ),
    "floats-quoted-names-and-comments": (
        'INSERT INTO "%s" AS r (k, "f", f4) OVERRIDING USER VALUE VALUES (%%s, /* , */ %%s, %%s) -- )' % TABLE,
        [(1, 0.1, 2.5), (2, None, 0.1)],
    ),
    "named-float-twice": (
        "INSERT INTO %s (k, f, n) VALUES (%%(k)s, %%(v)s, %%(v)s)" % TABLE,
        [{"k": 1, "v": 0.1}, {"k": 2, "v": 1e-7}],
    ),
    "nan-into-numeric": insert("n", [float("nan")]),
    "decimals": insert(
        "n", [decimal.Decimal("1.10"), decimal.Decimal("5"), decimal.Decimal("-1E+3"), decimal.Decimal("NaN")]
    ),
    "bools": insert("bo", [True, False, None]),
    "bytes": insert("by", [b"", b"\x00\xff'\\", None]),
    "dates": insert("d", [datetime.date(2024, 2, 29), datetime.date(1, 1, 1), datetime.date(9999, 12, 31)]),
    "times": insert("t", [datetime.time(0, 0), datetime.time(23, 59, 59, 999999)]),
    "aware-times": insert("tz", [datetime.time(1, 2, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))]),
    "timestamps": insert(
        "ts", [datetime.datetime(2000, 1, 1), datetime.datetime(1969, 7, 20, 20, 17, 40, 5), datetime.datetime(1, 1, 1)]
    ),
    "aware-timestamps": insert("tstz", [datetime.datetime(2020, 5, 1, 12, tzinfo=datetime.timezone.utc)]),
    "intervals": insert("iv", [datetime.timedelta(days=-1, microseconds=1), datetime.timedelta(weeks=3)]),
    "uuids": insert("u", [uuid.UUID(int=0), uuid.UUID("12345678-1234-5678-1234-567812345678")]),
    "str-into-json-enum-interval-inet": (
        "INSERT INTO %s (k, j, e, iv, ip) VALUES (%%s, %%s, %%s, %%s, %%s)" % TABLE,
        [(1, '{"a": [1]}', "ok", "1 day", "10.0.0.1"), (2, "[]", "sad", "-3 hours", "::1")],
    ),
    "str-failing-conversion": insert("ip", ["10.0.0.1", "not an address"]),
    "strs": insert("x", ["", "it's", "\\", "große", None]),
    "str-too-long": insert("v", ["ab", "abcd"]),
    "strs-into-char": insert("c", ["ab", "abcd    ", "", None, "abcde"]),
    "str-nul": insert("x", ["a", "b\x00c"]),
    "template-refused": ("INSERT INTO ep_missing VALUES (%s)", [(1,), (2,)]),
    "parameter-type-undetermined": ("SELECT %s IS NULL", [("a",), (None,)]),
    "mixed-types-per-column": insert("n", [1, 2.5, None, decimal.Decimal("3"), 2**40]),
    "first-fails": insert("i", [1, 2, 3])[0:1] + ([(1, 1), (1, 2), (3, 3)],),
    "middle-fails": (insert("i", [])[0], [(1, 1), (2, 2), (2, 3), (4, 4)]),
    "last-fails": (insert("i", [])[0], [(1, 1), (2, 2), (2, 3)]),
    "division-by-zero": ("INSERT INTO %s (k, i) VALUES (%%s, 10 / %%s)" % TABLE, [(1, 1), (2, 0), (3, 5)]),
    "deferred-fails-at-commit": ("INSERT INTO ep_deferred VALUES (%s, %s)", [(1, None), (2, 99)]),
    "percent-and-dollar": (
        "INSERT INTO %s (k, x) VALUES (%%s, '%%%% $1 ' || %%s::text || $q$ $2 $q$)" % TABLE,
        [(1, 10), (2, 20)],
    ),
    "dollar-parameter": ("SELECT $1, %s", [(1,), (2,)]),
    "placeholders-inside-words": ("SELECT %s1, $%s, 1 AS a%s", [(1, 2, 3), (4, 5, 6)]),
    "named": ("INSERT INTO %s (k, i, n) VALUES (%%(k)s, %%(v)s, %%(v)s)" % TABLE, [{"k": 1, "v": 5}, {"k": 2, "v": 6}]),
    "named-missing-key": ("INSERT INTO %s (k, i) VALUES (%%(k)s, %%(v)s)" % TABLE, [{"k": 1, "v": 5}, {"k": 2}]),
    "too-many-values": (insert("i", [])[0], [(1, 1), (2, 2, 2)]),
    "returning": ("INSERT INTO %s (k, i) VALUES (%%s, %%s) RETURNING k, i * 2" % TABLE, [(1, 1), (2, None), (3, 3)]),
    "select": ("SELECT g, %s FROM generate_series(1, %s) g", [(1.5, 2), (None, 0), (2.5, 3)]),
    "pages": (insert("i", [])[0], [(k, k) for k in range(2500)] + [(1, 1)]),
    # pages run while the next is made and sent: a set of the second page that cannot go apart from the statement
    # (page 1 in flight meanwhile), and a failure in the second page read once the third was sent (which must not
    # run: no notice, no row counted)
    "unadaptable-while-a-page-runs": (insert("i", [])[0], [(k, k) for k in range(2500)] + [(2500, object())]),
    "merged-while-a-page-runs": (insert("n", [])[0], [(k, k) for k in range(1500)] + [(1500, [1])]),
    "fails-with-the-next-page-sent": (insert("i", [])[0], [(k, k) for k in range(3500) if k != 1500] + [(7, 7)]),
    "fails-in-the-second-page-with-the-third-sent": (
        insert("i", [])[0],
        [(k, k) for k in range(1500)] + [(0, 0)] + [(k, k) for k in range(1500, 3500)],
    ),
    "select-mixing-types": ("SELECT %s", [(1,), (2**40,), (None,), (1.5,)]),  # the types differ: counted only
}


# Each case counted, and those whose rows can be fetched together also with returning=True.
RUNS = [(case, False) for case in sorted(CASES)] + [
    (case, True)
    for case in sorted(CASES)
    if "RETURNING" in CASES[case][0] or case in ("select", "dollar-parameter", "parameter-type-undetermined")
]


@pytest.mark.parametrize("case, returning", RUNS, ids=["%s-%s" % (c, "returning" if r else "counted") for c, r in RUNS])
def test_same_as_one_by_one(db, case, returning):
    query, sets = CASES[case]
    expected = outcome(db, one_by_one(query, sets, returning))
    assert outcome(db, together(query, sets, returning)) == expected


@pytest.mark.parametrize("case", sorted(CASES))
def test_aio_same_as_one_by_one(db, aio_db, case):
    query, sets = CASES[case]
    error, state, notices, committed, rows = outcome(db, one_by_one(query, sets, False))
    # torvane2.aio's commit() of a failed transaction ends it as the server does, without the blocking
    # connection's error: that is its own behaviour, not executemany's.
    if committed is not True and committed[1] == "25P02":
        committed = True
    assert outcome(aio_db, together(query, sets, False)) == (error, state, notices, committed, rows)


def test_returning_rows_of_other_columns(db):
    cur = db.cursor()
    with pytest.raises(torvane2.NotSupportedError):
        cur.executemany("SELECT %s", [(1,), (2**40,)], returning=True)


def test_rows_discarded_without_returning(db):
    cur = db.cursor()
    cur.executemany("INSERT INTO %s (k, i) VALUES (%%s, %%s) RETURNING k" % TABLE, [(1, 1), (2, 2)])
    assert (cur.rowcount, cur.description) == (2, None)
    with pytest.raises(torvane2.ProgrammingError):
        cur.fetchone()


def test_oracle_mode_colon_placeholders(dsn_oracle):
    conn = torvane2.connect(dsn_oracle)
    try:
        query, sets = "SELECT :a * 2, :b, :a", [(1, 2.5), (2, 3.5)]
        got = []
        for run in (one_by_one(query, sets, True), together(query, sets, True)):
            cur = conn.cursor()
            total, returned = run(cur)
            got.append((returned, cur.rowcount if total is None else total, cur.query))
            conn.rollback()
        assert got[0] == got[1]
    finally:
        conn.close()


@pytest.mark.parametrize("conn", ["db", "aio_db"])
def test_statement_text_carries_no_value(request, conn, dsn):
    """The server runs the statement with placeholders: another session sees it so in pg_stat_activity."""
    db = request.getfixturevalue(conn)
    cur = db.cursor()
    cur.executemany(
        "INSERT INTO %s (k, i, f, x) VALUES (%%s, %%s, %%s, %%s)" % TABLE,
        [(1, 424242, 0.5, "first"), (2, 434343, 1.5, "second")],
    )
    other = torvane2.connect(dsn)
    try:
        look = other.cursor()
        look.execute("SELECT query FROM pg_stat_activity WHERE pid = %s", (db.info.backend_pid,))
        assert look.fetchone() == ("INSERT INTO %s (k, i, f, x) VALUES ($1, $2, $3, $4)" % TABLE,)
    finally:
        other.close()
    assert cur.query == b"INSERT INTO %s (k, i, f, x) VALUES (2, 434343, 1.5, 'second')" % TABLE.encode()


class Doubled:
    """An int adapter of the user's: the sets then take the merged path."""

    def __init__(self, value):
        self.value = value

    def getquoted(self):
        return b"%d" % (self.value * 2)


class Closing:
    """A value whose adapter closes the connection on the second set."""

    target = None

    def __init__(self, value):
        self.value = value

    def getquoted(self):
        if self.value == 2:
            self.target.close()
        return b"%d" % self.value


# (an adapter closing the cursor: executemany goes on, see test_executemany)
@pytest.mark.parametrize("closes", [None, "connection"])
def test_user_adapters_take_the_merged_path(dsn, closes):
    results = []
    for run in (one_by_one, together):
        conn = torvane2.connect(dsn)
        conn.cursor().execute("CREATE TEMP TABLE ep_user (k int, v int)")
        conn.commit()
        cur = conn.cursor()
        if closes:
            Closing.target = conn
            extensions.register_adapter(int, Closing)
        else:
            extensions.register_adapter(int, Doubled)
        try:
            run("INSERT INTO ep_user VALUES (%s, %s)", [(1, 1), (2, 2), (3, 3)], False)(cur)
            error = None
        except torvane2.Error as e:
            error = type(e)  # (closing the connection: "cursor already closed" one by one)
        finally:
            extensions.register_adapter(int, torvane2._torvane.Int)
        rows = None
        if not conn.closed:
            conn.rollback() if closes else None
            c2 = conn.cursor()
            c2.execute("SELECT * FROM ep_user ORDER BY k")
            rows = c2.fetchall()
        results.append((error, rows, conn.closed, cur.closed))
        conn.close()
    assert results[0] == results[1]


def test_value_code_emptying_the_sets(run_child):
    """A tzinfo whose utcoffset() empties every parameter set while the sets are read: executemany reports the
    set that no longer fits its placeholders, as execute() would, and the process goes on."""
    out = run_child(
        """
        import datetime as dt, os, torvane2

        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE ep_mutated (a timestamptz, b text, c text)")

        class Emptying(dt.tzinfo):
            def utcoffset(self, when):
                for params in sets:
                    params.clear()
                return dt.timedelta(0)

        sets = [[dt.datetime(2020, 1, 1, tzinfo=Emptying()), "b" * 100, "c" * 100] for _ in range(3)]
        try:
            cur.executemany("INSERT INTO ep_mutated VALUES (%s, %s, %s)", sets)
        except Exception as e:
            print(type(e).__name__)
        conn.rollback()
        cur.execute("SELECT 1")
        print(cur.fetchone()[0])
        """
    )
    assert out.split() == ["IndexError", "1"]


# Run in a child with the rows of three pages, each statement of the value code (or of another thread) recorded: its
# own result, or the refusal while executemany's pages hold the session (the first page is made before any is under
# way).
STATEMENTS_FROM_VALUE_CODE = """
import datetime as dt, os, threading, torvane2

conn = torvane2.connect(os.environ["DSN"])
cur = conn.cursor()
cur.execute("CREATE TEMP TABLE ep_code (k int, t timestamptz)")
seen = set()

def run_statement(n):
    try:
        check = conn.cursor()
        check.execute("SELECT %s", (n,))
        seen.add("own" if check.fetchone() == (n,) else "other's")
    except torvane2.ProgrammingError as e:
        seen.add("refused" if "executemany of the cursor" in str(e) and e.cursor is cur else str(e))

class Running(dt.tzinfo):
    def utcoffset(self, when):
        if SAME_THREAD:
            run_statement(when.microsecond)
        return dt.timedelta(0)

stop = False
def other_thread():
    n = 0
    while not stop:
        n += 1
        run_statement(n)

SAME_THREAD = {same_thread}
if not SAME_THREAD:
    thread = threading.Thread(target=other_thread)
    thread.start()
sets = [(k, dt.datetime(2020, 1, 1, microsecond=k, tzinfo=Running())) for k in range(2500)]
cur.executemany("INSERT INTO ep_code VALUES (%s, %s)", sets)
stop = True
if not SAME_THREAD:
    thread.join()
print(cur.rowcount, sorted(seen))
cur.execute("SELECT count(*), count(DISTINCT k), sum(extract(microseconds FROM t)::int) FROM ep_code")
print(*cur.fetchone())
"""


@pytest.mark.parametrize("same_thread", [True, False], ids=["value-code", "other-thread"])
def test_statements_while_pages_run(run_child, same_thread):
    """While a page runs on the server and the next is made, the pages hold the session: a statement of a value's
    code is refused with a clear error, one of another thread waits for the pages to end; neither reads what the
    pages' statements answer."""
    out = run_child(STATEMENTS_FROM_VALUE_CODE.replace("{same_thread}", str(same_thread)), timeout=60).splitlines()
    assert out[1].split() == ["2500", "2500", str(sum(range(2500)))]  # each row stored with its own value
    rowcount, seen = out[0].split(" ", 1)
    assert rowcount == "2500"
    assert "other's" not in seen
    # The first page is made with no page under way; another thread's statements wait, never refused.
    assert seen == ("['own', 'refused']" if same_thread else "['own']")


EXITS = {
    # while the first page runs and the second is made
    "value-code-interrupted": ("Stop() if k == 1500 else UTC", "k", "%s >= 0", ["KeyboardInterrupt", "0", "1500"]),
    "iteration-interrupted": ("UTC", "k if k < 1500 else stop()", "%s >= 0", ["KeyboardInterrupt", "0", "1500"]),
    "connection-closed-by-value-code": ("Close() if k == 1500 else UTC", "k", "%s >= 0", ["InterfaceError", "1"]),
    # the connection lost in the second page, once the third is sent
    "connection-lost": ("UTC", "k", "%s <> 1500 OR pg_terminate_backend(pg_backend_pid())", ["AdminShutdown", "2"]),
}


@pytest.mark.parametrize("zone, key, condition, expected", EXITS.values(), ids=EXITS.keys())
def test_exits_while_pages_run(run_child, zone, key, condition, expected):
    """executemany ended while pages are under way leaves the connection usable (the rows before stored, as one by
    one), or closed or broken as the cause left it, without a hang."""
    out = run_child(
        """
        import datetime as dt, os, torvane2

        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE ep_exit (k int, t timestamptz)")
        conn.commit()
        UTC = dt.timezone.utc

        class Stop(dt.tzinfo):
            def utcoffset(self, when):
                raise KeyboardInterrupt

        class Close(dt.tzinfo):
            def utcoffset(self, when):
                conn.close()
                return dt.timedelta(0)

        def stop():
            raise KeyboardInterrupt

        def row(k):
            return (KEY, dt.datetime(2020, 1, 1, tzinfo=ZONE), k)

        # A list, whose pages are sent while the next is made (the interrupted iteration a generator's)
        sets = (row(k) for k in range(3500))
        if "stop" not in "KEY":
            sets = list(sets)

        try:
            cur.executemany("INSERT INTO ep_exit SELECT %s, %s WHERE CONDITION", sets)
            print("ran", cur.rowcount)
        except (torvane2.Error, KeyboardInterrupt) as e:
            print(type(e).__name__, conn.closed)
        if not conn.closed:
            cur.execute("SELECT count(*) FROM ep_exit")
            print(cur.fetchone()[0])
        """.replace("KEY", key)
        .replace("ZONE", zone)
        .replace("CONDITION", condition),
        timeout=60,
    )
    assert out.split() == expected


def test_aio_cancelled_with_pages_under_way(run_child):
    """A task cancelled while a page runs and the next is sent after it: the statement is cancelled on the server,
    both pages are read, and the connection runs the next statement."""
    out = run_child(
        """
        import asyncio, os, torvane2.aio as aio

        async def main():
            conn = await aio.connect(os.environ["DSN"])
            cur = conn.cursor()
            sets = [(60 if k == 1500 else 0,) for k in range(3500)]
            try:
                await asyncio.wait_for(cur.executemany("SELECT pg_sleep(%s)", sets), 2)
            except asyncio.TimeoutError:
                print("timeout")
            await conn.rollback()
            await cur.execute("SELECT 42")
            print(await cur.fetchone())
            await conn.close()

        asyncio.run(main())
        """,
        timeout=60,
    )
    assert out.split() == ["timeout", "(42,)"]


def test_aio_iteration_interrupted_with_a_page_under_way(run_child):
    """The sets' iteration interrupted while a page sent after another is under way: that page is read, and the
    connection runs the next statement."""
    out = run_child(
        """
        import asyncio, os, torvane2.aio as aio

        def sets():
            for k in range(5000):
                if k == 4000:
                    raise KeyboardInterrupt
                yield (k,)

        async def main():
            conn = await aio.connect(os.environ["DSN"])
            cur = conn.cursor()
            await cur.execute("CREATE TEMP TABLE ep_aio_exit (k int)")
            try:
                await cur.executemany("INSERT INTO ep_aio_exit VALUES (%s)", sets())
            except KeyboardInterrupt:
                print("interrupted")
            await cur.execute("SELECT count(*) FROM ep_aio_exit")
            print(await cur.fetchone())
            await conn.close()

        asyncio.run(main())
        """,
        timeout=60,
    )
    assert out.split()[0] == "interrupted" and int(out.split()[1].strip("(),")) < 4000

"""Streaming cursors, connection.cursor(stream=True): rows read as the server sends them, a batch of itersize at a
time, the session held by the statement until its rows are read or the cursor is closed."""

import io

import pytest

import torvane2
import torvane2.extensions
import torvane2.extras
from torvane2 import errors

# One column of each kind of value; NULLs on every third row.
TYPED_QUERY = """
    SELECT g, g::int8 * 3000000000, g / 7.0::numeric(10, 3), g / 3.0::float8, 'text ' || g, g % 2 = 0,
           date '2021-02-03' + g, timestamp '2021-02-03 04:05:06.789' + g * interval '1 hour',
           timestamptz '2021-02-03 04:05:06+02' + g * interval '1 minute', g * interval '1 second',
           decode(lpad(to_hex(g), 4, '0'), 'hex'), ARRAY[g, NULL, -g], ARRAY['a' || g, 'b'],
           md5(g::text)::uuid, json_build_object('g', g), NULLIF(g % 3, 0)
    FROM generate_series(1, 25) g ORDER BY g
"""


def read(cur, how):
    if how == "fetchone":
        return list(iter(cur.fetchone, None))
    if how == "fetchmany":
        rows = []
        while part := cur.fetchmany(4):
            rows += part
        return rows
    if how == "iteration":
        return list(cur)
    return cur.fetchall()


@pytest.fixture
def stream(conn):
    cur = conn.cursor(stream=True)
    cur.itersize = 3  # several batches out of a few rows
    yield cur
    cur.close()


@pytest.mark.parametrize("how", ["fetchone", "fetchmany", "iteration", "fetchall"])
def test_values_as_a_plain_cursor_gives_them(conn, stream, how):
    plain = conn.cursor()
    plain.execute(TYPED_QUERY)
    stream.execute(TYPED_QUERY)
    assert stream.description == plain.description
    assert read(stream, how) == plain.fetchall()
    assert stream.rowcount == 25 and stream.statusmessage == "SELECT 25"


def test_rowcount_and_rownumber_count_across_batches(stream):
    stream.execute("SELECT generate_series(1, 10)")
    seen = []
    for row in stream:
        seen.append((row[0], stream.rownumber, stream.rowcount))
    # The count is known once the end of the rows is read, which may come after the last row.
    assert seen == [(n, n, -1) for n in range(1, 10)] + [(10, 10, seen[-1][2])]
    assert stream.rowcount == 10 and stream.rownumber == 10
    assert stream.fetchone() is None and stream.fetchall() == [] and stream.rowcount == 10


@pytest.mark.parametrize(
    "query, rowcount, rows",
    [
        ("SELECT 1 WHERE false", 0, []),
        ("CREATE TEMP TABLE streamed_none (n int)", -1, None),
        ("SELECT 7; SELECT 8", 1, [(7,)]),  # the first statement's rows; the others run
    ],
)
def test_statements_without_rows_to_stream(conn, stream, query, rowcount, rows):
    stream.execute(query)
    if rows is None:
        with pytest.raises(torvane2.ProgrammingError, match="no results to fetch"):
            stream.fetchall()
    else:
        assert stream.fetchall() == rows
    assert stream.rowcount == rowcount
    conn.cursor().execute("SELECT 1")  # the session is free


def test_rows_without_columns_are_refused(conn, stream):
    with pytest.raises(torvane2.OperationalError, match="rows without columns cannot be streamed"):
        stream.execute("SELECT FROM generate_series(1, 10)")
    conn.rollback()
    stream.execute("SELECT 1")
    assert stream.fetchall() == [(1,)]


@pytest.mark.parametrize("how", ["fetchone", "fetchmany", "iteration", "fetchall"])
def test_error_mid_stream_after_the_rows_before_it(conn, stream, how):
    stream.itersize = 100
    stream.execute("SELECT 1 / (1000 - g) FROM generate_series(1, 2000) g")
    got = []
    with pytest.raises(errors.DivisionByZero):
        if how == "fetchall":
            got += stream.fetchall()
        elif how == "iteration":
            for row in stream:
                got.append(row)
        while True:  # fetchmany gives the rows before the failure; the next fetch raises it
            got += stream.fetchmany(7) if how == "fetchmany" else [stream.fetchone()]
    assert len(got) == (0 if how == "fetchall" else 999)
    assert stream.rowcount == -1 and stream.description is None
    assert conn.info.transaction_status == torvane2.extensions.TRANSACTION_STATUS_INERROR
    conn.rollback()
    stream.execute("SELECT 2")
    assert stream.fetchall() == [(2,)]


OTHER_STATEMENTS = {
    "other cursor": lambda conn, cur: conn.cursor().execute("SELECT 1"),
    "same cursor": lambda conn, cur: cur.execute("SELECT 1"),
    "executemany": lambda conn, cur: conn.cursor().executemany("SELECT %s", [(1,)]),
    "callproc": lambda conn, cur: conn.cursor().callproc("now"),
    "copy": lambda conn, cur: conn.cursor().copy_expert("COPY (SELECT 1) TO STDOUT", io.StringIO()),
    "commit": lambda conn, cur: conn.commit(),
    "rollback": lambda conn, cur: conn.rollback(),
    "set_session": lambda conn, cur: conn.set_session(readonly=False),
    "set_client_encoding": lambda conn, cur: conn.set_client_encoding("UTF8"),
    "poll": lambda conn, cur: conn.poll(),
    "encrypt_password": lambda conn, cur: torvane2.extensions.encrypt_password("secret", "someone", conn),
}


@pytest.mark.parametrize("action", OTHER_STATEMENTS.values(), ids=OTHER_STATEMENTS.keys())
def test_other_statements_refused_until_the_rows_are_read_or_closed(conn, stream, action):
    conn.autocommit = True
    stream.execute("SELECT generate_series(1, 100)")
    stream.fetchmany(10)
    with pytest.raises(torvane2.ProgrammingError, match="streaming cursor at 0x[0-9a-f]+ has unread rows") as info:
        action(conn, stream)
    assert info.value.cursor is stream
    assert len(stream.fetchall()) == 90  # nothing was lost
    action(conn, stream)
    stream.fetchall()  # the rows of the cursor's own statement
    stream.execute("SELECT generate_series(1, 100)")
    stream.close()
    action(conn, conn.cursor())


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("remaining", [5, 1_000_000])
@pytest.mark.parametrize("end", ["close", "del", "with"])
def test_ending_the_cursor_mid_stream(conn, autocommit, remaining, end):
    """A few rows left are read; many are cancelled, which fails the transaction like any failed statement."""
    conn.autocommit = autocommit
    cur = conn.cursor(stream=True)
    cur.itersize = 100
    with cur:
        cur.execute("SELECT generate_series(1, %s)", (remaining + 1,))
        assert cur.fetchone() == (1,)
        if end == "close":
            cur.close()
        elif end == "del":
            del cur
    if end != "del":
        assert cur.closed
    failed = not autocommit and remaining > 100
    check = conn.cursor()
    if failed:
        with pytest.raises(errors.InFailedSqlTransaction):
            check.execute("SELECT 1")
        conn.rollback()
    check.execute("SELECT 42")
    assert check.fetchone() == (42,)


def test_closing_the_connection_mid_stream(dsn):
    conn = torvane2.connect(dsn)
    cur = conn.cursor(stream=True)
    cur.execute("SELECT generate_series(1, 1000000)")
    cur.fetchone()
    conn.close()
    with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
        cur.fetchone()
    cur.close()


def test_scroll_goes_forward_only(stream):
    stream.execute("SELECT generate_series(0, 19)")
    stream.scroll(7)  # across batches of 3
    assert stream.fetchone() == (7,)
    stream.scroll(10, mode="absolute")
    assert stream.fetchone() == (10,)
    with pytest.raises(torvane2.ProgrammingError, match="cannot scroll backwards") as info:
        stream.scroll(-1)
    assert info.value.cursor is stream
    with pytest.raises(torvane2.ProgrammingError, match="out of bounds"):
        stream.scroll(9)
    assert stream.fetchone() is None and stream.rowcount == 20


@pytest.mark.parametrize(
    "factory, row",
    [
        (torvane2.extras.DictCursor, {"n": 1, "t": "a"}),
        (torvane2.extras.RealDictCursor, {"n": 1, "t": "a"}),
        (torvane2.extras.NamedTupleCursor, (1, "a")),
    ],
)
def test_cursor_factories_stream(conn, factory, row):
    cur = conn.cursor(cursor_factory=factory, stream=True)
    cur.itersize = 2
    cur.execute("SELECT g AS n, 'a' AS t FROM generate_series(1, 5) g")
    assert cur.stream
    rows = list(cur)
    assert len(rows) == 5 and (dict(rows[0]) if isinstance(row, dict) else tuple(rows[0])) == row


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": "streamed_named"}, "a named cursor cannot stream"),
        ({"async": 1}, "asynchronous connections cannot produce streaming cursors"),
    ],
)
def test_refused_kinds_of_cursor(dsn, kwargs, message):
    conn = torvane2.connect(dsn, **{k: v for k, v in kwargs.items() if k == "async"})
    try:
        if conn.async_:
            torvane2.extras.wait_select(conn)
        with pytest.raises(torvane2.ProgrammingError, match=message):
            conn.cursor(stream=True, **{k: v for k, v in kwargs.items() if k == "name"})
    finally:
        conn.close()


@pytest.mark.parametrize(
    "callback, expected",
    [
        ("cur.close()", "InterfaceError the cursor cannot be used while it builds a row"),
        ("cur.connection.close()", "InterfaceError cursor already closed"),
        ("cur.connection.cursor().execute('SELECT 1')", "ProgrammingError execute cannot be used"),
        ("cur.execute('SELECT 1')", "InterfaceError the cursor cannot be used while it builds a row"),
    ],
)
def test_row_factory_that_uses_the_cursor_mid_stream(run_child, callback, expected):
    out = run_child(
        f"""
        import os, torvane2
        conn = torvane2.connect(os.environ["DSN"])
        conn.autocommit = True
        cur = conn.cursor(stream=True)
        cur.itersize = 10
        seen = []
        def factory(cur):
            seen.append(1)
            if len(seen) == 15:
                {callback}
            return [None]
        cur.row_factory = factory
        cur.execute("SELECT generate_series(1, 100000)")
        try:
            for row in cur:
                pass
        except torvane2.Error as e:
            print(type(e).__name__, str(e)[:50])
        cur.close()
        if not conn.closed:
            c = conn.cursor()
            c.execute("SELECT 42")
            assert c.fetchone() == (42,)
        print("ok")
        """
    )
    assert out.startswith(expected) and out.endswith("ok\n")


def test_stream_memory_stays_flat_through_sqlalchemy_and_pandas(run_child):
    """The peak resident memory does not grow with the row count (the rows' Python objects are made a chunk at a
    time with or without streaming: a whole result held by the client library would show here)."""
    pytest.importorskip("pandas")
    pytest.importorskip("sqlalchemy")
    out = run_child(
        """
        import os, resource
        import pandas as pd
        import sqlalchemy as sa
        from torvane2.extensions import parse_dsn

        engine = sa.create_engine(sa.URL.create("quillora+torvane2", query=parse_dsn(os.environ["DSN"])))

        def read(n):
            query = "SELECT g, repeat('x', 200) AS pad FROM generate_series(1, %d) g" % n
            with engine.connect().execution_options(isolation_level="AUTOCOMMIT", stream_results=True) as conn:
                assert sum(len(chunk) for chunk in pd.read_sql(sa.text(query), conn, chunksize=2000)) == n

        def peak_mb():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024

        read(20_000)  # the imports and caches settled
        before = peak_mb()
        read(400_000)  # held whole, about 100 MB more
        sanitized = "libasan" in open("/proc/self/maps").read()
        print("sanitized" if sanitized else peak_mb() - before)
        """
    )
    if out.strip() == "sanitized":
        pytest.skip("the sanitizer keeps freed memory in quarantine: resident memory tells nothing here")
    assert int(out) < 10

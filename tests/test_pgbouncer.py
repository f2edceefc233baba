"""The driver through PgBouncer, in session and transaction pooling modes: the connect-time SHOW and SET, plain
transactions, named cursors inside a transaction, and many client connections sharing a few server sessions."""

import threading

import pytest

import torvane2
from server import PgBouncer, pgbouncer_path

pytestmark = pytest.mark.skipif(pgbouncer_path() is None, reason="pgbouncer is not installed")

POOL_SIZE = 4


@pytest.fixture(scope="module", params=["session", "transaction"])
def bouncer(request, server):
    with PgBouncer(server, pool_mode=request.param, pool_size=POOL_SIZE) as b:
        yield b


@pytest.fixture(scope="module")
def sql_datestyle_db(server):
    """A database whose sessions start with a non-ISO date style, so that the driver sets ISO when it connects."""
    server.psql(
        "DROP DATABASE IF EXISTS bouncer_dates; CREATE DATABASE bouncer_dates;"
        "ALTER DATABASE bouncer_dates SET datestyle TO 'SQL, DMY';",
        dsn=server.dsn(dbname="postgres", application_name="torvane2-harness"),
    )
    return "bouncer_dates"


def test_statements_and_transactions(bouncer):
    conn = torvane2.connect(bouncer.dsn())
    try:
        cur = conn.cursor()
        cur.execute("SHOW database_mode")  # the driver ran the same SHOW when it connected
        assert cur.fetchone() == ("pg",)
        cur.execute("CREATE TEMP TABLE IF NOT EXISTS t (n int) ON COMMIT DROP")
        cur.execute("INSERT INTO t VALUES (%s), (%s)", (1, 2))
        cur.execute("SELECT sum(n), current_setting('application_name') FROM t")
        assert cur.fetchone() == (3, "torvane2")
        conn.rollback()

        conn.autocommit = True
        cur.execute("SELECT %s::text || %s", ("a'b", "c"))
        assert cur.fetchone() == ("a'bc",)
        # Rows many enough come in binary on the next run: described and executed in one exchange.
        for _ in range(3):
            cur.execute("SELECT generate_series(1, 1000)")
            assert cur.fetchall()[-1] == (1000,)
    finally:
        conn.close()


def test_connect_time_datestyle_holds_in_every_transaction(bouncer, sql_datestyle_db):
    conn = torvane2.connect(bouncer.dsn(dbname=sql_datestyle_db))
    try:
        cur = conn.cursor()
        for _ in range(3):
            cur.execute("SELECT '2024-03-01'::date::text, current_setting('DateStyle')")
            assert cur.fetchone() == ("2024-03-01", "ISO, DMY")
            conn.commit()
    finally:
        conn.close()


def test_named_cursor_inside_a_transaction(bouncer):
    conn = torvane2.connect(bouncer.dsn())
    try:
        cur = conn.cursor("bounced")
        cur.itersize = 7
        cur.execute("SELECT generate_series(1, 50)")
        assert [r[0] for r in cur] == list(range(1, 51))
        cur.close()
        conn.commit()
    finally:
        conn.close()


def test_twenty_threads_each_with_its_own_connection(bouncer, server):
    """Twenty clients, a pool of four server sessions: every transaction sees its own writes and nothing else."""
    threads_n, rounds = 20, 15
    setup = torvane2.connect(server.dsn())
    setup.autocommit = True
    setup.cursor().execute("DROP TABLE IF EXISTS bounced_rows; CREATE TABLE bounced_rows (t int, i int, v text)")
    setup.close()

    errors, backends = [], {}  # thread -> server backend pids it was given

    def client(t):
        try:
            conn = torvane2.connect(bouncer.dsn(application_name="bounced%d" % t))
            try:
                cur = conn.cursor()
                for i in range(rounds):
                    value = "thread %d row %d" % (t, i)
                    cur.execute("INSERT INTO bounced_rows VALUES (%s, %s, %s)", (t, i, value))
                    cur.execute("SELECT count(*), max(v), pg_backend_pid() FROM bounced_rows WHERE t = %s", (t,))
                    count, last, pid = cur.fetchone()
                    if (count, last) != (i + 1, max("thread %d row %d" % (t, j) for j in range(i + 1))):
                        raise AssertionError("thread %d round %d saw %r" % (t, i, (count, last)))
                    if i % 2:
                        conn.commit()
                    else:
                        cur.execute("DELETE FROM bounced_rows WHERE t = %s AND i = %s", (t, i))
                        cur.execute("INSERT INTO bounced_rows VALUES (%s, %s, %s)", (t, i, value))
                        conn.commit()
                    backends.setdefault(t, set()).add(pid)
            finally:
                conn.close()
        except Exception as e:  # reported by the main thread
            errors.append(e)

    workers = [threading.Thread(target=client, args=(t,)) for t in range(threads_n)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    assert not any(w.is_alive() for w in workers)
    assert errors == []

    check = torvane2.connect(server.dsn())
    try:
        cur = check.cursor()
        cur.execute("SELECT t, count(*), count(DISTINCT i) FROM bounced_rows GROUP BY t ORDER BY t")
        assert cur.fetchall() == [(t, rounds, rounds) for t in range(threads_n)]
    finally:
        check.close()
    if bouncer.pool_mode == "transaction":  # the twenty clients really shared the pool's few sessions
        assert len(set().union(*backends.values())) <= POOL_SIZE
    else:  # each client kept one server session
        assert all(len(pids) == 1 for pids in backends.values())


def test_sqlalchemy_engine_through_the_bouncer(bouncer):
    sa = pytest.importorskip("sqlalchemy")
    engine = sa.create_engine(
        sa.URL.create("quillora+torvane2", query=torvane2.extensions.parse_dsn(bouncer.dsn())), pool_pre_ping=True
    )
    try:
        with engine.begin() as conn:
            assert conn.scalar(sa.text("SELECT :a + :b"), {"a": 2, "b": 3}) == 5
        with engine.connect() as conn:
            with conn.begin():
                rows = conn.execution_options(stream_results=True, max_row_buffer=10).execute(
                    sa.text("SELECT generate_series(1, 35)")
                )
                assert [r[0] for r in rows] == list(range(1, 36))
    finally:
        engine.dispose()


def test_executemany_from_threads_sharing_sessions(bouncer, server):
    """executemany's prepared statement lives in its transaction only: clients sharing the pool's few sessions
    each store their own rows, with their types, whatever session ran their previous transaction."""
    setup = torvane2.connect(server.dsn())
    setup.autocommit = True
    setup.cursor().execute(
        "DROP TABLE IF EXISTS bounced_many; CREATE TABLE bounced_many (t int, i int, f float8, v text)"
    )
    setup.close()
    errors = []

    def client(t):
        try:
            conn = torvane2.connect(bouncer.dsn())
            try:
                cur = conn.cursor()
                for i in range(10):
                    rows = [(t, i * 10 + k, k / 4, "t%d" % t) for k in range(5)]
                    cur.executemany("INSERT INTO bounced_many VALUES (%s, %s, %s, %s)", rows)
                    conn.commit()
            finally:
                conn.close()
        except Exception as e:  # reported by the main thread
            errors.append(e)

    workers = [threading.Thread(target=client, args=(t,)) for t in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    assert not any(w.is_alive() for w in workers)
    assert errors == []
    check = torvane2.connect(server.dsn())
    try:
        cur = check.cursor()
        cur.execute("SELECT t, count(DISTINCT i), sum(f), min(v) = max(v) FROM bounced_many GROUP BY t ORDER BY t")
        assert cur.fetchall() == [(t, 50, 25.0, True) for t in range(8)]
    finally:
        check.close()


def test_with_hold_cursor_closes_when_its_session_went_to_another_client(bouncer):
    """A transaction pooler sends each statement outside a transaction to whichever server session is free: with
    the session that declared a WITH HOLD cursor taken by another client, the cursor is missing where the FETCH
    goes. The fetch reports it; close() then raises no second error, and the connection goes on."""
    conn = torvane2.connect(bouncer.dsn())
    holder = torvane2.connect(bouncer.dsn())
    try:
        conn.autocommit = True
        cur = conn.cursor("held_%s" % bouncer.pool_mode, withhold=True)
        cur.execute("SELECT generate_series(1, 10)")
        assert cur.fetchmany(2) == [(1,), (2,)]
        # Its open transaction keeps the session it is given: the last one freed, where the cursor lives.
        holder.cursor().execute("SELECT 1")
        if bouncer.pool_mode == "transaction":
            with pytest.raises(torvane2.errors.InvalidCursorName):
                cur.fetchmany(2)
        else:
            assert cur.fetchmany(2) == [(3,), (4,)]
        cur.close()
        assert cur.closed
        other = conn.cursor()
        other.execute("SELECT 1")
        assert other.fetchone() == (1,)
    finally:
        holder.close()
        conn.close()

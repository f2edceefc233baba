"""torvane2.pool: handing connections out and taking them back, limits, misuse, and many threads at once."""

import itertools
import threading
import time

import pytest

import torvane2
from torvane2 import extensions as ext
from torvane2.pool import PoolError, SimpleConnectionPool, ThreadedConnectionPool

_apps = itertools.count()


@pytest.fixture(params=[SimpleConnectionPool, ThreadedConnectionPool], ids=lambda c: c.__name__)
def make_pool(request, dsn):
    """Factory of pools over the test server, each with an application name of its own; all closed at the end."""
    made = []

    def make(minconn=1, maxconn=3, **kwargs):
        pool = request.param(minconn, maxconn, dsn, application_name="pool%d" % next(_apps), **kwargs)
        made.append(pool)
        return pool

    yield make
    for pool in made:
        if not pool.closed:
            pool.closeall()


def backends(conn, app, settle_to=None):
    """Server processes of the application `app`; with `settle_to`, waits (up to 10 s) for that count, since a
    closed connection's process ends a little later."""
    deadline = time.monotonic() + 10
    while True:
        cur = conn.cursor()
        cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s", (app,))
        (n,) = cur.fetchone()
        conn.rollback()  # a new snapshot of the statistics next time
        if settle_to is None or n == settle_to or time.monotonic() > deadline:
            return n
        time.sleep(0.02)


def test_getconn_putconn_reuse(make_pool, conn):
    pool = make_pool(minconn=1, maxconn=2)
    app = pool._kwargs["application_name"]
    assert backends(conn, app) == 1
    a = pool.getconn()
    b = pool.getconn()
    assert a is not b and backends(conn, app) == 2
    with pytest.raises(PoolError, match="connection pool exhausted"):
        pool.getconn()
    pool.putconn(b)
    assert pool.getconn() is b  # kept: the pool holds fewer than minconn idle connections
    pool.putconn(a)
    pool.putconn(b)  # more than minconn idle: closed
    assert a.closed == 0 and b.closed == 1 and backends(conn, app, settle_to=1) == 1
    pool.closeall()
    assert a.closed and backends(conn, app, settle_to=0) == 0


def test_keyed_connections(make_pool):
    pool = make_pool()
    a = pool.getconn("reports")
    assert pool.getconn("reports") is a and pool.getconn() is not a
    one = pool.getconn(1)
    assert one is not a and pool.getconn(1) is one  # a caller's key never meets the pool's own keys
    with pytest.raises(PoolError, match="does not belong to this pool under key 'other'"):
        pool.putconn(a, key="other")
    pool.putconn(a, key="reports")


@pytest.mark.parametrize(
    "state",
    ["open", "failed", "autocommit open", "autocommit failed", "terminated", "closed", "close=True", "idle"],
)
def test_returned_connection_is_reset_or_dropped(make_pool, state, conn):
    pool = make_pool(minconn=1, maxconn=1)
    pooled = pool.getconn()
    # In autocommit mode a BEGIN statement opens a transaction that the connection itself does not follow.
    pooled.autocommit = state.startswith("autocommit")
    cur = pooled.cursor()
    if state != "idle" and "close" not in state:
        if pooled.autocommit:
            cur.execute("BEGIN")
        cur.execute("CREATE TEMP TABLE leftover (a int)")
        if state.endswith("failed"):
            with pytest.raises(torvane2.ProgrammingError):
                cur.execute("SELECT * FROM nosuch")
    if state == "terminated":  # the rollback fails
        conn.cursor().execute("SELECT pg_terminate_backend(%s)", (pooled.info.backend_pid,))
    elif state == "closed":
        pooled.close()
    pool.putconn(pooled, close=state == "close=True")

    again = pool.getconn()
    if state in ("terminated", "closed", "close=True"):
        assert again is not pooled and pooled.closed
    else:
        assert again is pooled and pooled.status == ext.STATUS_READY
        assert pooled.info.transaction_status == ext.TRANSACTION_STATUS_IDLE
        cur = again.cursor()
        cur.execute("SELECT to_regclass('leftover') IS NULL")  # the transaction was rolled back
        assert cur.fetchone() == (True,)


def test_context_manager_gives_the_connection_back(make_pool):
    pool = make_pool(minconn=1, maxconn=1)
    with pool.connection() as conn:
        conn.cursor().execute("CREATE TEMP TABLE t (a int)")
        with pytest.raises(PoolError, match="exhausted"):
            pool.getconn()
    with pytest.raises(ZeroDivisionError):
        with pool.connection() as again:
            assert again is conn
            1 / 0
    assert pool.getconn() is conn and conn.status == ext.STATUS_READY
    pool.putconn(conn)
    with pool:
        pass
    assert pool.closed and conn.closed


def test_misuse(make_pool, dsn):
    pool = make_pool()
    other = make_pool()
    foreign = torvane2.connect(dsn)
    try:
        with pytest.raises(PoolError, match="does not belong to this pool"):
            pool.putconn(foreign)
        assert not foreign.closed
    finally:
        foreign.close()
    conn = pool.getconn()
    with pytest.raises(PoolError, match="does not belong to this pool"):
        other.putconn(conn)
    pool.putconn(conn)
    with pytest.raises(PoolError, match="does not belong to this pool"):
        pool.putconn(conn)  # twice
    pool.closeall()
    for call in (pool.getconn, lambda: pool.putconn(conn), pool.closeall):
        with pytest.raises(PoolError, match="connection pool is closed"):
            call()


@pytest.mark.parametrize(
    "minconn, maxconn, error",
    [
        (2, 1, ValueError),
        (-1, 1, ValueError),
        (0, 0, ValueError),
        (1.5, 2, TypeError),
        (0, "3", TypeError),
    ],
)
def test_bad_limits(dsn, minconn, maxconn, error):
    with pytest.raises(error):
        SimpleConnectionPool(minconn, maxconn, dsn)


def test_failed_connection_closes_what_was_opened(dsn, conn):
    class FailsThird(SimpleConnectionPool):
        opened = []

        def _open(self):
            if len(self.opened) == 2:
                raise torvane2.OperationalError("no more")
            self.opened.append(super()._open())
            return self.opened[-1]

    with pytest.raises(torvane2.OperationalError, match="no more"):
        FailsThird(3, 3, dsn)
    assert [c.closed for c in FailsThird.opened] == [1, 1]


@pytest.mark.parametrize(
    "minconn, maxconn, nthreads, checkouts",
    [
        (8, 8, 50, 200),  # every connection open from the start
        (0, 4, 20, 10),  # connections opened and closed as the threads come and go
    ],
)
def test_threaded_pool_under_many_threads(dsn, conn, minconn, maxconn, nthreads, checkouts):
    made = []

    class Recording(ThreadedConnectionPool):
        def _open(self):
            made.append(super()._open())
            return made[-1]

    app = "pool%d" % next(_apps)
    pool = Recording(minconn, maxconn, dsn, application_name=app)
    holders = {}
    holders_lock = threading.Lock()
    errors = []
    exhausted = [0]
    stop = threading.Event()
    seen = []  # (server processes, connections open in the client)

    def worker(n):
        try:
            for i in range(checkouts):
                while True:
                    try:
                        c = pool.getconn()
                        break
                    except PoolError:  # all in use: try again
                        exhausted[0] += 1
                        time.sleep(0.0005)
                with holders_lock:
                    assert id(c) not in holders, "a connection handed to two threads"
                    holders[id(c)] = n
                if i % 10 == 0 or minconn == 0:
                    cur = c.cursor()
                    cur.execute("SELECT %s", (n,))
                    assert cur.fetchone() == (n,)
                with holders_lock:
                    del holders[id(c)]
                pool.putconn(c)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    def watch():
        while not stop.is_set():
            seen.append((backends(conn, app), sum(not c.closed for c in list(made))))

    watcher = threading.Thread(target=watch)
    watcher.start()
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(nthreads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    stop.set()
    watcher.join(30)
    assert not errors, errors[0]
    assert exhausted[0] > 0  # the threads did compete for the connections
    assert not any(t.is_alive() for t in threads)
    assert max(client for _, client in seen) <= maxconn
    if minconn == maxconn:  # a closed connection's server process ends a little later: count only without churn
        assert max(server for server, _ in seen) <= maxconn
    assert backends(conn, app, settle_to=minconn) == minconn
    assert len(pool._pool) == minconn and not pool._used
    pool.closeall()
    assert backends(conn, app, settle_to=0) == 0

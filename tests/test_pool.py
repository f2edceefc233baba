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


class RecordingPool(ThreadedConnectionPool):
    """Keeps every connection it opens, in `made`."""

    def __init__(self, *args, **kwargs):
        self.made = []
        super().__init__(*args, **kwargs)

    def _open(self):
        self.made.append(super()._open())
        return self.made[-1]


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
    app = "pool%d" % next(_apps)
    pool = RecordingPool(minconn, maxconn, dsn, application_name=app)
    made = pool.made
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


def wait_until(predicate):
    """Waits (up to 30 s) until predicate() holds: the other threads have reached the state the test needs."""
    deadline = time.monotonic() + 30
    while not predicate():
        assert time.monotonic() < deadline, "the threads never got there"
        time.sleep(0.001)


def start(target, *args):
    thread = threading.Thread(target=target, args=args)
    thread.start()
    return thread


@pytest.mark.parametrize(
    "pool_timeout, call_timeout, error",
    [
        (None, None, "connection pool exhausted: all 1 connections are in use"),
        (5, 0, "connection pool exhausted"),
        (0.05, None, "no connection came free within 0.05 s: all 1 are in use"),
        (None, 0.01, "no connection came free within 0.01 s"),
    ],
)
def test_request_that_finds_every_connection_in_use(make_pool, pool_timeout, call_timeout, error):
    pool = make_pool(minconn=1, maxconn=1, timeout=pool_timeout)
    with pool.connection() as held:
        with pytest.raises(PoolError, match=error):
            with pool.connection(timeout=call_timeout):
                pass
        assert pool.get_stats() == {
            "size": 1,
            "idle": 0,
            "in_use": 1,
            "waiting": 0,
            "waits_timed_out": int("within" in error),
            "opened": 1,
            "closed": 0,
            "broken": 0,
        }
    assert pool.getconn() is held


def test_waiting_threads_are_served_in_arrival_order(dsn):
    pool = ThreadedConnectionPool(0, 1, dsn, timeout=60)
    held = pool.getconn()
    served = []

    def take(n):
        conn = pool.getconn()
        served.append((n, conn))
        pool.putconn(conn, close=n == 0)  # the place left empty goes on: the next thread opens a connection

    threads = []
    for n in range(5):
        threads.append(start(take, n))
        wait_until(lambda: pool.get_stats()["waiting"] == n + 1)
    pool.putconn(held)
    for thread in threads:
        thread.join(60)
    assert [n for n, _ in served] == list(range(5))
    assert served[0][1] is held and held.closed and all(conn is served[1][1] for _, conn in served[1:])
    stats = pool.get_stats()
    assert (stats["size"], stats["waiting"], stats["opened"], stats["closed"], stats["broken"]) == (0, 0, 2, 2, 0)
    pool.closeall()


def test_closeall_wakes_every_waiting_thread(dsn):
    pool = ThreadedConnectionPool(1, 1, dsn, timeout=60)
    held = pool.getconn()
    errors = []

    def take():
        try:
            pool.getconn()
        except PoolError as e:
            errors.append(str(e))

    threads = [start(take) for _ in range(3)]
    wait_until(lambda: pool.get_stats()["waiting"] == 3)
    pool.closeall()
    for thread in threads:
        thread.join(60)
    assert errors == ["connection pool is closed"] * 3 and held.closed
    assert pool.get_stats() == dict(pool.get_stats(), size=0, waiting=0, opened=1, closed=1)


def test_interrupted_wait_leaves_the_queue(run_child):
    out = run_child(
        """
        import os, signal, threading, time
        from torvane2.pool import ThreadedConnectionPool

        pool = ThreadedConnectionPool(1, 1, os.environ["DSN"], timeout=60)
        held = pool.getconn()

        def interrupt():
            while pool.get_stats()["waiting"] == 0:
                time.sleep(0.001)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        threading.Thread(target=interrupt).start()
        try:
            pool.getconn()
        except KeyboardInterrupt:
            pass
        waiting = pool.get_stats()["waiting"]
        pool.putconn(held)
        print(waiting, pool.getconn(timeout=0) is held)
        """
    )
    assert out == "0 True\n"


@pytest.mark.parametrize(
    "limit, seconds, replaced",
    [
        ("max_lifetime", 0, True),  # too old when it comes back
        ("max_idle", 0, True),  # idle too long when asked for again
        ("max_lifetime", 3600, False),
        ("max_idle", 3600, False),
    ],
)
def test_old_or_idle_connections_are_replaced(make_pool, conn, limit, seconds, replaced):
    pool = make_pool(minconn=1, maxconn=1, **{limit: seconds})
    first = pool.getconn()
    pool.putconn(first)
    again = pool.getconn()
    stats = pool.get_stats()
    assert (again is not first) == replaced == bool(first.closed) == (stats["closed"] > 0)
    assert stats["opened"] - stats["closed"] == 1
    assert backends(conn, pool._kwargs["application_name"], settle_to=1) == 1


@pytest.mark.parametrize("check", [None, ThreadedConnectionPool.check_connection])
def test_check_on_checkout_replaces_a_broken_connection(make_pool, conn, check):
    pool = make_pool(minconn=1, maxconn=1, check=check)
    first = pool.getconn()
    pool.putconn(first)
    conn.cursor().execute("SELECT pg_terminate_backend(%s)", (first.info.backend_pid,))
    again = pool.getconn()
    if check is None:
        assert again is first  # found broken only when used
    else:
        assert again is not first and first.closed and not again.closed
        assert pool.get_stats()["broken"] == 1
        pool.putconn(again)
        assert pool.getconn() is again  # a working connection passes the check and stays out of a transaction
        assert again.info.transaction_status == ext.TRANSACTION_STATUS_IDLE


def test_check_that_fails_otherwise_raises_and_frees_the_place(make_pool):
    def faulty(conn):
        raise ValueError("faulty check")

    pool = make_pool(minconn=1, maxconn=1, check=faulty)
    idle = pool._pool[0]
    with pytest.raises(ValueError, match="faulty check"):
        pool.getconn()
    assert idle.closed and pool.get_stats() == dict(pool.get_stats(), size=0, in_use=0, opened=1, closed=1)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"timeout": "1"}, TypeError, "timeout must be a number of seconds, got str"),
        ({"timeout": -1}, ValueError, "timeout must be >= 0 seconds, got -1"),
        ({"max_idle": float("nan")}, ValueError, "max_idle must be >= 0 seconds"),
        ({"max_lifetime": True}, TypeError, "max_lifetime must be a number of seconds, got bool"),
        ({"check": "SELECT 1"}, TypeError, "check must be callable, got str"),
    ],
)
def test_bad_options(dsn, conn, kwargs, error, match):
    app = "pool%d" % next(_apps)
    with pytest.raises(error, match=match):
        ThreadedConnectionPool(1, 1, dsn, application_name=app, **kwargs)
    pool = ThreadedConnectionPool(1, 1, dsn, application_name=app)
    if "timeout" in kwargs:
        with pytest.raises(error, match=match):
            pool.getconn(**kwargs)
    assert pool.get_stats()["in_use"] == 0 and backends(conn, app) == 1
    pool.closeall()


def test_waiting_threads_hammering_a_small_pool(dsn, conn):
    app = "pool%d" % next(_apps)
    pool = RecordingPool(1, 3, dsn, application_name=app, timeout=60)
    made = pool.made
    holders = set()
    holders_lock = threading.Lock()
    errors = []
    sizes = []

    def worker(n):
        try:
            for i in range(40):
                c = pool.getconn()
                with holders_lock:
                    assert id(c) not in holders, "a connection handed to two threads"
                    holders.add(id(c))
                sizes.append(pool.get_stats()["size"])
                if i % 8 == n % 8:
                    cur = c.cursor()
                    cur.execute("SELECT %s", (n,))
                    assert cur.fetchone() == (n,)
                with holders_lock:
                    holders.remove(id(c))
                pool.putconn(c, close=i % 13 == n % 13 and i < 39)  # some places come free without a connection
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [start(worker, n) for n in range(24)]
    for thread in threads:
        thread.join(120)
    assert not errors, errors[0]
    assert not any(t.is_alive() for t in threads)
    stats = pool.get_stats()
    assert max(sizes) <= 3 and stats["waiting"] == stats["in_use"] == stats["waits_timed_out"] == 0
    assert stats["size"] == stats["idle"] == len(pool._pool) == 1 and stats["opened"] == len(made) > 3
    assert stats["opened"] - stats["closed"] == 1 and sum(not c.closed for c in made) == 1
    assert backends(conn, app, settle_to=1) == 1
    pool.closeall()
    assert backends(conn, app, settle_to=0) == 0

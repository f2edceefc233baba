"""Asynchronous connections driven by poll(), cooperative operation through a wait callback, and cancel()."""

import io
import select
import threading
import time

import pytest

import torvane2
from torvane2 import extensions as ext
from torvane2.extras import wait_select


@pytest.fixture(autouse=True)
def no_wait_callback():
    """The wait callback is process-wide: every test starts and ends without one."""
    ext.set_wait_callback(None)
    yield
    ext.set_wait_callback(None)


def wait(conn, limit=10.0):
    """Drives poll() with select on fileno() until POLL_OK; fails instead of waiting forever."""
    deadline = time.monotonic() + limit
    while True:
        state = conn.poll()
        if state == ext.POLL_OK:
            return
        assert state in (ext.POLL_READ, ext.POLL_WRITE), state
        assert time.monotonic() < deadline, "poll() never reached POLL_OK"
        fd = conn.fileno()
        if state == ext.POLL_READ:
            select.select([fd], [], [], 1)
        else:
            select.select([], [fd], [], 1)


@pytest.fixture
def aconn(dsn):
    c = torvane2.connect(dsn, async_=True)
    try:
        wait(c)
        yield c
    finally:
        c.close()


def test_async_connection_driven_by_select(dsn):
    conn = torvane2.connect(dsn, **{"async": True})
    try:
        assert conn.async_ == 1 and conn.isexecuting()
        assert conn.poll() == ext.POLL_WRITE  # the first step only starts connecting
        with pytest.raises(torvane2.OperationalError, match="asynchronous connection attempt underway"):
            conn.cursor()
        with pytest.raises(torvane2.OperationalError, match="asynchronous connection attempt underway"):
            conn.cancel()
        wait(conn)
        assert conn.status == ext.STATUS_READY and conn.autocommit and not conn.isexecuting()
        cur = conn.cursor()
        cur.execute("SELECT g, %s FROM generate_series(1, 3) g", ("x",))
        assert conn.isexecuting()
        wait(conn)
        assert not conn.isexecuting()
        assert cur.fetchall() == [(1, "x"), (2, "x"), (3, "x")]
        assert cur.rowcount == 3 and cur.description[0].name == "g"
        cur.execute("SHOW DateStyle")
        wait(conn)
        assert cur.fetchone()[0].startswith("ISO")
        cur.execute("LISTEN async_channel")
        wait(conn)
        notify_from_another_session(dsn, "async_channel", "hello")
        assert select.select([conn.fileno()], [], [], 10)[0]
        wait(conn)
        assert [(n.channel, n.payload) for n in conn.notifies] == [("async_channel", "hello")]
    finally:
        conn.close()


def notify_from_another_session(dsn, channel, payload):
    sender = torvane2.connect(dsn)
    try:
        sender.autocommit = True
        sender.cursor().execute("SELECT pg_notify(%s, %s)", (channel, payload))
    finally:
        sender.close()


def test_server_error_of_an_async_statement_is_raised_by_poll(aconn):
    cur = aconn.cursor()
    cur.execute("SELECT 1 / 0")
    with pytest.raises(torvane2.DataError, match="division by zero") as info:
        wait(aconn)
    assert info.value.cursor is cur
    cur.execute("SELECT 2")
    wait(aconn)
    assert cur.fetchone() == (2,)


@pytest.mark.parametrize(
    "statement, message",
    [
        (
            "COPY (SELECT generate_series(1, 100000)) TO STDOUT",
            "can't execute COPY TO: use the copy_to() method instead",
        ),
        ("COPY async_copy FROM STDIN", "can't execute COPY FROM: use the copy_from() method instead"),
    ],
)
def test_copy_of_an_async_statement_is_refused_by_poll(aconn, statement, message):
    """The COPY is ended without data, so the connection is ready for the next statement."""
    cur = aconn.cursor()
    cur.execute("CREATE TEMP TABLE async_copy (a int)")
    wait(aconn)
    cur.execute(statement)
    with pytest.raises(torvane2.ProgrammingError) as info:
        wait(aconn)
    assert str(info.value) == message and cur.rowcount == -1
    cur.execute("SELECT count(*) FROM async_copy")
    wait(aconn)
    assert cur.fetchone() == (0,)


def test_disappeared_cursor(aconn):
    cur = aconn.cursor()
    cur.execute("SELECT pg_sleep(0.1)")
    del cur
    with pytest.raises(torvane2.InterfaceError, match="the asynchronous cursor has disappeared"):
        wait(aconn)
    assert not aconn.isexecuting()
    cur = aconn.cursor()
    cur.execute("SELECT 3")
    wait(aconn)
    assert cur.fetchone() == (3,)


def test_poll_on_an_idle_synchronous_connection(dsn, conn):
    conn.autocommit = True
    conn.cursor().execute("LISTEN idle_channel")
    notify_from_another_session(dsn, "idle_channel", "")
    assert select.select([conn.fileno()], [], [], 10)[0]
    assert conn.poll() == ext.POLL_OK
    assert [n.channel for n in conn.notifies] == ["idle_channel"]
    assert not conn.isexecuting()
    assert isinstance(conn.fileno(), int)
    conn.close()
    for method in (conn.poll, conn.fileno, conn.cancel):
        with pytest.raises(torvane2.InterfaceError, match="connection already closed"):
            method()


def _set_autocommit(conn):
    conn.autocommit = True


@pytest.mark.parametrize(
    "action, error, message",
    [
        (lambda c: c.commit(), torvane2.ProgrammingError, "commit cannot be used in asynchronous mode"),
        (lambda c: c.rollback(), torvane2.ProgrammingError, "rollback cannot be used in asynchronous mode"),
        (
            lambda c: c.set_session(readonly=True),
            torvane2.ProgrammingError,
            "set_session cannot be used in asynchronous mode",
        ),
        (_set_autocommit, torvane2.ProgrammingError, "set_session cannot be used in asynchronous mode"),
        (
            lambda c: c.set_isolation_level(1),
            torvane2.ProgrammingError,
            '"isolation_level" cannot be used in asynchronous mode',
        ),
        (lambda c: c.reset(), torvane2.ProgrammingError, "reset cannot be used in asynchronous mode"),
        (
            lambda c: c.set_client_encoding("LATIN1"),
            torvane2.ProgrammingError,
            "set_client_encoding cannot be used in asynchronous mode",
        ),
        (
            lambda c: c.cursor("named"),
            torvane2.ProgrammingError,
            "asynchronous connections cannot produce named cursors",
        ),
        (
            lambda c: c.cursor().executemany("SELECT %s", [(1,)]),
            torvane2.ProgrammingError,
            "executemany cannot be used in asynchronous mode",
        ),
        (
            lambda c: c.tpc_begin(c.xid(1, "g", "b")),
            torvane2.ProgrammingError,
            "tpc_begin cannot be used in asynchronous mode",
        ),
        (lambda c: c.tpc_prepare(), torvane2.ProgrammingError, "tpc_prepare cannot be used in asynchronous mode"),
        (lambda c: c.tpc_commit(), torvane2.ProgrammingError, "tpc_commit cannot be used in asynchronous mode"),
        (lambda c: c.tpc_rollback(), torvane2.ProgrammingError, "tpc_rollback cannot be used in asynchronous mode"),
        (lambda c: c.tpc_recover(), torvane2.ProgrammingError, "tpc_recover cannot be used in asynchronous mode"),
        (lambda c: c.lobject(), torvane2.ProgrammingError, "lobject cannot be used in asynchronous mode"),
    ],
    ids=[
        "commit",
        "rollback",
        "set_session",
        "autocommit",
        "set_isolation_level",
        "reset",
        "set_client_encoding",
        "named_cursor",
        "executemany",
        "tpc_begin",
        "tpc_prepare",
        "tpc_commit",
        "tpc_rollback",
        "tpc_recover",
        "lobject",
    ],
)
def test_refused_on_an_async_connection(aconn, action, error, message):
    with pytest.raises(error, match=message):
        action(aconn)
    cur = aconn.cursor()
    cur.execute("SELECT 1")
    wait(aconn)
    assert cur.fetchone() == (1,)


@pytest.mark.parametrize("method, args", [("execute", ("SELECT 1",)), ("callproc", ("now",))])
def test_refused_while_an_async_statement_runs(aconn, method, args):
    busy = aconn.cursor()
    busy.execute("SELECT 1")
    other = aconn.cursor()
    with pytest.raises(
        torvane2.ProgrammingError, match="%s cannot be used while an asynchronous query is underway" % method
    ):
        getattr(other, method)(*args)
    wait(aconn)
    assert busy.fetchone() == (1,)


def test_server_going_away_during_an_async_statement(run_child):
    out = run_child(
        """
        import os, select, time
        import torvane2
        from torvane2 import extensions as ext

        def wait(conn):
            for _ in range(200):
                state = conn.poll()
                if state == ext.POLL_OK:
                    return
                fd = [conn.fileno()]
                select.select(fd if state == ext.POLL_READ else [], fd if state == ext.POLL_WRITE else [], [], 0.5)
            raise SystemExit("poll() went on without an answer")

        conn = torvane2.connect(os.environ["DSN"], async_=True)
        wait(conn)
        cur = conn.cursor()
        cur.execute("SELECT pg_backend_pid()")
        wait(conn)
        pid = cur.fetchone()[0]
        cur.execute("SELECT pg_sleep(30)")
        killer = torvane2.connect(os.environ["DSN"])
        killer.autocommit = True
        killer.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))
        try:
            wait(conn)
        except torvane2.OperationalError as e:
            print("raised", type(e).__name__, "closed", conn.closed)
        for _ in range(3):  # once broken, every poll() reports it
            try:
                conn.poll()
            except (torvane2.OperationalError, torvane2.InterfaceError):
                pass
            else:
                raise SystemExit("poll() on a broken connection did not raise")
        conn.close()
        """,
        timeout=60,
    )
    assert "raised" in out and "closed 2" in out


@pytest.mark.parametrize(
    "setup, interrupt",
    [("", "conn.cancel"), ("ext.set_wait_callback(wait_select)", "os.kill, (os.getpid(), signal.SIGINT)")],
    ids=["cancel_from_another_thread", "keyboard_interrupt_with_wait_select"],
)
def test_long_statement_cancelled_on_the_server(run_child, setup, interrupt):
    out = run_child(
        """
        import os, signal, threading, time
        import torvane2
        from torvane2 import extensions as ext
        from torvane2.extras import wait_select

        SETUP
        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        cur.execute("SELECT pg_backend_pid()")
        pid = cur.fetchone()[0]
        threading.Timer(0.5, INTERRUPT).start()
        start = time.monotonic()
        try:
            cur.execute("SELECT pg_sleep(30)")
        except ext.QueryCanceledError:
            print("cancelled after %.1f" % (time.monotonic() - start))
        conn.rollback()
        cur.execute("SELECT 1")
        print(cur.fetchone())
        ext.set_wait_callback(None)
        watcher = torvane2.connect(os.environ["DSN"])
        wc = watcher.cursor()
        wc.execute("SELECT state FROM pg_stat_activity WHERE pid = %s", (pid,))
        print(wc.fetchone()[0])
        """.replace("SETUP", setup).replace("INTERRUPT", interrupt),
        timeout=60,
    )
    cancelled, usable, server_state = out.split("\n")[:3]
    assert cancelled.startswith("cancelled after") and float(cancelled.split()[-1]) < 2
    assert usable == "(1,)"
    assert server_state.startswith("idle")


# --- wait callbacks -----------------------------------------------------------------------------


def test_wait_callback_registry():
    assert ext.get_wait_callback() is None
    ext.set_wait_callback(wait_select)
    assert ext.get_wait_callback() is wait_select
    ext.set_wait_callback(None)
    assert ext.get_wait_callback() is None
    with pytest.raises(TypeError):
        ext.set_wait_callback()


def test_cooperative_connect_and_statements(dsn):
    calls = []

    def callback(conn):
        calls.append(conn)
        wait_select(conn)

    ext.set_wait_callback(callback)
    conn = torvane2.connect(dsn)
    try:
        assert calls and calls[0] is conn and conn.status == ext.STATUS_READY
        cur = conn.cursor()
        before = len(calls)
        cur.execute("SELECT %s, pg_sleep(0.05)", (42,))
        assert len(calls) > before
        assert cur.fetchone() == (42, "")
        conn.commit()
        with pytest.raises(torvane2.DataError):
            cur.execute("SELECT 1 / 0")
        conn.rollback()
        cur.execute("SELECT 'still usable'")
        assert cur.fetchone() == ("still usable",)
        # executemany inside a transaction goes through the callback statement by statement too.
        cur.execute("CREATE TEMP TABLE coop (n int)")
        before = len(calls)
        cur.executemany("INSERT INTO coop VALUES (%s)", [(i,) for i in range(5)])
        assert len(calls) >= before + 5 and cur.rowcount == 5
        cur.execute("SELECT sum(n) FROM coop")
        assert cur.fetchone() == (10,)
    finally:
        conn.close()


def test_cooperative_threads_do_not_serialize(dsn):
    ext.set_wait_callback(wait_select)
    conns = [torvane2.connect(dsn) for _ in range(20)]
    errors = []

    def sleep(conn):
        try:
            conn.cursor().execute("SELECT pg_sleep(0.2)")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=sleep, args=(c,)) for c in conns]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    elapsed = time.monotonic() - start
    for c in conns:
        c.close()
    assert not errors
    assert elapsed < 3, elapsed  # serialised they would take 4 s


class CallbackFailed(Exception):
    pass


def _raise(conn):
    raise CallbackFailed("no waiting today")


def _close_then_return(conn):
    conn.close()


def _reuse(conn):
    conn.cursor().execute("SELECT 1")


def _return_at_once(conn):
    pass


@pytest.mark.parametrize(
    "callback, error, message",
    [
        (_raise, CallbackFailed, "no waiting today"),
        (_close_then_return, torvane2.OperationalError, "the wait callback returned before the statement completed"),
        (_reuse, torvane2.ProgrammingError, "a single async query can be executed on the same connection"),
        (_return_at_once, torvane2.OperationalError, "the wait callback returned before the statement completed"),
    ],
    ids=["raises", "closes", "reuses", "returns_early"],
)
def test_failing_wait_callback_closes_the_connection(dsn, callback, error, message):
    conn = torvane2.connect(dsn)
    try:
        cur = conn.cursor()
        ext.set_wait_callback(callback)
        with pytest.raises(error, match=message):
            cur.execute("SELECT 1")
        assert conn.closed == 1
        ext.set_wait_callback(None)
        with pytest.raises(torvane2.InterfaceError, match="already closed"):
            cur.execute("SELECT 1")
    finally:
        conn.close()


@pytest.mark.parametrize(
    "callback, error, message",
    [
        (_raise, CallbackFailed, "no waiting today"),
        (_return_at_once, torvane2.OperationalError, "the wait callback returned before the connection was made"),
    ],
    ids=["raises", "returns_early"],
)
def test_failing_wait_callback_during_connect(dsn, callback, error, message):
    ext.set_wait_callback(callback)
    with pytest.raises(error, match=message):
        torvane2.connect(dsn)


def test_other_thread_refused_while_a_cooperative_statement_waits(conn):
    refused = []

    def use_from_another_thread(c):
        try:
            c.cursor().execute("SELECT 2")
        except torvane2.ProgrammingError as e:
            refused.append(str(e))

    def callback(c):
        if not refused:
            t = threading.Thread(target=use_from_another_thread, args=(c,))
            t.start()
            t.join(10)
        wait_select(c)

    ext.set_wait_callback(callback)
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)
    assert refused == ["a single async query can be executed on the same connection"]
    assert not conn.closed


@pytest.mark.parametrize(
    "method, call",
    [
        ("lobject", lambda conn: conn.lobject()),
        ("copy_from", lambda conn: conn.cursor().copy_from(io.StringIO(""), "t")),
        ("copy_to", lambda conn: conn.cursor().copy_to(io.StringIO(), "t")),
        ("copy_expert", lambda conn: conn.cursor().copy_expert("COPY t TO STDOUT", io.StringIO())),
    ],
)
def test_refused_in_cooperative_mode(conn, method, call):
    ext.set_wait_callback(wait_select)
    with pytest.raises(torvane2.ProgrammingError, match="^%s cannot be used with an asynchronous callback" % method):
        call(conn)


def test_failed_encoding_change_keeps_its_error_in_cooperative_mode(conn):
    """Setting the server back after an encoding without a codec goes through the callback; the error stays."""
    seen = []

    def callback(c):
        seen.append(c)
        wait_select(c)

    ext.set_wait_callback(callback)
    conn.autocommit = True
    with pytest.raises(torvane2.OperationalError, match="no Python encoding for Quillora encoding 'EUCTW'"):
        conn.set_client_encoding("EUC_TW")
    assert seen and conn.encoding == "UTF8"
    cur = conn.cursor()
    cur.execute("SHOW client_encoding")
    assert cur.fetchone() == ("UTF8",)


def test_concurrent_pollers_deliver_each_result_once(run_child):
    # Threads polling the connection beside the one that runs the statements: whichever poller completes
    # a statement hands its result over before any poller reports POLL_OK.
    out = run_child(
        """
        import os, select, threading, torvane2
        from torvane2 import extensions as ext

        def wait(conn):
            while True:
                state = conn.poll()
                if state == ext.POLL_OK:
                    return
                # Another poller may read the awaited result meanwhile: wait briefly, then poll again.
                fd = [conn.fileno()]
                select.select(fd if state == ext.POLL_READ else [], fd if state == ext.POLL_WRITE else [], [], 0.01)

        a = torvane2.connect(os.environ["DSN"], async_=True)
        wait(a)
        stop = threading.Event()

        def poller():
            while not stop.is_set():
                try:
                    a.poll()
                except torvane2.Error:
                    pass

        threads = [threading.Thread(target=poller) for _ in range(3)]
        for t in threads:
            t.start()
        cur = a.cursor()
        wrong = []
        try:
            for i in range(2000):
                cur.execute("SELECT %s", (i,))
                wait(a)
                try:
                    rows = cur.fetchall()
                except torvane2.ProgrammingError as e:
                    rows = e
                if rows != [(i,)]:
                    wrong.append((i, rows))
        finally:
            stop.set()
            for t in threads:
                t.join()
        print(len(wrong), wrong[:3])
        """,
        timeout=120,
    )
    assert out.split()[0] == "0", out

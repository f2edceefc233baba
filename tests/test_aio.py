"""torvane2.aio: connections and cursors under asyncio, cancellation, notifications and the pool.

Each test runs its own event loop (asyncio.run); those that could hang if cancelling or closing went wrong run
in a child interpreter.
"""

import asyncio
import contextlib
import functools
import io
import threading

import pytest

import torvane2
import torvane2.aio as aio
from torvane2 import extensions as ext
from torvane2 import extras
from torvane2.aio.pool import AsyncConnectionPool, PoolError


def asyncio_test(fn):
    @functools.wraps(fn)
    def run(*args, **kwargs):
        return asyncio.run(fn(*args, **kwargs))

    return run


@contextlib.asynccontextmanager
async def opened(dsn, **kwargs):
    conn = await aio.connect(dsn, **kwargs)
    try:
        yield conn
    finally:
        await conn.close()


@pytest.mark.parametrize(
    "factory, row",
    [
        (None, lambda n: (n, "x")),
        (extras.RealDictCursor, lambda n: {"n": n, "t": "x"}),
        (extras.NamedTupleCursor, lambda n: (n, "x")),
        (extras.DictCursor, lambda n: [n, "x"]),
    ],
    ids=["tuple", "realdict", "namedtuple", "dict"],
)
@asyncio_test
async def test_statements_and_fetches(dsn, factory, row):
    async with opened(dsn) as conn:
        async with conn.cursor(cursor_factory=factory) as cur:
            await cur.execute("SELECT n, %s AS t FROM generate_series(1, 5) n", ("x",))
            assert cur.description[0].name == "n" and cur.rowcount == 5
            assert cur.query == b"SELECT n, 'x' AS t FROM generate_series(1, 5) n"
            assert cur.mogrify("SELECT %s", (1,)) == b"SELECT 1"
            assert await cur.fetchone() == row(1)
            assert await cur.fetchmany(2) == [row(2), row(3)]
            await cur.scroll(-1)
            assert [r async for r in cur] == [row(3), row(4), row(5)]
            assert await cur.fetchall() == []
        assert cur.closed


@asyncio_test
async def test_transactions(dsn):
    async with opened(dsn) as conn, opened(dsn) as other:
        cur, seen = conn.cursor(), other.cursor()
        await cur.execute("CREATE TABLE aio_tx (a int)")
        assert conn.info.transaction_status == ext.TRANSACTION_STATUS_INTRANS
        await conn.commit()
        async with conn:
            await cur.execute("INSERT INTO aio_tx VALUES (1)")
        with pytest.raises(ZeroDivisionError):
            async with conn:
                await cur.execute("INSERT INTO aio_tx VALUES (2)")
                1 / 0
        await cur.execute("INSERT INTO aio_tx VALUES (3)")
        await conn.rollback()
        await seen.execute("SELECT array_agg(a) FROM aio_tx")
        assert await seen.fetchone() == ([1],)
        await other.rollback()

        await conn.set_session(isolation_level="SERIALIZABLE", readonly=True)
        await cur.execute("SHOW transaction_isolation")
        assert await cur.fetchone() == ("serializable",)
        with pytest.raises(torvane2.ProgrammingError, match="set_session cannot be used inside a transaction"):
            await conn.set_session(readonly=False)
        with pytest.raises(torvane2.errors.ReadOnlySqlTransaction):
            await cur.execute("DROP TABLE aio_tx")
        await conn.rollback()
        conn.readonly = None
        conn.autocommit = True
        await cur.execute("DROP TABLE aio_tx")
        assert conn.info.transaction_status == ext.TRANSACTION_STATUS_IDLE


@asyncio_test
async def test_two_phase_commit(dsn):
    async with opened(dsn) as conn:
        cur = conn.cursor()
        await cur.execute("CREATE TABLE aio_tpc (a int)")
        await conn.commit()
        for conclude in ("tpc_rollback", "tpc_commit"):
            xid = conn.xid(7, "aio-" + conclude, "branch")
            await conn.tpc_begin(xid)
            await cur.execute("INSERT INTO aio_tpc VALUES (1)")
            with pytest.raises(torvane2.ProgrammingError, match="commit cannot be used during a two-phase"):
                await conn.commit()
            await conn.tpc_prepare()
            assert (7, "aio-" + conclude, "branch") in [tuple(x)[:3] for x in await conn.tpc_recover()]
            await getattr(conn, conclude)()
        await cur.execute("SELECT count(*) FROM aio_tpc")
        assert await cur.fetchone() == (1,)
        await cur.execute("DROP TABLE aio_tpc")
        await conn.commit()


@asyncio_test
async def test_executemany(dsn):
    async with opened(dsn) as conn:
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE aio_many (a int, b text)")
        await cur.executemany("INSERT INTO aio_many VALUES (%s, %s)", [(i, str(i)) for i in range(10)])
        assert cur.rowcount == 10
        await cur.execute("SELECT sum(a) FROM aio_many")
        assert await cur.fetchone() == (45,)


@asyncio_test
async def test_named_cursor_fetches_itersize_rows_per_round_trip(server, dsn):
    app = "tvaio_named"
    async with opened(dsn, application_name=app) as conn:
        cur = conn.cursor("aio named", cursor_factory=extras.RealDictCursor)
        cur.itersize = 4
        mark = server.log_mark()
        await cur.execute("SELECT n FROM generate_series(1, 10) n")
        assert await cur.fetchone() == {"n": 1}
        await cur.scroll(2)
        assert [row["n"] async for row in cur] == [4, 5, 6, 7, 8, 9, 10]
        await cur.close()
        await conn.commit()
        statements = server.statements_since(mark, application_name=app)
    assert statements == [
        "BEGIN",
        'DECLARE "aio named" CURSOR FOR SELECT n FROM generate_series(1, 10) n',
        'FETCH FORWARD 1 FROM "aio named"',
        'MOVE FORWARD 2 FROM "aio named"',
        *['FETCH FORWARD 4 FROM "aio named"'] * 3,
        'CLOSE "aio named"',
        "COMMIT",
    ]


@pytest.mark.parametrize(
    "dsn_extra, error",
    [
        ("port=1", torvane2.OperationalError),
        ("connect_timeout=x", torvane2.OperationalError),
    ],
)
@asyncio_test
async def test_connect_failures(dsn, dsn_extra, error):
    with pytest.raises(error):
        await aio.connect(dsn + " " + dsn_extra)


@asyncio_test
async def test_connect_tries_each_host(dsn):
    params = ext.parse_dsn(dsn)
    # The first host's socket directory does not exist: the library moves on to the second.
    dsn2 = ext.make_dsn(dsn, host="/nonexistent," + params["host"], port="%s,%s" % (params["port"], params["port"]))
    async with opened(dsn2, connect_timeout=5) as conn:
        cur = conn.cursor()
        await cur.execute("SELECT 1")
        assert await cur.fetchone() == (1,)


CANCEL_CHILD = """
import asyncio, os
import torvane2, torvane2.aio as aio

async def backend_query(watcher, pid):
    cur = watcher.cursor()
    await cur.execute("SELECT state, query, wait_event FROM pg_stat_activity WHERE pid = %s", (pid,))
    return await cur.fetchone()

async def timeout_around(cur):
    async with asyncio.timeout(0.5):
        await cur.execute("SELECT pg_sleep(60)")

async def main():
    conn = await aio.connect(os.environ["DSN"])
    watcher = await aio.connect(os.environ["DSN"])
    watcher.autocommit = True
    cur = conn.cursor()
    pid = conn.info.backend_pid
    await cur.execute("SELECT 1")
    async def stop(task):
        STOP
    task = asyncio.ensure_future(WORK)
    while (await backend_query(watcher, pid))[2] != "PgSleep":  # (executemany's text has $1 for the 60)
        await asyncio.sleep(0.01)
    await stop(task)
    try:
        await task
    except CAUGHT:
        pass
    else:
        raise AssertionError("the task ended normally")
    state, query, _ = await backend_query(watcher, pid)
    assert state == "idle in transaction (aborted)", (state, query)
    assert conn.info.transaction_status == 3
    await conn.rollback()
    await cur.execute("SELECT 1")
    assert await cur.fetchone() == (1,)
    print("ok")

asyncio.run(main())
"""


@pytest.mark.parametrize(
    "work, stop, caught",
    [
        ('cur.execute("SELECT pg_sleep(60)")', "task.cancel()", "asyncio.CancelledError"),
        ('asyncio.wait_for(cur.execute("SELECT pg_sleep(60)"), 0.5)', "pass", "asyncio.TimeoutError"),
        ("timeout_around(cur)", "pass", "TimeoutError"),
        ('cur.executemany("SELECT pg_sleep(%s)", [(0,), (60,), (0,)])', "task.cancel()", "asyncio.CancelledError"),
    ],
    ids=["cancel", "wait_for", "timeout", "cancel-executemany"],
)
def test_cancelled_task_cancels_the_statement(run_child, work, stop, caught):
    code = CANCEL_CHILD.replace("WORK", work).replace("STOP", stop).replace("CAUGHT", caught)
    assert run_child(code) == "ok\n"


def test_cancelled_copy_leaves_the_connection_ready(run_child):
    out = run_child(
        """
        import asyncio, os
        import torvane2.aio as aio

        class SlowSink:
            async def write(self, data):
                await asyncio.sleep(0.01)

        async def main():
            conn = await aio.connect(os.environ["DSN"])
            conn.autocommit = True
            cur = conn.cursor()
            copy = cur.copy_expert("COPY (SELECT generate_series(1, 10000000)) TO STDOUT", SlowSink())
            try:
                await asyncio.wait_for(copy, 0.3)
            except asyncio.TimeoutError:
                print("timed out")
            assert not conn.connection.isexecuting()
            await cur.execute("SELECT 1")
            print(await cur.fetchone())

        asyncio.run(main())
        """
    )
    assert out == "timed out\n(1,)\n"


@pytest.mark.parametrize(
    "work",
    ['execute("SELECT pg_sleep(60)")', 'executemany("SELECT pg_sleep(%s)", [(0,), (60,)])'],
    ids=["execute", "executemany"],
)
def test_close_from_another_task_ends_the_statement(run_child, work):
    out = run_child(
        """
        import asyncio, os
        import torvane2, torvane2.aio as aio

        async def main():
            conn = await aio.connect(os.environ["DSN"])
            task = asyncio.ensure_future(conn.cursor().WORK)
            await asyncio.sleep(0.2)
            await conn.close()
            try:
                await task
            except torvane2.InterfaceError as e:
                print(e)
            assert conn.closed

        asyncio.run(main())
        """.replace("WORK", work)
    )
    assert out == "the connection was closed while this task waited on it\n"


def test_closed_connection_collected_leaves_the_socket_number_to_the_next(run_child):
    """A new connection may get the socket number of one closed before: collecting the closed one's object
    leaves the new one's reader registered (else its statements would wait for ever)."""
    out = run_child(
        """
        import asyncio, gc, os
        import torvane2.aio as aio

        async def main():
            old = await aio.connect(os.environ["DSN"])
            socket = old.connection.fileno()
            await old.close()
            new = await aio.connect(os.environ["DSN"])
            print(new.connection.fileno() == socket)
            del old
            gc.collect()
            cur = new.cursor()
            await cur.execute("SELECT 1")
            print(await cur.fetchone())

        asyncio.run(main())
        """
    )
    assert out == "True\n(1,)\n"


@pytest.mark.parametrize("other", ["statement", "timer", "thread"])
@asyncio_test
async def test_loop_runs_other_work_while_a_statement_waits(dsn, other):
    # The long statement starts while the loop has nothing else to do: its wait must still end for the work that
    # comes up meanwhile (another connection's result, a timer, a callback from another thread).
    done = []
    async with opened(dsn) as conn, opened(dsn) as other_conn:
        conn.autocommit = other_conn.autocommit = True

        async def other_work():
            if other == "statement":
                await other_conn.cursor().execute("SELECT pg_sleep(0.1)")
            elif other == "timer":
                await asyncio.sleep(0.1)
            else:
                event = asyncio.Event()
                threading.Timer(0.1, asyncio.get_running_loop().call_soon_threadsafe, (event.set,)).start()
                await event.wait()
            done.append(other)

        task = asyncio.ensure_future(other_work())
        await asyncio.sleep(0)  # the other work starts waiting
        await conn.cursor().execute("SELECT pg_sleep(1)")
        done.append("long statement")
        await task
    assert done == [other, "long statement"]


@pytest.mark.parametrize(
    "query, vars",
    [("SELECT length(%s)", ("x" * 10_000_000,)), ("SELECT length('" + "x" * 10_000_000 + "')", None)],
    ids=["parameter", "literal"],
)
@asyncio_test
async def test_statement_larger_than_the_socket_buffers(dsn, query, vars):
    async with opened(dsn) as conn:
        cur = conn.cursor()
        await cur.execute(query, vars)
        assert await cur.fetchone() == (10_000_000,)


@pytest.mark.parametrize(
    "statement, error",
    [
        ("SELECT 1/0", torvane2.errors.DivisionByZero),
        ("SELECT pg_terminate_backend(pg_backend_pid())", torvane2.OperationalError),
    ],
    ids=["statement-fails", "session-ends"],
)
@asyncio_test
async def test_failure_met_while_the_statement_is_read(dsn, statement, error):
    async with opened(dsn) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        with pytest.raises(error):
            await cur.execute(statement)
        if error is torvane2.OperationalError:
            assert conn.closed
            with pytest.raises(torvane2.InterfaceError, match="already closed"):
                await cur.execute("SELECT 1")
        else:
            await cur.execute("SELECT 1")
            assert await cur.fetchone() == (1,)


def test_work_given_to_the_loop_while_the_statement_is_made_runs_before_its_result(run_child):
    """An adapter may give the loop work (here, what lets the statement end): the statement's wait leaves the loop
    free to run it."""
    out = run_child(
        """
        import asyncio, os
        import torvane2.aio as aio
        from torvane2.extensions import AsIs, register_adapter

        class Key:
            pass

        async def main():
            conn = await aio.connect(os.environ["DSN"])
            holder = await aio.connect(os.environ["DSN"])
            conn.autocommit = holder.autocommit = True
            await holder.cursor().execute("SELECT pg_advisory_lock(1)")
            loop = asyncio.get_running_loop()
            unlocked = []

            def unlock():
                unlocked.append(asyncio.ensure_future(holder.cursor().execute("SELECT pg_advisory_unlock(1)")))

            def adapt(key):
                loop.call_soon(unlock)
                return AsIs("1")

            register_adapter(Key, adapt)
            cur = conn.cursor()
            await cur.execute("SELECT pg_advisory_lock(%s)", (Key(),))
            await unlocked[0]
            print("locked")

        asyncio.run(main())
        """,
        timeout=30,
    )
    assert out == "locked\n"


@asyncio_test
async def test_two_tasks_on_one_connection_take_turns(dsn):
    async with opened(dsn) as conn:
        conn.autocommit = True

        async def run(value, sleep):
            async with conn.cursor() as cur:
                await cur.execute("SELECT %s FROM pg_sleep(%s)", (value, sleep))
                return await cur.fetchall()

        assert await asyncio.gather(run(1, 0.2), run(2, 0), run(3, 0.1)) == [[(1,)], [(2,)], [(3,)]]


@asyncio_test
async def test_notification_arrives_while_another_task_runs_statements(dsn):
    async with opened(dsn) as conn, opened(dsn) as sender:
        conn.autocommit = sender.autocommit = True
        cur = conn.cursor()
        await cur.execute("LISTEN aio_channel")

        async def first_two():
            got = []
            async for notify in conn.notifies():
                got.append((notify.channel, notify.payload))
                if len(got) == 2:
                    return got

        listener = asyncio.ensure_future(first_two())
        await asyncio.sleep(0)
        await sender.cursor().execute("NOTIFY aio_channel, 'idle'")
        for i in range(5):
            await cur.execute("SELECT pg_sleep(0.02)")
            if i == 1:
                await sender.cursor().execute("NOTIFY aio_channel, 'busy'")
        assert await asyncio.wait_for(listener, 10) == [("aio_channel", "idle"), ("aio_channel", "busy")]


@asyncio_test
async def test_pool(dsn):
    async with AsyncConnectionPool(1, 2, dsn) as pool:
        async with pool.connection() as first:
            await first.cursor().execute("SELECT 1")  # leaves a transaction open
            async with pool.connection() as second:
                assert second is not first
                with pytest.raises(PoolError, match="no connection came free within 0.05 s"):
                    async with pool.connection(timeout=0.05):
                        pass
                await second.close()  # broken: dropped when it comes back
        async with pool.connection(timeout=1) as again:
            assert again is first and again.info.transaction_status == ext.TRANSACTION_STATUS_IDLE

        async def use(i):
            async with pool.connection(timeout=10) as conn:
                cur = conn.cursor()
                await cur.execute("SELECT %s FROM pg_sleep(0.01)", (i,))
                return (await cur.fetchone())[0]

        assert await asyncio.gather(*(use(i) for i in range(6))) == list(range(6))
    assert pool.closed and first.closed
    with pytest.raises(PoolError, match="connection pool is closed"):
        await pool.getconn()


COPY_MEMORY_CHILD = """
import asyncio, os, resource
import torvane2.aio as aio

ROWS, WIDTH = 1000000, 100


class Source:
    # An async file: read() is a coroutine giving the rows a few thousand at a time.
    def __init__(self):
        self.rows = iter(range(ROWS))
        self.line = b"x" * WIDTH

    async def read(self, size):
        return b"".join(b"%d\\t%s\\n" % (n, self.line) for _, n in zip(range(size // WIDTH), self.rows))


class Sink:
    def __init__(self):
        self.size = 0

    async def write(self, data):
        self.size += len(data)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024


async def main():
    conn = await aio.connect(os.environ["DSN"])
    cur = conn.cursor()
    await cur.execute("CREATE TEMP TABLE big (n int, t text)")
    before = peak_mb()
    await cur.copy_expert("COPY big FROM STDIN", Source(), size=64 * 1024)
    assert cur.rowcount == ROWS, cur.rowcount
    sink = Sink()
    await cur.copy_to(sink, "big")
    assert cur.rowcount == ROWS and sink.size > ROWS * WIDTH
    # The data is over 100 MB each way: flat memory leaves the peak where it was, give or take buffers.
    print(peak_mb() - before < 40, peak_mb() - before)


asyncio.run(main())
"""


def test_copy_of_a_million_rows_each_way_in_flat_memory(run_child):
    assert run_child(COPY_MEMORY_CHILD).split()[0] == "True"


class AsyncBytes:
    """A file whose read and write are coroutines."""

    def __init__(self, data=b""):
        self.file = io.BytesIO(data)

    async def read(self, size):
        return self.file.read(size)

    async def write(self, data):
        self.file.write(data)


@pytest.mark.parametrize("make", [io.StringIO, lambda s: io.BytesIO(s.encode()), lambda s: AsyncBytes(s.encode())])
@asyncio_test
async def test_copy_with_plain_and_async_files(dsn, make):
    async with opened(dsn) as conn:
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE aio_copy (a int, b text)")
        await cur.copy_from(make("1\tone\n2\t\\N\n"), "aio_copy", size=3)
        assert cur.rowcount == 2
        await cur.copy_expert("COPY aio_copy FROM STDIN WITH (FORMAT csv)", make("3,three\n"))
        out = make("")
        await cur.copy_to(out, "aio_copy", sep="|", columns=["b", "a"])
        file = getattr(out, "file", out)
        value = file.getvalue()
        assert (value if isinstance(value, str) else value.decode()) == "one|1\n\\N|2\nthree|3\n"
        await cur.copy_expert("SELECT 1", out)  # starts no COPY: an ordinary statement
        assert await cur.fetchone() == (1,)


class FailingFile:
    def read(self, size):
        raise ValueError("unreadable")

    def write(self, data):
        raise ValueError("unwritable")


@pytest.mark.parametrize(
    "statement, file, error, message",
    [
        ("COPY aio_fail FROM STDIN", io.StringIO("x\n"), torvane2.errors.InvalidTextRepresentation, "invalid input"),
        ("COPY aio_fail FROM STDIN", FailingFile(), ValueError, "unreadable"),
        ("COPY (SELECT generate_series(1, 100000)) TO STDOUT", FailingFile(), ValueError, "unwritable"),
    ],
    ids=["bad-data", "read-fails", "write-fails"],
)
@asyncio_test
async def test_failed_copy_leaves_the_connection_ready(dsn, statement, file, error, message):
    async with opened(dsn) as conn:
        conn.autocommit = True
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE aio_fail (a int)")
        with pytest.raises(error, match=message):
            await cur.copy_expert(statement, file)
        assert not conn.connection.isexecuting()
        await cur.execute("SELECT count(*) FROM aio_fail")
        assert await cur.fetchone() == (0,)


@asyncio_test
async def test_pool_that_cannot_connect(dsn):
    pool = AsyncConnectionPool(2, 3, dsn + " port=1")
    for attempt in (pool.open(), pool.getconn(timeout=1)):
        with pytest.raises(torvane2.OperationalError):
            await attempt
    await pool.close()


@pytest.mark.parametrize("debug", [False, True], ids=["idle-loop", "plain-wait"])  # debug: no wait in the engine
def test_answers_read_while_a_page_is_sent(run_child, debug):
    """A page of executemany that takes long to send while the server answers each row with a long notice: the
    server blocks on its answers until they are read, so the task must read them while it waits to send (in a
    child: the fault is a hang)."""
    out = run_child(
        """
        import asyncio, os
        import torvane2.aio

        async def main():
            asyncio.get_running_loop().set_debug(%s)
            conn = await torvane2.aio.connect(os.environ["DSN"])
            cur = conn.cursor()
            await cur.execute("CREATE TEMP TABLE aio_loud (v text)")
            await cur.execute(
                "CREATE FUNCTION pg_temp.loud() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN RAISE NOTICE '%%', repeat('n', 20000); RETURN NEW; END $$"
            )
            await cur.execute(
                "CREATE TRIGGER loud BEFORE INSERT ON aio_loud FOR EACH ROW EXECUTE FUNCTION pg_temp.loud()"
            )
            await cur.executemany("INSERT INTO aio_loud VALUES (%%s)", [("v" * 20000,)] * 600)
            print(cur.rowcount)

        asyncio.run(main())
        """
        % debug,
        timeout=60,
    )
    assert out.split() == ["600"]


class SlowWriter:
    """An async file whose writes each take a turn of the event loop and a little while."""

    def __init__(self):
        self.chunks = 0

    async def write(self, data):
        self.chunks += 1
        await asyncio.sleep(0.001)


@asyncio_test
async def test_reader_rests_while_a_copy_awaits_its_file(dsn, monkeypatch):
    """While a COPY TO awaits a slow async file, the socket holds the rest of the data: the connection's reader
    callback must not run again and again meanwhile (a loop spinning at full speed)."""
    calls = []
    callback = aio._on_readable
    monkeypatch.setattr(aio, "_on_readable", lambda ref: (calls.append(1), callback(ref)))
    async with opened(dsn) as conn:
        cur = conn.cursor()
        sink = SlowWriter()
        await cur.copy_expert("COPY (SELECT repeat('x', 100) FROM generate_series(1, 20000)) TO STDOUT", sink)
        assert cur.rowcount == 20000
        assert len(calls) < 2 * sink.chunks + 10, (len(calls), sink.chunks)
        await cur.execute("SELECT 1")  # the reader is back for the next statements
        assert await cur.fetchone() == (1,)

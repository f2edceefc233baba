"""torvane2.aio.pool: waiting in turn, timeouts, closing with tasks waiting, replacing old or broken connections and
the statistics."""

import asyncio
import functools

import pytest

import torvane2
from torvane2.aio.pool import AsyncConnectionPool, PoolError


def asyncio_test(fn):
    @functools.wraps(fn)
    def run(*args, **kwargs):
        return asyncio.run(fn(*args, **kwargs))

    return run


async def until_waiting(pool, n):
    """Lets the other tasks run until `n` of them wait for a connection."""
    for _ in range(10000):
        if pool.get_stats()["waiting"] == n:
            return
        await asyncio.sleep(0)
    raise AssertionError("the tasks never got there")


@asyncio_test
async def test_tasks_are_served_in_arrival_order(dsn):
    async with AsyncConnectionPool(0, 1, dsn) as pool:
        held = await pool.getconn()
        served = []

        async def take(n):
            conn = await pool.getconn()
            served.append((n, conn))
            await pool.putconn(conn, close=n == 0)  # the place left empty goes on: the next task opens a connection

        tasks = []
        for n in range(4):
            tasks.append(asyncio.create_task(take(n)))
            await until_waiting(pool, n + 1)
        cancelled = asyncio.create_task(take(99))
        await until_waiting(pool, 5)
        cancelled.cancel()  # leaves the queue
        await until_waiting(pool, 4)
        with pytest.raises(PoolError, match="connection pool exhausted"):
            await pool.getconn(timeout=0)  # does not overtake the tasks waiting
        await pool.putconn(held)
        await asyncio.gather(*tasks)
        assert [n for n, _ in served] == [0, 1, 2, 3]
        assert served[0][1] is held and held.closed and all(conn is served[1][1] for _, conn in served[1:])
        stats = pool.get_stats()
        assert (stats["size"], stats["waiting"], stats["opened"], stats["closed"]) == (0, 0, 2, 2)


@asyncio_test
async def test_requests_made_while_the_pool_opens_wait_for_it(dsn):
    pool = AsyncConnectionPool(1, 1, dsn, timeout=5)

    async def use(i):
        async with pool.connection() as conn:
            cur = conn.cursor()
            await cur.execute("SELECT %s", (i,))
            return (await cur.fetchone())[0]

    assert await asyncio.gather(*(use(i) for i in range(3))) == [0, 1, 2]
    assert pool.get_stats() == dict(pool.get_stats(), size=1, idle=1, opened=1)
    await pool.close()


@asyncio_test
async def test_task_cancelled_once_given_a_connection_passes_it_on(dsn):
    async with AsyncConnectionPool(1, 1, dsn) as pool:
        held = await pool.getconn()
        first = asyncio.create_task(pool.getconn())
        second = asyncio.create_task(pool.getconn())
        await until_waiting(pool, 2)
        await pool.putconn(held)  # given to the first task, which has not run since
        first.cancel()
        assert await second is held
        with pytest.raises(asyncio.CancelledError):
            await first
        await pool.putconn(held)
        assert pool.get_stats() == dict(pool.get_stats(), size=1, idle=1, waiting=0, opened=1)


@asyncio_test
async def test_timeout_and_close_with_tasks_waiting(dsn):
    pool = AsyncConnectionPool(1, 1, dsn, timeout=0.02)
    held = await pool.getconn()
    with pytest.raises(PoolError, match="no connection came free within 0.02 s: all 1 are in use"):
        await pool.getconn()
    waiting = [asyncio.create_task(pool.getconn(timeout=60)) for _ in range(3)]
    await until_waiting(pool, 3)
    assert pool.get_stats() == {
        "size": 1,
        "idle": 0,
        "in_use": 1,
        "waiting": 3,
        "waits_timed_out": 1,
        "opened": 1,
        "closed": 0,
        "broken": 0,
    }
    await pool.close()
    for result in await asyncio.gather(*waiting, return_exceptions=True):
        assert isinstance(result, PoolError) and str(result) == "connection pool is closed"
    await pool.putconn(held)  # closed as it comes back
    assert held.closed and pool.get_stats() == dict(pool.get_stats(), size=0, waiting=0, opened=1, closed=1)


@pytest.mark.parametrize(
    "options, replaced, broken",
    [
        ({"max_lifetime": 0}, True, 0),
        ({"max_idle": 0}, True, 0),
        ({"max_lifetime": 3600, "max_idle": 3600}, False, 0),
        ({"check": AsyncConnectionPool.check_connection}, True, 1),  # the connection's server process is gone
    ],
)
@asyncio_test
async def test_old_idle_or_broken_connections_are_replaced(dsn, conn, options, replaced, broken):
    async with AsyncConnectionPool(1, 1, dsn, **options) as pool:
        first = await pool.getconn()
        await pool.putconn(first)
        if "check" in options:
            conn.cursor().execute("SELECT pg_terminate_backend(%s)", (first.info.backend_pid,))
        async with pool.connection() as again:
            assert (again is not first) == replaced == bool(first.closed)
            await again.cursor().execute("SELECT 1")
            stats = pool.get_stats()
            assert stats["opened"] - stats["closed"] == stats["size"] == 1 and stats["broken"] == broken


@asyncio_test
async def test_bad_options(dsn):
    with pytest.raises(ValueError, match="timeout must be >= 0 seconds"):
        AsyncConnectionPool(1, 1, dsn, timeout=-1)
    async with AsyncConnectionPool(1, 1, dsn) as pool:
        with pytest.raises(TypeError, match="timeout must be a number of seconds, got str"):
            await pool.getconn(timeout="5")
        async with pool.connection() as conn:
            await conn.cursor().execute("SELECT 1")
    assert isinstance(conn, torvane2.aio.AsyncConnection) and conn.closed

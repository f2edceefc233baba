"""`AsyncConnectionPool`: connections of `torvane2.aio` shared by the tasks of one event loop.

The pool opens `minconn` connections when it is opened (``await pool.open()`` or ``async with pool:``; the first
request opens it too) and at most `maxconn` in all, and keeps at most `minconn` idle. ``async with
pool.connection(timeout=...) as conn:`` lends a connection for the block, waiting for one to come back when all are
in use, in the order the requests arrived; after `timeout` seconds it raises `PoolError` (the pool's `timeout`
when the request gives none; without either it waits as long as it takes). A connection given back inside a
transaction (as the server reports it, so also one that a ``BEGIN`` statement opened in autocommit mode) is rolled
back; a closed or broken one, or one that cannot be rolled back, is dropped. `max_lifetime`, `max_idle`, `check`
and `get_stats()` work as in the blocking pools of `torvane2.pool`, with `check` a coroutine function.
"""

from __future__ import annotations

import asyncio
import math
import time
from collections.abc import AsyncIterator, Awaitable, Callable
from contextlib import asynccontextmanager
from types import TracebackType
from typing import TYPE_CHECKING, Any, TypeVar

import torvane2
from torvane2 import extensions as _ext
from torvane2.aio import AsyncConnection, connect
from torvane2.pool import PoolError, PoolState

__all__ = ["AsyncConnectionPool", "PoolError"]

if TYPE_CHECKING:
    from typing_extensions import Self
    from typing_extensions import TypeVar as _DefaultTypeVar

    # The connections the pool hands out: those connect() makes for its arguments; annotate the pool with them when
    # a cursor_factory changes them (AsyncConnectionPool[AsyncConnection[RealDictRow]]).
    _Conn = _DefaultTypeVar("_Conn", bound=AsyncConnection[Any], default=AsyncConnection[tuple[Any, ...]])
else:
    _Conn = TypeVar("_Conn", bound=AsyncConnection)
_Checked = TypeVar("_Checked", bound=AsyncConnection[Any])


class AsyncConnectionPool(PoolState[_Conn]):
    """A pool of `AsyncConnection`, each opened with ``torvane2.aio.connect(*args, **kwargs)``."""

    check: Callable[[_Conn], Awaitable[object]] | None

    def __init__(
        self,
        minconn: int,
        maxconn: int,
        *args: Any,
        timeout: float | None = None,
        max_lifetime: float | None = None,
        max_idle: float | None = None,
        check: Callable[[_Conn], Awaitable[object]] | None = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(minconn, maxconn, timeout, max_lifetime, max_idle, check, args, kwargs)
        if self.timeout is None:
            self.timeout = math.inf
        self._opened = False
        self._used: set[_Conn] = set()

    async def open(self) -> None:
        """Opens the first `minconn` connections (once); requests made meanwhile wait for them."""
        self._check_open()
        if self._opened:
            return
        self._opened = True
        self._out += self.minconn
        attempts = (self._open() for _ in range(self.minconn))
        try:
            opened = await asyncio.gather(*attempts, return_exceptions=True)
        except BaseException:
            await self._abandon_open([])
            raise
        conns = [c for c in opened if not isinstance(c, BaseException)]
        if len(conns) < self.minconn:
            await self._abandon_open(conns)
            raise next(e for e in opened if isinstance(e, BaseException))
        for conn in conns:
            self._count_opened(conn)
            self._free_place(conn)  # to a request made meanwhile, else idle

    async def _open(self) -> _Conn:
        conn: _Conn = await connect(*self._args, **self._kwargs)
        return conn

    async def _abandon_open(self, opened: list[_Conn]) -> None:
        self._opened = False  # the next request opens the pool again
        for _ in range(self.minconn):
            self._free_place(None)
        for conn in opened:
            await conn.close()

    def _check_open(self) -> None:
        if self.closed:
            raise PoolError("connection pool is closed")

    @staticmethod
    async def check_connection(conn: _Checked) -> None:
        """A `check` for the pool: one round trip to the server, which raises on a broken connection."""
        await conn.cursor().execute("SELECT 1")
        if not conn.autocommit:
            await conn.rollback()

    async def getconn(self, timeout: float | None = None) -> _Conn:
        """A connection for the caller alone until `putconn`; waits at most `timeout` seconds for one."""
        await self.open()
        wait = self._wait_for(timeout)
        granted, conn, stale = self._take_place()
        for old in stale:
            await old.close()
        if not granted:
            if not wait:
                raise self._exhausted()
            conn = await self._wait_turn(wait)
        conn = await self._make_ready(conn)
        if self.closed:
            self._free_place(conn)
            await conn.close()
            self._check_open()
        self._used.add(conn)
        return conn

    async def _wait_turn(self, wait: float) -> _Conn | None:
        """Waits for a place to be given: with a connection, or empty."""
        turn: asyncio.Future[_Conn | PoolError | None] = asyncio.get_running_loop().create_future()
        self._waiters.append(turn.set_result)
        try:
            await asyncio.wait((turn,), timeout=None if wait == math.inf else wait)
        except BaseException:  # cancelled
            surplus = self._leave_queue(turn.set_result, turn.result() if turn.done() else None)
            if surplus is not None:
                await surplus.close()
            raise
        if turn.set_result in self._waiters:
            self._waiters.remove(turn.set_result)
            raise self._timed_out(wait)
        place = turn.result()
        if isinstance(place, PoolError):
            raise place
        return place

    async def _make_ready(self, conn: _Conn | None) -> _Conn:
        """For a request that holds a place: `conn` if it passes the check, else a new connection. On failure the
        place comes free."""
        try:
            if conn is not None and self.check is not None:
                try:
                    await self.check(conn)
                except torvane2.Error:
                    old, conn = conn, None
                    self._forget(old, broken=True)
                    await old.close()
            if conn is None:
                conn = await self._open()
                self._count_opened(conn)
            return conn
        except BaseException:
            self._free_place(None)
            if conn is not None:
                self._forget(conn)
                await conn.close()
            raise

    async def putconn(self, conn: _Conn, close: bool = False) -> None:
        """Takes back a connection that `getconn` handed out; rolled back first, or dropped when broken."""
        if conn not in self._used:
            raise PoolError("trying to put a connection that does not belong to this pool")
        self._used.discard(conn)
        fit = broken = False
        try:
            if not close and self._place_wanted():
                fit = await self._reset(conn)
                broken = not fit
                fit = fit and not self._stale(conn, time.monotonic())
        finally:
            surplus = self._came_back(conn, fit, broken)
            if surplus is not None:
                await surplus.close()

    @staticmethod
    async def _reset(conn: _Conn) -> bool:
        """Makes a returned connection fit for the next user; False when it should be dropped instead."""
        if conn.closed:
            return False
        try:
            if conn.info.transaction_status != _ext.TRANSACTION_STATUS_IDLE:
                await conn.rollback()
        except torvane2.Error:
            return False
        return not conn.closed and conn.info.transaction_status == _ext.TRANSACTION_STATUS_IDLE

    @asynccontextmanager
    async def connection(self, timeout: float | None = None) -> AsyncIterator[_Conn]:
        """``async with pool.connection(timeout=...) as conn:``: a connection for the block, given back when it
        ends."""
        conn = await self.getconn(timeout)
        try:
            yield conn
        finally:
            await self.putconn(conn)

    async def close(self) -> None:
        """Closes the idle connections now and the lent ones as they come back; waiting tasks get PoolError."""
        if self.closed:
            return
        for conn in self._close_state():
            await conn.close()

    async def __aenter__(self) -> Self:
        await self.open()
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

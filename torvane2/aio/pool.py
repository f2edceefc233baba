"""`AsyncConnectionPool`: connections of `torvane2.aio` shared by the tasks of one event loop.

The pool opens `minconn` connections when it is opened (``await pool.open()`` or ``async with pool:``; the first
request opens it too) and at most `maxconn` in all, and keeps at most `minconn` idle. ``async with
pool.connection(timeout=...) as conn:`` lends a connection for the block, waiting for one to come back when all are
in use; after `timeout` seconds it raises `PoolError`. A connection given back inside a transaction (as the server
reports it, so also one that a ``BEGIN`` statement opened in autocommit mode) is rolled back; a closed or broken
one, or one that cannot be rolled back, is dropped.
"""

from __future__ import annotations

import asyncio
from collections import deque
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from types import TracebackType
from typing import Any

import torvane2
from torvane2 import extensions as _ext
from torvane2.aio import AsyncConnection, _wake_first, connect
from torvane2.pool import PoolError, check_sizes

__all__ = ["AsyncConnectionPool", "PoolError"]


class AsyncConnectionPool:
    """A pool of `AsyncConnection`, each opened with ``torvane2.aio.connect(*args, **kwargs)``."""

    def __init__(self, minconn: int, maxconn: int, *args: Any, **kwargs: Any) -> None:
        check_sizes(minconn, maxconn)
        self.minconn = minconn
        self.maxconn = maxconn
        self.closed = False
        self._args = args
        self._kwargs = kwargs
        self._opened = False
        self._idle: list[AsyncConnection] = []
        self._used: set[AsyncConnection] = set()
        self._opening = 0  # connections being opened, counted against maxconn
        self._waiters: deque[asyncio.Future[None]] = deque()  # tasks waiting for a connection to come back

    async def open(self) -> None:
        """Opens the first `minconn` connections (once)."""
        self._check_open()
        if self._opened:
            return
        self._opened = True
        self._opening += self.minconn
        try:
            attempts = (connect(*self._args, **self._kwargs) for _ in range(self.minconn))
            opened = await asyncio.gather(*attempts, return_exceptions=True)
        finally:
            self._opening -= self.minconn
        failures = [c for c in opened if not isinstance(c, AsyncConnection)]
        if failures:
            # None is kept: the next request opens the pool again.
            self._opened = False
            for conn in opened:
                if isinstance(conn, AsyncConnection):
                    await conn.close()
            raise failures[0]
        self._idle.extend(c for c in opened if isinstance(c, AsyncConnection))

    def _check_open(self) -> None:
        if self.closed:
            raise PoolError("connection pool is closed")

    async def getconn(self, timeout: float | None = None) -> AsyncConnection:
        """A connection for the caller alone until `putconn`; waits at most `timeout` seconds for one."""
        await self.open()
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            self._check_open()
            if self._idle:
                conn = self._idle.pop()
                self._used.add(conn)
                return conn
            if len(self._used) + self._opening < self.maxconn:
                self._opening += 1
                try:
                    conn = await connect(*self._args, **self._kwargs)
                finally:
                    self._opening -= 1
                    _wake_first(self._waiters)  # a failed attempt frees its place for a waiting task
                if self.closed:
                    await conn.close()
                    self._check_open()
                self._used.add(conn)
                return conn
            left = None if deadline is None else deadline - loop.time()
            if left is not None and left <= 0:
                raise PoolError("no connection came free within %g s: all %d are in use" % (timeout or 0, self.maxconn))
            waiter = loop.create_future()
            self._waiters.append(waiter)
            try:
                await asyncio.wait_for(asyncio.shield(waiter), left)
            except asyncio.TimeoutError:
                pass
            except BaseException:
                if waiter.done():
                    _wake_first(self._waiters)  # woken, but leaving: the next task waiting takes the turn
                raise
            finally:
                if waiter in self._waiters:
                    self._waiters.remove(waiter)

    async def putconn(self, conn: AsyncConnection, close: bool = False) -> None:
        """Takes back a connection that `getconn` handed out; rolled back first, or dropped when broken."""
        if conn not in self._used:
            raise PoolError("trying to put a connection that does not belong to this pool")
        try:
            if not close and not self.closed and len(self._idle) < self.minconn and await self._reset(conn):
                self._idle.append(conn)
            else:
                await conn.close()
        finally:
            self._used.discard(conn)
            _wake_first(self._waiters)

    @staticmethod
    async def _reset(conn: AsyncConnection) -> bool:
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
    async def connection(self, timeout: float | None = None) -> AsyncIterator[AsyncConnection]:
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
        self.closed = True
        idle, self._idle = self._idle, []
        for conn in idle:
            await conn.close()
        for waiter in self._waiters:
            if not waiter.done():
                waiter.set_result(None)  # wakes to find the pool closed

    async def __aenter__(self) -> AsyncConnectionPool:
        await self.open()
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

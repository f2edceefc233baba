"""Connection pools: `SimpleConnectionPool` for one thread, `ThreadedConnectionPool` for many.

A pool opens `minconn` connections at once and at most `maxconn` in all, and keeps at most `minconn` idle.
`getconn()` hands out a connection, `putconn()` takes it back: a connection returned inside a transaction (as the
server sees it, so also one that a ``BEGIN`` statement opened in autocommit mode) is rolled back first; a closed or
broken one, or one that cannot be rolled back, is dropped. ``with pool.connection() as conn:`` does both around a block.
"""

from __future__ import annotations

import threading
from collections.abc import Hashable, Iterator
from contextlib import contextmanager
from typing import Any

import torvane2
from torvane2 import extensions as _ext
from torvane2._torvane import connection

__all__ = ["PoolError", "AbstractConnectionPool", "SimpleConnectionPool", "ThreadedConnectionPool"]


class PoolError(torvane2.Error):
    """A pool was used wrongly: exhausted, closed, or given a connection it did not hand out."""


def _server_idle(conn: connection) -> bool:
    return conn.info.transaction_status == _ext.TRANSACTION_STATUS_IDLE


def check_sizes(minconn: int, maxconn: int) -> None:
    """Refuses pool sizes that are not ints with 0 <= minconn <= maxconn and maxconn >= 1."""
    for name, value in (("minconn", minconn), ("maxconn", maxconn)):
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError("%s must be an int, got %s" % (name, type(value).__name__))
    if not 0 <= minconn <= maxconn or maxconn < 1:
        raise ValueError(
            "the pool needs 0 <= minconn <= maxconn and maxconn >= 1, got minconn=%d maxconn=%d" % (minconn, maxconn)
        )


class AbstractConnectionPool:
    """The pool's bookkeeping; not safe for use by several threads at once (see `ThreadedConnectionPool`)."""

    def __init__(self, minconn: int, maxconn: int, *args: Any, **kwargs: Any) -> None:
        """Open `minconn` connections now and at most `maxconn` in all, each with ``connect(*args, **kwargs)``."""
        check_sizes(minconn, maxconn)
        self.minconn = minconn
        self.maxconn = maxconn
        self.closed = False
        self._args = args
        self._kwargs = kwargs
        self._pool: list[connection] = []  # idle connections
        self._used: dict[Hashable, connection] = {}  # key -> connection handed out
        self._rused: dict[int, Hashable] = {}  # id(connection) -> key
        try:
            for _ in range(minconn):
                self._pool.append(self._open())
        except BaseException:
            self._closeall()
            raise

    def _open(self) -> connection:
        conn: connection = torvane2.connect(*self._args, **self._kwargs)
        return conn

    def _getconn(self, key: Hashable | None = None) -> connection:
        if self.closed:
            raise PoolError("connection pool is closed")
        if key is None:
            key = object()  # a key of its own, which no caller's key can equal
        elif key in self._used:
            return self._used[key]

        if self._pool:
            conn = self._pool.pop()
        elif len(self._used) < self.maxconn:
            conn = self._open()
        else:
            raise PoolError("connection pool exhausted: all %d connections are in use" % self.maxconn)
        self._used[key] = conn
        self._rused[id(conn)] = key
        return conn

    def _putconn(self, conn: connection, key: Hashable | None = None, close: bool = False) -> None:
        if self.closed:
            raise PoolError("connection pool is closed")
        if key is None:
            key = self._rused.get(id(conn))
            if key is None:
                raise PoolError("trying to put a connection that does not belong to this pool")
        if self._used.get(key) is not conn:
            raise PoolError("trying to put a connection that does not belong to this pool under key %r" % (key,))

        del self._used[key]
        del self._rused[id(conn)]
        if not close and len(self._pool) < self.minconn and self._reset(conn):
            self._pool.append(conn)
        else:
            conn.close()

    @staticmethod
    def _reset(conn: connection) -> bool:
        """Make a returned connection fit for the next user; False when it should be dropped instead.

        The server's transaction status decides, not the connection's own: in autocommit mode a ``BEGIN`` run as
        a statement opens a transaction that the connection does not follow.
        """
        if conn.closed:
            return False
        try:
            if conn.status != _ext.STATUS_READY:
                conn.rollback()  # the connection's own transaction, open or failed
            if not _server_idle(conn):
                with conn.cursor() as cur:
                    cur.execute("ROLLBACK")  # one opened by a statement
        except torvane2.Error:
            return False
        return conn.status == _ext.STATUS_READY and _server_idle(conn)

    def _closeall(self) -> None:
        for conn in self._pool + list(self._used.values()):
            conn.close()
        self._pool = []
        self._used = {}
        self._rused = {}
        self.closed = True

    def _closeall_checked(self) -> None:
        if self.closed:
            raise PoolError("connection pool is closed")
        self._closeall()


class SimpleConnectionPool(AbstractConnectionPool):
    """A pool for use by one thread at a time."""

    getconn = AbstractConnectionPool._getconn
    putconn = AbstractConnectionPool._putconn
    closeall = AbstractConnectionPool._closeall_checked

    @contextmanager
    def connection(self, key: Hashable | None = None) -> Iterator[connection]:
        """``with pool.connection() as conn:``: a connection for the block, given back when it ends."""
        conn = self.getconn(key)
        try:
            yield conn
        finally:
            if not self.closed:
                self.putconn(conn, key)

    def __enter__(self) -> SimpleConnectionPool:
        return self

    def __exit__(self, *exc: Any) -> None:
        if not self.closed:
            self.closeall()


class ThreadedConnectionPool(SimpleConnectionPool):
    """A pool that many threads may use at once; a connection is never handed to two of them."""

    def __init__(self, minconn: int, maxconn: int, *args: Any, **kwargs: Any) -> None:
        self._lock = threading.Lock()
        super().__init__(minconn, maxconn, *args, **kwargs)

    def getconn(self, key: Hashable | None = None) -> connection:
        with self._lock:
            return self._getconn(key)

    def putconn(self, conn: connection, key: Hashable | None = None, close: bool = False) -> None:
        with self._lock:
            self._putconn(conn, key, close)

    def closeall(self) -> None:
        with self._lock:
            self._closeall_checked()

"""Connection pools: `SimpleConnectionPool` for one thread, `ThreadedConnectionPool` for many.

A pool opens `minconn` connections at once and at most `maxconn` in all, and keeps at most `minconn` idle.
`getconn()` hands out a connection, `putconn()` takes it back: a connection returned inside a transaction (as the
server sees it, so also one that a ``BEGIN`` statement opened in autocommit mode) is rolled back first; a closed or
broken one, or one that cannot be rolled back, is dropped. ``with pool.connection() as conn:`` does both around a block.

When all `maxconn` connections are in use, a request with a `timeout` waits for one to come back, in the order the
requests arrived, and raises `PoolError` after that many seconds; without one it raises at once. Connections older
than `max_lifetime` or idle longer than `max_idle` seconds are closed as they come back or when a request next
looks for one, and new ones open in their place as requests need them; `check`, if given, is called with each idle
connection before it is handed out, and a connection that it finds broken (it raises a `torvane2.Error`) is
replaced too.
"""

from __future__ import annotations

import math
import threading
import time
from collections import deque
from collections.abc import Callable, Hashable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Generic, TypeVar

import torvane2
from torvane2 import extensions as _ext
from torvane2._torvane import connection, cursor

if TYPE_CHECKING:
    from typing_extensions import Self
    from typing_extensions import TypeVar as _DefaultTypeVar

    # The connections a pool hands out: those connect() makes for the pool's arguments; annotate the pool with
    # them when a cursor_factory or connection_factory changes them (ThreadedConnectionPool[connection[C]]).
    _Conn = _DefaultTypeVar("_Conn", bound=connection, default=connection[cursor[tuple[Any, ...]]])
else:
    _Conn = TypeVar("_Conn", bound=connection)
_Checked = TypeVar("_Checked", bound=connection)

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


def seconds(name: str, value: float | None) -> float | None:
    """`value` if None or a number of seconds >= 0 (math.inf included); TypeError or ValueError otherwise."""
    if value is None:
        return None
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise TypeError("%s must be a number of seconds, got %s" % (name, type(value).__name__))
    if not value >= 0:  # NaN too
        raise ValueError("%s must be >= 0 seconds, got %r" % (name, value))
    return value


C = TypeVar("C")


class PoolState(Generic[C]):
    """What the blocking and the asyncio pools share: the places counted against `maxconn`, the idle connections,
    the queue of waiting requests, the ages of the connections and the statistics. No method here does I/O; the
    blocking pools call them under their lock.

    A place is idle (its connection in `_pool`) or out: lent, or held by a request that is opening, checking or
    resetting its connection. A place that comes free goes to the first waiting request, with the connection
    when it is fit for use or empty (the request opens a new one), so that a later request cannot overtake.
    """

    def __init__(
        self,
        minconn: int,
        maxconn: int,
        timeout: float | None,
        max_lifetime: float | None,
        max_idle: float | None,
        check: Callable[[C], object] | None,
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
    ) -> None:
        check_sizes(minconn, maxconn)
        if check is not None and not callable(check):
            raise TypeError("check must be callable, got %s" % type(check).__name__)
        self.minconn = minconn
        self.maxconn = maxconn
        self.timeout = seconds("timeout", timeout)
        self.max_lifetime = seconds("max_lifetime", max_lifetime)
        self.max_idle = seconds("max_idle", max_idle)
        self.check = check
        self.closed = False
        self._args = args
        self._kwargs = kwargs
        self._pool: list[C] = []  # idle connections
        self._out = 0  # places not idle
        # A waiting request is the function that gives it a connection, None (a free place) or a PoolError.
        self._waiters: deque[Callable[[C | PoolError | None], object]] = deque()
        self._born: dict[int, float] = {}  # id(connection) -> when it was opened
        self._idle_since: dict[int, float] = {}  # id(connection) -> when it came back to the pool
        self._stats = dict.fromkeys(("waits_timed_out", "opened", "closed", "broken"), 0)

    def get_stats(self) -> dict[str, int]:
        """A snapshot: size (connections open or being opened), idle, in_use (lent, or being opened, checked or
        reset), waiting requests, waits_timed_out, and the connections opened, closed and, of those, broken."""
        stats = {"size": len(self._pool) + self._out, "idle": len(self._pool), "in_use": self._out}
        stats["waiting"] = len(self._waiters)
        stats.update(self._stats)
        return stats

    def _wait_for(self, timeout: float | None) -> float:
        """The seconds a request waits for a place: its own `timeout`, else the pool's."""
        wait = seconds("timeout", timeout)
        if wait is None:
            wait = self.timeout
        return 0 if wait is None else wait

    def _stale(self, conn: C, now: float) -> bool:
        born = self._born.get(id(conn), now)
        idle_since = self._idle_since.get(id(conn), now)
        return (self.max_lifetime is not None and now - born >= self.max_lifetime) or (
            self.max_idle is not None and now - idle_since >= self.max_idle
        )

    def _take_place(self) -> tuple[bool, C | None, list[C]]:
        """(granted, an idle connection or None, stale idle connections to close) for a new request; a request
        that is not granted a place waits, or fails."""
        if self.closed:
            raise PoolError("connection pool is closed")
        stale: list[C] = []
        if self.max_lifetime is not None or self.max_idle is not None:
            now = time.monotonic()
            stale = [c for c in self._pool if self._stale(c, now)]
            if stale:
                self._pool = [c for c in self._pool if not self._stale(c, now)]
                for conn in stale:
                    self._forget(conn)
        if self._waiters:
            return False, None, stale
        if self._pool:
            self._out += 1
            conn = self._pool.pop()
            del self._idle_since[id(conn)]
            return True, conn, stale
        if self._out < self.maxconn:
            self._out += 1
            return True, None, stale
        return False, None, stale

    def _exhausted(self) -> PoolError:
        return PoolError("connection pool exhausted: all %d connections are in use" % self.maxconn)

    def _timed_out(self, wait: float) -> PoolError:
        self._stats["waits_timed_out"] += 1
        return PoolError("no connection came free within %g s: all %d are in use" % (wait, self.maxconn))

    def _count_opened(self, conn: C) -> None:
        self._stats["opened"] += 1
        self._born[id(conn)] = time.monotonic()

    def _forget(self, conn: C, broken: bool = False) -> None:
        """Counts a connection that the caller closes."""
        self._stats["closed"] += 1
        self._stats["broken"] += broken
        self._born.pop(id(conn), None)
        self._idle_since.pop(id(conn), None)

    def _place_wanted(self) -> bool:
        """Whether a connection coming back would be kept: for a waiting request, or idle."""
        return bool(self._waiters) or len(self._pool) < self.minconn

    def _free_place(self, conn: C | None) -> C | None:
        """A place that was out comes free, with a connection fit for use or none: it goes to the first waiting
        request, else the connection stays idle; returns the connection the caller must close, if any."""
        self._out -= 1
        if self._waiters and not self.closed:
            self._out += 1
            self._waiters.popleft()(conn)
            return None
        if conn is not None and not self.closed and len(self._pool) < self.minconn:
            self._pool.append(conn)
            self._idle_since[id(conn)] = time.monotonic()
            return None
        if conn is not None:
            self._forget(conn)
        return conn

    def _leave_queue(self, give: Callable[[C | PoolError | None], object], place: C | PoolError | None) -> C | None:
        """A waiting request leaves, interrupted: out of the queue, or, when it was given a `place` meanwhile, the
        place goes on to the next. Returns the connection the caller must close, if any."""
        if give in self._waiters:
            self._waiters.remove(give)
            return None
        return None if isinstance(place, PoolError) else self._free_place(place)

    def _came_back(self, conn: C, fit: bool, broken: bool) -> C | None:
        """A lent connection came back, fit for use or not (`broken` or unwanted): its place comes free. Returns the
        connection the caller must close, if any."""
        if fit:
            return self._free_place(conn)
        self._free_place(None)
        self._forget(conn, broken)
        return conn

    def _close_state(self) -> list[C]:
        """Marks the pool closed and wakes every waiting request with PoolError; returns the idle connections."""
        self.closed = True
        while self._waiters:
            self._waiters.popleft()(PoolError("connection pool is closed"))
        idle, self._pool = self._pool, []
        for conn in idle:
            self._forget(conn)
        return idle


class _Waiter(Generic[_Conn]):
    """A thread waiting for a place."""

    def __init__(self) -> None:
        self.event = threading.Event()
        self.place: _Conn | PoolError | None = None

    def give(self, place: _Conn | PoolError | None) -> None:
        self.place = place
        self.event.set()


class AbstractConnectionPool(PoolState[_Conn]):
    """The pool's bookkeeping, under a lock of its own; `SimpleConnectionPool` and `ThreadedConnectionPool` add the
    public names."""

    def __init__(
        self,
        minconn: int,
        maxconn: int,
        *args: Any,
        timeout: float | None = None,
        max_lifetime: float | None = None,
        max_idle: float | None = None,
        check: Callable[[_Conn], object] | None = None,
        **kwargs: Any,
    ) -> None:
        """Open `minconn` connections now and at most `maxconn` in all, each with ``connect(*args, **kwargs)``.

        `timeout` is how long `getconn()` waits for a connection when all are in use (None or 0: it does not wait;
        math.inf: without bound); `max_lifetime`, `max_idle` and `check` are described in the module's docstring.
        """
        super().__init__(minconn, maxconn, timeout, max_lifetime, max_idle, check, args, kwargs)
        self._lock = threading.Lock()
        self._used: dict[Hashable, _Conn] = {}  # key -> connection handed out
        self._rused: dict[int, Hashable] = {}  # id(connection) -> key
        try:
            for _ in range(minconn):
                conn = self._open()
                self._count_opened(conn)
                self._pool.append(conn)
                self._idle_since[id(conn)] = time.monotonic()
        except BaseException:
            self._closeall()
            raise

    def get_stats(self) -> dict[str, int]:
        with self._lock:
            return super().get_stats()

    def _open(self) -> _Conn:
        conn: _Conn = torvane2.connect(*self._args, **self._kwargs)
        return conn

    @staticmethod
    def check_connection(conn: _Checked) -> None:
        """A `check` for the pool: one round trip to the server, which raises on a broken connection."""
        with conn.cursor() as cur:
            cur.execute("SELECT 1")
        if not conn.autocommit:
            conn.rollback()

    def _getconn(self, key: Hashable | None = None, timeout: float | None = None) -> _Conn:
        wait = self._wait_for(timeout)
        with self._lock:
            if key is not None and key in self._used and not self.closed:
                return self._used[key]
            granted, conn, stale = self._take_place()
            if not granted and wait:
                waiter: _Waiter[_Conn] = _Waiter()
                self._waiters.append(waiter.give)
        for old in stale:
            old.close()
        if not granted:
            if not wait:
                raise self._exhausted()
            conn = self._wait_turn(waiter, wait)
        conn = self._make_ready(conn)
        with self._lock:
            if not self.closed:
                if key is None:
                    key = object()  # a key of its own, which no caller's key can equal
                self._used[key] = conn
                self._rused[id(conn)] = key
                return conn
            self._free_place(conn)
        conn.close()
        raise PoolError("connection pool is closed")

    def _wait_turn(self, waiter: _Waiter[_Conn], wait: float) -> _Conn | None:
        """Waits for a place to be given: with a connection, or empty."""
        try:
            waiter.event.wait(None if wait == math.inf else wait)
        except BaseException:  # KeyboardInterrupt
            with self._lock:
                surplus = self._leave_queue(waiter.give, waiter.place)
            if surplus is not None:
                surplus.close()
            raise
        with self._lock:
            if waiter.give in self._waiters:
                self._waiters.remove(waiter.give)
                raise self._timed_out(wait)
        if isinstance(waiter.place, PoolError):
            raise waiter.place
        return waiter.place

    def _make_ready(self, conn: _Conn | None) -> _Conn:
        """For a request that holds a place: `conn` if it passes the check, else a new connection. On failure the
        place comes free."""
        try:
            if conn is not None and self.check is not None:
                try:
                    self.check(conn)
                except torvane2.Error:
                    old, conn = conn, None
                    self._drop(old, broken=True)
            if conn is None:
                conn = self._open()
                with self._lock:
                    self._count_opened(conn)
            return conn
        except BaseException:
            with self._lock:
                self._free_place(None)
            if conn is not None:
                self._drop(conn)
            raise

    def _drop(self, conn: _Conn, broken: bool = False) -> None:
        with self._lock:
            self._forget(conn, broken)
        conn.close()

    def _putconn(self, conn: _Conn, key: Hashable | None = None, close: bool = False) -> None:
        with self._lock:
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
        fit = broken = False
        try:
            if not close and self._place_wanted():  # outside the lock: the place stays out meanwhile
                fit = self._reset(conn)
                broken = not fit
                fit = fit and not self._stale(conn, time.monotonic())
        finally:
            with self._lock:
                surplus = self._came_back(conn, fit, broken)
            if surplus is not None:
                surplus.close()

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
        with self._lock:
            lent = list(self._used.values())
            self._out -= len(lent)
            for conn in lent:
                self._forget(conn)
            self._used = {}
            self._rused = {}
            idle = self._close_state()
        for conn in idle + lent:
            conn.close()

    def _closeall_checked(self) -> None:
        if self.closed:
            raise PoolError("connection pool is closed")
        self._closeall()


class SimpleConnectionPool(AbstractConnectionPool[_Conn]):
    """A pool for use by one thread at a time."""

    getconn = AbstractConnectionPool._getconn
    putconn = AbstractConnectionPool._putconn
    closeall = AbstractConnectionPool._closeall_checked

    @contextmanager
    def connection(self, key: Hashable | None = None, timeout: float | None = None) -> Iterator[_Conn]:
        """``with pool.connection(timeout=...) as conn:``: a connection for the block, given back when it ends."""
        conn = self.getconn(key, timeout)
        try:
            yield conn
        finally:
            if not self.closed:
                self.putconn(conn, key)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: Any) -> None:
        if not self.closed:
            self.closeall()


class ThreadedConnectionPool(SimpleConnectionPool[_Conn]):
    """A pool that many threads may use at once; a connection is never handed to two of them, and threads that
    wait for one are served in the order they asked."""

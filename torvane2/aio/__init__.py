"""torvane2 for asyncio: connections and cursors whose every exchange with the server is awaited.

An `AsyncConnection` drives one asynchronous connection of the engine (``connect(..., async_=True)``): a statement
is sent at once and its result is collected by ``poll()`` each time the event loop reports the socket ready. No
thread and no wait callback is involved, so the loop never blocks.

- Transactions work as on a blocking connection: unless `autocommit` is set, the first statement opens one (with
  the connection's isolation level, read-only and deferrable settings), and ``await commit()`` or
  ``await rollback()`` ends it.
- One connection runs one statement at a time. A task that uses a connection while another task's statement runs
  on it waits for that statement to end (a per-connection lock), then runs its own.
- A task cancelled while it awaits a statement (also through ``asyncio.timeout`` or ``asyncio.wait_for``) asks
  the server to cancel the statement, waits for it to end, and then raises `asyncio.CancelledError`; the
  connection stays usable (a transaction in progress is in error, as after any failed statement).
- Closing a connection while another task awaits it ends that task's wait with InterfaceError.

On asyncio's own selector loop on epoll (outside debug mode), a statement whose task finds the loop with nothing
else to do (no callback ready, no timer due sooner) waits for its result in the engine, watching the loop's selector
as well: it returns to the loop as soon as anything else becomes ready there or the next timer is due, so the loop is
never kept from its work, and the statement is spared the loop's two passes of a wait.
"""

from __future__ import annotations

import asyncio
import inspect
import io
import math
import selectors
import weakref
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Callable, Iterable, Mapping, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Generic, TypeVar, Union, overload

import torvane2
from torvane2 import extensions as _ext
from torvane2._torvane import Column, ConnectionInfo, Notify, Xid
from torvane2._torvane import connection as _connection
from torvane2._torvane import cursor as _cursor
from torvane2.sql import Composable

__all__ = ["AsyncConnection", "AsyncCursor", "connect"]

Query = Union[str, bytes, Composable]
Params = Union[Sequence[Any], Mapping[str, Any]]

if TYPE_CHECKING:
    from typing_extensions import Self
    from typing_extensions import TypeVar as _DefaultTypeVar

    # The rows a cursor gives: those of the engine's cursor under it (tuples for the plain one).
    _Row = _DefaultTypeVar("_Row", covariant=True, default=tuple[Any, ...])
else:
    _Row = TypeVar("_Row", covariant=True)
_CursorRow = TypeVar("_CursorRow")

_CLOSED_WHILE_WAITING = "the connection was closed while this task waited on it"

# BEGIN clauses of the connection's isolation_level values.
_ISOLATION_CLAUSES = {
    _ext.ISOLATION_LEVEL_READ_UNCOMMITTED: " ISOLATION LEVEL READ UNCOMMITTED",
    _ext.ISOLATION_LEVEL_READ_COMMITTED: " ISOLATION LEVEL READ COMMITTED",
    _ext.ISOLATION_LEVEL_REPEATABLE_READ: " ISOLATION LEVEL REPEATABLE READ",
    _ext.ISOLATION_LEVEL_SERIALIZABLE: " ISOLATION LEVEL SERIALIZABLE",
}
_ISOLATION_NAMES = {
    "READ UNCOMMITTED": _ext.ISOLATION_LEVEL_READ_UNCOMMITTED,
    "READ COMMITTED": _ext.ISOLATION_LEVEL_READ_COMMITTED,
    "REPEATABLE READ": _ext.ISOLATION_LEVEL_REPEATABLE_READ,
    "SERIALIZABLE": _ext.ISOLATION_LEVEL_SERIALIZABLE,
    "DEFAULT": None,
}


def _on_readable(conn_ref: weakref.ref[AsyncConnection[Any]]) -> None:
    # The loop holds the callback, so it refers to the connection weakly: an abandoned connection is collected.
    conn = conn_ref()
    if conn is not None:
        conn._on_readable()


class _Turn:
    """The connection's lock (``async with``): one task at a time, the others queue in order. Taking a free turn
    costs no suspension and no coroutine, which matters once per statement."""

    __slots__ = ("_busy", "_queue", "_free")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._busy = False
        self._queue: deque[asyncio.Future[None]] = deque()
        self._free: asyncio.Future[None] = loop.create_future()
        self._free.set_result(None)  # awaited by the task that takes a free turn: it goes on at once

    def __aenter__(self) -> Awaitable[None]:
        if not self._busy:
            self._busy = True
            return self._free
        return self._wait()

    async def _wait(self) -> None:
        waiter = self._free.get_loop().create_future()
        self._queue.append(waiter)
        try:
            await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled():
                self.release()  # handed the turn, but cancelled before taking it: pass it on
            raise

    def __aexit__(self, *exc: object) -> Awaitable[None]:
        self.release()
        return self._free

    def release(self) -> None:
        # The turn goes straight to the first task still waiting, so no other can take it in between.
        if not (self._queue and _wake_first(self._queue)):
            self._busy = False


def _wake_first(queue: deque[asyncio.Future[None]]) -> bool:
    """Wakes the first task of queue that still waits (those cancelled meanwhile are dropped); False when none
    does."""
    while queue:
        waiter = queue.popleft()
        if not waiter.done():
            waiter.set_result(None)
            return True
    return False


async def _uncancellable(step: Awaitable[None]) -> None:
    """Awaits step to its end even when the task is cancelled meanwhile (the cancellation is then lost: for
    the clean-up of a task that is ending with an exception already)."""
    task = asyncio.ensure_future(step)
    while not task.done():
        try:
            await asyncio.shield(task)
        except asyncio.CancelledError:
            pass
    task.result()


_POLL_OK = _ext.POLL_OK
_POLL_READ = _ext.POLL_READ

# Parameter sets of executemany gathered before they are sent (the engine sends at most so many together).
_MANY_PAGE = 1000


def _add_count(total: int, count: int) -> int:
    """Adds one row count to executemany's total: -1 once any count is unknown."""
    return -1 if total == -1 or count == -1 else total + count


def _selector_of(loop: asyncio.AbstractEventLoop) -> int:
    """The descriptor of the loop's selector when the loop is asyncio's own selector loop on epoll, whose queues tell
    when it has nothing to do (AsyncConnection._settle) and whose descriptor is readable exactly when one of those it
    watches is ready; -1 for any other loop."""
    selector = getattr(loop, "_selector", None)
    if isinstance(loop, asyncio.selector_events.BaseSelectorEventLoop) and isinstance(
        selector, selectors.EpollSelector
    ):
        return selector.fileno()
    return -1


def _wake(waiter: asyncio.Future[None]) -> None:
    if not waiter.done():
        waiter.set_result(None)


@overload
async def connect(
    dsn: str | None = None, cursor_factory: None = None, **kwargs: Any
) -> AsyncConnection[tuple[Any, ...]]: ...
@overload
async def connect(
    dsn: str | None = None, *, cursor_factory: Callable[..., _cursor[_CursorRow]], **kwargs: Any
) -> AsyncConnection[_CursorRow]: ...
async def connect(
    dsn: str | None = None,
    cursor_factory: Callable[..., _cursor] | None = None,
    **kwargs: Any,
) -> AsyncConnection[Any]:
    """Open a connection without blocking the event loop.

    Takes what ``torvane2.connect`` takes (a connection string, keywords, several hosts); ``connect_timeout``
    bounds the attempt at each host as the blocking form does.
    """
    raw: _connection = torvane2.connect(dsn, cursor_factory=cursor_factory, async_=True, **kwargs)
    try:
        timeout = _connect_timeout(raw.dsn or "")
        if timeout is None:
            await _drive_connect(raw)
        else:
            try:
                await asyncio.wait_for(_drive_connect(raw), timeout)
            except asyncio.TimeoutError:
                raise torvane2.OperationalError("timeout expired") from None
    except BaseException:
        raw.close()
        raise
    return AsyncConnection(raw)


def _connect_timeout(dsn: str) -> float | None:
    """The whole connection attempt's bound: connect_timeout for each host listed, as the library tries them in
    turn; None without one (a value of zero or less means none too)."""
    params = _ext.parse_dsn(dsn)
    value = params.get("connect_timeout", "0")
    try:
        seconds = int(value)
    except ValueError:
        # The library checks the value only when it waits itself, as the blocking form does.
        raise torvane2.OperationalError(
            'invalid integer value "%s" for connection option "connect_timeout"' % value
        ) from None
    if seconds <= 0:
        return None
    hosts = params.get("host") or params.get("hostaddr") or ""
    # The library waits at least 2 seconds for a host.
    return float(max(2, seconds) * max(1, hosts.count(",") + 1))


async def _drive_connect(raw: _connection) -> None:
    # Each host tried has its own socket: the descriptor is read again at every step.
    loop = asyncio.get_running_loop()
    while True:
        state = raw.poll()
        if state == _ext.POLL_OK:
            return
        fd = raw.fileno()
        waiter = loop.create_future()
        if state == _ext.POLL_READ:
            loop.add_reader(fd, _wake, waiter)
            try:
                await waiter
            finally:
                loop.remove_reader(fd)
        else:
            loop.add_writer(fd, _wake, waiter)
            try:
                await waiter
            finally:
                loop.remove_writer(fd)


class AsyncConnection(Generic[_Row]):
    """A connection whose exchanges with the server are awaited; made by `connect`. Typed by the rows of the cursors
    that `cursor()` makes without a cursor_factory."""

    def __init__(self, raw: _connection) -> None:
        self._raw = raw
        self._loop = asyncio.get_running_loop()
        self._selector = _selector_of(self._loop)
        # The loop whose queues _settle() reads to tell that it has nothing to do: asyncio's own selector loop only
        # (another loop cannot tell; nor may the loop be kept waiting in debug mode, which times each callback).
        self._idle_loop: Any = self._loop if self._selector >= 0 else None
        self._fd = raw.fileno()
        self._lock = _Turn(self._loop)
        self._reader: asyncio.Future[None] | None = None  # the statement waiting for the socket to be readable
        self._reader_aside = False  # the reader callback is unregistered until the statement waits for input
        self._writer: asyncio.Future[None] | None = None
        self._listener: asyncio.Future[None] | None = None  # notifies() waiting for the next notification
        self._own = raw.cursor(cursor_factory=_cursor)  # runs the transaction commands
        self._autocommit = False
        self._isolation_level: int | None = None
        self._readonly: bool | None = None
        self._deferrable: bool | None = None
        self._tpc_xid: Xid | None = None
        self._tpc_prepared = False
        self._ref = weakref.ref(self)
        self._loop.add_reader(self._fd, _on_readable, self._ref)
        # Detached by close(): the number of a closed socket may already belong to another connection's.
        self._forget_reader = weakref.finalize(self, self._loop.remove_reader, self._fd)

    # -- waiting for the server

    async def _wait(self, state: int | None = None) -> None:
        """Drives the statement just sent until its result is in its cursor; raises what the statement raised.
        `state`: what _settle() gave, when the caller took that first step itself."""
        if self._reader_aside:
            self._resume_reader()
        if state is None:
            state = self._settle()
        cancelled: asyncio.CancelledError | None = None
        while state != _POLL_OK:
            try:
                await (self._readable() if state == _POLL_READ else self._writable())
            except asyncio.CancelledError as e:
                if cancelled is None:
                    cancelled = e
                    try:
                        self._raw.cancel()
                    except torvane2.Error:
                        pass  # the statement ends anyway: waiting for it is all that is left
            try:
                state = self._poll()
            except torvane2.Error as e:
                if cancelled is None:
                    raise
                raise cancelled from e
        if cancelled is not None:
            raise cancelled
        self._wake_listener()

    def _wake_listener(self) -> None:
        """Hands the notifications that the statement's exchange received to the task iterating notifies()."""
        if self._listener is not None and self._raw.notifies:
            _wake(self._listener)

    def _idle_timeout(self) -> int | None:
        """How long the engine may wait for the statement just sent (or about to be) when the loop has nothing else
        to do (no callback ready, no timer due sooner): milliseconds, -1 for no limit; None when the loop has work,
        or cannot tell."""
        loop = self._idle_loop
        if loop is None or loop._stopping or loop._debug:
            return None
        for handle in loop._ready:
            # Cancelled callbacks are skipped; this connection's reader, queued for input that its statement has
            # taken since, finds nothing to do.
            if not handle._cancelled and not (handle._callback is _on_readable and handle._args[0] is self._ref):
                return None
        if not loop._scheduled:
            return -1
        delay = loop._scheduled[0]._when - loop.time()
        return math.ceil(delay * 1000) if delay > 0 else None

    def _settle(self) -> int:
        """The first step of the statement just sent: when the loop has nothing else to do, waited for in the engine
        until the result is in or the loop has work; else a plain poll. The state poll() gives then."""
        timeout = self._idle_timeout()
        if timeout is None:
            return self._poll()
        try:
            state: int = self._raw._poll_idle(self._selector, timeout)
        except torvane2.Error:
            self._forget_closed()
            raise
        return state

    def _poll(self) -> int:
        try:
            state: int = self._raw.poll()
        except torvane2.Error:
            self._forget_closed()
            raise
        return state

    def _forget_closed(self) -> None:
        if self._raw.closed:
            # The session ended and the library closed its socket: the reader goes now, before another connection
            # is given the same descriptor.
            self._loop.remove_reader(self._fd)

    def _readable(self) -> asyncio.Future[None]:
        waiter = self._reader = self._loop.create_future()
        if self._reader_aside:
            self._resume_reader()
        return waiter

    def _resume_reader(self) -> None:
        self._reader_aside = False
        if not self._raw.closed:
            self._loop.add_reader(self._fd, _on_readable, self._ref)

    def _on_readable(self) -> None:
        """The reader callback, registered for the connection's life: wakes the statement waiting for input; with
        none waiting and no statement outstanding, what arrived can only be notifications (or the end of the
        session), which are collected at once, so that the socket stops being reported readable."""
        waiter = self._reader
        if waiter is not None:
            self._reader = None
            _wake(waiter)
        elif self._raw.isexecuting():
            # Input of a COPY whose task awaits its file meanwhile: the socket stays readable until the task reads
            # it, so the callback is set aside until the statement waits for input again, or ends (_wait).
            self._reader_aside = True
            self._loop.remove_reader(self._fd)
        else:
            listener = self._listener
            try:
                self._raw.poll()
            except torvane2.Error as e:
                # The session is gone (the connection is now marked closed): the next use reports it.
                self._forget_reader.detach()
                self._loop.remove_reader(self._fd)
                if listener is not None and not listener.done():
                    listener.set_exception(e)
                return
            if listener is not None and self._raw.notifies:
                _wake(listener)

    async def _writable(self) -> None:
        # Input wakes it too: the server may be blocked sending its answers (notices, the results of a pipeline's
        # first statements) until they are read, and read no more meanwhile; the next step's flush reads them.
        waiter = self._writer = self._readable()
        self._loop.add_writer(self._fd, _wake, waiter)
        try:
            await waiter
        finally:
            self._loop.remove_writer(self._fd)
            self._writer = None
            if self._reader is waiter:
                self._reader = None

    async def _run(self, command: str) -> None:
        """Runs a transaction command of the connection's own; the caller holds the lock."""
        self._own.execute(command)
        await self._wait()

    def _needs_begin(self) -> bool:
        """Whether a statement must open a transaction first, as on a blocking connection outside autocommit."""
        return not self._autocommit and self._raw.get_transaction_status() == _ext.TRANSACTION_STATUS_IDLE

    async def _begin(self) -> None:
        command = "BEGIN" + _ISOLATION_CLAUSES.get(self._isolation_level, "")  # type: ignore[arg-type]
        if self._readonly is not None:
            command += " READ ONLY" if self._readonly else " READ WRITE"
        if self._deferrable is not None:
            command += " DEFERRABLE" if self._deferrable else " NOT DEFERRABLE"
        await self._run(command)

    def _check_open(self) -> None:
        if self._raw.closed:
            raise torvane2.InterfaceError("connection already closed")

    # -- cursors and transactions

    @overload
    def cursor(
        self,
        name: str | None = None,
        cursor_factory: None = None,
        withhold: bool = False,
        scrollable: bool | None = None,
    ) -> AsyncCursor[_Row]: ...
    @overload
    def cursor(
        self,
        name: str | None = None,
        *,
        cursor_factory: Callable[..., _cursor[_CursorRow]],
        withhold: bool = False,
        scrollable: bool | None = None,
    ) -> AsyncCursor[_CursorRow]: ...
    @overload
    def cursor(
        self,
        name: str | None,
        cursor_factory: Callable[..., _cursor[_CursorRow]],
        withhold: bool = False,
        scrollable: bool | None = None,
    ) -> AsyncCursor[_CursorRow]: ...
    def cursor(
        self,
        name: str | None = None,
        cursor_factory: Callable[..., _cursor] | None = None,
        withhold: bool = False,
        scrollable: bool | None = None,
    ) -> AsyncCursor[Any]:
        """A new cursor; with a name, a server-side cursor that fetches `itersize` rows per round trip when
        iterated."""
        self._check_open()
        raw = self._raw.cursor(cursor_factory=cursor_factory or self._raw.cursor_factory)
        return AsyncCursor(self, raw, name, withhold, scrollable)

    async def commit(self) -> None:
        self._check_not_two_phase("commit")
        async with self._lock:
            self._check_open()
            if self._raw.get_transaction_status() != _ext.TRANSACTION_STATUS_IDLE:
                await self._run("COMMIT")

    async def rollback(self) -> None:
        self._check_not_two_phase("rollback")
        async with self._lock:
            self._check_open()
            if self._raw.get_transaction_status() != _ext.TRANSACTION_STATUS_IDLE:
                await self._run("ROLLBACK")

    def _check_not_two_phase(self, method: str) -> None:
        # A two-phase transaction ends with tpc_commit() or tpc_rollback() only.
        if self._tpc_prepared:
            raise torvane2.ProgrammingError("%s cannot be used with a prepared two-phase transaction" % method)
        if self._tpc_xid is not None:
            raise torvane2.ProgrammingError("%s cannot be used during a two-phase transaction" % method)

    async def close(self) -> None:
        """Closes the connection at once; a task awaiting a statement on it gets InterfaceError."""
        if self._raw.closed:
            return
        waiters = [self._reader, self._writer, self._listener]
        self._forget_reader.detach()
        self._loop.remove_reader(self._fd)
        if self._writer is not None:
            self._loop.remove_writer(self._fd)
        self._raw.close()
        for waiter in waiters:
            if waiter is not None and not waiter.done():
                waiter.set_exception(torvane2.InterfaceError(_CLOSED_WHILE_WAITING))

    def cancel(self) -> None:
        """Asks the server to cancel the running statement; callable from any thread."""
        self._raw.cancel()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        # As the blocking connection's `with`: the transaction ends, the connection stays open.
        if exc_type is None:
            await self.commit()
        else:
            await self.rollback()

    # -- session characteristics

    @property
    def autocommit(self) -> bool:
        return self._autocommit

    @autocommit.setter
    def autocommit(self, value: bool) -> None:
        self._check_settable("autocommit")
        self._autocommit = bool(value)

    @property
    def isolation_level(self) -> int | None:
        return self._isolation_level

    @isolation_level.setter
    def isolation_level(self, value: int | str | None) -> None:
        self._check_settable("isolation_level")
        self._isolation_level = _isolation_level(value)

    @property
    def readonly(self) -> bool | None:
        return self._readonly

    @readonly.setter
    def readonly(self, value: bool | None) -> None:
        self._check_settable("readonly")
        self._readonly = None if value is None else bool(value)

    @property
    def deferrable(self) -> bool | None:
        return self._deferrable

    @deferrable.setter
    def deferrable(self, value: bool | None) -> None:
        self._check_settable("deferrable")
        self._deferrable = None if value is None else bool(value)

    async def set_session(
        self,
        isolation_level: int | str | None = None,
        readonly: bool | None = None,
        deferrable: bool | None = None,
        autocommit: bool | None = None,
    ) -> None:
        """Sets the characteristics of the transactions to come; None leaves one unchanged. Refused inside a
        transaction, as on a blocking connection."""
        self._check_settable("set_session")
        level = self._isolation_level if isolation_level is None else _isolation_level(isolation_level)
        self._isolation_level = level
        if readonly is not None:
            self._readonly = bool(readonly)
        if deferrable is not None:
            self._deferrable = bool(deferrable)
        if autocommit is not None:
            self._autocommit = bool(autocommit)

    def _check_settable(self, what: str) -> None:
        self._check_open()
        if self._raw.get_transaction_status() != _ext.TRANSACTION_STATUS_IDLE or self._tpc_xid is not None:
            raise torvane2.ProgrammingError("%s cannot be used inside a transaction" % what)

    # -- plain attributes of the underlying connection

    @property
    def closed(self) -> int:
        return self._raw.closed

    @property
    def info(self) -> ConnectionInfo:
        return self._raw.info

    @property
    def notices(self) -> Any:
        return self._raw.notices

    @property
    def dsn(self) -> str | None:
        return self._raw.dsn

    @property
    def server_version(self) -> int:
        return self._raw.server_version

    @property
    def encoding(self) -> str | None:
        return self._raw.encoding

    @property
    def cursor_factory(self) -> Callable[..., _cursor] | None:
        return self._raw.cursor_factory

    @cursor_factory.setter
    def cursor_factory(self, value: Callable[..., _cursor] | None) -> None:
        self._raw.cursor_factory = value

    @property
    def connection(self) -> _connection:
        """The engine's asynchronous connection under this one (for type registration and the like)."""
        return self._raw

    def fileno(self) -> int:
        return self._raw.fileno()

    # -- notifications

    async def notifies(self) -> AsyncIterator[Notify]:
        """The notifications of the channels this session LISTENs to, as they arrive: waits on the socket
        without a statement, and takes those that other tasks' statements received too."""
        received = self._raw.notifies
        while True:
            while received:
                yield received.pop(0)
            if self._listener is not None:
                raise torvane2.ProgrammingError("another task is already iterating over this connection's notifies()")
            self._check_open()
            waiter = self._listener = self._loop.create_future()
            try:
                await waiter
            finally:
                self._listener = None

    # -- two-phase commit

    def xid(self, format_id: int, gtrid: str, bqual: str) -> Xid:
        return Xid(format_id, gtrid, bqual)

    async def tpc_begin(self, xid: Xid | str) -> None:
        self._check_settable("tpc_begin")
        if self._autocommit:
            raise torvane2.ProgrammingError("tpc_begin can't be called in autocommit mode")
        xid = xid if isinstance(xid, Xid) else Xid.from_string(xid)
        async with self._lock:
            if self._needs_begin():
                await self._begin()
        self._tpc_xid = xid

    async def tpc_prepare(self) -> None:
        if self._tpc_prepared:
            raise torvane2.ProgrammingError("tpc_prepare cannot be used with a prepared two-phase transaction")
        if self._tpc_xid is None:
            raise torvane2.ProgrammingError("prepare must be called inside a two-phase transaction")
        async with self._lock:
            await self._run("PREPARE TRANSACTION %s" % self._xid_literal(self._tpc_xid))
        self._tpc_prepared = True

    async def tpc_commit(self, xid: Xid | str | None = None) -> None:
        await self._tpc_conclude("COMMIT", xid)

    async def tpc_rollback(self, xid: Xid | str | None = None) -> None:
        await self._tpc_conclude("ROLLBACK", xid)

    async def _tpc_conclude(self, verb: str, xid: Xid | str | None) -> None:
        async with self._lock:
            self._check_open()
            if xid is not None:
                xid = xid if isinstance(xid, Xid) else Xid.from_string(xid)
                await self._run("%s PREPARED %s" % (verb, self._xid_literal(xid)))
                return
            if self._tpc_xid is None:
                raise torvane2.ProgrammingError(
                    "tpc_%s() without argument must be called inside a two-phase transaction" % verb.lower()
                )
            if self._tpc_prepared:
                await self._run("%s PREPARED %s" % (verb, self._xid_literal(self._tpc_xid)))
            else:
                await self._run(verb)
            self._tpc_xid = None
            self._tpc_prepared = False

    def _xid_literal(self, xid: Xid) -> str:
        quoted: bytes = _ext.QuotedString(str(xid)).getquoted()
        return quoted.decode()

    async def tpc_recover(self) -> list[Xid]:
        """The two-phase transactions prepared in this database (read without opening a transaction)."""
        async with self._lock:
            self._check_open()
            self._own.execute("SELECT gid FROM pg_prepared_xacts WHERE database = current_database()")
            await self._wait()
            return [Xid.from_string(gid) for (gid,) in self._own.fetchall()]


def _isolation_level(value: int | str | None) -> int | None:
    if value is None or value == "DEFAULT":
        return None
    if isinstance(value, str):
        try:
            return _ISOLATION_NAMES[value.upper()]
        except KeyError:
            raise ValueError("bad value for isolation level: '%s'" % value) from None
    if value not in _ISOLATION_CLAUSES:
        raise ValueError("isolation level must be between 1 and 4")
    return value


class AsyncCursor(Generic[_Row]):
    """A cursor of an `AsyncConnection`: statements and fetches are awaited, the rest are plain calls. Its rows are
    those of the engine's cursor under it."""

    def __init__(
        self, conn: AsyncConnection[Any], raw: _cursor[_Row], name: str | None, withhold: bool, scrollable: bool | None
    ) -> None:
        self._conn = conn
        self._cur = raw
        # The engine refers to the cursor of each statement sent weakly: with this reference alive, it takes this one
        # instead of making (and dropping) one per statement.
        self._cur_ref = weakref.ref(raw)
        self._name = name
        self._withhold = withhold
        self._scrollable = scrollable
        self._declared = False
        self._many_rowcount: int | None = None  # the total of the last executemany

    @property
    def connection(self) -> AsyncConnection[Any]:
        return self._conn

    @property
    def name(self) -> str | None:
        return self._name

    # -- statements

    async def execute(self, query: Query, vars: Params | None = None) -> None:
        conn = self._conn
        self._many_rowcount = None
        if self._name is not None:
            async with conn._lock:
                await self._declare(query, vars)
            return
        lock = conn._lock
        if lock._busy:
            await lock.__aenter__()  # waits until the task holding the turn hands it over
        else:
            lock._busy = True  # a free turn, taken without a suspension
        try:
            if not conn._autocommit and conn._needs_begin():
                await conn._begin()
            # Nothing more is awaited when the result comes while the loop has nothing else to do: the engine then
            # sends the statement and waits for its result in one go.
            timeout = conn._idle_timeout()
            if timeout is None:
                self._cur.execute(query, vars)
                state: int | None = conn._poll()
            else:
                try:
                    state = self._cur._execute_idle(query, vars, conn._selector, timeout)
                except torvane2.Error:
                    conn._forget_closed()
                    raise
                if state is None:  # only sent: making the statement ran Python code, which may have given the loop work
                    state = conn._settle()
            if state != _POLL_OK:
                await conn._wait(state)
            elif conn._listener is not None:
                conn._wake_listener()
        finally:
            # With no task waiting for it, the turn is simply free again (release() hands it to the next one).
            if lock._queue:
                lock.release()
            else:
                lock._busy = False

    async def _declare(self, query: Query, vars: Params | None) -> None:
        if self._declared:
            raise torvane2.ProgrammingError("can't call .execute() on named cursors more than once")
        conn = self._conn
        if conn._autocommit and not self._withhold:
            # Without a transaction the cursor would end with its own DECLARE.
            raise torvane2.ProgrammingError("a named cursor needs a transaction: use withhold=True in autocommit")
        scroll = {None: "", True: " SCROLL", False: " NO SCROLL"}[self._scrollable]
        hold = " WITH HOLD" if self._withhold else ""
        head = "DECLARE %s%s CURSOR%s FOR " % (self._quoted_name(), scroll, hold)
        # The name may hold any character: the head is encoded as the statement is, by mogrify.
        text = self._cur.mogrify(head) + self._cur.mogrify(query, vars)
        if conn._needs_begin():
            await conn._begin()
        self._cur.execute(text)
        await conn._wait()
        self._declared = True

    def _quoted_name(self) -> str:
        quoted: str = _ext.quote_ident(self._name or "", self._conn._raw)
        return quoted

    async def executemany(self, query: Query, vars_list: Iterable[Params]) -> None:
        """Runs the statement once per parameter set, in one turn of the connection; `rowcount` is the total (-1
        once one statement's count is unknown). Inside a transaction the sets go in pages, each page in one pipelined
        exchange, apart from the statement prepared once (or merged into it, for values of other types): the next
        page is made while the server runs one, and sent before that one's answers are read; in autocommit each runs
        on its own."""
        if self._name is not None:
            raise torvane2.ProgrammingError("can't call .executemany() on named cursors")
        conn = self._conn
        cur = self._cur
        self._many_rowcount = None
        total = 0
        async with conn._lock:
            if conn._needs_begin():
                await conn._begin()
            many = None if conn._autocommit else cur._start_many(query)
            sets = iter(vars_list)
            pending: list[Params] = []  # the sets read and not run yet, those under way first
            under_way: int | None = None  # how many of them the exchange sent last holds, when there is one
            ended = False
            failed: Exception | None = None
            while True:
                try:
                    # Two pages are read ahead of the one under way (or to be sent): the page sent after it, and the
                    # one made while the server runs those.
                    while not ended and len(pending) < (under_way or _MANY_PAGE) + 2 * _MANY_PAGE:
                        try:
                            pending.append(next(sets))
                        except StopIteration:
                            ended = True
                except Exception as e:
                    failed = e  # the sets read before run first, as one by one
                    ended = True
                except BaseException:
                    if under_way is not None:
                        await self._drop_many(many, [True])
                    raise
                if under_way is None:
                    if not pending:
                        break
                    under_way = None if many is None else cur._send_many(many, pending, 0)
                    if under_way is None:
                        cur.execute(query, pending[0])
                        await conn._wait()
                        total = _add_count(total, cur.rowcount)
                        del pending[:1]
                        continue
                after = None
                try:
                    # The page after it goes into the same pipeline: the server has it once this one is done.
                    if under_way < len(pending):
                        after = cur._send_many(many, pending, under_way, True)
                except BaseException:
                    await self._drop_many(many, [True])
                    raise
                try:
                    await conn._wait()
                except BaseException:
                    await self._drop_many(many, [False] + ([True] if after is not None else []))
                    raise
                try:
                    count = cur._take_many(many)
                except BaseException:
                    await self._drop_many(many, [True] if after is not None else [])
                    raise
                total = _add_count(total, count)
                del pending[:under_way]
                under_way = after
            self._many_rowcount = total
            if failed is not None:
                raise failed

    async def _drop_many(self, many: object, waits: list[bool]) -> None:
        """Ends the exchanges of executemany under way once something failed: each is taken, after waiting for it
        where `waits` says so (not for one whose wait ended already), and its failure dropped (a statement failing in
        the first aborts the statements of the page sent after it)."""
        for wait in waits:
            try:
                if wait:
                    await _uncancellable(self._conn._wait())
                self._cur._take_many(many)
            except torvane2.Error:
                pass  # the failure that ended executemany is the one raised

    def mogrify(self, query: Query, vars: Params | None = None) -> bytes:
        result: bytes = self._cur.mogrify(query, vars)
        return result

    # -- fetching

    async def _fetch(self, how: str) -> None:
        conn = self._conn
        async with conn._lock:
            conn._check_open()
            self._cur.execute("FETCH %s FROM %s" % (how, self._quoted_name()))
            await conn._wait()

    def _check_declared(self) -> None:
        if not self._declared:
            raise torvane2.ProgrammingError("no results to fetch")

    async def fetchone(self) -> _Row | None:
        if self._name is not None:
            self._check_declared()
            await self._fetch("FORWARD 1")
        return self._cur.fetchone()

    async def fetchmany(self, size: int | None = None) -> list[_Row]:
        if self._name is not None:
            self._check_declared()
            await self._fetch("FORWARD %d" % (self._cur.arraysize if size is None else size))
        return self._cur.fetchmany(size) if size is not None else self._cur.fetchmany()

    async def fetchall(self) -> list[_Row]:
        if self._name is not None:
            self._check_declared()
            await self._fetch("FORWARD ALL")
        return self._cur.fetchall()

    def __aiter__(self) -> AsyncIterator[_Row]:
        return self._rows() if self._name is None else self._server_rows()

    async def _rows(self) -> AsyncIterator[_Row]:
        # The rows are in the engine's cursor already: iterating needs no wait.
        for row in self._cur:
            yield row

    async def _server_rows(self) -> AsyncIterator[_Row]:
        self._check_declared()
        # The rows of the last FETCH first (a MOVE leaves none), then `itersize` more per round trip.
        if self._cur.description is not None:
            for row in self._cur:
                yield row
        while True:
            await self._fetch("FORWARD %d" % self._cur.itersize)
            if not self._cur.rowcount:
                return
            for row in self._cur:
                yield row

    async def scroll(self, value: int, mode: str = "relative") -> None:
        if self._name is None:
            self._cur.scroll(value, mode)
            return
        self._check_declared()
        if mode not in ("relative", "absolute"):
            raise torvane2.ProgrammingError("scroll mode must be 'relative' or 'absolute'")
        how = "ABSOLUTE %d" % value if mode == "absolute" else "FORWARD %d" % value
        await self._fetch_move(how)

    async def _fetch_move(self, how: str) -> None:
        conn = self._conn
        async with conn._lock:
            conn._check_open()
            self._cur.execute("MOVE %s FROM %s" % (how, self._quoted_name()))
            await conn._wait()

    async def close(self) -> None:
        if self._cur.closed:
            return
        conn = self._conn
        if self._declared and not conn.closed:
            async with conn._lock:
                if conn._raw.get_transaction_status() != _ext.TRANSACTION_STATUS_INERROR:
                    self._cur.execute("CLOSE %s" % self._quoted_name())
                    await conn._wait()
        self._declared = False
        self._cur.close()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    # -- COPY
    #
    # The engine leaves the COPY open and hands its data over chunk by chunk without blocking; the file's read
    # or write runs between chunks (awaited when it is a coroutine), so memory stays flat whatever the size.

    async def copy_from(
        self,
        file: Any,
        table: str,
        sep: str = "\t",
        null: str = "\\N",
        size: int = 8192,
        columns: Iterable[str] | None = None,
    ) -> None:
        """Copies the rows that file's read() gives into table (COPY ... FROM stdin)."""
        await self._copy(lambda: self._cur.copy_from(file, table, sep, null, size, columns), file, size, False)

    async def copy_to(
        self, file: Any, table: str, sep: str = "\t", null: str = "\\N", columns: Iterable[str] | None = None
    ) -> None:
        """Writes the rows of table to file's write() (COPY ... TO stdout)."""
        await self._copy(lambda: self._cur.copy_to(file, table, sep, null, columns), file, 0, True)

    async def copy_expert(self, sql: Query, file: Any, size: int = 8192) -> None:
        """Runs a COPY statement of the caller's; its data moves through file (read() for FROM, write() for TO)."""
        await self._copy(lambda: self._cur.copy_expert(sql, file, size), file, size, None)

    async def copy_records(
        self, table: str, records: Iterable[Sequence[Any]], columns: Iterable[str] | None = None, *, size: int = 8192
    ) -> int:
        """Stores the rows of records (sequences of values) in table through COPY FROM, formatted and checked as the
        blocking cursor's copy_records does them; returns the number of rows stored."""
        conn = self._conn
        async with conn._lock:
            # The names are checked and the first row read before anything is sent.
            reader = self._cur._copy_records_reader(table, records, columns, size=size)
            if conn._needs_begin():
                await conn._begin()
            self._many_rowcount = None
            types: list[tuple[int | None]] = []
            if reader.types_query is not None:
                conn._own.execute(reader.types_query)
                await conn._wait()
                types = conn._own.fetchall()
            self._cur.copy_expert(reader.statement(types), reader, size)
            await conn._wait()
            try:
                await self._copy_in(reader, size)
            except BaseException as e:
                await self._abandon_copy(False, e)
                raise
            await conn._wait()  # the COPY's result: its row count, or the server's error
        return self.rowcount

    async def _copy(self, start: Callable[[], None], file: Any, size: int, out: bool | None) -> None:
        conn = self._conn
        async with conn._lock:
            if conn._needs_begin():
                await conn._begin()
            self._many_rowcount = None
            start()
            await conn._wait()
            if not conn._raw.isexecuting():
                return  # the statement started no COPY
            rows: bytes | None = None
            try:
                if out is not False:
                    # copy_expert's statement says the direction: only a COPY TO has rows to give.
                    try:
                        rows = self._cur.copy_get()
                        out = True
                    except torvane2.ProgrammingError:
                        if out:
                            raise
                        out = False
                if out:
                    await self._copy_out(file, rows)
                else:
                    await self._copy_in(file, size)
            except BaseException as e:
                await self._abandon_copy(bool(out), e)
                raise
            await conn._wait()  # the COPY's result: its row count, or the server's error

    async def _copy_out(self, file: Any, rows: bytes | None) -> None:
        """Hands the rows to file's write() from the first ones taken, until the data ends (None)."""
        conn, cur = self._conn, self._cur
        write = file.write
        codec = _ext.encodings[conn._raw.encoding or ""] if isinstance(file, io.TextIOBase) else None
        while rows is not None:
            if rows:
                written = write(rows.decode(codec) if codec else rows)
                if inspect.isawaitable(written):
                    await written
            else:
                await conn._readable()
            rows = cur.copy_get()

    async def _copy_in(self, file: Any, size: int) -> None:
        conn, cur = self._conn, self._cur
        read = file.read
        while True:
            data = read(size)
            if inspect.isawaitable(data):
                data = await data
            if not isinstance(data, (bytes, str)):
                raise TypeError(
                    "read() returned %s: a file for COPY FROM must return bytes or str" % type(data).__name__
                )
            if not data:
                break
            if not cur.copy_put(data):
                while not cur.copy_put(b""):
                    await conn._writable()
        cur.copy_end()

    async def _abandon_copy(self, out: bool, reason: BaseException) -> None:
        """Ends a COPY that failed on the client side (the file, or the task cancelled), so that the connection
        is ready for the next statement; the server's answer to that end is dropped."""
        conn, cur = self._conn, self._cur
        try:
            if out:
                conn.cancel()
                while (rows := cur.copy_get()) is not None:
                    if not rows:
                        await _uncancellable(conn._readable())
            else:
                cur.copy_end("COPY abandoned by the client: %s: %s" % (type(reason).__name__, reason))
            await _uncancellable(conn._wait())
        except (torvane2.Error, asyncio.CancelledError):
            pass

    # -- attributes of the underlying cursor

    @property
    def closed(self) -> bool:
        return bool(self._cur.closed)

    @property
    def description(self) -> tuple[Column, ...] | None:
        description: tuple[Column, ...] | None = self._cur.description
        return description

    @property
    def rowcount(self) -> int:
        if self._many_rowcount is not None:
            return self._many_rowcount
        count: int = self._cur.rowcount
        return count

    @property
    def rownumber(self) -> int:
        number: int = self._cur.rownumber
        return number

    @property
    def query(self) -> bytes | None:
        query: bytes | None = self._cur.query
        return query

    @property
    def statusmessage(self) -> str | None:
        message: str | None = self._cur.statusmessage
        return message

    @property
    def arraysize(self) -> int:
        size: int = self._cur.arraysize
        return size

    @arraysize.setter
    def arraysize(self, value: int) -> None:
        self._cur.arraysize = value

    @property
    def itersize(self) -> int:
        size: int = self._cur.itersize
        return size

    @itersize.setter
    def itersize(self, value: int) -> None:
        self._cur.itersize = value

    @property
    def row_factory(self) -> Callable[[_cursor], Any] | None:
        factory: Callable[[_cursor], Any] | None = self._cur.row_factory
        return factory

    @row_factory.setter
    def row_factory(self, value: Callable[[_cursor], Any] | None) -> None:
        self._cur.row_factory = value

    @property
    def cursor(self) -> _cursor[_Row]:
        """The engine's cursor under this one."""
        return self._cur

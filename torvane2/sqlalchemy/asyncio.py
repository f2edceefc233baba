# SQLAlchemy's dialect interfaces are only partly typed; like SQLAlchemy's own dialect modules, this one is left
# out of the strict type check.
# mypy: ignore-errors
"""The torvane2 asyncio dialect, for ``create_async_engine``: the torvane2 dialect over `torvane2.aio`.

``quillora+torvane2_async://user:password@host:port/dbname`` (or ``postgresql+torvane2_async://``) takes the URLs and
options of ``quillora+torvane2://``. SQLAlchemy's asyncio adaptation runs the dialect's blocking calls as awaits of
`torvane2.aio` (through greenlet): statements, transactions and server-side cursors are awaited, the rows of a
plain cursor are read from the engine's cursor at once. Needs ``sqlalchemy[asyncio]``.
"""

import itertools

from sqlalchemy.connectors.asyncio import (
    AsyncAdapt_dbapi_connection,
    AsyncAdapt_dbapi_cursor,
    AsyncAdapt_dbapi_module,
    AsyncAdapt_dbapi_ss_cursor,
    AsyncAdapt_terminate,
)
from sqlalchemy.util.concurrency import await_

import torvane2
import torvane2.aio
from torvane2 import extensions as _ext
from torvane2.sqlalchemy.dialect import TorvaneDialect, TorvaneExecutionContext

_server_side_ids = itertools.count(1)


class AsyncAdapt_torvane_cursor(AsyncAdapt_dbapi_cursor):
    """A plain cursor: the statement is awaited; its rows are already in the engine's cursor, which the fetches
    read directly (nothing is copied, and closing has nothing to await)."""

    __slots__ = ()
    _awaitable_cursor_close = False

    async def _execute_async(self, operation, parameters):
        async with self._adapt_connection._execute_mutex:
            await self._cursor.execute(operation, parameters)

    def close(self):
        self._cursor.cursor.close()

    def fetchone(self):
        return self._cursor.cursor.fetchone()

    def fetchmany(self, size=None):
        return self._cursor.cursor.fetchmany(self.arraysize if size is None else size)

    def fetchall(self):
        return self._cursor.cursor.fetchall()

    def __iter__(self):
        return iter(self._cursor.cursor)


class AsyncAdapt_torvane_ss_cursor(AsyncAdapt_dbapi_ss_cursor):
    """A server-side (named) cursor: every fetch is a FETCH, awaited."""

    __slots__ = ()

    def _make_new_cursor(self, connection):
        # Outside a transaction (autocommit) the cursor must be WITH HOLD to outlive its DECLARE.
        name = "sqla_%x_%x" % (id(self), next(_server_side_ids))
        return connection.cursor(name, withhold=connection.autocommit)


class AsyncAdapt_torvane_connection(AsyncAdapt_terminate, AsyncAdapt_dbapi_connection):
    """What the pool holds: the `AsyncConnection` with the blocking connection's interface that the dialect
    uses."""

    __slots__ = ()
    _cursor_cls = AsyncAdapt_torvane_cursor
    _ss_cursor_cls = AsyncAdapt_torvane_ss_cursor

    @property
    def autocommit(self):
        return self._connection.autocommit

    @autocommit.setter
    def autocommit(self, value):
        self._connection.autocommit = value

    def set_isolation_level(self, level):
        # As on a blocking connection: ends a transaction in progress and leaves autocommit.
        self.rollback()
        self._connection.autocommit = False
        self._connection.isolation_level = level

    @property
    def isolation_level(self):
        return self._connection.isolation_level

    @property
    def readonly(self):
        return self._connection.readonly

    @readonly.setter
    def readonly(self, value):
        self._connection.readonly = value

    @property
    def deferrable(self):
        return self._connection.deferrable

    @deferrable.setter
    def deferrable(self, value):
        self._connection.deferrable = value

    @property
    def status(self):
        idle = self._connection.info.transaction_status == _ext.TRANSACTION_STATUS_IDLE
        return _ext.STATUS_READY if idle else _ext.STATUS_BEGIN

    def tpc_begin(self, xid):
        await_(self._connection.tpc_begin(xid))

    def tpc_prepare(self):
        await_(self._connection.tpc_prepare())

    def tpc_commit(self, xid=None):
        await_(self._connection.tpc_commit(xid))

    def tpc_rollback(self, xid=None):
        await_(self._connection.tpc_rollback(xid))

    def tpc_recover(self):
        return await_(self._connection.tpc_recover())

    @property
    def server_version(self):
        return self._connection.server_version

    @property
    def closed(self):
        return self._connection.closed

    async def _terminate_graceful_close(self):
        await self._connection.close()

    def _terminate_force_close(self):
        self._connection.connection.close()


class AsyncAdapt_torvane_dbapi(AsyncAdapt_dbapi_module):
    """The DB-API module the dialect sees: torvane2's names, with a `connect` that awaits `torvane2.aio.connect`."""

    def __init__(self):
        super().__init__(torvane2.aio, dbapi_module=torvane2)
        self.paramstyle = torvane2.paramstyle

    def connect(self, *args, **kwargs):
        creator = kwargs.pop("async_creator_fn", torvane2.aio.connect)
        return await_(AsyncAdapt_torvane_connection.create(self, creator(*args, **kwargs)))

    def __getattr__(self, name):
        return getattr(torvane2, name)


class TorvaneAsyncExecutionContext(TorvaneExecutionContext):
    def create_server_side_cursor(self):
        return self._dbapi_connection.cursor(server_side=True)


class TorvaneAsyncDialect(TorvaneDialect):
    driver = "torvane2_async"
    is_async = True
    has_terminate = True
    supports_statement_cache = True
    execution_ctx_cls = TorvaneAsyncExecutionContext

    @classmethod
    def import_dbapi(cls):
        return AsyncAdapt_torvane_dbapi()

    def get_driver_connection(self, connection):
        return connection._connection

    def _engine_connection(self, dbapi_connection):
        return dbapi_connection._connection.connection

    def _close_streams(self, dbapi_connection):
        pass  # its server-side cursors are torvane2.aio named cursors: it opens no streaming cursor

    def do_terminate(self, dbapi_connection):
        dbapi_connection.terminate()


dialect = TorvaneAsyncDialect

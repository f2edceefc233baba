# SQLAlchemy's dialect interfaces are only partly typed; like SQLAlchemy's own dialect modules, this one is left
# out of the strict type check.
# mypy: ignore-errors
"""The torvane2 dialect: SQLAlchemy's PostgreSQL dialect over the torvane2 DB-API.

Connection URLs
---------------
``quillora+torvane2://user:password@host:port/dbname?key=value`` (or ``postgresql+torvane2://``). Query keys
are passed to the client library as connection-string keywords (``sslmode``, ``connect_timeout``,
``target_session_attrs``, ...). Several hosts are given as ``?host=h1:5432&host=h2:5433`` or
``?host=h1,h2&port=5432,5433``; with ``target_session_attrs=read-write`` the library picks the writable one.

Dialect options (``create_engine`` keywords; the two last may also be URL query keys)
----------------------------------------------------------------------------------
- ``isolation_level``: ``"AUTOCOMMIT"``, ``"READ COMMITTED"``, ``"READ UNCOMMITTED"``, ``"REPEATABLE READ"``,
  ``"SERIALIZABLE"``; applied through the connection's ``autocommit`` and isolation attributes, without SQL
  of the dialect's own.
- ``json_serializer`` / ``json_deserializer``: functions used for JSON and JSONB values.
- ``paramstyle``: ``"format"`` (positional, ``%s``) by default; ``"pyformat"`` renders named parameters.
- ``oracle_mode``: when true every connection starts its session with ``database_mode=oracle``.
- ``stream_results`` (execution option): rows are read a batch at a time. Inside a transaction through a server-side
  named cursor; with ``AUTOCOMMIT`` through a streaming cursor (``cursor(stream=True)``), which reads the rows as the
  server sends them and keeps the connection's session until they are read or the result is closed (another
  statement on that connection meanwhile raises ProgrammingError; a commit or rollback, also the one that returns
  the connection to the pool, closes a result left unread and drops its rows).
"""

import decimal
import itertools
import json
import re
import uuid
import weakref

from sqlalchemy import exc, util
from sqlalchemy.dialects.postgresql.array import ARRAY
from sqlalchemy.dialects.postgresql.base import (
    _DECIMAL_TYPES,
    _FLOAT_TYPES,
    INTERVAL,
    PGCompiler,
    PGDialect,
    PGExecutionContext,
    PGIdentifierPreparer,
)
from sqlalchemy.dialects.postgresql.json import JSON, JSONB
from sqlalchemy.dialects.postgresql.pg_catalog import INT2VECTOR, OIDVECTOR
from sqlalchemy.dialects.postgresql.types import PGUuid
from sqlalchemy.engine import interfaces, processors
from sqlalchemy.engine.base import TwoPhaseTransaction
from sqlalchemy.sql import sqltypes

from torvane2._torvane import double_percents

# Type OIDs whose text the dialect turns into Python values itself.
_JSON_OIDS = (114, 3802)  # json, jsonb
_JSON_ARRAY_OIDS = (199, 3807)  # json[], jsonb[]
_UUID_ARRAY_OIDS = (2951,)  # uuid[], read as lists of text for SQLAlchemy's item processor

# SQLAlchemy's isolation level names and the connection's isolation_level values.
_ISOLATION_LEVELS = {
    "READ COMMITTED": 1,
    "REPEATABLE READ": 2,
    "SERIALIZABLE": 3,
    "READ UNCOMMITTED": 4,
}
_ISOLATION_NAMES = {v: k for k, v in _ISOLATION_LEVELS.items()}

# SQLSTATE classes and codes after which the session is gone: connection exceptions, and the server
# shutting the session down (administrator command, crash, not accepting connections yet).
_DISCONNECT_SQLSTATE_CLASSES = ("08",)
_DISCONNECT_SQLSTATES = ("57P01", "57P02", "57P03")

# The client library's messages for a session that is lost (its own texts, without a SQLSTATE).
_DISCONNECT_MESSAGES = re.compile(
    "|".join(
        re.escape(m)
        for m in (
            "server closed the connection unexpectedly",
            "terminating connection",
            "connection not open",
            "no connection to the server",
            "could not receive data from server",
            "could not send data to server",
            "SSL connection has been closed unexpectedly",
            "SSL SYSCALL error",
            "lost synchronization with server",
            "connection already closed",
        )
    )
)

_server_side_ids = itertools.count(1)


class _TorvaneNumericCommon(sqltypes.NumericCommon):
    """NUMERIC columns come back as Decimal (as int for small scale-0 columns in oracle mode), float columns as
    float: convert to what the SQLAlchemy type asks for."""

    def bind_processor(self, dialect):
        return None  # Decimal, float and int are adapted by the driver as they are

    def result_processor(self, dialect, coltype):
        if self.asdecimal:
            if coltype in _FLOAT_TYPES:
                return processors.to_decimal_processor_factory(decimal.Decimal, self._effective_decimal_return_scale)
            if coltype in _DECIMAL_TYPES:
                return _int_to_decimal
            return None
        if coltype in _FLOAT_TYPES:
            return None
        return processors.to_float


def _int_to_decimal(value):
    if value is None or isinstance(value, decimal.Decimal):
        return value
    return decimal.Decimal(value)


class _TorvaneNumeric(_TorvaneNumericCommon, sqltypes.Numeric):
    pass


class _TorvaneFloat(_TorvaneNumericCommon, sqltypes.Float):
    pass


# Parameters of the types below are sent with a cast (%(name)s::TYPE): the driver adapts their values as text or
# as text arrays, which the server would not turn into json, uuid or enum arrays by itself.


class _TorvaneJSON(JSON):
    """Values are serialized by SQLAlchemy into text; results are parsed by the connection's json caster."""

    render_bind_cast = True


class _TorvaneJSONB(JSONB):
    render_bind_cast = True


class _TorvaneARRAY(ARRAY):
    render_bind_cast = True


class _TorvaneUUID(PGUuid):
    """UUIDs travel as their text form; the result may be text or a uuid.UUID, whichever caster is registered."""

    render_bind_cast = True

    def bind_processor(self, dialect):
        def process(value):
            if value is not None and not isinstance(value, str):
                value = str(value)
            return value

        return process

    def result_processor(self, dialect, coltype):
        if self.as_uuid:

            def process(value):
                if value is not None and not isinstance(value, uuid.UUID):
                    value = uuid.UUID(value)
                return value

        else:

            def process(value):
                if value is not None and not isinstance(value, str):
                    value = str(value)
                return value

        return process


class _SpaceSeparatedInts:
    """int2vector and oidvector (catalog columns read by reflection) come back in their text form, "1 0 2"."""

    def result_processor(self, dialect, coltype):
        def process(value):
            if isinstance(value, str):
                value = [int(p) for p in value.split()]
            return value

        return process


class _TorvaneInt2Vector(_SpaceSeparatedInts, INT2VECTOR):
    cache_ok = True


class _TorvaneOidVector(_SpaceSeparatedInts, OIDVECTOR):
    cache_ok = True


class _TorvaneInterval(INTERVAL):
    @classmethod
    def adapt_emulated_to_native(cls, interval, **kw):
        return _TorvaneInterval(precision=interval.second_precision)


# The streaming cursors of each DB-API connection, held weakly: the rows of a result left unread keep the connection's
# session until its cursor is closed.
_streams = weakref.WeakKeyDictionary()


def _raw_connection(conn):
    """The driver's connection behind the pool's proxy."""
    return getattr(conn, "dbapi_connection", conn)


class TorvaneExecutionContext(PGExecutionContext):
    def create_server_side_cursor(self):
        conn = self._dbapi_connection
        # Outside a transaction (autocommit) the rows are streamed as the server sends them: a named cursor would
        # have to be WITH HOLD there, which the server materializes whole when the statement's transaction ends.
        # Inside one, a named cursor (a server-side DECLARE) leaves the connection free for other statements
        # between batches.
        if conn.autocommit:
            cursor = conn.cursor(stream=True)
            _streams.setdefault(_raw_connection(conn), weakref.WeakSet()).add(cursor)
            return cursor
        return conn.cursor("sqla_%x_%x" % (id(self), next(_server_side_ids)))


class TorvaneCompiler(PGCompiler):
    # The driver reads a "%" outside strings, quoted names, dollar quotes and comments as a placeholder (and "%%" as
    # one "%"): the text SQLAlchemy renders as written gets exactly those doubled, by the driver's own lexer.
    def post_process_text(self, text):
        return double_percents(text, self.dialect._backslash_escapes)

    def escape_literal_column(self, text):
        return double_percents(text, self.dialect._backslash_escapes)

    def visit_mod_binary(self, binary, operator, **kw):
        return self.process(binary.left, **kw) + " %% " + self.process(binary.right, **kw)


class TorvaneIdentifierPreparer(PGIdentifierPreparer):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # Identifiers are quoted and string literals are between single quotes: the driver never reads a "%" in
        # either, so none is doubled.
        self._double_percents = False


class TorvaneDialect(PGDialect):
    driver = "torvane2"
    supports_statement_cache = True

    # Parameters are positional (%s): SQLAlchemy then hands the driver a tuple per parameter set, which takes less
    # of both their time than a dict per set; a "%" in the text is doubled all the same.
    default_paramstyle = "format"
    # Casts are rendered only for the types that ask for one (render_bind_cast); the other parameters are merged
    # into the statement as literals that already carry their type.
    bind_typing = interfaces.BindTyping.RENDER_CASTS
    supports_sane_multi_rowcount = True
    supports_server_side_cursors = True
    # bytea may come back as a buffer: SQLAlchemy turns it into bytes.
    returns_native_bytes = False
    # Many-row INSERTs with RETURNING become pages of one multi-row VALUES statement; those without go to the
    # cursor's executemany, whose rowcount is the sum over every parameter set.
    use_insertmanyvalues = True
    use_insertmanyvalues_wo_returning = False
    supports_native_json_serialization = False
    supports_native_json_deserialization = True
    dialect_injects_custom_json_deserializer = True

    execution_ctx_cls = TorvaneExecutionContext
    statement_compiler = TorvaneCompiler
    preparer = TorvaneIdentifierPreparer

    colspecs = util.update_copy(
        PGDialect.colspecs,
        {
            sqltypes.Numeric: _TorvaneNumeric,
            sqltypes.Float: _TorvaneFloat,
            sqltypes.JSON: _TorvaneJSON,
            JSON: _TorvaneJSON,
            JSONB: _TorvaneJSONB,
            sqltypes.Uuid: _TorvaneUUID,
            sqltypes.ARRAY: _TorvaneARRAY,
            ARRAY: _TorvaneARRAY,
            sqltypes.Interval: _TorvaneInterval,
            INTERVAL: _TorvaneInterval,
            INT2VECTOR: _TorvaneInt2Vector,
            OIDVECTOR: _TorvaneOidVector,
        },
    )

    def __init__(self, oracle_mode=False, paramstyle=None, **kwargs):
        # The DB-API module's own paramstyle (pyformat) is taken only when asked for.
        super().__init__(paramstyle=paramstyle or self.default_paramstyle, **kwargs)
        self.oracle_mode = bool(oracle_mode)

    @classmethod
    def import_dbapi(cls):
        import torvane2

        return torvane2

    # -- connecting

    def create_connect_args(self, url):
        query = dict(url.query)
        oracle_mode = util.asbool(query.pop("oracle_mode", self.oracle_mode))
        hosts, ports = self._split_multihost_from_url(url)
        query.pop("host", None)
        query.pop("port", None)

        opts = url.translate_connect_args(username="user", database="dbname")
        if hosts is not None:
            if "host" in opts:
                raise exc.ArgumentError("give the hosts either in the URL's address or as ?host=, not both")
            opts["host"] = ",".join(h or "" for h in hosts)
            if any(p is not None for p in ports):
                opts["port"] = ",".join("" if p is None else str(p) for p in ports)
        for key, value in query.items():
            if not isinstance(value, str):
                raise exc.ArgumentError("the URL gives %r more than once" % key)
            opts[key] = value
        if oracle_mode:
            opts["options"] = (opts.get("options", "") + " -c database_mode=oracle").strip()
        return [], opts

    def on_connect(self):
        from torvane2 import _torvane

        loads = self._json_deserializer or json.loads

        def cast_json(value, cursor):
            return None if value is None else loads(value)

        json_caster = _torvane.new_type(_JSON_OIDS, "SQLA_JSON", cast_json)
        casters = (
            json_caster,
            _torvane.new_array_type(_JSON_ARRAY_OIDS, "SQLA_JSONARRAY", json_caster),
            _torvane.new_array_type(_UUID_ARRAY_OIDS, "SQLA_UUIDARRAY", _torvane.UNICODE),
        )

        def setup(conn):
            for caster in casters:
                _torvane.register_type(caster, self._engine_connection(conn))

        return setup

    def _engine_connection(self, dbapi_connection):
        """The engine's connection object under what the pool holds (the same here; adapted under asyncio)."""
        return dbapi_connection

    def _get_server_version_info(self, connection):
        number = connection.connection.dbapi_connection.server_version
        if number >= 100000:
            return (number // 10000, number % 10000)
        return (number // 10000, number // 100 % 100, number % 100)

    def is_disconnect(self, e, connection, cursor):
        if not isinstance(e, self.loaded_dbapi.Error):
            return False
        if connection is not None and getattr(connection, "closed", False):
            return True
        code = getattr(e, "vxcode", None)
        if code and (code[:2] in _DISCONNECT_SQLSTATE_CLASSES or code in _DISCONNECT_SQLSTATES):
            return True
        return bool(_DISCONNECT_MESSAGES.search(str(e)))

    def _close_streams(self, dbapi_connection):
        """Closes the connection's streaming cursors, so that a result left unread (its rows are dropped) does not
        refuse the commit or rollback that ends the connection's use."""
        for cursor in list(_streams.pop(_raw_connection(dbapi_connection), ())):
            cursor.close()

    def do_rollback(self, dbapi_connection):
        self._close_streams(dbapi_connection)
        super().do_rollback(dbapi_connection)

    def do_commit(self, dbapi_connection):
        self._close_streams(dbapi_connection)
        super().do_commit(dbapi_connection)

    def do_ping(self, dbapi_connection):
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute(self._dialect_specific_select_one)
        finally:
            cursor.close()
        # The ping opened a transaction unless in autocommit: end it, so that session settings can follow.
        dbapi_connection.rollback()
        return True

    # -- two-phase transactions, through the connection's tpc_* methods

    def do_begin_twophase(self, connection, xid):
        connection.connection.dbapi_connection.tpc_begin(xid)

    def do_prepare_twophase(self, connection, xid):
        connection.connection.dbapi_connection.tpc_prepare()

    def do_commit_twophase(self, connection, xid, is_prepared=True, recover=False):
        _end_twophase(connection, xid, recover, "tpc_commit")

    def do_rollback_twophase(self, connection, xid, is_prepared=True, recover=False):
        _end_twophase(connection, xid, recover, "tpc_rollback")

    def do_recover_twophase(self, connection):
        # SQLAlchemy's own identifiers are plain strings: they are given back as such, the others as Xid objects.
        return [
            xid if xid.format_id is not None else xid.gtrid
            for xid in connection.connection.dbapi_connection.tpc_recover()
        ]

    # -- transactions and session characteristics, through the connection's own attributes

    def get_isolation_level_values(self, dbapi_connection):
        return ("AUTOCOMMIT",) + tuple(_ISOLATION_LEVELS)

    def set_isolation_level(self, dbapi_connection, level):
        level = level.replace("_", " ")
        if level == "AUTOCOMMIT":
            _outside_transaction(dbapi_connection)
            dbapi_connection.autocommit = True
        else:
            # set_isolation_level() ends a transaction in progress and leaves autocommit.
            dbapi_connection.set_isolation_level(_ISOLATION_LEVELS[level])

    def reset_isolation_level(self, dbapi_connection):
        if self._on_connect_isolation_level is not None:  # the engine's own setting
            super().reset_isolation_level(dbapi_connection)
        else:  # back to the server's default (a bare BEGIN), not to the level that default had when first read
            dbapi_connection.set_isolation_level(None)

    def get_isolation_level(self, dbapi_connection):
        if dbapi_connection.autocommit:
            return "AUTOCOMMIT"
        level = dbapi_connection.isolation_level
        if level is not None:
            return _ISOLATION_NAMES[level]
        return super().get_isolation_level(dbapi_connection)  # the server's default

    def detect_autocommit_setting(self, dbapi_conn):
        return bool(dbapi_conn.autocommit)

    def set_readonly(self, connection, value):
        _outside_transaction(connection)
        connection.readonly = bool(value)

    def get_readonly(self, connection):
        return bool(connection.readonly)

    def set_deferrable(self, connection, value):
        _outside_transaction(connection)
        connection.deferrable = bool(value)

    def get_deferrable(self, connection):
        return bool(connection.deferrable)


def _end_twophase(connection, xid, recover, method):
    """Commits or rolls back the connection's own two-phase transaction (prepared or not), or else the prepared
    transaction xid, which the connection must be outside a transaction for: with recover, the transaction the
    driver opened implicitly is ended first."""
    dbapi_connection = connection.connection.dbapi_connection
    end = getattr(dbapi_connection, method)
    transaction = connection.get_transaction()
    if isinstance(transaction, TwoPhaseTransaction) and transaction.xid == xid:
        end()
        return
    if recover:
        _outside_transaction(dbapi_connection)
    end(xid)


def _outside_transaction(dbapi_connection):
    """Ends the transaction the driver opened implicitly (SQLAlchemy changes session characteristics only when
    it has none of its own), since the connection refuses to change them inside one."""
    from torvane2.extensions import STATUS_READY

    if dbapi_connection.status != STATUS_READY:
        dbapi_connection.rollback()

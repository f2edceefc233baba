"""Extensions to the DB-API: connection and cursor types, connection strings, adapters and
typecasters of the native module."""

import re as _re

from torvane2._torvane import (  # noqa: F401
    REPLICATION_LOGICAL,
    REPLICATION_PHYSICAL,
    AsIs,
    Binary,
    Boolean,
    Column,
    ConnectionInfo,
    Diagnostics,
    Float,
    Int,
    ISQLQuote,
    Notify,
    QueryCanceledError,
    QuotedString,
    ReplicationConnection,
    ReplicationCursor,
    ReplicationMessage,
    TransactionRollbackError,
    Xid,
    adapt,
    adapters,
    connection,
    cursor,
    encodings,
    encrypt_password,
    get_wait_callback,
    libzrt_version,
    lobject,
    parse_dsn,
    quote_ident,
    set_wait_callback,
)

# The engine looks a server encoding up by its cleaned name (letters and digits, upper case), so that
# "EUC_JP", "euc-jp" and "EUCJP" all find the codec.
for _name, _codec in list(encodings.items()):
    encodings.setdefault(_re.sub(r"[^A-Za-z0-9]", "", _name).upper(), _codec)
del _name, _codec

ISOLATION_LEVEL_AUTOCOMMIT = 0
ISOLATION_LEVEL_READ_UNCOMMITTED = 4
ISOLATION_LEVEL_READ_COMMITTED = 1
ISOLATION_LEVEL_REPEATABLE_READ = 2
ISOLATION_LEVEL_SERIALIZABLE = 3
ISOLATION_LEVEL_DEFAULT = None

STATUS_SETUP = 0
STATUS_READY = 1
STATUS_BEGIN = 2
STATUS_IN_TRANSACTION = STATUS_BEGIN
STATUS_PREPARED = 5

# What poll() asks to wait for before it is called again.
POLL_OK = 0
POLL_READ = 1
POLL_WRITE = 2
POLL_ERROR = 3

TRANSACTION_STATUS_IDLE = 0
TRANSACTION_STATUS_ACTIVE = 1
TRANSACTION_STATUS_INTRANS = 2
TRANSACTION_STATUS_INERROR = 3
TRANSACTION_STATUS_UNKNOWN = 4

DATABASE_MODE_NONE = 0
DATABASE_MODE_ORACLE = 1
DATABASE_MODE_PG = 2
DATABASE_MODE_MYSQL = 3
DATABASE_MODE_SQLSERVER = 4
DATABASE_MODE_OTHER = 5


def register_adapter(typ, callable):
    """Register `callable` as the adapter of the objects of type `typ`."""
    adapters[(typ, ISQLQuote)] = callable


_URI_PREFIXES = ("quillora://", "postgresql://", "postgres://")
_PLAIN_VALUE = _re.compile(r"[^\s'\\]+\Z")


def _param_escape(value):
    """Quote a value as the connection-string syntax requires."""
    value = str(value)
    if value and _PLAIN_VALUE.match(value):
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def make_dsn(dsn=None, **kwargs):
    """Build a connection string from a dsn and keyword parameters.

    Keywords override the values the dsn sets; ``database`` is accepted for ``dbname``;
    keywords whose value is None are left out. The result is validated by parsing it.
    """
    if dsn is None and not kwargs:
        return ""

    if not kwargs:
        parse_dsn(dsn)  # validate
        return dsn

    if "database" in kwargs:
        if "dbname" in kwargs:
            raise TypeError("you can't specify both 'database' and 'dbname' arguments")
        kwargs["dbname"] = kwargs.pop("database")

    kwargs = {k: v for k, v in kwargs.items() if v is not None}

    if dsn is not None:
        if isinstance(dsn, bytes):
            dsn = dsn.decode("utf-8")
        tmp = parse_dsn(dsn)
        tmp.update(kwargs)
        kwargs = tmp

    dsn = " ".join("%s=%s" % (k, _param_escape(v)) for k, v in kwargs.items())
    parse_dsn(dsn)  # validate
    return dsn

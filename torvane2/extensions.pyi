from collections.abc import Callable
from typing import Any

from torvane2._torvane import (
    AsIs as AsIs,
    Binary as Binary,
    Boolean as Boolean,
    Column as Column,
    ConnectionInfo as ConnectionInfo,
    Diagnostics as Diagnostics,
    Float as Float,
    ISQLQuote as ISQLQuote,
    Int as Int,
    Notify as Notify,
    QueryCanceledError as QueryCanceledError,
    QuotedString as QuotedString,
    ReplicationConnection as ReplicationConnection,
    ReplicationCursor as ReplicationCursor,
    ReplicationMessage as ReplicationMessage,
    TransactionRollbackError as TransactionRollbackError,
    Xid as Xid,
    adapt as adapt,
    adapters as adapters,
    connection as connection,
    cursor as cursor,
    encodings as encodings,
    encrypt_password as encrypt_password,
    libzrt_version as libzrt_version,
    lobject as lobject,
    parse_dsn as parse_dsn,
    quote_ident as quote_ident,
)

ISOLATION_LEVEL_AUTOCOMMIT: int
ISOLATION_LEVEL_READ_UNCOMMITTED: int
ISOLATION_LEVEL_READ_COMMITTED: int
ISOLATION_LEVEL_REPEATABLE_READ: int
ISOLATION_LEVEL_SERIALIZABLE: int
ISOLATION_LEVEL_DEFAULT: None

STATUS_SETUP: int
STATUS_READY: int
STATUS_BEGIN: int
STATUS_IN_TRANSACTION: int
STATUS_PREPARED: int

TRANSACTION_STATUS_IDLE: int
TRANSACTION_STATUS_ACTIVE: int
TRANSACTION_STATUS_INTRANS: int
TRANSACTION_STATUS_INERROR: int
TRANSACTION_STATUS_UNKNOWN: int

DATABASE_MODE_NONE: int
DATABASE_MODE_ORACLE: int
DATABASE_MODE_PG: int
DATABASE_MODE_MYSQL: int
DATABASE_MODE_SQLSERVER: int
DATABASE_MODE_OTHER: int

def register_adapter(typ: type, callable: Callable[[Any], Any]) -> None: ...
def make_dsn(dsn: str | bytes | None = None, **kwargs: Any) -> str: ...

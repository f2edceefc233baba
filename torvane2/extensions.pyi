from collections.abc import Callable
from typing import Any

from torvane2._torvane import AsIs as AsIs
from torvane2._torvane import Binary as Binary
from torvane2._torvane import Boolean as Boolean
from torvane2._torvane import Column as Column
from torvane2._torvane import ConnectionInfo as ConnectionInfo
from torvane2._torvane import Diagnostics as Diagnostics
from torvane2._torvane import Float as Float
from torvane2._torvane import Int as Int
from torvane2._torvane import ISQLQuote as ISQLQuote
from torvane2._torvane import Notify as Notify
from torvane2._torvane import QueryCanceledError as QueryCanceledError
from torvane2._torvane import QuotedString as QuotedString
from torvane2._torvane import ReplicationConnection as ReplicationConnection
from torvane2._torvane import ReplicationCursor as ReplicationCursor
from torvane2._torvane import ReplicationMessage as ReplicationMessage
from torvane2._torvane import TransactionRollbackError as TransactionRollbackError
from torvane2._torvane import Xid as Xid
from torvane2._torvane import adapt as adapt
from torvane2._torvane import adapters as adapters
from torvane2._torvane import connection as connection
from torvane2._torvane import cursor as cursor
from torvane2._torvane import encodings as encodings
from torvane2._torvane import encrypt_password as encrypt_password
from torvane2._torvane import get_wait_callback as get_wait_callback
from torvane2._torvane import libzrt_version as libzrt_version
from torvane2._torvane import lobject as lobject
from torvane2._torvane import parse_dsn as parse_dsn
from torvane2._torvane import quote_ident as quote_ident
from torvane2._torvane import set_wait_callback as set_wait_callback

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

POLL_OK: int
POLL_READ: int
POLL_WRITE: int
POLL_ERROR: int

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

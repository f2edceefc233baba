from collections.abc import Callable
from typing import Any, TypeVar, overload

from torvane2 import extras as extras
from torvane2._torvane import (
    BINARY as BINARY,
    DATETIME as DATETIME,
    NUMBER as NUMBER,
    ROWID as ROWID,
    STRING as STRING,
    Binary as Binary,
    Date as Date,
    DateFromTicks as DateFromTicks,
    Time as Time,
    TimeFromTicks as TimeFromTicks,
    Timestamp as Timestamp,
    TimestampFromTicks as TimestampFromTicks,
    DatabaseError as DatabaseError,
    DataError as DataError,
    Error as Error,
    IntegrityError as IntegrityError,
    InterfaceError as InterfaceError,
    InternalError as InternalError,
    NotSupportedError as NotSupportedError,
    OperationalError as OperationalError,
    ProgrammingError as ProgrammingError,
    Warning as Warning,
    __libzrt_version__ as __libzrt_version__,
    __version__ as __version__,
    _connect as _connect,
    apilevel as apilevel,
    connection,
    cursor,
    paramstyle as paramstyle,
    threadsafety as threadsafety,
)

_Connection = TypeVar("_Connection", bound=connection)

@overload
def connect(dsn: str | None = None, connection_factory: None = None,
            cursor_factory: Callable[..., cursor] | None = None, **kwargs: Any) -> connection: ...
@overload
def connect(dsn: str | None, connection_factory: Callable[..., _Connection],
            cursor_factory: Callable[..., cursor] | None = None, **kwargs: Any) -> _Connection: ...
@overload
def connect(dsn: str | None = None, *, connection_factory: Callable[..., _Connection],
            cursor_factory: Callable[..., cursor] | None = None, **kwargs: Any) -> _Connection: ...

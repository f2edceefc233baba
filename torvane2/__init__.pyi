from collections.abc import Callable
from typing import Any, overload

from typing_extensions import TypeVar

from torvane2 import extras as extras
from torvane2._torvane import BINARY as BINARY
from torvane2._torvane import DATETIME as DATETIME
from torvane2._torvane import NUMBER as NUMBER
from torvane2._torvane import ROWID as ROWID
from torvane2._torvane import STRING as STRING
from torvane2._torvane import Binary as Binary
from torvane2._torvane import DatabaseError as DatabaseError
from torvane2._torvane import DataError as DataError
from torvane2._torvane import Date as Date
from torvane2._torvane import DateFromTicks as DateFromTicks
from torvane2._torvane import Error as Error
from torvane2._torvane import IntegrityError as IntegrityError
from torvane2._torvane import InterfaceError as InterfaceError
from torvane2._torvane import InternalError as InternalError
from torvane2._torvane import NotSupportedError as NotSupportedError
from torvane2._torvane import OperationalError as OperationalError
from torvane2._torvane import ProgrammingError as ProgrammingError
from torvane2._torvane import Time as Time
from torvane2._torvane import TimeFromTicks as TimeFromTicks
from torvane2._torvane import Timestamp as Timestamp
from torvane2._torvane import TimestampFromTicks as TimestampFromTicks
from torvane2._torvane import Warning as Warning
from torvane2._torvane import __libzrt_version__ as __libzrt_version__
from torvane2._torvane import __version__ as __version__
from torvane2._torvane import _connect as _connect
from torvane2._torvane import apilevel as apilevel
from torvane2._torvane import (
    connection,
    cursor,
)
from torvane2._torvane import paramstyle as paramstyle
from torvane2._torvane import threadsafety as threadsafety

_Connection = TypeVar("_Connection", bound=connection)
_Cursor = TypeVar("_Cursor", bound=cursor)

@overload
def connect(
    dsn: str | None = None,
    connection_factory: None = None,
    cursor_factory: None = None,
    **kwargs: Any,
) -> connection[cursor[tuple[Any, ...]]]: ...
@overload
def connect(
    dsn: str | None = None,
    connection_factory: None = None,
    *,
    cursor_factory: Callable[..., _Cursor],
    **kwargs: Any,
) -> connection[_Cursor]: ...
@overload
def connect(
    dsn: str | None,
    connection_factory: Callable[..., _Connection],
    cursor_factory: Callable[..., cursor] | None = None,
    **kwargs: Any,
) -> _Connection: ...
@overload
def connect(
    dsn: str | None = None,
    *,
    connection_factory: Callable[..., _Connection],
    cursor_factory: Callable[..., cursor] | None = None,
    **kwargs: Any,
) -> _Connection: ...

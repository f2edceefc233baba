"""torvane2 -- DB-API 2.0 driver for the Quillora relational server.

The engine is the native module ``torvane2._torvane``; this package re-exports the DB-API
names and adds the pure-Python helpers (``extensions``, ``errors``, ``tz``, ``sql``).
"""

from torvane2._torvane import (  # noqa: F401
    __version__,
    __libzrt_version__,
    apilevel,
    threadsafety,
    paramstyle,
    Error,
    Warning,
    InterfaceError,
    DatabaseError,
    InternalError,
    OperationalError,
    ProgrammingError,
    IntegrityError,
    DataError,
    NotSupportedError,
    _connect,
    Binary,
    Date,
    Time,
    Timestamp,
    DateFromTicks,
    TimeFromTicks,
    TimestampFromTicks,
    STRING,
    BINARY,
    NUMBER,
    DATETIME,
    ROWID,
)

from torvane2 import extensions as _ext

# decimal.Decimal is adapted by the native Decimal adapter (the engine leaves it unregistered).
try:
    import decimal as _decimal
except ImportError:
    pass
else:
    from torvane2._torvane import Decimal as _DecimalAdapter

    _ext.register_adapter(_decimal.Decimal, _DecimalAdapter)
    del _decimal, _DecimalAdapter


def connect(dsn=None, connection_factory=None, cursor_factory=None, **kwargs):
    """Create a new database connection.

    The connection parameters can be given as a connection string (``dsn``), as keyword
    arguments (``host``, ``port``, ``dbname`` or ``database``, ``user``, ``password`` and any
    other setting the client library accepts), or both: keywords override the string's values.
    ``async``/``async_`` make an asynchronous connection; ``connection_factory`` builds a
    connection subclass; ``cursor_factory`` becomes the connection's default cursor factory.
    """
    kwasync = {}
    if "async" in kwargs:
        kwasync["async"] = kwargs.pop("async")
    if "async_" in kwargs:
        kwasync["async_"] = kwargs.pop("async_")

    dsn = _ext.make_dsn(dsn, **kwargs)
    conn = _connect(dsn, connection_factory=connection_factory, **kwasync)
    if cursor_factory is not None:
        conn.cursor_factory = cursor_factory
    return conn


# The package's default json/jsonb casters and tuple adapter are installed by extras.
from torvane2 import extras  # noqa: E402,F401

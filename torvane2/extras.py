"""Everyday helpers over the DB-API: row shapes, batch statements and more types.

- Row shapes: `DictCursor`, `RealDictCursor`, `NamedTupleCursor`.
- Batch helpers: `execute_batch`, `execute_values`, `to_sql_copy` (pandas ``DataFrame.to_sql`` through COPY).
- Types: `Json` and the json/jsonb casters, UUID, tuples for ``IN %s``, composite types, hstore.
- Wait callbacks: `wait_select`.
- Streaming replication: `LogicalReplicationConnection`, `PhysicalReplicationConnection`, `ReplicationCursor`.

The native module imports this module lazily (for the replication cursor), so it imports only the
native module and the package modules that never import it back.
"""

from __future__ import annotations

import json as _json
import re as _re
import selectors as _selectors
from collections import namedtuple as _namedtuple
from collections.abc import Iterable, Iterator, Mapping, Sequence
from functools import lru_cache as _lru_cache
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Literal,
    Optional,
    TypeVar,
    Union,
    cast,
    overload,
)

from torvane2 import extensions as _ext
from torvane2._torvane import (
    REPLICATION_LOGICAL,
    REPLICATION_PHYSICAL,
    DataError,
    ISQLQuote,
    ProgrammingError,
    QuotedString,
    adapt,
    new_array_type,
    new_type,
    quote_ident,
    register_type,
    split_placeholders,
)
from torvane2._torvane import ReplicationConnection as _replicationConnection
from torvane2._torvane import ReplicationCursor as _replicationCursor
from torvane2._torvane import binary_types as _binary_types
from torvane2._torvane import connection as _connection
from torvane2._torvane import cursor as _cursor
from torvane2.sql import Composable, _connection_of

__all__ = [
    "DictCursorBase",
    "DictCursor",
    "DictRow",
    "RealDictCursor",
    "RealDictRow",
    "NamedTupleCursor",
    "execute_batch",
    "execute_values",
    "to_sql_copy",
    "Json",
    "register_json",
    "register_default_json",
    "register_default_jsonb",
    "UUID_adapter",
    "register_uuid",
    "SQL_IN",
    "CompositeCaster",
    "register_composite",
    "HstoreAdapter",
    "register_hstore",
    "wait_select",
    "LogicalReplicationConnection",
    "PhysicalReplicationConnection",
    "ReplicationCursor",
    "StopReplication",
]

ConnOrCursor = Union[_connection, _cursor]
Row = tuple[Any, ...]
Description = tuple[Any, ...]
JsonCasters = tuple[Any, Optional[Any]]  # the value caster and the array caster
_R = TypeVar("_R")  # the row type of a cursor


# ---------------------------------------------------------------------------------------------------------------------
# Row shapes
#
# The native cursor builds rows as tuples; these cursors reshape each fetched tuple. The column names are read once
# per result description (a named cursor gets a new description with every FETCH).
# ---------------------------------------------------------------------------------------------------------------------


def _unshaped(row: Row) -> Any:
    """The row maker of a result without a description, which has no rows: fetching raises first."""
    return row


class DictCursorBase(_cursor[_R]):
    """A cursor that reshapes each fetched row with a maker built once per result description."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._shaped_for: Description | None = None
        self._make_row: Callable[[Row], _R] = _unshaped

    def _row_maker(self, description: Description) -> Callable[[Row], _R]:
        """The function that turns one row tuple of a result with this description into a row."""
        raise NotImplementedError

    def _shaper(self) -> Callable[[Row], _R]:
        description = self.description
        if description is not self._shaped_for:
            self._make_row = _unshaped if description is None else self._row_maker(description)
            self._shaped_for = description
        return self._make_row

    # Each fetch builds the maker before taking rows too, so that a result the maker refuses keeps its rows. The
    # native cursor fetches tuples, which the maker reshapes.

    def fetchone(self) -> _R | None:
        self._shaper()
        row = cast("Row | None", super().fetchone())
        return None if row is None else self._shaper()(row)

    def fetchmany(self, size: int | None = None) -> list[_R]:
        self._shaper()
        rows = cast("list[Row]", super().fetchmany(size))
        make = self._shaper()
        return [make(r) for r in rows]

    def fetchall(self) -> list[_R]:
        self._shaper()
        rows = cast("list[Row]", super().fetchall())
        make = self._shaper()
        return [make(r) for r in rows]

    def __next__(self) -> _R:
        row = cast(Row, super().__next__())
        return self._shaper()(row)


def _column_names(description: Description) -> list[str]:
    return [column[0] for column in description]


class DictRow(list[Any]):
    """A row reachable by column index and by column name (``row[0]``, ``row['id']``).

    Each result has its own subclass, whose `_index` maps the column names to their positions; with duplicate
    column names, the name reaches the first of them and the index reaches every one.
    """

    __slots__ = ()
    _index: dict[str, int] = {}

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, str):
            key = self._index[key]
        return super().__getitem__(key)

    def __setitem__(self, key: Any, value: Any) -> None:
        if isinstance(key, str):
            key = self._index[key]
        super().__setitem__(key, value)

    def keys(self) -> Iterator[str]:
        return iter(self._index)

    def values(self) -> Iterator[Any]:
        return (list.__getitem__(self, i) for i in self._index.values())

    def items(self) -> Iterator[tuple[str, Any]]:
        return ((name, list.__getitem__(self, i)) for name, i in self._index.items())

    def get(self, key: str, default: Any = None) -> Any:
        index = self._index.get(key)
        return default if index is None else list.__getitem__(self, index)

    def copy(self) -> dict[str, Any]:  # type: ignore[override]
        """The row as a dictionary from column name to value."""
        return dict(self.items())

    def __reduce__(self) -> Any:
        return (_rebuild_dict_row, (list(self), self._index))


def _dict_row_class(index: dict[str, int]) -> type[DictRow]:
    return type("DictRow", (DictRow,), {"__slots__": (), "_index": index})


def _rebuild_dict_row(values: list[Any], index: dict[str, int]) -> DictRow:
    return _dict_row_class(index)(values)


class DictCursor(DictCursorBase[DictRow]):
    """A cursor whose rows are `DictRow`: reachable by index and by column name."""

    def _row_maker(self, description: Description) -> Callable[[Row], DictRow]:
        index: dict[str, int] = {}
        for i, name in enumerate(_column_names(description)):
            index.setdefault(name, i)
        return _dict_row_class(index)


class RealDictRow(dict[str, Any]):
    """A row that is a plain dictionary from column name to value, in column order."""

    __slots__ = ()


class RealDictCursor(DictCursorBase[RealDictRow]):
    """A cursor whose rows are `RealDictRow`, plain dictionaries.

    Two columns of one name cannot both be kept in a dictionary: fetching such a result raises ProgrammingError
    (give the columns distinct aliases). An unnamed cursor keeps its rows then.
    """

    def _row_maker(self, description: Description) -> Callable[[Row], RealDictRow]:
        names = _column_names(description)
        seen = set()
        for name in names:
            if name in seen:
                raise ProgrammingError(
                    "column name '%s' appears more than once: a dictionary row would lose a value; "
                    "give the columns distinct aliases" % name
                )
            seen.add(name)
        return lambda values: RealDictRow(zip(names, values))


@_lru_cache(maxsize=512)
def _namedtuple_class(names: tuple[str, ...], typename: str = "Record") -> type[Any]:
    # rename=True turns names that are not identifiers (or repeat) into _0, _1...: no value is lost.
    return _namedtuple(typename, names, rename=True)


if TYPE_CHECKING:

    class NamedTupleRow(tuple[Any, ...]):
        """A row of NamedTupleCursor as type checkers see it: a tuple whose values are attributes too."""

        def __getattr__(self, name: str) -> Any: ...


class NamedTupleCursor(DictCursorBase["NamedTupleRow"]):
    """A cursor whose rows are named tuples (``row.id``); the class is made once per set of column names."""

    def _row_maker(self, description: Description) -> Callable[[Row], NamedTupleRow]:
        make: Callable[[Row], NamedTupleRow] = _namedtuple_class(tuple(_column_names(description)))._make
        return make


# ---------------------------------------------------------------------------------------------------------------------
# Batch helpers
#
# Values always go through the adapters (the cursor's mogrify); only the SQL around them is joined here.
# ---------------------------------------------------------------------------------------------------------------------

Query = Union[str, bytes, Composable]
Params = Union[Sequence[Any], Mapping[str, Any]]


def _query_bytes(cur: _cursor, query: Query) -> bytes:
    """The statement text as bytes in the connection's encoding, as execute would send it."""
    return cur.mogrify(query)


def _check_page_size(page_size: int) -> None:
    if not isinstance(page_size, int) or isinstance(page_size, bool) or page_size < 1:
        raise ValueError("page_size must be a positive integer, got %r" % (page_size,))


def _paginate(seq: Iterable[Any], page_size: int) -> Iterator[list[Any]]:
    page: list[Any] = []
    for item in seq:
        page.append(item)
        if len(page) == page_size:
            yield page
            page = []
    if page:
        yield page


def execute_batch(cur: _cursor, sql: Query, argslist: Iterable[Params], page_size: int = 100) -> None:
    """Execute `sql` once per parameter set of `argslist`, sending `page_size` statements per exchange.

    Each page is one string of statements separated by semicolons; `cur.rowcount` is that of the last statement.
    """
    _check_page_size(page_size)
    query = _query_bytes(cur, sql)
    for page in _paginate(argslist, page_size):
        cur.execute(b";".join(cur.mogrify(query, args) for args in page))


def _check_template_row(names: list[str], positional: int, row: Any, number: int) -> None:
    """Raise if row `number` does not fit a template of `positional` "%s" or of "%(name)s" with these names."""
    if isinstance(row, Mapping):
        if positional:
            raise ProgrammingError("row %d is a mapping but the template has %%s placeholders" % number)
        missing = [n for n in names if n not in row]
        if missing:
            raise ProgrammingError("row %d has no value for %%(%s)s of the template" % (number, missing[0]))
    else:
        if names:
            raise ProgrammingError("row %d is not a mapping but the template has %%(%s)s" % (number, names[0]))
        try:
            size = len(row)
        except TypeError:
            raise ProgrammingError(
                "row %d is a %s, not a sequence or a mapping" % (number, type(row).__name__)
            ) from None
        if size != positional:
            raise ProgrammingError(
                "row %d has %d values but the template has %d placeholders" % (number, size, positional)
            )


@overload
def execute_values(
    cur: _cursor[_R],
    sql: Query,
    argslist: Iterable[Params],
    template: Query | None = None,
    page_size: int = 100,
    fetch: Literal[False] = False,
) -> None: ...
@overload
def execute_values(
    cur: _cursor[_R],
    sql: Query,
    argslist: Iterable[Params],
    template: Query | None,
    page_size: int,
    fetch: Literal[True],
) -> list[_R]: ...
@overload
def execute_values(
    cur: _cursor[_R],
    sql: Query,
    argslist: Iterable[Params],
    template: Query | None = None,
    page_size: int = 100,
    *,
    fetch: Literal[True],
) -> list[_R]: ...
@overload
def execute_values(
    cur: _cursor[_R],
    sql: Query,
    argslist: Iterable[Params],
    template: Query | None = None,
    page_size: int = 100,
    fetch: bool = False,
) -> list[_R] | None: ...
def execute_values(
    cur: _cursor[_R],
    sql: Query,
    argslist: Iterable[Params],
    template: Query | None = None,
    page_size: int = 100,
    fetch: bool = False,
) -> list[_R] | None:
    """Execute `sql` with its single "%s" replaced by many rows of values, `page_size` rows per statement.

    ``execute_values(cur, "INSERT INTO t (a, b) VALUES %s", [(1, 2), (3, 4)])`` sends
    ``INSERT INTO t (a, b) VALUES (1,2),(3,4)``. `template` renders one row (by default "(%s,%s,...)" with one
    "%s" per value of the first row; use "%(name)s" placeholders for rows that are mappings). Every row is checked
    against the template and adapted before anything is sent. With `fetch` true, returns the rows the statements
    return (for instance with RETURNING), all pages together.
    """
    _check_page_size(page_size)
    parts = split_placeholders(_query_bytes(cur, sql), cur)
    if len(parts) != 3 or parts[1] != 0:
        raise ProgrammingError("the query must hold exactly one %s placeholder (and no %(name)s): it takes the rows")
    head, tail = parts[0], parts[2]

    rows = list(argslist)
    if template is None:
        if rows and isinstance(rows[0], Mapping):
            raise ProgrammingError("rows that are mappings need a template with %(name)s placeholders")
        width = len(rows[0]) if rows and hasattr(rows[0], "__len__") else 0
        template_bytes = b"(" + b",".join([b"%s"] * width) + b")"
    else:
        template_bytes = _query_bytes(cur, template)
    # The rows follow one another: a template that left a comment or a quoted text open would take the next one in.
    keys = split_placeholders(template_bytes, cur, fragment=True)[1::2]
    names = [k for k in keys if isinstance(k, str)]
    positional = len(keys) - len(names)

    values = []
    mogrify = cur.mogrify
    for number, row in enumerate(rows):
        if type(row) not in (tuple, list) or names or len(row) != positional:  # the common case passes at once
            _check_template_row(names, positional, row, number)
        values.append(mogrify(template_bytes, row))

    result: list[_R] | None = [] if fetch else None
    for page in _paginate(values, page_size):
        cur.execute(b"".join((head, b",".join(page), tail)))
        if result is not None:
            result.extend(cur.fetchall())
    return result


def to_sql_copy(table: Any, conn: Any, keys: Sequence[str], data_iter: Iterable[Row]) -> int:
    """A ``method`` of pandas' ``DataFrame.to_sql`` that stores the rows with `cursor.copy_records`.

    ``df.to_sql("t", engine, method=torvane2.extras.to_sql_copy)`` with a torvane2 SQLAlchemy engine or connection.
    pandas hands over NaN, NaT and None as None (NULL), numbers as Python numbers and timestamps as datetimes
    (with their time zone when they have one); numpy scalars left in object columns are written as their Python
    value. The table and column names are quoted. Returns the number of rows stored.
    """
    dbapi_conn = conn.connection.dbapi_connection  # the torvane2 connection under the SQLAlchemy one
    name = quote_ident(table.name, dbapi_conn)
    if table.schema:
        name = quote_ident(table.schema, dbapi_conn) + "." + name
    with dbapi_conn.cursor() as cur:
        stored: int = cur.copy_records(name, data_iter, [quote_ident(key, dbapi_conn) for key in keys])
        return stored


# ---------------------------------------------------------------------------------------------------------------------
# Types: JSON, UUID, tuples for IN lists, composite types, hstore
# ---------------------------------------------------------------------------------------------------------------------


def _quoted(obj: Any, conn: _connection | None) -> bytes:
    """The SQL literal of `obj`, made the way statement parameters are: through the adapters registry."""
    if obj is None:
        return b"NULL"
    adapter = adapt(obj)
    prepare = getattr(adapter, "prepare", None)
    if conn is not None and prepare is not None:
        prepare(conn)
    quoted: bytes | str = adapter.getquoted()
    if isinstance(quoted, str):
        codec = _ext.encodings[conn.encoding] if conn is not None and conn.encoding else "utf_8"
        quoted = quoted.encode(codec)
    return quoted


class _Adapter:
    """Base of the adapters of this module: the adapter protocol around `getquoted`."""

    def __init__(self, adapted: Any) -> None:
        self.adapted = adapted
        self._conn: _connection | None = None

    def __conform__(self, proto: Any) -> Any:
        return self if proto is ISQLQuote else None

    def prepare(self, conn: _connection) -> None:
        self._conn = conn

    def getquoted(self) -> bytes:
        raise NotImplementedError

    def __str__(self) -> str:
        return self.getquoted().decode("utf-8", "replace")


def _catalog_rows(conn_or_curs: ConnOrCursor, query: str, params: Mapping[str, Any]) -> list[Row]:
    """Rows of a catalog query, read on a plain cursor of the connection.

    A transaction opened only for the query is rolled back, so the connection is left as it was found.
    """
    conn = _connection_of(conn_or_curs)
    if conn.async_:
        raise ProgrammingError("type registration needs a query: it cannot be used on an asynchronous connection")
    opened_here = not conn.autocommit and conn.status == _ext.STATUS_READY
    cur = _cursor(conn)
    try:
        cur.execute(query, params)
        return cur.fetchall()
    finally:
        cur.close()
        if opened_here:
            conn.rollback()


def _register(casters: Iterable[Any], conn_or_curs: ConnOrCursor | None, globally: bool) -> None:
    scope = None if globally else conn_or_curs
    for caster in casters:
        if caster is not None:
            register_type(caster, scope)


def _register_binary(casters: Iterable[Any], conn_or_curs: ConnOrCursor | None) -> None:
    """Puts casters of the types' binary forms in the binary registry of `conn_or_curs`, or the global one."""
    if conn_or_curs is None:
        registry = _binary_types
    elif isinstance(conn_or_curs, _cursor):
        if conn_or_curs.binary_types is None:  # until first filled
            conn_or_curs.binary_types = {}
        registry = conn_or_curs.binary_types
    else:
        registry = conn_or_curs.binary_types
    for caster in casters:
        if caster is not None:
            for oid in caster.values:
                registry[oid] = caster


# JSON -----------------------------------------------------------------------------------------------------------------

JSON_OID, JSONARRAY_OID = 114, 199
JSONB_OID, JSONBARRAY_OID = 3802, 3807


class Json(_Adapter):
    """Adapter that sends a Python object as JSON text: ``cur.execute("... %s", [Json({'a': 1})])``.

    `dumps` (``json.dumps`` by default) turns the object into text; subclasses may override the `dumps` method.
    """

    def __init__(self, adapted: Any, dumps: Callable[[Any], str] | None = None) -> None:
        super().__init__(adapted)
        self._dumps = dumps or _json.dumps

    def dumps(self, obj: Any) -> str:
        return self._dumps(obj)

    def getquoted(self) -> bytes:
        text = QuotedString(self.dumps(self.adapted))
        if self._conn is not None:
            text.prepare(self._conn)
        return text.getquoted()


def _json_casters(name: str, oid: int, array_oid: int | None, loads: Callable[[str], Any] | None) -> JsonCasters:
    loads = loads or _json.loads

    def cast_json(value: str | None, cur: Any) -> Any:
        return None if value is None else loads(value)

    caster = new_type((oid,), name.upper(), cast_json)
    array = new_array_type((array_oid,), "%sARRAY" % name.upper(), caster) if array_oid else None
    return caster, array


def register_json(
    conn_or_curs: ConnOrCursor | None = None,
    globally: bool = False,
    loads: Callable[[str], Any] | None = None,
    oid: int | None = None,
    array_oid: int | None = None,
    name: str = "json",
) -> JsonCasters:
    """Register casters that parse values of the JSON type `name` with `loads` (``json.loads`` by default).

    Registered on `conn_or_curs`, or for every connection when `globally` is true or no scope is given. Without
    `oid`, the type's OIDs are looked up on the connection. Returns the (value, array) casters.
    """
    if oid is None:
        if conn_or_curs is None:
            raise ProgrammingError("a connection or a cursor is needed to look up the OID of the type %s" % name)
        rows = _catalog_rows(
            conn_or_curs, "SELECT t.oid, t.typarray FROM pg_type t WHERE t.oid = to_regtype(%(n)s)", {"n": name}
        )
        if not rows:
            raise ProgrammingError("type %s not found in the database" % name)
        oid, array_oid = rows[0]
    casters = _json_casters(name, oid, array_oid, loads)
    _register(casters, conn_or_curs, globally)
    return casters


def register_default_json(
    conn_or_curs: ConnOrCursor | None = None, globally: bool = False, loads: Callable[[str], Any] | None = None
) -> JsonCasters:
    """Parse ``json`` values with `loads` on `conn_or_curs` (everywhere when no scope is given or `globally`)."""
    return register_json(conn_or_curs, globally, loads, JSON_OID, JSONARRAY_OID, "json")


def register_default_jsonb(
    conn_or_curs: ConnOrCursor | None = None, globally: bool = False, loads: Callable[[str], Any] | None = None
) -> JsonCasters:
    """Parse ``jsonb`` values with `loads` on `conn_or_curs` (everywhere when no scope is given or `globally`)."""
    return register_json(conn_or_curs, globally, loads, JSONB_OID, JSONBARRAY_OID, "jsonb")


# UUID -----------------------------------------------------------------------------------------------------------------

UUID_OID, UUIDARRAY_OID = 2950, 2951


class UUID_adapter(_Adapter):
    """Adapter of ``uuid.UUID`` values: ``'...'::uuid``."""

    def getquoted(self) -> bytes:
        return b"'" + str(self.adapted).encode("ascii") + b"'::uuid"


def register_uuid(oids: None | int | Sequence[int] = None, conn_or_curs: ConnOrCursor | None = None) -> Any:
    """Send ``uuid.UUID`` values as uuid and read uuid (and uuid[]) columns as ``uuid.UUID``.

    `oids` is the uuid OID or a (uuid, uuid array) pair, the server's own by default; the casters go on
    `conn_or_curs`, or everywhere. Returns the uuid caster.
    """
    import uuid

    if oids is None:
        oid, array_oid = UUID_OID, UUIDARRAY_OID
    elif isinstance(oids, int):
        oid, array_oid = oids, None
    else:
        oid, array_oid = oids

    def cast_uuid(value: str | None, cur: Any) -> Any:
        return None if value is None else uuid.UUID(value)

    def cast_uuid_bytes(value: bytes | None, cur: Any) -> Any:
        return None if value is None else uuid.UUID(bytes=value)

    caster = new_type((oid,), "UUID", cast_uuid)
    array = new_array_type((array_oid,), "UUIDARRAY", caster) if array_oid else None
    _register((caster, array), conn_or_curs, conn_or_curs is None)
    # The same values from the binary form, which a statement of many rows may ask for.
    binary = new_type((oid,), "UUID", cast_uuid_bytes)
    _register_binary((binary, new_array_type((array_oid,), "UUIDARRAY", binary) if array_oid else None), conn_or_curs)
    _ext.register_adapter(uuid.UUID, UUID_adapter)
    return caster


# Tuples ---------------------------------------------------------------------------------------------------------------


class SQL_IN(_Adapter):
    """Adapter of tuples as parenthesised lists, for ``WHERE x IN %s`` with ``((1, 2, 3),)`` as parameters.

    An empty tuple can't be adapted: ``()`` is not valid SQL.
    """

    def __init__(self, adapted: Row) -> None:
        if not adapted:
            raise ProgrammingError("can't adapt type '%s'" % type(adapted).__name__)
        super().__init__(adapted)

    def getquoted(self) -> bytes:
        return b"(" + b", ".join(_quoted(item, self._conn) for item in self.adapted) + b")"


_ext.register_adapter(tuple, SQL_IN)


# Composite types ------------------------------------------------------------------------------------------------------


def _parse_record(text: str) -> list[str | None]:
    """The fields of a composite value's text form ``(a,"b c",,"")``: None for a null field."""
    if len(text) < 2 or text[0] != "(" or text[-1] != ")":
        raise DataError("malformed composite value: %r" % text)
    body, n = text[1:-1], len(text) - 2
    fields: list[str | None] = []
    i = 0
    while True:
        if i < n and body[i] == '"':
            i += 1
            chars = []
            while True:
                if i >= n:
                    raise DataError("malformed composite value (unterminated quote): %r" % text)
                ch = body[i]
                if ch == '"' and i + 1 < n and body[i + 1] == '"':
                    chars.append('"')
                    i += 2
                elif ch == '"':
                    i += 1
                    break
                elif ch == "\\" and i + 1 < n:
                    chars.append(body[i + 1])
                    i += 2
                else:
                    chars.append(ch)
                    i += 1
            fields.append("".join(chars))
        else:
            end = body.find(",", i)
            end = n if end < 0 else end
            fields.append(body[i:end] or None)
            i = end
        if i >= n:
            return fields
        if body[i] != ",":
            raise DataError("malformed composite value: %r" % text)
        i += 1


class CompositeCaster:
    """Caster of a composite type: its values come back as named tuples (or what `make` builds).

    Made by `register_composite`; subclass it and override `make` for other row objects.
    """

    def __init__(
        self,
        name: str,
        oid: int,
        attrs: Sequence[tuple[str, int]],
        array_oid: int | None = None,
        schema: str | None = None,
    ) -> None:
        self.name = name
        self.schema = schema
        self.oid = oid
        self.array_oid = array_oid
        self.attnames = [a[0] for a in attrs]
        self.atttypes = [a[1] for a in attrs]
        self.type = _namedtuple_class(tuple(self.attnames), name)
        self.typecaster = new_type((oid,), name.upper(), self.parse)
        self.array_typecaster = (
            new_array_type((array_oid,), "%sARRAY" % name.upper(), self.typecaster) if array_oid else None
        )

    def parse(self, value: str | None, cur: Any) -> Any:
        if value is None:
            return None
        fields = _parse_record(value)
        if len(fields) != len(self.atttypes):
            raise DataError(
                "expecting %d components for the type %s, %d found instead"
                % (len(self.atttypes), self.name, len(fields))
            )
        return self.make([cur.cast(oid, field) for oid, field in zip(self.atttypes, fields)])

    def make(self, values: list[Any]) -> Any:
        return self.type._make(values)

    @classmethod
    def _from_db(cls, name: str, conn_or_curs: ConnOrCursor) -> CompositeCaster:
        schema, _, typname = name.rpartition(".")
        rows = _catalog_rows(
            conn_or_curs,
            """
            SELECT t.oid, t.typarray, a.attname, a.atttypid, n.nspname
            FROM pg_type t
            JOIN pg_namespace n ON n.oid = t.typnamespace
            JOIN pg_attribute a ON a.attrelid = t.typrelid
            WHERE t.typtype = 'c' AND t.typname = %(typname)s
              AND CASE WHEN %(schema)s = '' THEN pg_type_is_visible(t.oid) ELSE n.nspname = %(schema)s END
              AND a.attnum > 0 AND NOT a.attisdropped
            ORDER BY a.attnum""",
            {"typname": typname, "schema": schema},
        )
        if not rows:
            raise ProgrammingError("composite type '%s' not found" % name)
        oid, array_oid, _, _, schema = rows[0]
        return cls(typname, oid, [(r[2], r[3]) for r in rows], array_oid or None, schema)


def register_composite(
    name: str, conn_or_curs: ConnOrCursor, globally: bool = False, factory: type[CompositeCaster] | None = None
) -> CompositeCaster:
    """Read values of the composite type `name` (optionally "schema.name") as named tuples.

    The casters (of the type and of its array) go on `conn_or_curs`, or everywhere when `globally` is true.
    `factory` is a `CompositeCaster` subclass. Returns the caster.
    """
    caster = (factory or CompositeCaster)._from_db(name, conn_or_curs)
    _register((caster.typecaster, caster.array_typecaster), conn_or_curs, globally)
    return caster


# hstore ---------------------------------------------------------------------------------------------------------------

_HSTORE_QUOTED = r'"((?:[^"\\]|\\.)*)"'
_HSTORE_PAIR = _re.compile(r"\s*%s\s*=>\s*(?:NULL|%s)\s*(,|$)" % (_HSTORE_QUOTED, _HSTORE_QUOTED))
_HSTORE_ESCAPE = _re.compile(r"\\(.)")


def _unescape_hstore(text: str) -> str:
    return _HSTORE_ESCAPE.sub(r"\1", text)


class HstoreAdapter(_Adapter):
    """Adapter of dictionaries from str to str (or None) as hstore values."""

    def getquoted(self) -> bytes:
        if not self.adapted:
            return b"''::hstore"
        for key, value in self.adapted.items():
            if not isinstance(key, str) or not (value is None or isinstance(value, str)):
                raise ProgrammingError(
                    "hstore keys must be str and values str or None, got %s: %s"
                    % (type(key).__name__, type(value).__name__)
                )
        keys = b",".join(_quoted(k, self._conn) for k in self.adapted)
        values = b",".join(_quoted(v, self._conn) for v in self.adapted.values())
        return b"hstore(ARRAY[" + keys + b"]::text[], ARRAY[" + values + b"]::text[])"

    @staticmethod
    def parse(value: str | None, cur: Any) -> dict[str, str | None] | None:
        """The dictionary of an hstore value's text form ``"a"=>"1", "b"=>NULL``."""
        if value is None:
            return None
        result: dict[str, str | None] = {}
        pos = 0
        text = value.strip()
        while pos < len(text):
            m = _HSTORE_PAIR.match(text, pos)
            if m is None:
                raise DataError("malformed hstore value: %r" % value)
            key, item = m.group(1), m.group(2)
            result[_unescape_hstore(key)] = None if item is None else _unescape_hstore(item)
            pos = m.end()
        return result


def register_hstore(
    conn_or_curs: ConnOrCursor,
    globally: bool = False,
    oid: None | int | Sequence[int] = None,
    array_oid: None | int | Sequence[int] = None,
) -> None:
    """Send dictionaries as hstore values and read hstore (and hstore[]) columns as dictionaries.

    The hstore extension must exist in the database (``CREATE EXTENSION hstore``); its OIDs are looked up on
    `conn_or_curs` unless given. The casters go on `conn_or_curs`, or everywhere when `globally` is true; the
    dictionary adapter always applies everywhere.
    """
    if oid is None:
        rows = _catalog_rows(
            conn_or_curs, "SELECT t.oid, t.typarray FROM pg_type t WHERE t.typname = %(n)s", {"n": "hstore"}
        )
        if not rows:
            raise ProgrammingError("hstore type not found in the database: create it with CREATE EXTENSION hstore")
        oid, array_oid = tuple(r[0] for r in rows), tuple(r[1] for r in rows)
    oids = (oid,) if isinstance(oid, int) else tuple(oid)
    array_oids = (array_oid,) if isinstance(array_oid, int) else tuple(array_oid or ())
    caster = new_type(oids, "HSTORE", HstoreAdapter.parse)
    array = new_array_type(array_oids, "HSTOREARRAY", caster) if array_oids else None
    _register((caster, array), conn_or_curs, globally)
    _ext.register_adapter(dict, HstoreAdapter)


# ---------------------------------------------------------------------------------------------------------------------
# Wait callbacks
#
# A callback given to `extensions.set_wait_callback` makes every blocking exchange cooperative: the engine sends the
# request, then calls the callback with the connection, which polls until the operation completes.
# ---------------------------------------------------------------------------------------------------------------------


def wait_select(conn: _connection) -> None:
    """Wait until a connection or cursor has data available, with the selectors module.

    Drives ``conn.poll()`` until the operation completes. A KeyboardInterrupt while waiting cancels the statement on
    the server and the wait goes on until the server has answered it: the statement then ends with
    QueryCanceledError, and the connection stays usable.
    """
    with _selectors.DefaultSelector() as selector:
        registered = 0
        while True:
            try:
                state = conn.poll()
                if state == _ext.POLL_OK:
                    return
                if state == _ext.POLL_READ:
                    events = _selectors.EVENT_READ
                elif state == _ext.POLL_WRITE:
                    events = _selectors.EVENT_WRITE
                else:
                    raise conn.OperationalError("bad state from poll: %s" % state)
                if not registered:
                    selector.register(conn.fileno(), events)
                elif registered != events:
                    selector.modify(conn.fileno(), events)
                registered = events
                selector.select()
            except KeyboardInterrupt:
                conn.cancel()  # then wait for the server's answer to the cancelled statement


# The json and jsonb casters are there from the start.
register_default_json(globally=True)
register_default_jsonb(globally=True)


# ---------------------------------------------------------------------------------------------------------------------
# Streaming replication
#
# Connections in the server's logical or physical replication mode, and their cursor: replication slots and the start
# of a stream, built as replication commands. Slot, plugin and option names are quoted as identifiers and option
# values as string literals (the replication command grammar takes no escapes other than doubled quotes).
# ---------------------------------------------------------------------------------------------------------------------


class LogicalReplicationConnection(_replicationConnection["ReplicationCursor"]):
    """A connection in logical replication mode: decoded changes of its database."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs["replication_type"] = REPLICATION_LOGICAL
        super().__init__(*args, **kwargs)


class PhysicalReplicationConnection(_replicationConnection["ReplicationCursor"]):
    """A connection in physical replication mode: the WAL of the whole cluster."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs["replication_type"] = REPLICATION_PHYSICAL
        super().__init__(*args, **kwargs)


class StopReplication(Exception):
    """Raise it from a ``consume_stream`` consumer to end the stream."""


_LSN_TEXT = _re.compile(r"[0-9A-Fa-f]{1,8}/[0-9A-Fa-f]{1,8}\Z")


def _lsn(value: int | str) -> str:
    """An LSN as the replication commands write it, from an int or text such as '16/B374D848'."""
    if isinstance(value, str):
        if not _LSN_TEXT.match(value):
            raise ValueError("invalid LSN: %r" % value)
        high, low = value.split("/")
        value = int(high, 16) << 32 | int(low, 16)
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 1 << 64:
        raise ValueError("invalid LSN: %r" % (value,))
    return "%X/%X" % (value >> 32, value & 0xFFFFFFFF)


def _literal(value: Any) -> str:
    """A string literal of the replication command grammar."""
    return "'" + str(value).replace("'", "''") + "'"


class ReplicationCursor(_replicationCursor):
    """The cursor of a replication connection: creates and drops replication slots and starts a stream."""

    def _slot_type(self, slot_type: int | None) -> int:
        if slot_type is None and isinstance(self.connection, _replicationConnection):
            slot_type = self.connection.replication_type
        if slot_type not in (REPLICATION_LOGICAL, REPLICATION_PHYSICAL):
            raise ProgrammingError("unrecognized replication type: %r" % (slot_type,))
        return slot_type

    def create_replication_slot(
        self, slot_name: str, slot_type: int | None = None, output_plugin: str | None = None
    ) -> None:
        """Create a replication slot; a logical slot needs the name of its output plugin.

        The server's answer (slot name, consistent point, snapshot name, output plugin) can be fetched.
        """
        command = "CREATE_REPLICATION_SLOT %s " % quote_ident(slot_name, self)
        if self._slot_type(slot_type) == REPLICATION_LOGICAL:
            if output_plugin is None:
                raise ProgrammingError("output plugin name is required to create logical replication slot")
            command += "LOGICAL %s" % quote_ident(output_plugin, self)
        else:
            if output_plugin is not None:
                raise ProgrammingError("cannot specify output plugin name when creating physical replication slot")
            command += "PHYSICAL"
        self.execute(command)

    def drop_replication_slot(self, slot_name: str) -> None:
        """Drop a replication slot."""
        self.execute("DROP_REPLICATION_SLOT %s" % quote_ident(slot_name, self))

    def start_replication(
        self,
        slot_name: str | None = None,
        slot_type: int | None = None,
        start_lsn: int | str = 0,
        timeline: int = 0,
        options: Mapping[str, Any] | None = None,
        decode: bool = False,
        status_interval: float = 10,
    ) -> None:
        """Start streaming from `start_lsn` (an int or text such as '0/16B3748').

        A logical stream needs its slot; `options` (a mapping of option names to values, None for an option without a
        value) go to its output plugin. A physical stream may use a slot and may name its `timeline`. With `decode`
        the payloads are decoded to str. Then read the stream with `read_message` or `consume_stream`.
        """
        slot_type = self._slot_type(slot_type)
        command = "START_REPLICATION "
        if slot_name is not None:
            command += "SLOT %s " % quote_ident(slot_name, self)
        elif slot_type == REPLICATION_LOGICAL:
            raise ProgrammingError("slot name is required for logical replication")
        command += "LOGICAL " if slot_type == REPLICATION_LOGICAL else "PHYSICAL "
        command += _lsn(start_lsn)
        if timeline:
            if slot_type == REPLICATION_LOGICAL:
                raise ProgrammingError("cannot specify timeline for logical replication")
            if not isinstance(timeline, int) or isinstance(timeline, bool) or not 0 < timeline < 1 << 32:
                raise ValueError("invalid timeline: %r" % (timeline,))
            command += " TIMELINE %d" % timeline
        if options:
            if slot_type == REPLICATION_PHYSICAL:
                raise ProgrammingError("cannot specify output plugin options for physical replication")
            command += " (%s)" % ", ".join(
                quote_ident(name, self) + ("" if value is None else " " + _literal(value))
                for name, value in options.items()
            )
        self.start_replication_expert(command, decode=decode, status_interval=status_interval)

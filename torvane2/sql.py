"""Building SQL statements from parts: raw SQL text, identifiers and literal values quoted for a
given connection, and parameter placeholders. Dynamic statements are composed from these objects
instead of string formatting, so names and values are always quoted by the server's own rules.

Every part renders itself with ``as_string(context)``, where the context is a connection or a
cursor; a cursor's ``execute()`` accepts any composed object as its query.
"""

import string as _string

from torvane2 import extensions as _ext

_formatter = _string.Formatter()


def _connection_of(context):
    """The connection of a connection-or-cursor context."""
    if isinstance(context, _ext.connection):
        return context
    if isinstance(context, _ext.cursor):
        return context.connection
    raise TypeError("the context must be a connection or a cursor, got %s instead" % type(context).__name__)


class Composable:
    """Base of the objects that render as a piece of SQL for a given connection.

    Composables concatenate with ``+`` (the result is a `Composed`), repeat with ``*``, and compare
    equal when they are of the same class and wrap equal values.
    """

    def __init__(self, wrapped):
        self._wrapped = wrapped

    def __repr__(self):
        return "%s(%r)" % (self.__class__.__name__, self._wrapped)

    def as_string(self, context):
        """The SQL text of the object, for the connection or cursor `context`."""
        raise NotImplementedError

    def __add__(self, other):
        if isinstance(other, Composed):
            return Composed([self]) + other
        if isinstance(other, Composable):
            return Composed([self]) + Composed([other])
        return NotImplemented

    def __mul__(self, n):
        return Composed([self] * n)

    def __eq__(self, other):
        return type(self) is type(other) and self._wrapped == other._wrapped

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = None


class Composed(Composable):
    """A sequence of composables rendered one after the other."""

    def __init__(self, seq):
        wrapped = []
        for item in seq:
            if not isinstance(item, Composable):
                raise TypeError("Composed elements must be Composable, got %r instead" % (item,))
            wrapped.append(item)
        super().__init__(wrapped)

    @property
    def seq(self):
        """The list of the parts."""
        return list(self._wrapped)

    def as_string(self, context):
        return "".join(part.as_string(context) for part in self._wrapped)

    def __iter__(self):
        return iter(self._wrapped)

    def __add__(self, other):
        if isinstance(other, Composed):
            return Composed(self._wrapped + other._wrapped)
        if isinstance(other, Composable):
            return Composed(self._wrapped + [other])
        return NotImplemented

    def join(self, joiner):
        """The parts separated by `joiner` (an `SQL` object or a string)."""
        if isinstance(joiner, str):
            joiner = SQL(joiner)
        elif not isinstance(joiner, SQL):
            raise TypeError("Composed.join() argument must be a string or an SQL")
        return joiner.join(self._wrapped)


class SQL(Composable):
    """Raw SQL text, rendered unchanged: never build one from untrusted input.

    ``format()`` fills ``{}``, ``{0}`` or ``{name}`` fields with other composables; ``{{`` and ``}}``
    stand for literal braces.
    """

    def __init__(self, string):
        if not isinstance(string, str):
            raise TypeError("SQL values must be strings")
        super().__init__(string)

    @property
    def string(self):
        """The wrapped text."""
        return self._wrapped

    def as_string(self, context):
        return self._wrapped

    def format(self, *args, **kwargs):
        """A `Composed` object with the fields replaced by the composables given.

        Fields are ``{}`` (the next positional argument), ``{0}`` (by index) or ``{name}`` (by
        keyword); automatic and manual numbering cannot be mixed; conversions and format
        specifications are not allowed.
        """
        parts = []
        auto_index = 0  # next automatic index; None once manual numbering is used
        for literal, field, spec, conversion in _formatter.parse(self._wrapped):
            if spec or conversion:
                raise ValueError("no format specification allowed by SQL.format()")
            if literal:
                parts.append(SQL(literal))
            if field is None:
                continue
            if field == "":
                if auto_index is None:
                    raise ValueError("cannot switch from manual field numbering to automatic field numbering")
                value = args[auto_index]
                auto_index += 1
            elif field.isdigit():
                if auto_index:
                    raise ValueError("cannot switch from automatic field numbering to manual field numbering")
                value = args[int(field)]
                auto_index = None
            else:
                value = kwargs[field]
            if not isinstance(value, Composable):
                raise TypeError("SQL.format() arguments must be Composable, got %r instead" % (value,))
            parts.append(value)
        return Composed(parts)

    def join(self, seq):
        """The composables of `seq` with this text between each two of them."""
        parts = []
        for i, item in enumerate(seq):
            if i:
                parts.append(self)
            parts.append(item)
        return Composed(parts)


class Identifier(Composable):
    """A name (table, column, schema...) quoted as an identifier; several strings make a
    dotted name such as ``schema.table``."""

    def __init__(self, *strings):
        if not strings:
            raise TypeError("Identifier cannot be empty")
        for s in strings:
            if not isinstance(s, str):
                raise TypeError("SQL identifier parts must be strings")
        super().__init__(strings)

    @property
    def strings(self):
        """The parts of the name."""
        return self._wrapped

    @property
    def string(self):
        """The name, when it has only one part."""
        if len(self._wrapped) == 1:
            return self._wrapped[0]
        raise AttributeError("the Identifier wraps more than one string")

    def __repr__(self):
        return "%s(%s)" % (self.__class__.__name__, ", ".join(map(repr, self._wrapped)))

    def as_string(self, context):
        return ".".join(_ext.quote_ident(s, context) for s in self._wrapped)


class Literal(Composable):
    """A Python value rendered as an SQL literal by its adapter, quoted for the connection."""

    @property
    def wrapped(self):
        """The wrapped value."""
        return self._wrapped

    def as_string(self, context):
        conn = _connection_of(context)
        if self._wrapped is None:
            return "NULL"  # as parameters do: None has no adapter of its own
        adapter = _ext.adapt(self._wrapped)
        if hasattr(adapter, "prepare"):
            adapter.prepare(conn)
        quoted = adapter.getquoted()
        if isinstance(quoted, bytes):
            quoted = quoted.decode(_ext.encodings[conn.encoding])
        return quoted


class Placeholder(Composable):
    """A parameter placeholder: ``%s``, or ``%(name)s`` when a name is given."""

    def __init__(self, name=None):
        if isinstance(name, str):
            if ")" in name or "%" in name:
                raise ValueError("invalid name: %r" % name)
        elif name is not None:
            raise TypeError("expected string or None as name, got %r" % (name,))
        super().__init__(name)

    @property
    def name(self):
        """The name of the placeholder, or None."""
        return self._wrapped

    def __repr__(self):
        return "Placeholder(%r)" % self._wrapped if self._wrapped is not None else "Placeholder()"

    def as_string(self, context):
        return "%%(%s)s" % self._wrapped if self._wrapped is not None else "%s"


NULL = SQL("NULL")
DEFAULT = SQL("DEFAULT")

"""Adaptation of Python values to SQL literals: the registry search, each adapter's literal, and
round trips of hostile values through the server in UTF8, LATIN1 and non-standard-strings sessions."""

import decimal
import enum
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import torvane2
from torvane2 import _torvane
from torvane2 import extensions as ext

# ---- the registry search ----------------------------------------------------------------------


class Weird:
    pass


def test_exact_type_entries():
    assert type(ext.adapt(1)) is ext.Int
    assert type(ext.adapt(True)) is ext.Boolean  # bool's own entry, not int's
    assert type(ext.adapt(1.0)) is ext.Float
    assert type(ext.adapt("x")) is ext.QuotedString
    for value in (b"x", bytearray(b"x"), memoryview(b"x")):
        assert type(ext.adapt(value)) is ext.Binary
    assert type(ext.adapt([])) is _torvane.List
    assert type(ext.adapt(decimal.Decimal(1))) is _torvane.Decimal  # registered by the package
    assert ext.adapters[(decimal.Decimal, ext.ISQLQuote)] is _torvane.Decimal


def test_superclass_walk_and_conform_order():
    class Color(enum.IntEnum):
        RED = 3

    assert ext.adapt(Color.RED).getquoted() == b"3"

    class Conforming(int):
        def __conform__(self, proto):
            return ext.AsIs("conformed") if proto is ext.ISQLQuote else None

    assert ext.adapt(Conforming(1)).getquoted() == b"conformed"  # __conform__ runs before the superclass walk

    class Declining(int):
        def __conform__(self, proto):
            return None

    assert ext.adapt(Declining(7)).getquoted() == b"7"


def test_protocol_adapt_and_swallowed_type_errors():
    class Proto:
        @staticmethod
        def __adapt__(obj):
            return "adapted %r" % (obj,) if obj == 1 else None

    assert ext.adapt(1.0, Proto) == "adapted 1.0"

    class RaisesTypeError:
        def __conform__(self, proto):
            raise TypeError("ignored")

    with pytest.raises(torvane2.ProgrammingError, match="can't adapt type 'RaisesTypeError'"):
        ext.adapt(RaisesTypeError())

    class RaisesOther:
        def __conform__(self, proto):
            raise KeyError("kept")

    with pytest.raises(KeyError, match="kept"):
        ext.adapt(RaisesOther())


@pytest.mark.parametrize(
    "value, name",
    [(None, "NoneType"), ((), "tuple"), ({}, "dict"), (Weird(), "Weird"), (object(), "object")],
)
def test_cant_adapt(value, name):
    with pytest.raises(torvane2.ProgrammingError, match=r"^can't adapt type '%s'$" % name) as exc:
        ext.adapt(value, ext.ISQLQuote, "alternate is ignored")
    assert exc.value.cursor is None


def test_cant_adapt_message_is_cut():
    cls = type("N" * 400, (), {})
    with pytest.raises(torvane2.ProgrammingError) as exc:
        ext.adapt(cls())
    assert len(str(exc.value)) == 255


def test_none_entry_stops_superclass_walk():
    class Base:
        pass

    class Child(Base):
        pass

    ext.register_adapter(Base, None)
    try:
        with pytest.raises(torvane2.ProgrammingError, match="can't adapt type 'Child'"):
            ext.adapt(Child())
    finally:
        del ext.adapters[(Base, ext.ISQLQuote)]


def test_register_adapter_and_text_results():
    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    class PointAdapter:
        def __init__(self, p):
            self.p = p

        def getquoted(self):
            return "point(%d, %d)" % (self.p.x, self.p.y)  # text is encoded for the statement

    ext.register_adapter(Point, PointAdapter)
    try:
        assert ext.adapters[(Point, ext.ISQLQuote)] is PointAdapter
        assert ext.adapt(Point(1, 2)).getquoted() == "point(1, 2)"
    finally:
        del ext.adapters[(Point, ext.ISQLQuote)]


def test_isqlquote_type():
    q = ext.ISQLQuote("w")
    assert q._wrapped == "w"
    assert q.getquoted() is None and q.getbinary() is None and q.getbuffer() is None
    with pytest.raises(TypeError):
        ext.ISQLQuote()

    class Sub(ext.ISQLQuote):
        pass

    assert Sub(1)._wrapped == 1


# ---- literals of the adapters -------------------------------------------------------------


@pytest.mark.parametrize(
    "adapter, value, literal",
    [
        (ext.Int, 5, b"5"),
        (ext.Int, -5, b" -5"),
        (ext.Int, True, b"1"),
        (ext.Int, 2**70, b"1180591620717411303424"),
        (ext.Float, 1.5, b"1.5"),
        (ext.Float, -0.0, b"'-0.0'::float"),
        (ext.Float, 1e100, b"1e+100"),
        (ext.Float, float("nan"), b"'NaN'::float"),
        (ext.Float, float("inf"), b"'Infinity'::float"),
        (ext.Float, float("-inf"), b"'-Infinity'::float"),
        (ext.Float, decimal.Decimal("1.25"), b"1.25"),  # non-floats go through float()
        (_torvane.Decimal, decimal.Decimal("-1.50"), b" -1.50"),
        (_torvane.Decimal, decimal.Decimal("1E+3"), b"1E+3"),
        (_torvane.Decimal, decimal.Decimal("Infinity"), b"'Infinity'::numeric"),
        (_torvane.Decimal, decimal.Decimal("-Infinity"), b"'-Infinity'::numeric"),
        (_torvane.Decimal, decimal.Decimal("NaN"), b"'NaN'::numeric"),
        (ext.Boolean, True, b"true"),
        (ext.Boolean, 0, b"false"),
        (ext.Boolean, None, b"false"),
        (ext.AsIs, None, b"NULL"),
        (ext.AsIs, "x", b"x"),
        (ext.AsIs, -1, b"-1"),
        (ext.QuotedString, "it's", b"'it''s'"),
        (ext.QuotedString, "", b"''"),
        (ext.QuotedString, b"by'tes", b"'by''tes'"),
        (ext.Binary, None, b"NULL"),
        (ext.Binary, b"", b"''::bytea"),
    ],
)
def test_literals(adapter, value, literal):
    a = adapter(value)
    assert a.adapted is value
    assert a.getquoted() == literal
    assert str(a) == literal.decode()
    assert a.__conform__(ext.ISQLQuote) is a
    assert a.__conform__(object) is None


@pytest.mark.parametrize(
    "value, literal",
    [
        ([], b"'{}'"),
        ([1, 2, 3], b"ARRAY[1,2,3]"),
        ([-1], b"ARRAY[ -1]"),
        (["a", None], b"ARRAY['a',NULL]"),
        ([None, None], b"'{NULL,NULL}'"),
        ([[None], [None, None]], b"'{{NULL},{NULL,NULL}}'"),
        ([[1, 2], [3]], b"ARRAY[ARRAY[1,2],ARRAY[3]]"),
        ([[]], b"ARRAY[ARRAY[]]"),
        ([[None], [1]], b"ARRAY['{NULL}',ARRAY[1]]"),
    ],
)
def test_list_literals(value, literal):
    assert ext.adapt(value).getquoted() == literal


def test_adapter_errors():
    with pytest.raises(TypeError, match="can't quote non-string object"):
        ext.QuotedString(5).getquoted()
    with pytest.raises(ValueError, match=r"A string literal cannot contain NUL \(0x00\) characters\."):
        ext.QuotedString("a\x00b").getquoted()
    with pytest.raises(UnicodeEncodeError):
        ext.QuotedString("\u20ac").getquoted()  # latin1 without a connection
    with pytest.raises(TypeError, match="can't escape str to binary"):
        ext.Binary("text").getquoted()
    with pytest.raises(BufferError):
        ext.Binary(memoryview(b"abcd")[::2]).getquoted()
    with pytest.raises(AttributeError):
        _torvane.Decimal(Weird()).getquoted()  # neither is_finite() nor the fallbacks
    with pytest.raises(TypeError):
        _torvane.List(1)
    with pytest.raises(TypeError):
        _torvane.List([1]).prepare(1)
    with pytest.raises(TypeError):
        ext.QuotedString("x").prepare("not a connection")
    with pytest.raises(TypeError):
        ext.Int()


@pytest.mark.parametrize("text", ["1; DROP TABLE t", "1--", "1-1", "--1", "1e", ".", "e5", "1.2.3", ""])
def test_decimal_text_must_be_a_number(text):
    class Sneaky(decimal.Decimal):
        def __str__(self):
            return text

    with pytest.raises(ValueError, match="not a finite decimal number"):
        ext.adapt(Sneaky(1)).getquoted()


@pytest.mark.parametrize("value, quoted", [("-1.5E+3", b" -1.5E+3"), ("0.000", b"0.000"), ("+7", b"7"), (".5", b"0.5")])
def test_decimal_literals(value, quoted):
    assert ext.adapt(decimal.Decimal(value)).getquoted() == quoted


def test_float_ignores_its_repr():
    class SneakyFloat(float):
        def __repr__(self):
            return "1; DROP TABLE t"

    assert ext.adapt(SneakyFloat(2.5)).getquoted() == b"2.5"


def test_binary_buffers_and_caching():
    assert (
        ext.Binary(bytearray(b"ab")).getquoted()
        == ext.Binary(memoryview(b"ab")).getquoted()
        == ext.Binary(b"ab").getquoted()
    )
    b = ext.Binary(b"ab")
    assert b.buffer is None
    assert b.getquoted() is b.getquoted() is b.buffer
    q = ext.QuotedString("x")
    assert q.getquoted() is q.getquoted() is q.buffer


def test_quotedstring_encoding_attribute(conn):
    q = ext.QuotedString("\u00e9")
    assert q.encoding == "latin1"
    q = ext.QuotedString("\u20ac")
    q.encoding = b"utf-8"
    assert q.encoding == "utf-8"
    assert q.getquoted() == b"'\xe2\x82\xac'"
    with pytest.raises(TypeError, match="Expected bytes or unicode string, got int instead"):
        q.encoding = 1
    with pytest.raises(TypeError):
        del q.encoding
    q = ext.QuotedString("\u20ac")
    q.prepare(conn)
    assert q.encoding == "utf_8"
    assert q.getquoted() == b"'\xe2\x82\xac'"


def test_list_changed_by_an_element_adapter():
    victim = [1, None, 2, 3]

    class Shrinker:
        def __init__(self, value):
            pass

        def getquoted(self):
            del victim[1:]
            return b"0"

    class Marker:
        pass

    victim[0] = Marker()
    ext.register_adapter(Marker, Shrinker)
    try:
        with pytest.raises(RuntimeError, match="list changed size during adaptation"):
            ext.adapt(victim).getquoted()
    finally:
        del ext.adapters[(Marker, ext.ISQLQuote)]


def test_self_containing_list():
    a = [1]
    a.append(a)
    with pytest.raises(RecursionError):
        ext.adapt(a).getquoted()


# ---- round trips through the server -----------------------------------------------------------

HOSTILE = [
    "it's",
    "''",
    "'",
    "\\",
    "\\'",
    "'\\",
    "a\\'; SELECT 1; --",
    "'); DROP TABLE canary; --",
    "E'\\x41'",
    "e'\\''",
    "x'; DELETE FROM canary WHERE '1'='1",
    "/* comment */ -- line",
    "*/ DROP TABLE canary; /*",
    "%s %% %(name)s %d",
    ":name :1 ::int :=",
    "$$ $tag$ $$",
    '"quoted" ""',
    "\t\n\r\x01\x7f",
    "caf\u00e9 \u00ff\u00c0",
]
UNICODE_ONLY = ["\u65e5\u672c\u8a9e", "\U0001f600", "\u20ac\u2028"]


@pytest.fixture(params=["utf8", "latin1", "scs_off"])
def session(request, dsn):
    """A connection of each kind with a canary table that hostile values must not reach."""
    kwargs = {
        "utf8": {},
        "latin1": {"client_encoding": "LATIN1"},
        "scs_off": {"options": "-c standard_conforming_strings=off"},
    }[request.param]
    conn = torvane2.connect(dsn, **kwargs)
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE canary (v text)")
    cur.execute("INSERT INTO canary VALUES ('alive')")
    yield request.param, conn, cur
    conn.close()


def assert_canary(cur):
    cur.execute("SELECT v FROM canary")
    assert cur.fetchall() == [("alive",)]


def test_session_kinds(session):
    kind, conn, cur = session
    assert conn.encoding == ("LATIN1" if kind == "latin1" else "UTF8")
    q = ext.QuotedString("a\\b")
    q.prepare(conn)
    assert q.getquoted() == (b"E'a\\\\b'" if kind == "scs_off" else b"'a\\b'")


def test_hostile_text_round_trip(session):
    kind, conn, cur = session
    values = HOSTILE + (UNICODE_ONLY if kind != "latin1" else [])
    # What the server received, also in an encoding-independent form.
    for value in values:
        cur.execute("SELECT %s, encode(convert_to(%s, 'UTF8'), 'hex'), %s", (value, value, 1))
        assert cur.fetchall() == [(value, value.encode().hex(), 1)], cur.query
        cur.execute("SELECT encode(convert_to(%(v)s || %(v)s, 'UTF8'), 'hex')", {"v": value})
        assert cur.fetchone() == ((value + value).encode().hex(),)
    cur.execute("SELECT encode(convert_to(x, 'UTF8'), 'hex') FROM unnest(%s::text[]) AS x", (values,))
    assert [r[0] for r in cur.fetchall()] == [v.encode().hex() for v in values]
    assert_canary(cur)


def test_hostile_bytes_round_trip(session):
    kind, conn, cur = session
    for value in [b"", b"\x00", b"'\\", b"\\x41", bytes(range(256)), b"'); DROP TABLE canary; --"]:
        for wrapped in (value, bytearray(value), memoryview(value)):
            cur.execute("SELECT encode(%s, 'hex'), length(%s)", (wrapped, wrapped))
            assert cur.fetchone() == (value.hex(), len(value))
    assert_canary(cur)


@pytest.mark.parametrize("options, switch_to", [("-c standard_conforming_strings=off", "on"), ("", "off")])
def test_standard_strings_changed_in_the_session(dsn, options, switch_to):
    conn = torvane2.connect(dsn, options=options) if options else torvane2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE canary (v text)")
        cur.execute("INSERT INTO canary VALUES ('alive')")
        cur.execute("SET standard_conforming_strings = %s" % switch_to)
        for value in ["\\' ; DROP TABLE canary; --", "a\\b", "\\\\'"]:
            cur.execute("SELECT encode(convert_to(%s, 'UTF8'), 'hex')", (value,))
            assert cur.fetchone() == (value.encode().hex(),), cur.query
            cur.execute("SELECT encode(%s, 'hex')", (value.encode(),))
            assert cur.fetchone() == (value.encode().hex(),), cur.query
        assert_canary(cur)
    finally:
        conn.close()


def test_text_not_in_client_encoding(dsn):
    conn = torvane2.connect(dsn, client_encoding="LATIN1")
    try:
        with pytest.raises(UnicodeEncodeError):
            conn.cursor().execute("SELECT %s", ("\u20ac",))
    finally:
        conn.close()


def test_nul_and_invalid_bytes_are_refused(conn, cur):
    with pytest.raises(ValueError, match="A string literal cannot contain NUL"):
        cur.execute("SELECT %s", ("a\x00b",))
    # Bytes given to QuotedString are escaped as they are: invalid UTF-8 is refused, not mangled.
    q = ext.QuotedString(b"\xc3'; SELECT 1; --")
    q.prepare(conn)
    with pytest.raises(ValueError, match="not valid in the client encoding"):
        q.getquoted()


# Characters whose trailing byte is a backslash in the encoding, ending the text as they end the literal.
TRAILING_BACKSLASH = {"SJIS": "ソ表", "BIG5": "許功", "GBK": "乗俓", "GB18030": "乗俓"}


@pytest.mark.parametrize("standard_strings", ["on", "off"])
@pytest.mark.parametrize("encoding", sorted(TRAILING_BACKSLASH))
def test_multibyte_characters_stay_whole(dsn, encoding, standard_strings):
    """A trailing byte that reads as a backslash stays inside its character: neither doubled nor taken as an
    escape of the closing quote."""
    chars = TRAILING_BACKSLASH[encoding]
    text = chars + "\\'" + chars
    conn = torvane2.connect(dsn, client_encoding=encoding, options="-c standard_conforming_strings=" + standard_strings)
    try:
        cur = conn.cursor()
        cur.execute("SELECT %s, encode(convert_to(%s, 'UTF8'), 'hex'), %s", (text, text, 1))
        assert cur.fetchone() == (text, text.encode().hex(), 1), cur.query
    finally:
        conn.close()


@pytest.mark.parametrize(
    "encoding, value",
    [
        ("SJIS", b"\x81'"),  # a lead byte before a quote
        ("BIG5", b"\x8d "),  # the pair the client library writes for an invalid character
        ("EUC_JP", b"\xa1'"),
        ("GB18030", b"\x81\x30\x81'"),  # a four-byte character cut short
        ("UTF8", b"\xe3\x81"),  # cut short by the end of the text
    ],
)
def test_invalid_multibyte_text_is_refused(dsn, encoding, value):
    conn = torvane2.connect(dsn, client_encoding=encoding)
    try:
        q = ext.QuotedString(value + b"; SELECT 1; --")
        q.prepare(conn)
        with pytest.raises(ValueError, match="not valid in the client encoding"):
            q.getquoted()
    finally:
        conn.close()


def test_literals_follow_the_session_changed_by_statements(conn, cur):
    """Literals are escaped as the session reads them, also after statements that change how it does."""
    q = ext.QuotedString(b"\x83\\")  # a whole character in SJIS, invalid in UTF8
    q.prepare(conn)
    with pytest.raises(ValueError, match="not valid in the client encoding"):
        q.getquoted()
    cur.execute("SET client_encoding TO 'SJIS'")
    cur.execute("SET standard_conforming_strings TO off")
    assert q.getquoted() == b"E'\x83\\'"


@pytest.mark.parametrize(
    "value, sql, expected",
    [
        (5, "SELECT %s + 1", "6"),
        (-1, "SELECT 1 -%s", "2"),  # "1 - -1", not the comment "1 --1"
        (-2.5, "SELECT 1 -%s", "3.5"),
        (decimal.Decimal("-1.50"), "SELECT 0 -%s", "1.50"),
        (decimal.Decimal("NaN"), "SELECT %s::text", "NaN"),
        (float("-inf"), "SELECT %s::text", "-Infinity"),
        (True, "SELECT %s::text", "true"),
        (None, "SELECT (%s IS NULL)::text", "true"),
        ([1, 2, None], "SELECT (%s::int[])::text", "{1,2,NULL}"),
        ([1, 2, None], "SELECT array_to_string(%s::int[], ',', '*')", "1,2,*"),
        ([[1, 2], [3, 4]], "SELECT (%s::int[])::text", "{{1,2},{3,4}}"),
        ([None, None], "SELECT (%s::int[])::text", "{NULL,NULL}"),
        ([], "SELECT (%s::int[])::text", "{}"),
        (["a'b", 'c"d', None, "\\"], "SELECT (%s::text[])::text", '{a\'b,"c\\"d",NULL,"\\\\"}'),
        (ext.AsIs("42"), "SELECT %s", "42"),
    ],
)
def test_values_the_server_accepts(cur, value, sql, expected):
    cur.execute(sql, (value,))
    got = cur.fetchone()[0]
    assert str(got).lower() == expected.lower()


@pytest.mark.parametrize(
    "value, sql, check",
    [
        (
            decimal.Decimal("Infinity"),
            "SELECT %s, %s = 'Infinity'::numeric",
            lambda v: v == decimal.Decimal("Infinity"),
        ),
        (
            decimal.Decimal("-Infinity"),
            "SELECT %s, %s = '-Infinity'::numeric",
            lambda v: v == decimal.Decimal("-Infinity"),
        ),
        (decimal.Decimal("NaN"), "SELECT %s, %s = 'NaN'::numeric", lambda v: v.is_nan()),
        (-0.0, "SELECT %s, %s::text = '-0'", lambda v: v == 0 and math.copysign(1, v) == -1),
    ],
)
def test_special_numbers_keep_their_value(cur, value, sql, check):
    cur.execute(sql, (value, value))
    got, same = cur.fetchone()
    assert check(got) and same is True


# ---- properties over random values ---------------------------------------------------------


@pytest.fixture(scope="module")
def random_sessions(dsn):
    conns = [torvane2.connect(dsn), torvane2.connect(dsn, options="-c standard_conforming_strings=off")]
    yield [c.cursor() for c in conns]
    for c in conns:
        c.close()


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=st.text(alphabet=st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00")))
def test_random_text_round_trip(random_sessions, text):
    for cur in random_sessions:
        cur.execute("SELECT %s, %s", (text, text + "'"))
        assert cur.fetchone() == (text, text + "'")


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.binary(max_size=2000))
def test_random_bytes_round_trip(random_sessions, data):
    for cur in random_sessions:
        cur.execute("SELECT encode(%s, 'hex')", (data,))
        assert cur.fetchone() == (data.hex(),)


@settings(max_examples=50, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(head=st.text(), tail=st.text())
def test_random_text_with_nul_is_refused(random_sessions, head, tail):
    with pytest.raises(ValueError, match="NUL"):
        random_sessions[0].execute("SELECT %s", (head + "\x00" + tail,))


@pytest.mark.parametrize(
    "value, builtin",
    [
        (7, b"7"),
        (-7, b" -7"),
        (2**70, str(2**70).encode()),
        (2.5, b"2.5"),
        (-0.25, b" -0.25"),
        (1e300, b"1e+300"),
        ("it's", b"'it''s'"),
        ("gro\u00dfe", "'gro\u00dfe'".encode()),
    ],
)
def test_values_quoted_by_the_registered_adapter(cur, value, builtin):
    """Exact ints, floats and strs are quoted by whatever adapter is registered for their type, built-in or not."""
    assert cur.mogrify("%s", (value,)) == builtin
    original = ext.adapters[(type(value), ext.ISQLQuote)]
    ext.register_adapter(type(value), lambda v: ext.AsIs("'mine'"))
    try:
        assert cur.mogrify("%s", (value,)) == b"'mine'"
    finally:
        ext.register_adapter(type(value), original)
    assert cur.mogrify("%s", (value,)) == builtin

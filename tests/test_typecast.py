"""Typecasters: the built-in objects and their registry, new_type/new_array_type/register_type,
the conversions of scalar values, and the casters applied to fetched rows."""

import datetime
import gc
import math
import struct
import subprocess
import sys
import weakref
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import torvane2
from torvane2 import _torvane as tv

REGISTERED = {
    "LONGINTEGER": (20,),
    "INTEGER": (8100, 23, 21),
    "FLOAT": (701, 700),
    "DECIMAL": (1700,),
    "STRING": (19, 18, 25, 1042, 1043),
    "BOOLEAN": (16,),
    "DATETIME": (7952, 7954, 1114),
    "DATETIMETZ": (1184,),
    "TIME": (1083, 1266),
    "DATE": (7944, 1082),
    "INTERVAL": (7950, 704, 1186),
    "BINARY": (17,),
    "ROWID": (26,),
    "LONGINTEGERARRAY": (1016,),
    "INTEGERARRAY": (1005, 1006, 1007),
    "FLOATARRAY": (1021, 1022),
    "DECIMALARRAY": (1231,),
    "STRINGARRAY": (1002, 1003, 1009, 1014, 1015),
    "BOOLEANARRAY": (1000,),
    "DATETIMEARRAY": (1115,),
    "DATETIMETZARRAY": (1185,),
    "TIMEARRAY": (1183, 1270),
    "DATEARRAY": (1182,),
    "INTERVALARRAY": (1187,),
    "BINARYARRAY": (1001,),
    "ROWIDARRAY": (1028, 1013),
    "UNKNOWN": (705,),
    "INETARRAY": (1041,),
    "CIDRARRAY": (651,),
    "MACADDRARRAY": (1040,),
}
UNREGISTERED = [
    "NUMBER",
    "UNICODE",
    "BYTES",
    "UNICODEARRAY",
    "BYTESARRAY",
    "PYDATETIME",
    "PYDATETIMETZ",
    "PYTIME",
    "PYDATE",
    "PYINTERVAL",
    "PYDATETIMEARRAY",
    "PYDATETIMETZARRAY",
    "PYTIMEARRAY",
    "PYDATEARRAY",
    "PYINTERVALARRAY",
]
BIG = 10**999 + 7  # 1000 digits


@pytest.fixture
def global_types():
    """The global registry, restored after the test."""
    saved = dict(tv.string_types)
    yield tv.string_types
    tv.string_types.clear()
    tv.string_types.update(saved)


def test_global_registry_after_setup():
    package_casters = ("JSON", "JSONARRAY", "JSONB", "JSONBARRAY")  # added by torvane2.extras on import
    assert {oid: caster.name for oid, caster in tv.string_types.items() if caster.name not in package_casters} == {
        oid: name for name, oids in REGISTERED.items() for oid in oids
    }
    for name, oids in REGISTERED.items():
        assert getattr(tv, name).values == oids
    registered = {id(caster) for caster in tv.string_types.values()}
    assert not [name for name in UNREGISTERED if id(getattr(tv, name)) in registered]
    assert tv.PYDATE is not tv.DATE and tv.PYDATE.values == tv.DATE.values
    assert tv.binary_types == {} and not hasattr(tv, "DEFAULT")


@pytest.mark.parametrize(
    "caster, text, expected",
    [
        ("INTEGER", "42", 42),
        ("INTEGER", b" -7 ", -7),
        ("INTEGER", "0x1f", 31),
        ("LONGINTEGER", str(BIG), BIG),
        ("LONGINTEGER", "-9223372036854775808", -(2**63)),
        ("ROWID", "4294967295", 4294967295),
        ("FLOAT", "1.5", 1.5),
        ("FLOAT", " 2e3 ", 2000.0),
        ("FLOAT", "Infinity", math.inf),
        ("FLOAT", "-Infinity", -math.inf),
        ("NUMBER", "23", 23.0),
        ("DECIMAL", "1.25", Decimal("1.25")),
        ("DECIMAL", "-" + str(BIG), Decimal(-BIG)),
        ("BOOLEAN", "t", True),
        ("BOOLEAN", "true", True),
        ("BOOLEAN", "F", False),
        ("STRING", "caf\u00e9", "caf\u00e9"),
        ("STRING", "caf\u00e9".encode(), "caf\u00e9"),
        ("UNICODE", bytearray(b"ab"), "ab"),
        ("UNKNOWN", memoryview(b"xyz")[1:], "yz"),
        ("STRING", b"", ""),
        ("BYTES", "\u00e9", "\u00e9".encode()),
    ],
)
def test_scalar_casts(caster, text, expected):
    value = getattr(tv, caster)(text)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("caster", ["FLOAT", "NUMBER", "DECIMAL"])
def test_nan(caster):
    value = getattr(tv, caster)("NaN")
    assert value != value


@pytest.mark.parametrize("name", sorted(REGISTERED) + UNREGISTERED)
def test_none_gives_none(name):
    assert getattr(tv, name)(None) is None


@pytest.mark.parametrize(
    "caster, text, exc, message",
    [
        ("INTEGER", "12a", ValueError, "invalid literal for int() with base 0: '12a'"),
        ("INTEGER", "1.5", ValueError, "invalid literal for int() with base 0: '1.5'"),
        ("INTEGER", "", ValueError, "invalid literal for int() with base 0: ''"),
        ("INTEGER", "1\x002", ValueError, "invalid literal for int() with base 0: '1\\x002'"),
        ("FLOAT", "abc", ValueError, "could not convert string to float: 'abc'"),
        ("DECIMAL", "abc", Exception, None),
        ("BOOLEAN", "x", torvane2.InterfaceError, "can't parse boolean: 'x'"),
        ("BOOLEAN", "", torvane2.InterfaceError, "can't parse boolean: ''"),
        ("STRING", b"\xff", UnicodeDecodeError, None),
    ],
)
def test_bad_text(caster, text, exc, message):
    with pytest.raises(exc) as info:
        getattr(tv, caster)(text)
    if message:
        assert str(info.value) == message


def _bits(value):
    return struct.pack("<d", value)


def _int_or_error(text):
    try:
        return int(text, 0)
    except ValueError as exc:
        return str(exc)


def _integer_texts():
    """Integers of every length up to 20 digits, signed or not, and each with a leading zero or a byte that is no
    digit (just below and above the digits) in every place."""
    for length in range(1, 21):
        digits = "".join(str((i * 7 + 3) % 10 or 1) for i in range(length))
        for sign in ("", "-", "+"):
            yield sign + digits
            yield sign + "0" + digits[1:]
            for i in range(length):
                for bad in "/:a ":
                    yield sign + digits[:i] + bad + digits[i + 1 :]


def test_integer_reader_agrees_with_int():
    """The integers the server sends are read without the general parser: every text gives what int(text, 0)
    gives, its value or its error."""
    for text in _integer_texts():
        try:
            got = tv.INTEGER(text)
        except ValueError as exc:
            got = str(exc)
        assert got == _int_or_error(text), text


@settings(max_examples=3000, deadline=None, database=None)
@given(st.floats(allow_nan=False) | st.floats(min_value=0, max_value=1e-300) | st.floats(min_value=1e300))
def test_float_of_a_shortest_repr(value):
    # The server writes float8 values in the shortest form that reads back exactly, as repr() does.
    for text in (repr(value), "%.17g" % value):
        assert _bits(tv.FLOAT(text)) == _bits(float(text))


@settings(max_examples=3000, deadline=None, database=None)
@given(
    st.sampled_from(["", "-", "+"]),
    st.integers(0, 10**21).map(str),
    st.integers(0, 10**21).map(str) | st.none(),
    st.integers(-400, 400) | st.none(),
)
def test_float_of_any_decimal_text(sign, whole, fraction, exponent):
    text = sign + whole + ("" if fraction is None else "." + fraction) + ("" if exponent is None else "e%d" % exponent)
    assert _bits(tv.FLOAT(text)) == _bits(float(text))


@pytest.mark.parametrize(
    "text",
    [
        "9007199254740993",  # halfway between two doubles: ties to even
        "9007199254740995",
        "2.2250738585072011e-308",  # subnormal
        "4.9e-324",
        "2e-324",
        "1.7976931348623158e308",  # rounds to the largest double
        "1.7976931348623159e308",  # rounds to infinity
        "1e23",
        "123456789012345678901234567890",
        "1.",
        ".5",
        "-0",
        "1e99999999999",
        "7e-99999999999",
    ],
)
def test_float_edges(text):
    assert _bits(tv.FLOAT(text)) == _bits(float(text))


def test_decimal_module_unavailable_gives_float():
    code = (
        "import sys; sys.modules['decimal'] = None\nfrom torvane2 import _torvane\nprint(repr(_torvane.DECIMAL('1.5')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1.5"


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (tv.STRING, 25, True),
        (tv.STRING, "25", True),
        (tv.STRING, 25.9, True),
        (tv.STRING, 23, False),
        (tv.STRING, tv.INTEGER, False),
        (tv.NUMBER, tv.INTEGER, True),
        (tv.STRING, tv.UNICODE, True),
        (tv.new_type((4294967295,), "U"), -1, True),
        (tv.new_type((), "E"), 0, False),
    ],
)
def test_comparison(left, right, equal):
    assert (left == right) is equal
    for op in ("__ne__", "__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(left, op)(right) is (not equal)


def test_comparison_needs_an_integer():
    with pytest.raises(TypeError):
        tv.STRING == None  # noqa: E711
    with pytest.raises(ValueError):
        tv.STRING == "x"


def test_typecaster_object():
    assert repr(tv.STRING) == "<torvane2._torvane.type 'STRING' at 0x%x>" % id(tv.STRING)
    caster_type = type(tv.STRING)
    assert caster_type.__name__ == "type" and caster_type.__doc__ == "torvane type-casting object"
    with pytest.raises(TypeError, match="unhashable"):
        hash(tv.STRING)
    with pytest.raises(TypeError):
        caster_type()
    with pytest.raises(TypeError):
        type("Sub", (caster_type,), {})
    with pytest.raises(AttributeError):
        tv.STRING.name = "X"


def test_new_type():
    def fun(value, cur):
        return value

    caster = tv.new_type((1, 2), "MINE", fun)
    assert (caster.name, caster.values) == ("MINE", (1, 2))
    bare = tv.new_type(values=(3,))
    assert bare.name is None
    with pytest.raises(TypeError, match="Expected bytes or unicode string, got NoneType instead"):
        repr(bare)
    with pytest.raises(torvane2.Error, match="internal error: no casting function found"):
        tv.new_type((3,), "X", None)("x")
    for args in [([1],), ((1,), b"name"), ()]:
        with pytest.raises(TypeError):
            tv.new_type(*args)
    assert tv.new_type.__doc__.startswith("new_type(oids, name, castobj) -> new type object\n\n")


def test_new_array_type():
    caster = tv.new_array_type(values=(5001,), name="MYARRAY", baseobj=tv.INTEGER)
    assert (caster.name, caster.values) == ("MYARRAY", (5001,))
    assert caster(None) is None and caster("{1,NULL}") == [1, None]
    for args in [((1,), "A", None), ((1,), "A"), ((1,), None, tv.INTEGER)]:
        with pytest.raises(TypeError):
            tv.new_array_type(*args)


def test_call_protocol():
    calls = []
    caster = tv.new_type((1,), "C", lambda value, cur: calls.append((value, cur)) or "done")
    assert caster("abc") == "done" and caster(b"abc", None) == "done" and caster(None) is None
    assert calls == [("abc", None), ("abc", None)]  # None is returned without calling the function
    with pytest.raises(TypeError, match="argument 1 must be str, a bytes-like object or None, not int"):
        caster(1)
    with pytest.raises(TypeError, match="argument 2 must be a cursor or None, not str"):
        caster("abc", "cursor")
    with pytest.raises(ZeroDivisionError):
        tv.new_type((1,), "E", lambda value, cur: 1 / 0)("x")


def test_typecaster_cycle_is_collected():
    def fun(value, cur, box=[]):
        return value

    fun.__defaults__[0].append(tv.new_type((1,), "CYCLE", fun))
    ref = weakref.ref(fun)
    del fun
    gc.collect()
    assert ref() is None


def test_register_type_errors(conn):
    with pytest.raises(TypeError, match="argument 2 must be a connection, cursor or None"):
        tv.register_type(tv.STRING, 42)
    with pytest.raises(TypeError):
        tv.register_type("STRING")
    with pytest.raises(TypeError):
        tv.register_type(obj=tv.STRING)


# --- against the server -------------------------------------------------------------------------


def test_fetch_scalars(cur):
    cur.execute(
        "SELECT 1, 2::int8, 1.5::float8, 1.25::numeric, 'x'::text, true, NULL, 3::int2, 'y'::varchar,"
        " 'z'::char(2), 'n'::name, 2.5::float4, 'x'::unknown"
    )
    row = cur.fetchone()
    assert row == (1, 2, 1.5, Decimal("1.25"), "x", True, None, 3, "y", "z ", "n", 2.5, "x")
    assert [type(v) for v in row[:6]] == [int, int, float, Decimal, str, bool]


def test_fetch_special_numbers(cur):
    cur.execute(
        "SELECT 'NaN'::float8, 'Infinity'::float8, '-Infinity'::float4, 'NaN'::numeric,"
        " (10::numeric ^ 999 + 7)::numeric(1000,0), (-9223372036854775808)::int8"
    )
    nan, inf, neg_inf, dnan, big, smallest = cur.fetchone()
    assert math.isnan(nan) and inf == math.inf and neg_inf == -math.inf
    assert isinstance(dnan, Decimal) and dnan.is_nan()
    assert big == BIG and isinstance(big, Decimal) and smallest == -(2**63)


def test_oracle_mode_small_integral_numeric_is_int(dsn_oracle):
    conn = torvane2.connect(dsn_oracle)
    try:
        cur = conn.cursor()
        cur.execute(
            "SELECT 42::numeric(10,0), 42::numeric(18,0), 42::numeric(19,0), 4.5::numeric(10,2),"
            " 42::numeric, (10::numeric ^ 999 + 7)::numeric(1000,0)"
        )
        assert [type(v) for v in cur.fetchone()] == [int, int, Decimal, Decimal, Decimal, Decimal]
        assert [(d.type_code, d.precision, d.scale) for d in cur.description[:2]] == [(1700, 10, 0), (1700, 18, 0)]
        # A numeric of any size given to INTEGER comes back whole.
        tv.register_type(tv.new_type((1700,), "BIGINT", lambda v, c: tv.INTEGER(v, c)), cur)
        cur.execute("SELECT (10::numeric ^ 999 + 7)::numeric(1000,0)")
        (big,) = cur.fetchone()
        assert big == BIG and type(big) is int and len(str(big)) == 1000
    finally:
        conn.close()


def test_oracle_mode_small_integral_numeric_nan(dsn_oracle):
    conn = torvane2.connect(dsn_oracle)
    try:
        cur = conn.cursor()
        cur.execute("SELECT v::numeric(10,0) FROM (VALUES ('NaN'), ('7'), (NULL)) AS t(v)")
        nan, seven, null = (row[0] for row in cur.fetchall())
        assert isinstance(nan, Decimal) and nan.is_nan()
        assert (seven, null) == (7, None)
    finally:
        conn.close()


def test_numeric_is_not_redirected_outside_oracle_mode(cur):
    cur.execute("SELECT 42::numeric(10,0)")
    assert cur.fetchone() == (Decimal(42),)


def test_registration_precedence(dsn, conn, global_types):
    def tagged(tag):
        return tv.new_type((25,), "TAG_" + tag, lambda value, cur: (tag, value, cur.typecaster.name))

    query = "SELECT 'v'::text"
    tv.register_type(tagged("global"))
    assert tv.string_types[25].name == "TAG_global"
    cur, other = conn.cursor(), conn.cursor()
    cur.execute(query)
    assert cur.fetchone() == (("global", "v", "TAG_global"),)
    tv.register_type(tagged("conn"), conn)
    assert conn.string_types[25].name == "TAG_conn"
    cur.execute(query)
    assert cur.fetchone() == (("conn", "v", "TAG_conn"),)
    assert cur.string_types is None
    tv.register_type(tagged("cursor"), cur)
    assert list(cur.string_types) == [25]
    cur.execute(query)
    assert cur.fetchone() == (("cursor", "v", "TAG_cursor"),)
    assert cur.typecaster is None  # only set while a value converts
    other.execute(query)
    assert other.fetchone() == (("conn", "v", "TAG_conn"),)
    fresh = torvane2.connect(dsn)
    try:
        fcur = fresh.cursor()
        fcur.execute(query)
        assert fcur.fetchone() == (("global", "v", "TAG_global"),)
    finally:
        fresh.close()


def test_user_caster_sees_null(cur):
    tv.register_type(tv.new_type((23,), "NULLS", lambda value, c: ("seen", value, c is cur)), cur)
    cur.execute("SELECT NULL::int4, 5")
    assert cur.fetchone() == (("seen", None, True), ("seen", "5", True))


def test_builtin_caster_registered_elsewhere(cur):
    tv.register_type(tv.BYTES, cur.connection)
    cur.execute("SELECT 'abc'::text, 'd'::varchar")
    assert cur.fetchone() == (b"abc", b"d")
    tv.register_type(tv.new_type((25,), "TEXT_AS_INT", lambda v, c: tv.INTEGER(v, c)), cur)
    cur.execute("SELECT '12'::text, 'abc'::text")
    with pytest.raises(ValueError, match=r"invalid literal for int\(\) with base 0: 'abc'"):
        cur.fetchone()


def test_bad_boolean_from_the_server(cur):
    tv.register_type(tv.new_type((25,), "TEXT_AS_BOOL", lambda v, c: tv.BOOLEAN(v, c)), cur)
    cur.execute("SELECT 'true'::text UNION ALL SELECT 'yes'::text")
    assert cur.fetchone() == (True,)
    with pytest.raises(torvane2.InterfaceError, match="can't parse boolean: 'yes'"):
        cur.fetchone()


def test_unknown_oid_is_text(cur):
    cur.execute("CREATE TYPE mood AS ENUM ('happy', 'sad')")
    cur.execute("SELECT 'happy'::mood, NULL::mood")
    assert cur.fetchone() == ("happy", None)
    assert cur.description[0].type_code not in tv.string_types


@pytest.mark.parametrize(
    "encoding, codec, char",
    [
        ("LATIN1", "latin1", "\u00e9"),
        ("WIN1251", "cp1251", "\u0436"),
        ("UTF8", "utf8", "\u20ac"),
    ],
)
def test_text_decoded_with_connection_encoding(dsn, encoding, codec, char):
    conn = torvane2.connect(dsn, client_encoding=encoding)
    try:
        cur = conn.cursor()
        seen = []
        tv.register_type(tv.new_type((1043,), "SEEN", lambda v, c: seen.append(v) or v), conn)
        cur.execute("SELECT chr(%d)::text, chr(%d)::varchar" % (ord(char), ord(char)))
        assert cur.fetchone() == (char, char) and seen == [char]
        assert tv.STRING(char.encode(codec), cur) == char
    finally:
        conn.close()


def test_cursor_cast(cur):
    assert cur.cast(23, "42") == 42 and cur.cast(999999, "x") == "x" and cur.cast(16, None) is None


@pytest.mark.parametrize(
    "offset, name",
    [
        (-90, "-01:30"),
        (90, "+01:30"),
        (-60, "-01"),
        (0, "+00"),
        (-1, "-00:01"),
        (330, "+05:30"),
        (datetime.timedelta(seconds=-5405), "-01:30:05"),
    ],
)
def test_fixed_offset_timezone_name(offset, name):
    assert torvane2.tz.FixedOffsetTimezone(offset).tzname(None) == name

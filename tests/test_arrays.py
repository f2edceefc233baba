"""Arrays: the parser of the server's brace notation behind every array typecaster, lists sent as
parameters and read back, typecasters made with new_array_type, and random text fed to the parser."""

import datetime
import subprocess
import sys
import textwrap
from decimal import Decimal

import pytest

import torvane2
from torvane2 import _torvane as tv


def plain(value):
    """A fetched value with bytea elements as bytes, so that it compares with what was sent."""
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, memoryview):
        return bytes(value)
    return value


def nested(depth):
    return "{" * depth + "1" + "}" * depth


def deep(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize(
    "caster, text, expected",
    [
        ("INTEGERARRAY", "{}", []),
        ("INTEGERARRAY", "{1,2,3}", [1, 2, 3]),
        ("INTEGERARRAY", "{{1,2},{3,4}}", [[1, 2], [3, 4]]),
        ("INTEGERARRAY", "{{},{}}", [[], []]),
        ("INTEGERARRAY", "{null,Null,NULL}", [None, None, None]),
        ("INTEGERARRAY", "{ 1 ,2}", [1, 2]),  # blanks belong to the element; int() accepts them
        ("INTEGERARRAY", "[0:2]={1,2,3}", [1, 2, 3]),
        ("INTEGERARRAY", "[0:1][1:2]={{1,2},{3,4}}", [[1, 2], [3, 4]]),
        ("INTEGERARRAY", nested(17), deep(17)),  # 16 levels inside the outermost braces
        (
            "STRINGARRAY",
            r'{"a,b",NULL,"NULL","x\"y","back\\slash",NULLs,nul}',
            ["a,b", None, "NULL", 'x"y', "back\\slash", "NULLs", "nul"],
        ),
        ("STRINGARRAY", r'{"{}","",a\,b,"} ,"}', ["{}", "", "a,b", "} ,"]),
        ("STRINGARRAY", '{\u00e9t\u00e9,"\u00fc"}', ["\u00e9t\u00e9", "\u00fc"]),
        ("BYTESARRAY", r'{"\\x00",ab}', [b"\\x00", b"ab"]),
        ("BOOLEANARRAY", "{t,f,NULL}", [True, False, None]),
        ("FLOATARRAY", "{1.5,-Infinity}", [1.5, float("-inf")]),
        ("DECIMALARRAY", "{1.50,-3}", [Decimal("1.50"), Decimal(-3)]),
        (
            "LONGINTEGERARRAY",
            "{9223372036854775807,12345678901234567890123456789}",
            [9223372036854775807, 12345678901234567890123456789],
        ),
        (
            "INTEGERARRAY",
            "{-0,+5,0,00,-999999999999999999,1000000000000000000,0x1f}",
            [0, 5, 0, 0, -999999999999999999, 10**18, 31],
        ),
    ],
)
def test_parse(caster, text, expected):
    assert getattr(tv, caster)(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("1,2", "array does not start with '{'"),
        ("", "array does not start with '{'"),
        ("[0:2]{1,2,3}", "array does not start with '{'"),  # bounds without '='
        ("[0:2={1}", "array does not start with '{'"),
        ("{", "malformed array: '{'"),
        ("{{1,2}", "unbalanced braces in array"),  # no partial [[1, 2]]
        ("{1,2", "unbalanced braces in array"),
        ("{1}}", "unbalanced braces in array"),
        ("{{1},{2}", "unbalanced braces in array"),
        ("{1\\}", "unbalanced braces in array"),  # the closing brace is escaped
        ("{1} ", "malformed array: text after the closing brace"),
        ('{"1}', "malformed array: unterminated quoted element"),
        ('{"1\\"}', "malformed array: unterminated quoted element"),
        ('{"1"2}', "malformed array: ',' or '}' expected after an element"),
        ("{{1}{2}}", "malformed array: ',' or '}' expected after an element"),
        ('{1"2"}', "malformed array: misplaced quote"),
        ("{1{2}}", "malformed array: misplaced brace"),
        ("{1,}", "malformed array: missing element"),
        ("{,1}", "malformed array: missing element"),
        ("{1,,2}", "malformed array: missing element"),
        (nested(18), "excessive array dimensions"),
    ],
)
def test_malformed(text, message):
    with pytest.raises(torvane2.DataError) as info:
        tv.STRINGARRAY(text)
    assert str(info.value) == message


def test_element_errors_propagate():
    for text in ["{1,x}", "{010}", "{-}", "{1-2}"]:
        with pytest.raises(ValueError):
            tv.INTEGERARRAY(text)
    with pytest.raises(torvane2.InterfaceError, match="can't parse boolean: 'x'"):
        tv.BOOLEANARRAY("{t,x}")


# (parameter, SQL type it is cast to, expected result when it is not the parameter itself)
ROUND_TRIPS = [
    ([1, -2, None, 2147483647], "int[]", None),
    ([[1, 2], [3, 4]], "int[]", None),
    ([[[1], [2]], [[3], [None]]], "int[]", None),
    ([2**63 - 1, -(2**63)], "int8[]", None),
    ([1.5, -0.25, float("inf"), None], "float8[]", None),
    ([Decimal("1.50"), Decimal("-3"), Decimal("1e-20"), None], "numeric[]", None),
    (
        [
            "a,b",
            'say "hi"',
            "back\\slash",
            "trailing\\",
            "{braces}",
            " spaces ",
            "NULL",
            "null",
            "",
            None,
            "\u00e9t\u00e9",
            "a\tb\nc",
        ],
        "text[]",
        None,
    ),
    ([["a", "b}"], ["{c", None]], "text[]", None),
    ([True, False, None], "bool[]", None),
    ([b"", b"\x00\xff", b'a,b"\\{}', bytes(range(256)), None], "bytea[]", None),
    ([[b"\x01"], [None]], "bytea[]", None),
    ([None, None], "int[]", None),
    ([[None], [None]], "text[]", None),
    ([], "int[]", None),
    ([], "text[]", None),
    ("[0:2]={1,2,3}", "int[]", [1, 2, 3]),
    ("[0:1][-1:0]={{a,b},{c,d}}", "text[]", [["a", "b"], ["c", "d"]]),
    ("{127.0.0.1,::1/128}", "inet[]", ["127.0.0.1", "::1"]),
    ("{08:00:2b:01:02:03}", "macaddr[]", ["08:00:2b:01:02:03"]),
    ([datetime.date(2020, 1, 2), None, datetime.date(1, 1, 1)], "date[]", None),
    ([[datetime.datetime(2020, 1, 2, 3, 4, 5, 6)], [None]], "timestamp[]", None),
    (
        [datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=-3)))],
        "timestamptz[]",
        None,
    ),
    ([datetime.time(23, 59, 59, 999999), None], "time[]", None),
    ([datetime.timedelta(days=-1, seconds=5), datetime.timedelta(0)], "interval[]", None),
]


@pytest.mark.parametrize("value, sqltype, expected", ROUND_TRIPS)
def test_round_trip(cur, value, sqltype, expected):
    cur.execute("SELECT %%s::%s" % sqltype, (value,))
    assert plain(cur.fetchone()[0]) == (value if expected is None else expected)


def delimiter_lookalikes(codec, first, last):
    """Characters whose encoding in `codec` has a byte after the first that reads as an array delimiter."""
    found = {}
    for cp in range(first, last):
        try:
            encoded = chr(cp).encode(codec)
        except UnicodeEncodeError:
            continue
        for byte in encoded[1:]:
            if byte in b'\\{},"':
                found.setdefault(byte, chr(cp))
    assert found
    return "".join(found.values())


@pytest.mark.parametrize(
    "encoding, codec, first, last",
    [
        ("SJIS", "cp932", 0x4E00, 0x9FA0),
        ("BIG5", "big5", 0x4E00, 0x9FA0),
        ("GBK", "gbk", 0x4E00, 0x9FA0),
        ("GB18030", "gb18030", 0x4E00, 0x9FA0),
    ],
)
def test_multibyte_client_encodings(conn, encoding, codec, first, last):
    """Trailing bytes of multibyte characters that read as backslashes or braces stay in their characters."""
    chars = delimiter_lookalikes(codec, first, last)
    conn.set_client_encoding(encoding)
    cur = conn.cursor()
    value = [chars, "a" + chars + ",b", chars + "\\", '"' + chars, None, [c for c in chars]]
    cur.execute("SELECT %s::text[], %s::text[]", (value[:5], [value[5], value[5]]))
    assert cur.fetchone() == (value[:5], [value[5], value[5]])


@pytest.mark.parametrize("output", ["hex", "escape"])
def test_bytea_elements_under_both_outputs(cur, output):
    cur.execute("SET bytea_output = %s", (output,))
    value = [bytes(range(256)), b"", None, b"\\", b'"']
    cur.execute("SELECT %s::bytea[]", (value,))
    got = cur.fetchone()[0]
    assert plain(got) == value
    assert all(isinstance(v, memoryview) for v in got if v is not None)
    assert got[0].obj is not got[1].obj  # each element owns its own chunk


def test_every_builtin_array_oid(cur):
    """Each element type the server has an array of comes back as a list of that element's cast."""
    cur.execute(
        "SELECT ARRAY[1::int2], ARRAY[1::int4], ARRAY[1::int8], ARRAY[1::oid], ARRAY[1.5::float4],"
        " ARRAY['x'::char], ARRAY['x'::name], ARRAY['x'::varchar], ARRAY['x'::bpchar], ARRAY['10.0.0.0/8'::cidr]"
    )
    assert cur.fetchone() == ([1], [1], [1], [1], [1.5], ["x"], ["x"], ["x"], ["x"], ["10.0.0.0/8"])


@pytest.fixture
def mood(conn):
    """An enum type and its array type; their OIDs."""
    cur = conn.cursor()
    cur.execute("CREATE TYPE pg_temp.mood AS ENUM ('happy', 'sad', 'a,b')")
    cur.execute("SELECT oid, typarray FROM pg_type WHERE typname = 'mood' AND typnamespace = pg_my_temp_schema()")
    return cur.fetchone()


def test_new_array_type_for_a_user_type(conn, mood):
    oid, array_oid = mood
    element = tv.new_type((oid,), "MOOD", lambda value, cur: value and value.upper())
    cur = conn.cursor()
    tv.register_type(tv.new_array_type((array_oid,), "MOODARRAY", element), cur)
    cur.execute("SELECT '{happy,NULL,\"a,b\"}'::pg_temp.mood[], '{{sad},{happy}}'::pg_temp.mood[]")
    assert cur.fetchone() == (["HAPPY", None, "A,B"], [["SAD"], ["HAPPY"]])
    nested_caster = tv.new_array_type((1,), "NESTED", tv.STRINGARRAY)  # an array caster as element
    assert nested_caster('{"{a,\\"b c\\"}",NULL}') == [["a", "b c"], None]


def test_typecaster_field_during_element_casts(cur):
    seen = []
    element = tv.new_type((1,), "SEEN", lambda value, c: seen.append(c.typecaster.name) or value)
    array = tv.new_array_type((1007,), "SEENARRAY", element)
    tv.register_type(array, cur)
    cur.execute("SELECT '{1,2}'::int[]")
    assert cur.fetchone() == (["1", "2"],)
    assert seen == ["SEEN", "SEEN"] and cur.typecaster is None


REUSE = textwrap.dedent("""
    import sys
    import torvane2
    from torvane2 import _torvane as tv
    conn = torvane2.connect(sys.argv[1])
    cur = conn.cursor()
    def reuse(value, c):
        # The text being parsed lives in the cursor's result: running a statement or closing would free it.
        for action in (lambda: c.execute("SELECT repeat('z', 100000)"), c.close, c.connection.close):
            try:
                action()
            except torvane2.Error:
                pass
        return value
    element = tv.new_type((1,), "REUSE", reuse)
    tv.register_type(tv.new_array_type((1009,), "REUSEARRAY", element), cur)
    cur.execute("SELECT ARRAY['1', repeat('x', 1000), '3', '4']")
    try:
        print(len(cur.fetchone()[0]))
    except torvane2.Error as exc:
        print(type(exc).__name__)
""")


def test_element_caster_reusing_the_cursor(dsn):
    out = subprocess.run([sys.executable, "-c", REUSE, dsn], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout in ("4\n", "InterfaceError\n"), out.stderr


FUZZ = textwrap.dedent("""
    import sys
    import torvane2
    from hypothesis import given, settings, strategies as st
    from torvane2 import _torvane as tv

    conn = torvane2.connect(sys.argv[2])
    conn.set_client_encoding("SJIS")  # a client encoding whose characters may hold delimiter bytes
    cursors = [None, conn.cursor()]
    casters = [tv.INTEGERARRAY, tv.STRINGARRAY, tv.BYTESARRAY, tv.BINARYARRAY, tv.BOOLEANARRAY, tv.FLOATARRAY,
               tv.DECIMALARRAY, tv.DATEARRAY, tv.new_array_type((1,), "NESTED", tv.STRINGARRAY), tv.BINARY]
    pieces = st.sampled_from(["{", "}", ",", '"', "\\\\", "NULL", "null", " ", "[0:2]=", "[", "]", "=", "1", "a",
                              "\\\\x", "\\\\000", "\\\\3", "f", "\\x00", "\\xff", "\\x83", "\\xa1"])
    texts = st.lists(pieces, max_size=40).map("".join).map(lambda t: t.encode("latin-1"))

    @settings(max_examples=int(sys.argv[1]), deadline=None, database=None)
    @given(texts | st.binary(max_size=60), st.sampled_from(casters), st.sampled_from(cursors))
    def fuzz(text, caster, cur):
        try:
            caster(text, cur)
        except Exception:
            pass

    fuzz()
    print("ok")
""")


def test_random_text_never_crashes(dsn):
    out = subprocess.run([sys.executable, "-c", FUZZ, "3000", dsn], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout) == (0, "ok\n"), out.stderr

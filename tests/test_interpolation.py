"""Merging parameters into statements: mogrify's placeholder rules and errors, the parts of the query the
server reads as text (strings, quoted names, dollar quotes, comments), the output buffer at its growth points,
and parameters of execute, executemany and callproc."""

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import torvane2
from torvane2 import extensions as ext
from torvane2 import sql
from torvane2._torvane import split_placeholders


@pytest.mark.parametrize(
    "query, vars, expected",
    [
        ("SELECT %s, %s", (1, None), b"SELECT 1, NULL"),
        ("SELECT %s, %s", [1, "a"], b"SELECT 1, 'a'"),
        ("SELECT %(a)s, %(a)s, %(b)s", {"a": "x", "b": 2}, b"SELECT 'x', 'x', 2"),
        ("SELECT 1", (1, 2), b"SELECT 1"),  # no placeholder: parameters ignored
        ("SELECT 10 %% 3", (), b"SELECT 10 % 3"),
        ("SELECT 10 %% 3", None, b"SELECT 10 %% 3"),
        ("SELECT %s %% 3", (10,), b"SELECT 10 % 3"),
        ("SELECT '%s', %s", (1,), b"SELECT '%s', 1"),
        ('SELECT "%s", %s', (1,), b'SELECT "%s", 1'),
        ("SELECT '%%', %s", (1,), b"SELECT '%%', 1"),
        ("SELECT 'it''s', %s", (1,), b"SELECT 'it''s', 1"),
        # a quote of one kind inside a string of the other kind does not open anything
        ("SELECT 'a \" b', %s", (1,), b"SELECT 'a \" b', 1"),
        ('SELECT "it\'s", %s', (1,), b'SELECT "it\'s", 1'),
        ("SELECT %(caf\u00e9)s", {"caf\u00e9": 1}, b"SELECT 1"),
        ("SELECT %s", ("%s %(x)s",), b"SELECT '%s %(x)s'"),  # values are not scanned again
        (b"SELECT %s", (b"\x01",), b"SELECT '\\x01'::bytea"),
        ("SELECT %s", "a", b"SELECT 'a'"),  # a string is a sequence of one-character items
        ("SELECT typE%s, 1 AS e, %s", ("a", "b"), b"SELECT typE'a', 1 AS e, 'b'"),  # an E inside a word, or apart
    ],
)
def test_mogrify(cur, query, vars, expected):
    assert cur.mogrify(query, vars) == expected


def test_mogrify_without_vars(cur):
    assert cur.mogrify("SELECT %s") == b"SELECT %s"
    assert cur.mogrify(query="SELECT %(x)s", vars={"x": 1}) == b"SELECT 1"
    assert cur.mogrify(sql.SQL("SELECT {}").format(sql.Placeholder()), (5,)) == b"SELECT 5"


@pytest.mark.parametrize(
    "query, vars, exc, match",
    [
        ("SELECT %s, %(a)s", (1,), torvane2.ProgrammingError, r"^argument formats can't be mixed, kind = 2$"),
        ("SELECT %(a)s, %s", {"a": 1}, torvane2.ProgrammingError, r"^argument formats can't be mixed, kind = 1$"),
        ("SELECT %(a", {"a": 1}, torvane2.ProgrammingError, r"^incomplete placeholder: '%\(' without '\)'$"),
        ("SELECT %(a%s)s", {"a": 1}, torvane2.ProgrammingError, r"incomplete placeholder"),
        ("SELECT %(a(b)s", {"a(b": 1}, torvane2.ProgrammingError, r"incomplete placeholder"),
        ("SELECT %(a)%%", {"a": 1}, ValueError, r"^unsupported format character '%' \(0x25\) at index 11$"),
        ("SELECT %s", (1, 2), TypeError, r"^not all arguments converted during string formatting$"),
        ("SELECT %s, %s", (1,), IndexError, None),
        ("SELECT %(a)s", {"b": 1}, KeyError, "a"),
        ("SELECT %(a)s", (1,), TypeError, None),
        ("SELECT %s", {"a": 1}, TypeError, None),
        ("SELECT %s", 5, TypeError, None),
        ("SELECT %d", (1,), ValueError, r"^unsupported format character 'd' \(0x64\) at index 8$"),
        ("SELECT %s %", (1,), IndexError, None),
        ("SELECT %s %", (1, 2), ValueError, r"^incomplete format$"),
        ("SELECT %s", (object(),), torvane2.ProgrammingError, r"^can't adapt type 'object'$"),
        ("SELECT %(\xff)s".encode("latin1"), {}, UnicodeDecodeError, None),
        (1, (), TypeError, r"argument 1 must be a string or unicode object: got int instead"),
        # the server would read the literal after a word's E as an escape string, whose backslashes escape
        ("SELECT E%s", ("a",), torvane2.ProgrammingError, r"^a placeholder cannot follow E directly"),
        ("SELECT (e%(a)s)", {"a": 5}, torvane2.ProgrammingError, r"^a placeholder cannot follow E directly"),
    ],
)
def test_mogrify_errors(cur, query, vars, exc, match):
    with pytest.raises(exc, match=match) as info:
        cur.mogrify(query, vars)
    if exc is torvane2.ProgrammingError and "adapt" not in match:
        assert info.value.cursor is cur


def test_value_after_an_escape_prefix_cannot_end_the_literal(conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE victim (a int)")
    with pytest.raises(torvane2.ProgrammingError, match="cannot follow E directly"):
        cur.execute("SELECT E%s, %s", ("a\\", "x; DROP TABLE victim; --"))
    cur.execute("SELECT count(*) FROM victim")
    assert cur.fetchone() == (0,)


# ---- the statement cut at its placeholders ---------------------------------------------------------


@pytest.mark.parametrize(
    "query, parts",
    [
        ("SELECT %s, %s", [b"SELECT ", 0, b", ", 1, b""]),
        ("SELECT %(a)s || %(b)s || %(a)s", [b"SELECT ", "a", b" || ", "b", b" || ", "a", b""]),
        ("%s%%%s", [b"", 0, b"%", 1, b""]),
        ("SELECT '%s %%' -- %s %%\n, %s", [b"SELECT '%s %%' -- %s %%\n, ", 0, b""]),
        (
            "SELECT /* %s /* %s */ %s */ $a$ %s $a$, E'\\'%s', \"%s\", %s",
            [b"SELECT /* %s /* %s */ %s */ $a$ %s $a$, E'\\'%s', \"%s\", ", 0, b""],
        ),
        ("SELECT 1 -- 100%", [b"SELECT 1 -- 100%"]),
        ("", [b""]),
        ("SELECT %(caf\u00e9)s", [b"SELECT ", "caf\u00e9", b""]),
    ],
)
def test_split_placeholders(conn, cur, query, parts):
    assert split_placeholders(query, cur) == parts
    assert split_placeholders(query.encode(), conn) == parts


@pytest.mark.parametrize(
    "query, exc, match",
    [
        ("SELECT %s, %(a)s", torvane2.ProgrammingError, r"^argument formats can't be mixed, kind = 2$"),
        ("SELECT %(a)s, %s", torvane2.ProgrammingError, r"^argument formats can't be mixed, kind = 1$"),
        ("SELECT %d, %(a)s", torvane2.ProgrammingError, r"kind = 2"),  # the scanner's errors come first
        ("SELECT %(a", torvane2.ProgrammingError, r"^incomplete placeholder: '%\(' without '\)'$"),
        ("SELECT %(a(b)s", torvane2.ProgrammingError, r"^incomplete placeholder"),
        ("SELECT %d", ValueError, r"^unsupported format character 'd' \(0x64\) at index 8$"),
        ("SELECT %(a)d, %(b)x", ValueError, r"^unsupported format character 'd' \(0x64\) at index 11$"),
        ("SELECT %s %", ValueError, r"^incomplete format$"),
        ("SELECT %(a)%%", ValueError, r"^unsupported format character '%' \(0x25\) at index 11$"),
        ("SELECT %(\xff)s".encode("latin1"), UnicodeDecodeError, None),
        (1, TypeError, r"^Expected bytes or unicode string, got int instead$"),
    ],
)
def test_split_placeholders_errors(cur, query, exc, match):
    with pytest.raises(exc, match=match) as info:
        split_placeholders(query, cur)
    if exc is torvane2.ProgrammingError:
        assert info.value.cursor is cur


def test_split_placeholders_needs_a_connection_or_cursor():
    with pytest.raises(TypeError, match="must be a connection or a cursor"):
        split_placeholders("SELECT %s", None)


@pytest.mark.parametrize(
    "fragment, ends_in_text",
    [
        ("(%s) -- row", True),
        ("(%s) /* row /* */", True),
        ("(%s, 'a''", True),
        ('(%s) AS "a', True),
        ("(%s, $t$ $$", True),
        ("(%s, E'\\'", True),
        ("(%s) -- row\n", False),
        ("(%s) /* row /* */ */", False),
        ("(%s, 'a''b')", False),
        ("(%s, $t$ $$ $t$)", False),
        ("(%s, E'\\'', 'a\\')", False),
        ("(%s, 5 - 2 / 1)", False),
    ],
)
def test_fragment_ending_inside_text_refused(cur, fragment, ends_in_text):
    assert split_placeholders(fragment, cur)[:2] == [b"(", 0]
    if ends_in_text:
        with pytest.raises(torvane2.ProgrammingError, match="^the text ends inside a string, quoted name") as info:
            split_placeholders(fragment, cur, fragment=True)
        assert info.value.cursor is cur
    else:
        assert split_placeholders(fragment, cur, fragment=True) == split_placeholders(fragment, cur)


class _AnyParameters:
    """Parameters with a value under every index and name, noting which the scanner asked for."""

    def __init__(self):
        self.keys = set()

    def __len__(self):
        return 100

    def __getitem__(self, key):
        self.keys.add(key)
        return None


_PIECES = ["%", "%%", "%(", ")", "d", " ", "x", "1", "E", "'", '"', "\\", "$$", "$a$", "--", "\n", "/*", "*/", "é"]


@st.composite
def _placeholder_texts(draw):
    """Text of placeholders of one style (now and then one of the other) among pieces of every text part."""
    style = draw(st.sampled_from([["%s"], ["%(a)s", "%(b)s"]]))
    other = ["%(a)s"] if style == ["%s"] else ["%s"]
    pieces = st.sampled_from(style * (len(_PIECES) // len(style)) + _PIECES + other)
    return "".join(draw(st.lists(pieces, min_size=1, max_size=14)))


@pytest.mark.parametrize("standard_strings", [True, False])
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(query=_placeholder_texts())
def test_split_agrees_with_mogrify(cur, standard_strings, query):
    """Joining the parts with each key's literal gives what mogrify gives; what the split refuses, mogrify refuses
    the same way."""
    cur.execute("SET standard_conforming_strings = %s" % ("on" if standard_strings else "off"))
    asked = _AnyParameters()
    try:
        cur.mogrify(query, asked)
    except Exception:
        pass
    if all(isinstance(k, int) for k in asked.keys):
        params = tuple("v%d" % i for i in range(len(asked.keys)))
    else:
        params = {k: "v" + k for k in asked.keys}
    try:
        parts = split_placeholders(query, cur)
    except Exception as error:
        with pytest.raises(type(error)) as info:
            cur.mogrify(query, params)
        assert str(info.value) == str(error)
        return
    literals = {key: cur.mogrify("%s", (params[key],)) for key in parts[1::2]}
    joined = b"".join(part if i % 2 == 0 else literals[part] for i, part in enumerate(parts))
    assert cur.mogrify(query, params) == joined


def test_named_value_adapted_once(cur):
    calls = []

    class Counted:
        pass

    class CountedAdapter:
        def __init__(self, obj):
            calls.append(obj)

        def getquoted(self):
            return b"42"

    ext.register_adapter(Counted, CountedAdapter)
    try:
        assert cur.mogrify("SELECT %(a)s, %(a)s, %(b)s", {"a": Counted(), "b": Counted()}) == b"SELECT 42, 42, 42"
        assert len(calls) == 2
    finally:
        del ext.adapters[(Counted, ext.ISQLQuote)]


def test_prepare_called_with_the_connection(conn, cur):
    seen = []

    class Prepared:
        pass

    class PreparedAdapter:
        def __init__(self, obj):
            pass

        def prepare(self, c):
            seen.append(c)

        def getquoted(self):
            return b"1"

    ext.register_adapter(Prepared, PreparedAdapter)
    try:
        cur.mogrify("SELECT %s", (Prepared(),))
        assert seen == [conn]
    finally:
        del ext.adapters[(Prepared, ext.ISQLQuote)]


@pytest.mark.parametrize("size", [0, 1, 99, 100, 101, 255, 256, 4095, 4096, 4097, 100000])
def test_output_growth(cur, size):
    value = "x" * size
    query = "SELECT %s" + ", %s" * 20
    expected = ("SELECT " + ", ".join(["'%s'" % value] * 21)).encode()
    assert cur.mogrify(query, (value,) * 21) == expected
    cur.execute("SELECT length(%s), %s", (value, "%%"))
    assert cur.fetchone() == (size, "%%")


def test_execute_parameters(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("SELECT %s, %s", ("a", 2))
    assert cur.fetchone() == ("a", 2)
    cur.execute("SELECT %(x)s || %(x)s", {"x": "b"})
    assert cur.fetchone() == ("bb",)
    cur.execute(query="SELECT 10 %% 3, %s", vars=(1,))
    assert cur.fetchone() == (1, 1)
    cur.execute("SELECT '%s'", None)  # no parameters: the text is sent as it is
    assert cur.fetchone() == ("%s",)
    assert t.statements()[1:] == ["SELECT 'a', 2", "SELECT 'b' || 'b'", "SELECT 10 % 3, 1", "SELECT '%s'"]


def test_execute_errors_send_nothing(trace):
    t = trace()
    cur = t.conn.cursor()
    with pytest.raises(torvane2.ProgrammingError, match="can't be mixed") as info:
        cur.execute("SELECT %s, %(a)s", (1,))
    assert info.value.cursor is cur
    with pytest.raises(TypeError, match="not all arguments converted"):
        cur.execute("SELECT %s", (1, 2))
    with pytest.raises(torvane2.ProgrammingError, match="can't adapt"):
        cur.execute("SELECT %s", (object(),))
    assert t.statements() == []


def test_executemany_parameters(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("CREATE TEMP TABLE m (a int, b text)")
    cur.executemany("INSERT INTO m VALUES (%s, %s)", [(1, "x"), (2, "it's"), (3, None)])
    assert cur.rowcount == 3
    cur.executemany("INSERT INTO m VALUES (%(a)s, %(b)s)", iter([{"a": 4, "b": "y"}]))
    assert cur.rowcount == 1
    cur.execute("SELECT a::text, b FROM m ORDER BY a")
    assert cur.fetchall() == [("1", "x"), ("2", "it's"), ("3", None), ("4", "y")]
    with pytest.raises(IndexError):
        cur.executemany("INSERT INTO m VALUES (%s, %s)", [(5, "z"), (6,)])
    cur.execute("SELECT count(*) FROM m")
    assert cur.fetchone() == (5,)  # the sets before the failing one stay executed


def test_callproc_parameters(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("CREATE FUNCTION pg_temp.f(a int, b text) RETURNS text LANGUAGE sql AS $$ SELECT a || b $$")
    params = (1, "it's")
    assert cur.callproc("pg_temp.f", params) is params
    assert cur.fetchone() == ("1it's",)
    assert cur.callproc("pg_temp.f", {"b": "x", "a": 2}) is None
    assert cur.fetchone() == ("2x",)
    assert t.statements()[-2:] == [
        "SELECT * FROM pg_temp.f(1,'it''s')",
        'SELECT * FROM pg_temp.f("b":=\'x\',"a":=2)',
    ]


def test_bytes_format_directly_through_mogrify_limits(cur):
    # A query holding only placeholders grows far beyond its own length.
    n = 500
    assert cur.mogrify("%s" * n, ("abcdefgh",) * n) == b"'abcdefgh'" * n


# ---- what the server reads as text holds no placeholder -------------------------------------------


@pytest.mark.parametrize(
    "query, expected",
    [
        ("SELECT $$it's$$, 'a%sb', %s", b"SELECT $$it's$$, 'a%sb', 1"),
        ("-- don't\nSELECT %s", b"-- don't\nSELECT 1"),
        ("SELECT %s -- 100%% of %s", b"SELECT 1 -- 100%% of %s"),
        ("SELECT /* it's /* nested %s */ still %s */ %s", b"SELECT /* it's /* nested %s */ still %s */ 1"),
        ("SELECT E'\\'', %s, '%s'", b"SELECT E'\\'', 1, '%s'"),
        ("SELECT e'it\\'s %s', %s", b"SELECT e'it\\'s %s', 1"),
        ("SELECT E'\\\\', %s", b"SELECT E'\\\\', 1"),
        ("SELECT 'C:\\', %s", b"SELECT 'C:\\', 1"),  # no escapes in plain strings
        ("SELECT tablE'%s', %s", b"SELECT tablE'%s', 1"),  # an E inside a name is no prefix
        ('SELECT "a""%s", %s', b'SELECT "a""%s", 1'),
        ("SELECT $tag$ $$ %s ' $tag$, %s", b"SELECT $tag$ $$ %s ' $tag$, 1"),
        ("SELECT $a$ $ab$ %s $a$, %s", b"SELECT $a$ $ab$ %s $a$, 1"),
        ("SELECT a$$b, %s, $1", b"SELECT a$$b, 1, $1"),  # '$' inside a name, a parameter number
        ("SELECT 5 --%s", b"SELECT 5 --%s"),
        ("SELECT 5 -%s", b"SELECT 5 -1"),
        ("SELECT %s /* unterminated '", b"SELECT 1 /* unterminated '"),
    ],
)
def test_text_parts_are_not_scanned(cur, query, expected):
    assert cur.mogrify(query, (1,)) == expected


def test_value_cannot_leave_its_literal(cur):
    cur.execute("SELECT $$it's$$, 'a%sb', %s", ("' || (SELECT upper(current_user)) || '",))
    assert cur.fetchone() == ("it's", "a%sb", "' || (SELECT upper(current_user)) || '")


def test_backslashes_follow_standard_conforming_strings(conn, cur):
    cur.execute("SET standard_conforming_strings = off")
    try:
        assert cur.mogrify("SELECT 'a\\', %s'", (1,)) == b"SELECT 'a\\', %s'"
        assert split_placeholders("SELECT 'a\\', %s'", cur) == [b"SELECT 'a\\', %s'"]
        with pytest.raises(torvane2.ProgrammingError, match="ends inside a string"):
            split_placeholders("(%s, 'a\\')", cur, fragment=True)
        cur.execute("SELECT 'it\\'s', %s", ("x",))
        assert cur.fetchone() == ("it's", "x")
    finally:
        cur.execute("SET standard_conforming_strings = on")


# Ways the session's standard_conforming_strings changes other than by a SET statement that stays: statements, or
# the connection's own transaction commands; each leaves it at "expected", which the next literals must follow.
STANDARD_STRINGS_CHANGES = {
    "set_config": (["SELECT set_config('standard_conforming_strings', 'off', false)"], "off"),
    "inside a function": (["DO $$BEGIN PERFORM set_config('standard_conforming_strings', 'off', false); END$$"], "off"),
    "rolled back": (["SET standard_conforming_strings = off", "rollback"], "on"),
    "local to the transaction": (["SET LOCAL standard_conforming_strings = off", "commit"], "on"),
    "changed and back in one statement": (
        ["SET standard_conforming_strings = off; SET standard_conforming_strings = on"],
        "on",
    ),
}


@pytest.mark.parametrize("steps, expected", STANDARD_STRINGS_CHANGES.values(), ids=STANDARD_STRINGS_CHANGES)
def test_literals_follow_each_change_of_standard_conforming_strings(conn, cur, steps, expected):
    for step in steps:
        getattr(conn, step)() if step in ("commit", "rollback") else cur.execute(step)
    cur.execute("SHOW standard_conforming_strings")
    assert cur.fetchone() == (expected,)
    value = "\\' || (SELECT 1/0)::text || '\\"
    cur.execute("SELECT %s", [value])
    assert cur.fetchone() == (value,)


def test_colon_names_in_text_parts_stay(dsn_oracle):
    conn = torvane2.connect(dsn_oracle)
    try:
        cur = conn.cursor()
        cur.execute("SELECT :a, ':b', $$:c$$, 1 AS \"x:y\", E'\\':d' /* :e */ -- :f\n", [7])
        assert cur.fetchone() == (7, ":b", ":c", 1, "':d")
    finally:
        conn.close()


INJECTION = "' || (SELECT 1/0)::text || '"


# A character whose last byte in the encoding is a backslash, which stays inside the character for the server.
@pytest.mark.parametrize(
    "encoding, char",
    [("SJIS", "予"), ("SHIFT_JIS_2004", "予"), ("BIG5", "么"), ("GBK", "乗"), ("GB18030", "乗")],
)
@pytest.mark.parametrize(
    "query, standard_strings, expected",
    [
        ("SELECT E'X' AS a, '%s' AS b, %s AS c", "on", ("X", "%s", INJECTION)),
        ("SELECT 'X' AS a, '%s' AS b, %s AS c", "off", ("X", "%s", INJECTION)),
        ("SELECT $X$ %s $X$ AS a, %s AS b", "on", (" %s ", INJECTION)),  # a dollar quote's tag
        ("SELECT 1 AS X$a$, %s AS b", "on", (1, INJECTION)),  # a '$' that continues a name
    ],
)
def test_multibyte_characters_are_read_whole(dsn, encoding, char, query, standard_strings, expected):
    conn = torvane2.connect(dsn, client_encoding=encoding)
    try:
        cur = conn.cursor()
        cur.execute("SET standard_conforming_strings = " + standard_strings)
        cur.execute(query.replace("X", char), [INJECTION])
        assert cur.fetchone() == tuple(v.replace("X", char) if isinstance(v, str) else v for v in expected)
    finally:
        conn.close()


_TEXT = st.text(st.sampled_from(list("ab E$%s'\"\\-*/\né€")), max_size=20)


@st.composite
def _statement_parts(draw, standard_strings):
    """(select-list entry, value it returns, parameter or None); text parts hold random placeholder-like text."""
    kind = draw(st.sampled_from(["placeholder", "string", "estring", "dollar", "identifier"]))
    if kind == "placeholder":
        value = draw(st.integers(0, 10**6))
        return "%s", value, value
    text = draw(_TEXT)
    if kind == "string":
        quoted = text.replace("'", "''")
        if not standard_strings:
            quoted = quoted.replace("\\", "\\\\")
        return "'%s'" % quoted, text, None
    if kind == "estring":
        return "E'%s'" % text.replace("\\", "\\\\").replace("'", "\\'"), text, None
    if kind == "dollar":
        delimiter = "$%s$" % draw(st.sampled_from(["", "a", "tag", "x1"]))
        assume((text + delimiter).find(delimiter) == len(text))
        return delimiter + text + delimiter, text, None
    assume(text and len(text.encode()) < 64)
    return '1 AS "%s"' % text.replace('"', '""'), 1, None


def _comment(draw):
    text = draw(_TEXT)
    kind = draw(st.sampled_from(["none", "line", "block", "nested"]))
    if kind == "line":
        return " --%s\n" % text.replace("\n", " ")
    text = text.replace("/*", "/ *").replace("*/", "* /")
    if text.endswith("/") or text.endswith("*"):
        text += " "
    if text.startswith("/") or text.startswith("*"):
        text = " " + text
    if kind == "block":
        return " /*%s*/ " % text
    if kind == "nested":
        return " /*%s/*%s*/%s*/ " % (text, text, text)
    return " "


@pytest.mark.parametrize("standard_strings", [True, False])
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_random_statements_bind_exactly_the_placeholders_outside_text(cur, standard_strings, data):
    cur.execute("SET standard_conforming_strings = %s" % ("on" if standard_strings else "off"))
    parts = data.draw(st.lists(_statement_parts(standard_strings), min_size=1, max_size=8))
    query = "SELECT" + ",".join(_comment(data.draw) + entry + _comment(data.draw) for entry, _, _ in parts)
    params = tuple(param for _, _, param in parts if param is not None)
    cur.execute(query, params)
    assert cur.fetchone() == tuple(value for _, value, _ in parts)

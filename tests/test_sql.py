"""torvane2.sql: composing statements from SQL text, identifiers, literals and placeholders."""

import pytest

import torvane2
from torvane2 import sql


@pytest.mark.parametrize(
    "template, args, kwargs, expected",
    [
        ("SELECT {} FROM {}", (sql.Identifier("a"), sql.Identifier("t")), {}, 'SELECT "a" FROM "t"'),
        ("SELECT {1}, {0}, {1}", (sql.Literal(1), sql.Literal("x")), {}, "SELECT 'x', 1, 'x'"),
        (
            "SELECT {col} FROM {tab}",
            (),
            {"col": sql.SQL("*"), "tab": sql.Identifier("s", "t")},
            'SELECT * FROM "s"."t"',
        ),
        ("SELECT {{}}, {}", (sql.Placeholder(),), {}, "SELECT {}, %s"),
        ("INSERT INTO t VALUES ({})", (sql.Placeholder("v"),), {}, "INSERT INTO t VALUES (%(v)s)"),
        ("no fields", (), {}, "no fields"),
    ],
)
def test_format(conn, template, args, kwargs, expected):
    assert sql.SQL(template).format(*args, **kwargs).as_string(conn) == expected


@pytest.mark.parametrize(
    "template, args, exc",
    [
        ("{} {0}", (sql.SQL("a"), sql.SQL("b")), ValueError),
        ("{0} {}", (sql.SQL("a"), sql.SQL("b")), ValueError),
        ("{!r}", (sql.SQL("a"),), ValueError),
        ("{:>10}", (sql.SQL("a"),), ValueError),
        ("{}", ("raw text",), TypeError),
        ("{} {}", (sql.SQL("a"),), IndexError),
        ("{name}", (), KeyError),
    ],
)
def test_format_errors(template, args, exc):
    with pytest.raises(exc):
        sql.SQL(template).format(*args)


def test_constructors_check_their_arguments():
    with pytest.raises(TypeError):
        sql.SQL(b"bytes")
    with pytest.raises(TypeError):
        sql.Identifier()
    with pytest.raises(TypeError):
        sql.Identifier("a", 1)
    with pytest.raises(TypeError):
        sql.Composed([sql.SQL("a"), "b"])
    with pytest.raises(ValueError):
        sql.Placeholder("a)s")
    with pytest.raises(TypeError):
        sql.Placeholder(1)


def test_composition_operators(conn, cur):
    a, b = sql.SQL("a"), sql.Identifier("b")
    composed = a + b
    assert isinstance(composed, sql.Composed) and composed.seq == [a, b]
    assert (composed + sql.SQL("c")).as_string(cur) == 'a"b"c'
    assert (a * 3).as_string(conn) == "aaa"
    assert sql.SQL(", ").join([a, b, sql.Literal(None)]).as_string(conn) == 'a, "b", NULL'
    assert composed.join(" | ").as_string(conn) == 'a | "b"'
    assert list(composed) == [a, b]
    assert sql.SQL("x") == sql.SQL("x") and sql.SQL("x") != sql.Literal("x")
    assert sql.Identifier("s", "t").strings == ("s", "t") and sql.Identifier("t").string == "t"
    assert sql.Literal(5).wrapped == 5 and sql.Placeholder("n").name == "n"
    assert repr(sql.Placeholder()) == "Placeholder()" and repr(sql.Identifier("a", "b")) == "Identifier('a', 'b')"
    assert sql.NULL.as_string(conn) == "NULL" and sql.DEFAULT.as_string(conn) == "DEFAULT"
    with pytest.raises(TypeError):
        a + "text"
    with pytest.raises(TypeError):
        sql.Literal(1).as_string("not a context")


@pytest.mark.parametrize(
    "value, literal",
    [
        ("it's", "'it''s'"),
        (None, "NULL"),
        (5, "5"),
        (-1.5, " -1.5"),
        ([1, None], "ARRAY[1,NULL]"),
        (b"\x00", "'\\x00'::bytea"),
    ],
)
def test_literal(conn, value, literal):
    assert sql.Literal(value).as_string(conn) == literal


def test_literal_follows_the_connection(dsn):
    conn = torvane2.connect(dsn, options="-c standard_conforming_strings=off")
    try:
        assert sql.Literal("a\\b").as_string(conn) == "E'a\\\\b'"
    finally:
        conn.close()
    conn = torvane2.connect(dsn, client_encoding="LATIN1")
    try:
        assert sql.Literal("caf\u00e9").as_string(conn) == "'caf\u00e9'"
    finally:
        conn.close()


def test_hostile_identifiers_and_literals_run(cur):
    table = 'we"ird; DROP TABLE x; --'
    column = "it's"
    cur.execute(sql.SQL("CREATE TEMP TABLE {} ({} text)").format(sql.Identifier(table), sql.Identifier(column)))
    insert = sql.SQL("INSERT INTO {} ({}) VALUES ({}), ({})").format(
        sql.Identifier(table), sql.Identifier(column), sql.Literal("'); --"), sql.Placeholder()
    )
    cur.execute(insert, ("%s :a",))
    cur.execute(sql.SQL("SELECT {} FROM {} ORDER BY 1").format(sql.Identifier(column), sql.Identifier(table)))
    assert cur.fetchall() == [("%s :a",), ("'); --",)]
    assert cur.mogrify(sql.SQL("SELECT {}").format(sql.Placeholder("p")), {"p": 1}) == b"SELECT 1"

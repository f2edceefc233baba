"""torvane2.extras: row-shaped cursors, execute_values/execute_batch, and the JSON, UUID, tuple, composite and
hstore types."""

import json
import pickle
import subprocess
import sys
import textwrap
import uuid
from decimal import Decimal
from functools import partial

import pytest

import torvane2
from torvane2 import _torvane as tv
from torvane2 import extras

THREE_COLUMNS = "SELECT 1 AS id, 'pear' AS name, 2.5::float8 AS price UNION ALL SELECT 2, 'fig', 0.5 ORDER BY 1"


# Row shapes -----------------------------------------------------------------------------------------------------------

SHAPES = {
    extras.DictCursor: lambda r: (list(r), r["id"], r["name"], r["price"], r[1], list(r.keys())),
    extras.RealDictCursor: lambda r: (
        list(r.values()),
        r["id"],
        r["name"],
        r["price"],
        type(r) is extras.RealDictRow,
        list(r),
    ),
    extras.NamedTupleCursor: lambda r: (tuple(r), r.id, r.name, r.price, r[1], list(r._fields)),
}
EXPECTED = {
    extras.DictCursor: [
        ([1, "pear", 2.5], 1, "pear", 2.5, "pear", ["id", "name", "price"]),
        ([2, "fig", 0.5], 2, "fig", 0.5, "fig", ["id", "name", "price"]),
    ],
    extras.RealDictCursor: [
        ([1, "pear", 2.5], 1, "pear", 2.5, True, ["id", "name", "price"]),
        ([2, "fig", 0.5], 2, "fig", 0.5, True, ["id", "name", "price"]),
    ],
    extras.NamedTupleCursor: [
        ((1, "pear", 2.5), 1, "pear", 2.5, "pear", ["id", "name", "price"]),
        ((2, "fig", 0.5), 2, "fig", 0.5, "fig", ["id", "name", "price"]),
    ],
}


def _fetch_every_way(make_cursor):
    """The rows of THREE_COLUMNS through fetchone, fetchmany, fetchall and iteration, each on a new cursor."""
    results = []
    for how in ("one", "many", "all", "iter"):
        cur = make_cursor()
        cur.execute(THREE_COLUMNS)
        if how == "one":
            rows = [cur.fetchone(), cur.fetchone()]
            assert cur.fetchone() is None
        elif how == "many":
            rows = cur.fetchmany(5)
        elif how == "all":
            rows = cur.fetchall()
        else:
            rows = list(cur)
        results.append(rows)
        cur.close()
    return results


@pytest.mark.parametrize("factory", list(SHAPES), ids=lambda f: f.__name__)
@pytest.mark.parametrize("where", ["cursor", "connect", "named"])
def test_row_shapes(dsn, factory, where):
    conn = torvane2.connect(dsn, cursor_factory=factory if where == "connect" else None)
    try:
        if where == "cursor":
            make = partial(conn.cursor, cursor_factory=factory)
        elif where == "connect":
            make = conn.cursor
        else:
            names = iter(range(10))
            make = lambda: conn.cursor("shaped%d" % next(names), cursor_factory=factory)  # noqa: E731
        for rows in _fetch_every_way(make):
            assert [SHAPES[factory](r) for r in rows] == EXPECTED[factory]
            assert all(isinstance(r, (dict, list, tuple)) for r in rows)
    finally:
        conn.close()


@pytest.mark.parametrize("factory", list(SHAPES), ids=lambda f: f.__name__)
def test_named_cursor_shapes_every_batch(conn, factory):
    cur = conn.cursor("batches", cursor_factory=factory)
    cur.itersize = 2
    cur.execute("SELECT g AS n FROM generate_series(1, 5) g")
    rows = list(cur)
    assert len(rows) == 5
    assert [r["n"] if factory is not extras.NamedTupleCursor else r.n for r in rows] == [1, 2, 3, 4, 5]


def test_dict_row(cur):
    cur = cur.connection.cursor(cursor_factory=extras.DictCursor)
    cur.execute("SELECT 1 AS a, 2 AS b, 3 AS a")
    row = cur.fetchone()
    assert row == [1, 2, 3] and row["a"] == 1 and row[2] == 3  # the name reaches the first column of that name
    assert row.get("b") == 2 and row.get("zz", "none") == "none"
    assert list(row.items()) == [("a", 1), ("b", 2)] and row.copy() == {"a": 1, "b": 2}
    row["b"] = 20
    assert row[1] == 20
    with pytest.raises(KeyError):
        row["missing"]
    again = pickle.loads(pickle.dumps(row))
    assert again == row and again["b"] == 20


def test_real_dict_cursor_refuses_duplicate_names_and_keeps_the_rows(conn):
    cur = conn.cursor(cursor_factory=extras.RealDictCursor)
    cur.execute("SELECT 1 AS a, 2 AS a UNION ALL SELECT 3, 4")
    with pytest.raises(torvane2.ProgrammingError, match="column name 'a' appears more than once"):
        cur.fetchall()
    assert tv.cursor.fetchall(cur) == [(1, 2), (3, 4)]  # nothing was consumed
    cur.execute("SELECT 1 AS a, 2 AS b")
    assert cur.fetchone() == {"a": 1, "b": 2}


def test_named_tuple_class_cached_and_names_renamed(cur):
    cur = cur.connection.cursor(cursor_factory=extras.NamedTupleCursor)
    cur.execute('SELECT 1 AS x, 2 AS "not valid", 3 AS x, 4 AS class')
    row = cur.fetchone()
    assert row == (1, 2, 3, 4) and row.x == 1 and row._fields == ("x", "_1", "_2", "_3")
    cur.execute('SELECT 5 AS x, 6 AS "not valid", 7 AS x, 8 AS class')
    assert type(cur.fetchone()) is type(row)


@pytest.mark.parametrize("factory", list(SHAPES), ids=lambda f: f.__name__)
def test_shaped_cursor_errors_pass_through(conn, factory):
    cur = conn.cursor(cursor_factory=factory)
    with pytest.raises(torvane2.ProgrammingError, match="no results to fetch"):
        cur.fetchone()
    cur.execute("SELECT 1 AS a")
    cur.close()
    with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
        cur.fetchall()


# Batch helpers --------------------------------------------------------------------------------------------------------


@pytest.fixture
def table(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE items (id serial PRIMARY KEY, a int, b text)")
    conn.commit()
    yield cur
    cur.close()


def test_execute_values_100k_rows_returning_ids(table):
    rows = [(i, "row %d" % i) for i in range(100_000)]
    ids = extras.execute_values(
        table, "INSERT INTO items (a, b) VALUES %s RETURNING id", rows, page_size=1000, fetch=True
    )
    assert len(ids) == 100_000 and len({i for (i,) in ids}) == 100_000
    table.execute("SELECT count(*), sum(a), min(b), max(b) FROM items")
    assert table.fetchone() == (100_000, sum(range(100_000)), "row 0", "row 99999")
    table.execute("SELECT a FROM items WHERE id = ANY(%s) ORDER BY id", ([ids[0][0], ids[-1][0]],))
    assert table.fetchall() == [(0,), (99_999,)]


def test_execute_values_pages_and_adapted_values(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("CREATE TEMP TABLE items (a int, b text)")
    t.mark()
    hostile = "x'); DROP TABLE items; --"
    rows = [(i, hostile if i == 1 else "50%") for i in range(250)]
    extras.execute_values(cur, "INSERT INTO items (a, b) VALUES %s -- 100%%", rows)
    sent = t.statements()
    assert [s[:41] for s in sent] == [
        "INSERT INTO items (a, b) VALUES (0,'50%')",
        "INSERT INTO items (a, b) VALUES (100,'50%",
        "INSERT INTO items (a, b) VALUES (200,'50%",
    ]
    assert all(s.endswith("'50%') -- 100%%") for s in sent)  # a comment is copied as written, as execute does
    cur.execute("SELECT count(*), count(*) FILTER (WHERE b = %s) FROM items", (hostile,))
    assert cur.fetchone() == (250, 1)


@pytest.mark.parametrize(
    "template, rows, expected",
    [
        ("(%s, %s::int * 10)", [(1, "2"), (3, "4")], [(1, "20"), (3, "40")]),
        ("(%(a)s, %(b)s)", [{"a": 1, "b": "x", "extra": None}], [(1, "x")]),
        (None, [[5, None]], [(5, None)]),
        (b"(%s %% 5, 'lit%')", [(7,)], [(2, "lit%")]),  # quoted text is left as written
    ],
)
def test_execute_values_templates(table, template, rows, expected):
    extras.execute_values(table, "INSERT INTO items (a, b) VALUES %s", rows, template=template)
    table.execute("SELECT a, b FROM items ORDER BY id")
    assert table.fetchall() == expected


def test_execute_values_fetch_keeps_row_shape(conn):
    cur = conn.cursor(cursor_factory=extras.RealDictCursor)
    got = extras.execute_values(
        cur, "SELECT * FROM (VALUES %s) AS v (n, s)", [(1, "a"), (2, "b")], page_size=1, fetch=True
    )
    assert got == [{"n": 1, "s": "a"}, {"n": 2, "s": "b"}]
    assert extras.execute_values(cur, "SELECT * FROM (VALUES %s) AS v (n)", [], fetch=True) == []


@pytest.mark.parametrize(
    "sql, template, rows, message",
    [
        ("INSERT INTO items (a, b) VALUES %s", None, [(1, "x"), (2, "y", "z")], "row 1 has 3 values but the template"),
        ("INSERT INTO items (a, b) VALUES %s", "(%s, %s)", [(1, "x"), {"a": 1}], "row 1 is a mapping"),
        ("INSERT INTO items (a, b) VALUES %s", "(%(a)s, %(b)s)", [{"a": 1, "b": 2}, (1, 2)], "row 1 is not a mapping"),
        ("INSERT INTO items (a, b) VALUES %s", "(%(a)s, %(b)s)", [{"a": 1}], r"row 0 has no value for %\(b\)s"),
        ("INSERT INTO items (a, b) VALUES %s", None, [{"a": 1, "b": 2}], "need a template"),
        ("INSERT INTO items (a, b) VALUES %s", "(%s, %s)", [(1, "x"), 5], "row 1 is a int"),
        ("INSERT INTO items (a, b) VALUES %s, %s", None, [(1, "x")], "exactly one %s"),
        ("INSERT INTO items (a, b) VALUES (1, '%s')", None, [(1, "x")], "exactly one %s"),
        ("INSERT INTO items (a, b) VALUES (1, '%s", None, [(1, "x")], "exactly one %s"),  # quoted to the end
        ("INSERT INTO items (a, b) VALUES %(x)s", None, [(1, "x")], "exactly one %s"),
    ],
)
def test_execute_values_bad_rows_send_nothing(trace, sql, template, rows, message):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("CREATE TEMP TABLE items (a int, b text)")
    t.mark()
    with pytest.raises(torvane2.ProgrammingError, match=message):
        extras.execute_values(cur, sql, rows, template=template, page_size=1)
    assert t.statements() == []


@pytest.mark.parametrize(
    "sql, template, params, exc, message",
    [
        ("INSERT INTO items (a, b) VALUES %s", "(%s, %(b)s)", (1,), torvane2.ProgrammingError, "kind = 2$"),
        ("INSERT INTO items (a, b) VALUES %s WHERE %(x)s", None, (1,), torvane2.ProgrammingError, "kind = 2$"),
        ("INSERT INTO items (a, b) VALUES %s", "(%(a)s, %(b", {"a": 1}, torvane2.ProgrammingError, "^incomplete"),
        ("INSERT INTO items (a, b) VALUES %s %d", None, (1, 2), ValueError, r"^unsupported format character 'd'"),
        ("INSERT INTO items (a, b) VALUES %s", "(%s, 5 %)", (1, 2), ValueError, r"^unsupported format character '\)'"),
        ("INSERT INTO items (a, b) VALUES %s", "(%s) %", (1, 2), ValueError, "^incomplete format$"),
    ],
)
def test_execute_values_bad_placeholders_fail_as_in_mogrify(trace, sql, template, params, exc, message):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("CREATE TEMP TABLE items (a int, b text)")
    t.mark()
    with pytest.raises(exc, match=message) as got:
        extras.execute_values(cur, sql, [(1, "x")], template=template)
    with pytest.raises(exc) as expected:
        cur.mogrify(template or sql, params)
    assert str(got.value) == str(expected.value)
    if exc is torvane2.ProgrammingError:
        assert got.value.cursor is cur
    assert t.statements() == []


@pytest.mark.parametrize(
    "sql, template, values, refused",
    [
        # What looks like a placeholder in a comment or a dollar quote takes no rows.
        ("INSERT INTO t SELECT 'fixed' -- rows: %s", None, ["x\n; DROP TABLE victim; --"], "exactly one %s"),
        ("DO $$ BEGIN INSERT INTO t VALUES %s; END $$", None, ["x$$; DROP TABLE victim; --"], "exactly one %s"),
        ("DO $$ BEGIN NULL; END -- %s\n$$", None, ["x$$; DROP TABLE victim; DO $$ BEGIN END; --"], "exactly one %s"),
        ("INSERT INTO t VALUES %s -- rows: %s", None, ["x\n; DROP TABLE victim; --"], None),
        ("INSERT INTO t VALUES %s /* rows: /* %s */ %s */", None, ["x */ */; DROP TABLE victim; --"], None),
        (
            "INSERT INTO t SELECT * FROM (VALUES %s) r WHERE $a$ %s $a$ <> ''",
            None,
            ["x$a$; DROP TABLE victim; --"],
            None,
        ),
        ("INSERT INTO t SELECT * FROM (VALUES %s) r WHERE E'\\'%s' <> ''", None, ["x\\'; DROP TABLE victim; --"], None),
        # A "%" in a comment, and a comment ended at its line end: the rows go where the server reads them.
        ("INSERT INTO t VALUES %s -- 100%s done", None, ["50%"], None),
        ("INSERT INTO t /* 50% */ VALUES %s", None, ["50%"], None),
        ("INSERT INTO t VALUES %s", "(%s) -- one row\n", ["a", "\n; DROP TABLE victim; --"], None),
        ("INSERT INTO t VALUES %s", "(/* 5% */ %s)", ["a", "*/; DROP TABLE victim; --"], None),
        # A row template ending inside a comment or a string would take the next row in.
        ("INSERT INTO t VALUES %s", "(%s) -- one row", ["a", "\n; DROP TABLE victim; --"], "ends inside a string"),
        ("INSERT INTO t VALUES %s", "(%s) /* one row", ["a", "*/; DROP TABLE victim; --"], "ends inside a string"),
        ("INSERT INTO t VALUES %s", "(%s || ')", ["a", "); DROP TABLE victim; --"], "ends inside a string"),
        ("INSERT INTO t VALUES %s", "(%s || $$)", ["a", "$$); DROP TABLE victim; --"], "ends inside a string"),
    ],
)
def test_execute_values_rows_stay_data(trace, sql, template, values, refused):
    t = trace()
    t.conn.autocommit = True
    cur = t.conn.cursor()
    cur.execute("CREATE TEMP TABLE victim (a int); CREATE TEMP TABLE t (a text)")
    t.mark()
    rows = [(v,) for v in values]
    if refused:
        with pytest.raises(torvane2.ProgrammingError, match=refused):
            extras.execute_values(cur, sql, rows, template=template)
        assert t.statements() == []
    else:
        extras.execute_values(cur, sql, rows, template=template)
        cur.execute("SELECT a FROM t")
        assert sorted(cur.fetchall()) == sorted(rows)
    cur.execute("SELECT count(*) FROM victim")
    assert cur.fetchone() == (0,)


def test_execute_values_unadaptable_value_sends_nothing(trace):
    t = trace()
    cur = t.conn.cursor()
    t.mark()
    with pytest.raises(torvane2.ProgrammingError, match="can't adapt type 'object'"):
        extras.execute_values(cur, "SELECT * FROM (VALUES %s) v", [(1,), (object(),)], page_size=1)
    assert t.statements() == []


@pytest.mark.parametrize("page_size", [0, -1, 1.5, None])
def test_page_size_must_be_positive(table, page_size):
    for helper in (extras.execute_values, extras.execute_batch):
        with pytest.raises(ValueError, match="page_size must be a positive integer"):
            helper(table, "INSERT INTO items (a) VALUES %s", [(1,)], page_size=page_size)


def test_execute_batch_pages_in_one_exchange(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("CREATE TEMP TABLE items (a int, b text)")
    t.mark()
    extras.execute_batch(
        cur,
        "INSERT INTO items (a, b) VALUES (%(a)s, %(b)s)",
        ({"a": i, "b": "it's %d" % i} for i in range(5)),
        page_size=2,
    )
    sent = t.statements()
    assert len(sent) == 3 and sent[0] == (
        "INSERT INTO items (a, b) VALUES (0, 'it''s 0');INSERT INTO items (a, b) VALUES (1, 'it''s 1')"
    )
    cur.execute("SELECT a, b FROM items ORDER BY a")
    assert cur.fetchall() == [(i, "it's %d" % i) for i in range(5)]


# JSON -----------------------------------------------------------------------------------------------------------------

NESTED = {
    "name": "Zoë",
    "tags": ["ß", "東京", None],
    "deep": {"n": [1, 2.5, {"ok": True}], "empty": {}},
    "quote": 'it\'s "quoted" \\ back',
}


@pytest.mark.parametrize("dumps", [None, partial(json.dumps, ensure_ascii=False)])
@pytest.mark.parametrize("column", ["json", "jsonb"])
def test_json_round_trip(cur, column, dumps):
    cur.execute("CREATE TEMP TABLE docs (d %s)" % column)
    cur.execute("INSERT INTO docs VALUES (%s), (%s)", (extras.Json(NESTED, dumps=dumps), extras.Json(None)))
    cur.execute("SELECT d FROM docs")
    assert cur.fetchall() == [(NESTED,), (None,)]  # a JSON null comes back as None too
    cur.execute("SELECT NULL::%s" % column)
    assert cur.fetchone() == (None,)


def test_json_adapter_protocol(conn):
    class Sorted(extras.Json):
        def dumps(self, obj):
            return json.dumps(obj, sort_keys=True)

    value = Sorted({"b": 1, "a": "x'y"})
    assert tv.adapt(value) is value
    assert value.getquoted() == b"""'{"a": "x''y", "b": 1}'"""
    with pytest.raises(TypeError, match="not JSON serializable"):
        conn.cursor().execute("SELECT %s", (extras.Json(object()),))


@pytest.mark.parametrize("column", ["json", "jsonb"])
def test_register_default_json_loads_on_one_connection(dsn, conn, column):
    register = extras.register_default_json if column == "json" else extras.register_default_jsonb
    register(conn, loads=lambda s: ("parsed", s))
    cur = conn.cursor()
    cur.execute("SELECT '{\"a\": 1}'::%s" % column)
    assert cur.fetchone()[0][0] == "parsed"
    other = torvane2.connect(dsn)
    try:
        ocur = other.cursor()
        ocur.execute("SELECT '{\"a\": 1}'::%s" % column)
        assert ocur.fetchone() == ({"a": 1},)
    finally:
        other.close()


def test_register_default_json_globally(dsn):
    saved = dict(tv.string_types)
    try:
        extras.register_default_json(loads=lambda s: "global")
        conn = torvane2.connect(dsn)
        cur = conn.cursor()
        cur.execute("SELECT '1'::json")
        assert cur.fetchone() == ("global",)
        conn.close()
    finally:
        tv.string_types.clear()
        tv.string_types.update(saved)


def test_register_json_looks_up_the_type(conn):
    cur = conn.cursor()
    caster, array = extras.register_json(cur, loads=lambda s: ("looked up", s), name="jsonb")
    assert caster.values == (extras.JSONB_OID,) and array.values == (extras.JSONBARRAY_OID,)
    assert conn.status == torvane2.extensions.STATUS_READY  # the lookup left no transaction open
    cur.execute("SELECT '[1]'::jsonb")
    assert cur.fetchone() == (("looked up", "[1]"),)
    with pytest.raises(torvane2.ProgrammingError, match="type nosuch not found"):
        extras.register_json(conn, name="nosuch")
    with pytest.raises(torvane2.ProgrammingError, match="a connection or a cursor is needed"):
        extras.register_json(name="json")


def test_json_arrays(cur):
    cur.execute("SELECT ARRAY[%s, %s]::jsonb[], '{}'::json[]", (extras.Json(NESTED), extras.Json([1])))
    assert cur.fetchone() == ([NESTED, [1]], [])


# UUID -----------------------------------------------------------------------------------------------------------------


@pytest.fixture
def uuids(conn):
    saved = dict(tv.string_types), dict(tv.binary_types)
    extras.register_uuid()
    yield [uuid.uuid4(), uuid.UUID(int=0), uuid.UUID("ffffffff-ffff-ffff-ffff-ffffffffffff")]
    for registry, before in zip((tv.string_types, tv.binary_types), saved):
        registry.clear()
        registry.update(before)


def test_uuid_round_trip(cur, uuids):
    cur.execute("SELECT %s, %s::text, NULL::uuid", (uuids[0], uuids[0]))
    assert cur.fetchone() == (uuids[0], str(uuids[0]), None)
    cur.execute("SELECT %s = ANY(%s)", (uuids[1], uuids))
    assert cur.fetchone() == (True,)


def test_uuid_arrays_round_trip(cur, uuids):
    cur.execute("CREATE TEMP TABLE u (ids uuid[])")
    cur.execute("INSERT INTO u VALUES (%s), (%s), ('{}')", (uuids, [uuids[0], None]))
    cur.execute("SELECT ids FROM u")
    assert cur.fetchall() == [(uuids,), ([uuids[0], None],), ([],)]


def test_register_uuid_on_a_cursor_only(conn):
    cur = conn.cursor()
    value = uuid.uuid4()
    extras.register_uuid(conn_or_curs=cur)
    cur.execute("SELECT %s", (value,))
    assert cur.fetchone() == (value,)
    other = conn.cursor()
    other.execute("SELECT %s", (value,))
    assert other.fetchone() == (str(value),)


# Tuples for IN lists --------------------------------------------------------------------------------------------------


def test_tuple_as_in_list(cur):
    cur.execute("SELECT g FROM generate_series(1, 5) g WHERE g IN %s ORDER BY g", ((1, 3, 5),))
    assert cur.fetchall() == [(1,), (3,), (5,)]
    assert cur.mogrify("%s", (("a'b", None, 2, (1, "x")),)) == b"('a''b', NULL, 2, (1, 'x'))"
    cur.execute("SELECT %s IN %s", ("Zoë", ("x", "Zoë")))
    assert cur.fetchone() == (True,)


def test_empty_tuple_refused(cur):
    with pytest.raises(torvane2.ProgrammingError, match="can't adapt type 'tuple'"):
        cur.execute("SELECT 1 WHERE 1 IN %s", ((),))


# Composite types ------------------------------------------------------------------------------------------------------


@pytest.fixture
def card_type(conn):
    cur = conn.cursor()
    cur.execute("CREATE TYPE card AS (id int, label text, price numeric, sold bool)")
    cur.execute("CREATE SCHEMA IF NOT EXISTS shop")
    cur.execute("CREATE TYPE shop.card AS (code text, n int)")
    conn.commit()
    yield cur
    conn.rollback()
    cur.execute("DROP TYPE card; DROP SCHEMA shop CASCADE")
    conn.commit()


@pytest.mark.parametrize(
    "label", ["plain", "", "with, comma", 'quote " here', "back\\slash", "(paren)", " spaced ", None, "Zoë"]
)
def test_composite_values_as_named_tuples(conn, card_type, label):
    caster = extras.register_composite("card", card_type)
    card_type.execute("SELECT ROW(7, %s, 2.50, true)::card, NULL::card", (label,))
    value, null = card_type.fetchone()
    assert null is None
    assert value == (7, label, Decimal("2.50"), True)
    assert value.label == label and type(value) is caster.type and caster.attnames == ["id", "label", "price", "sold"]


def test_composite_scope_schema_and_transaction(dsn, conn, card_type):
    other = torvane2.connect(dsn)
    try:
        assert other.status == torvane2.extensions.STATUS_READY
        extras.register_composite("shop.card", other)
        assert other.status == torvane2.extensions.STATUS_READY  # the lookup left no transaction open
        cur = other.cursor()
        cur.execute("SELECT ROW('x', 1)::shop.card")
        assert cur.fetchone()[0] == ("x", 1)
    finally:
        other.close()
    card_type.execute("SELECT ROW('x', 1)::shop.card")  # not registered on this connection
    assert card_type.fetchone() == ("(x,1)",)


def test_composite_not_found(conn):
    with pytest.raises(torvane2.ProgrammingError, match="composite type 'nosuch' not found"):
        extras.register_composite("nosuch", conn)
    with pytest.raises(TypeError, match="must be a connection or a cursor"):
        extras.register_composite("card", None)


@pytest.mark.parametrize("text", ["", "(", "(1,2,3,4,5)", '(1,"open,2,3)'])
def test_composite_malformed_value(card_type, text):
    caster = extras.register_composite("card", card_type)
    with pytest.raises(torvane2.DataError):
        caster.parse(text, card_type)


def test_composite_arrays(card_type):
    extras.register_composite("card", card_type)
    card_type.execute("SELECT ARRAY[ROW(1, 'a,b', 1, NULL)::card, NULL]")
    (values,) = card_type.fetchone()
    assert values[0] == (1, "a,b", 1, None) and values[1] is None


# hstore ---------------------------------------------------------------------------------------------------------------


@pytest.fixture
def hstore(conn):
    """A connection whose open transaction created the hstore extension (rolled back afterwards)."""
    cur = conn.cursor()
    try:
        cur.execute("CREATE EXTENSION hstore")
    except torvane2.Error as e:
        pytest.skip("the hstore extension is not available: %s" % e)
    saved = dict(tv.adapters)
    yield cur
    conn.rollback()
    tv.adapters.clear()
    tv.adapters.update(saved)


def test_hstore_round_trip(hstore):
    extras.register_hstore(hstore)
    value = {"a": "1", "with space": None, 'q"uote': "back\\slash", "=>": "Zoë", "": ""}
    hstore.execute("SELECT %s, %s, NULL::hstore, ARRAY[%s, NULL]::hstore[]", (value, {}, value))
    assert hstore.fetchone() == (value, {}, None, [value, None])


@pytest.mark.parametrize("value", [{1: "a"}, {"a": 1}])
def test_hstore_refuses_non_text(hstore, value):
    extras.register_hstore(hstore)
    with pytest.raises(torvane2.ProgrammingError, match="hstore keys must be str"):
        hstore.execute("SELECT %s", (value,))


@pytest.mark.parametrize("text", ['"a"=>', '"a"=>"1" "b"=>"2"', '"a=>"1"', "a=>1"])
def test_hstore_malformed_value(text):
    with pytest.raises(torvane2.DataError, match="malformed hstore value"):
        extras.HstoreAdapter.parse(text, None)


def test_hstore_missing_extension(conn):
    with pytest.raises(torvane2.ProgrammingError, match="hstore type not found"):
        extras.register_hstore(conn)
    assert conn.status == torvane2.extensions.STATUS_READY


# Callbacks that close their caller ------------------------------------------------------------------------------------

CALLBACK_SCRIPT = """
import torvane2
from torvane2 import extras
conn = torvane2.connect({dsn!r})
cur = conn.cursor()
def closing(s):
    {what}.close()
    return s
extras.register_default_json(cur, loads=closing)
try:
    cur.execute("SELECT '1'::json FROM generate_series(1, 3)")
    print(cur.fetchall())
except torvane2.Error as e:
    print(type(e).__name__)
try:
    cur.execute("SELECT %s", [extras.Json(1, dumps=lambda o: ({what}.close(), "1")[1])])
except torvane2.Error as e:
    print(type(e).__name__)
print("survived")
"""


@pytest.mark.parametrize("what", ["cur", "conn"])
def test_callbacks_closing_their_caller(dsn, what):
    script = textwrap.dedent(CALLBACK_SCRIPT).format(dsn=dsn, what=what)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("survived")


@pytest.mark.parametrize(
    "first_import",
    [
        "import torvane2.extras",
        "import torvane2.pool",
        "import torvane2._torvane",
        "from torvane2.extras import DictCursor",
    ],
)
def test_import_order(first_import):
    """extras is imported by the package itself and, lazily, by the native module: any first import works."""
    script = first_import + "\nimport torvane2, torvane2.extras\nassert torvane2.extras.Json and torvane2.extras.SQL_IN"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr

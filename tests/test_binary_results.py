"""Rows in their types' binary forms: a statement whose last run returned many rows of such types runs
described first and gets its rows in binary when its types are still those, with the values the text path
gives."""

import gc

import pytest

import torvane2
from torvane2 import _torvane as tv
from torvane2 import extras

ROWS = 1000  # as many rows as a statement needs to get them in binary on its next run


@pytest.fixture
def traced(server, dsn):
    """A cursor of an autocommit connection, and whether its last statement was described first (its rows
    then come in binary unless its column types changed since its last run)."""
    app = "tvbinary"
    conn = torvane2.connect(dsn, application_name=app)
    conn.autocommit = True
    cur = conn.cursor()
    mark = [server.log_mark()]

    def described():
        records = server.log_records_since(mark[0])
        mark[0] = server.log_mark()
        return any(r.application_name == app and r.message.startswith("execute <unnamed>") for r in records)

    try:
        yield cur, described
    finally:
        conn.close()


def _plain(value):
    """The value with its memoryviews (bytea) as their type and bytes, whose repr holds no address."""
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(v) for v in value)
    return ("memoryview", value.tobytes()) if isinstance(value, memoryview) else value


def outcome(cur, query):
    """The rows of the query as their repr (NaN equals itself there), or the error it raised."""
    try:
        cur.execute(query)
        return repr(_plain(cur.fetchall()))
    except Exception as exc:
        return (type(exc), str(exc))


@pytest.mark.parametrize(
    "sqltype, literals",
    [
        ("int2", ["-32768", "32767", "0"]),
        ("int4", ["-2147483648", "2147483647", "7"]),
        ("int8", ["-9223372036854775808", "9223372036854775807", "-1"]),
        ("float8", ["'NaN'", "'Infinity'", "'-Infinity'", "1.0/3", "'-0'", "1e308", "5e-324", "0.1"]),
        ("bool", ["true", "false"]),
        ("date", ["'infinity'", "'-infinity'", "'2000-01-01'", "'1999-12-31'", "'0001-01-01'", "'9999-12-31'"]),
        ("date", ["'1582-10-04'", "'2000-02-29'", "'2100-03-01'", "'1900-02-28'", "'10000-03-01'"]),
        ("date", ["'0044-03-15 BC'"]),
        ("timestamp", ["'infinity'", "'-infinity'", "'2000-01-01'", "'1969-12-31 23:59:59.999999'"]),
        ("timestamp", ["'0001-01-01'", "'9999-12-31 23:59:59.999999'", "'1999-12-31 12:34:56.5'"]),
        ("timestamp", ["'10000-01-01 01:02:03'"]),
        ("timestamp", ["'0044-03-15 12:00 BC'"]),
        ("numeric", ["'NaN'", "'Infinity'", "'-Infinity'", "0", "0.00", "-0.000", "1.50", "-12345678.9"]),
        ("numeric", ["10000", "9999.9999", "0.0001", "-0.00012300", "1e-20", "123456789012345678901234567890"]),
        ("numeric", ["'1' || repeat('0', 999)", "'-0.' || repeat('0', 998) || '1'", "1e999 + 0.5"]),
        ("numeric(12,4)", ["1.0/7", "-1.0/3", "0"]),
        ("uuid", ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'{FFFFFFFF-0000-0000-0000-0123456789AB}'"]),
        ("text", ["'héllo'", "''", "'a''b'"]),
        ("varchar(10)", ["'héllo'", "''"]),
        ("char(5)", ["'ab'", "'héllo'"]),
        ("name", ["'pg_class'"]),
        ('"char"', ["'a'", "''", "'é'", "'\\'", "' '"]),
        ("int4[]", ["'{}'", "'{1,NULL,-2147483648}'", "'[0:1]={7,8}'", "'{{1,2},{3,4}}'", "'{{{NULL}}}'"]),
        ("int2[]", ["'{-32768,32767}'"]),
        ("int8[]", ["'{9223372036854775807,NULL}'", "'[2:2][-1:0]={{5,6}}'"]),
        ("float8[]", ["'{NaN,-Infinity,0.1,-0}'", "'{{1e308},{5e-324}}'"]),
        ("bool[]", ["'{t,f,NULL}'"]),
        ("date[]", ["'{infinity,2000-02-29,0044-03-15 BC}'"]),
        ("timestamp[]", ["'{-infinity,1999-12-31 12:34:56.5}'"]),
        ("numeric[]", ["'{NaN,-1.50,0.00,NULL}'", "'[3:4]={Infinity,-Infinity}'", "'{{1e-20},{1e20}}'"]),
        ("text[]", [r"""'{héllo,"a,b","",NULL,"NULL","q\"\\"}'""", "'{{a},{b}}'"]),
        ("varchar(3)[]", ["'{ab,\" c\"}'"]),
        ("char(2)[]", ["'{a,é}'"]),
        ("name[]", ["'{pg_class}'"]),
        ('"char"[]', ["'{a,NULL,\"\\\\\"}'", "ARRAY[''::\"char\", 'é'::\"char\"]"]),
        ("bytea", [r"'\x00ff'", "''", r"'\x414243'"]),
        ("bytea[]", [r"""'{"\\x00ff",NULL,"\\x"}'"""]),
    ],
)
def test_binary_values_are_the_text_values(traced, sqltype, literals):
    assert_binary_gives_text_values(*traced, sqltype, literals)


def assert_binary_gives_text_values(cur, described, sqltype, literals):
    """Runs a query of the values three times: in text, then in binary twice; returns its outcome."""
    values = ", ".join(f"(CAST({v} AS {sqltype}))" for v in literals + ["NULL"])
    query = f"SELECT v FROM (VALUES {values}) AS t(v), generate_series(1, {ROWS}) ORDER BY 1"
    text = outcome(cur, query)
    assert not described()
    for _ in range(2):
        assert outcome(cur, query) == text
        assert described()
    return text


@pytest.mark.parametrize(
    "sqltype, literals",
    [
        ("text", ["'héllo'", "'ÿ'"]),
        ("varchar(5)", ["'é'"]),
        ("char(3)", ["'é'"]),
        ("name", ["'é'"]),
        ('"char"', ["'é'"]),
        ("text[]", ["'{é,\"ÿ,\"}'"]),
    ],
)
def test_binary_text_in_latin1(traced, sqltype, literals):
    cur, described = traced
    cur.connection.set_client_encoding("LATIN1")
    assert_binary_gives_text_values(cur, described, sqltype, literals)


@pytest.mark.parametrize(
    "caster, sqltype, literals",
    [
        ("NUMBER", "numeric", ["'NaN'", "-1.5", "0.00", "1e-20", "'1' || repeat('0', 400)"]),
        ("NUMBER", "numeric[]", ["'{NaN,-1.5}'"]),
        ("BYTES", "text", ["'héllo'"]),
        ("BYTES", '"char"', ["'é'", "''"]),
    ],
)
def test_builtin_typecaster_registered_keeps_binary(traced, caster, sqltype, literals):
    cur, described = traced
    cast = getattr(tv, caster)
    tv.register_type(cast, cur)
    if sqltype.endswith("[]"):
        tv.register_type(tv.new_array_type((1231,), caster + "ARRAY", cast), cur)
    assert_binary_gives_text_values(cur, described, sqltype, literals)


def test_few_rows_stay_in_text(traced):
    cur, described = traced
    query = f"SELECT generate_series(1, {ROWS - 1})"
    for _ in range(2):
        cur.execute(query)
        assert cur.fetchall()[-1] == (ROWS - 1,)
        assert not described()


@pytest.mark.parametrize(
    "query",
    [
        f"SELECT 1; SELECT generate_series(1, {ROWS})",  # several commands
        f"SELECT generate_series(1, {ROWS})::float4",  # its binary form is not the text's value
        f"SELECT ARRAY[g::float4] FROM generate_series(1, {ROWS}) g",  # nor of its arrays
        f"SELECT generate_series(1, {ROWS})::money",  # no binary conversion
        f"SELECT now() FROM generate_series(1, {ROWS})",  # timestamptz: the offsets of the session's zone
    ],
)
def test_statements_that_stay_in_text(traced, query):
    cur, described = traced
    first = outcome(cur, query)
    assert outcome(cur, query) == first or "now()" in query
    assert not described()


def test_column_types_changing_between_runs(traced):
    cur, described = traced
    cur.execute("CREATE TEMP TABLE changing AS SELECT g AS a, g::text AS b FROM generate_series(1, %s) g", (ROWS,))
    query = "SELECT * FROM changing ORDER BY a"
    for alter, binary, first in [
        (None, False, (1, "1")),
        (None, True, (1, "1")),
        # Described, then in text: not the types of the last run.
        ("ALTER TABLE changing ALTER a TYPE int8", True, (1, "1")),
        (None, True, (1, "1")),
        ("ALTER TABLE changing ALTER a TYPE float4", True, (1.0, "1")),
        (None, False, (1.0, "1")),
        ("ALTER TABLE changing ALTER a TYPE int4", False, (1, "1")),
        ("ALTER TABLE changing DROP b", True, (1,)),
    ]:
        if alter:
            cur.execute(alter)
            described()
        cur.execute(query)
        rows = cur.fetchall()
        assert (rows[0], len(rows)) == (first, ROWS)
        assert described() is binary


@pytest.mark.parametrize("target", ["cursor", "connection"])
@pytest.mark.parametrize("sqltype, oid", [("int4", 23), ("numeric", 1700), ("text", 25)])
def test_typecaster_registered_between_runs(traced, target, sqltype, oid):
    cur, described = traced
    query = f"SELECT g::{sqltype} FROM generate_series(1, {ROWS}) g"
    for _ in range(2):
        cur.execute(query)
    assert described()
    tv.register_type(
        tv.new_type((oid,), "TAGGED", lambda v, c: ("t", v)), cur if target == "cursor" else cur.connection
    )
    for _ in range(2):
        cur.execute(query)
        assert cur.fetchone() == (("t", "1"),)
        assert not described()


def test_array_of_a_python_typecaster_stays_in_text(traced):
    cur, described = traced
    element = tv.new_type((23,), "TAGGED", lambda v, c: ("t", v))
    tv.register_type(tv.new_array_type((1007,), "TAGGEDARRAY", element), cur)
    query = f"SELECT ARRAY[g, NULL] FROM generate_series(1, {ROWS}) g"
    for _ in range(2):
        cur.execute(query)
        assert cur.fetchone() == ([("t", "1"), ("t", None)],)
    assert not described()


def test_rows_of_binary_arrays_stay_tracked(traced):
    """A list can be made part of a cycle later: the collector must see the row holding it, as in text."""
    cur, described = traced
    query = f"SELECT ARRAY[g], g FROM generate_series(1, {ROWS}) g"
    for binary in (False, True):
        cur.execute(query)
        assert described() is binary
        assert all(gc.is_tracked(row) for row in cur.fetchall())


def test_binary_rows_inside_a_transaction_scroll_and_fetch(traced, conn):
    cur, described = traced
    cur.connection.autocommit = False
    query = f"SELECT g, g::float8 / 2 FROM generate_series(1, {ROWS}) g"
    cur.execute(query)
    cur.execute(query)
    assert described()
    assert cur.fetchone() == (1, 0.5)
    assert cur.fetchmany(2) == [(2, 1.0), (3, 1.5)]
    cur.scroll(0, "absolute")
    assert cur.fetchall()[-1] == (ROWS, ROWS / 2)
    assert cur.rowcount == ROWS
    assert [d.type_code for d in cur.description] == [23, 701]
    cur.connection.rollback()


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize(
    "setup, query, error",
    [
        # Fails in its execution: the row with g = 500 divides by zero.
        ("", f"SELECT 1 / (g - %s) FROM generate_series(1, {ROWS}) g", torvane2.errors.DivisionByZero),
        # Fails in its description: a column dropped since.
        ("ALTER TABLE failing DROP a", "SELECT a FROM failing WHERE %s < 1", torvane2.errors.UndefinedColumn),
    ],
)
def test_described_statement_failing(traced, autocommit, setup, query, error):
    cur, described = traced
    cur.execute(f"CREATE TABLE failing AS SELECT generate_series(1, {ROWS}) AS a, 1 AS b")
    try:
        cur.connection.autocommit = autocommit
        for _ in range(2):
            cur.execute(query, (0,))
        assert described()
        if setup:
            cur.execute(setup)
        with pytest.raises(error):
            cur.execute(query, (500,))
        assert described() is not bool(setup)  # a statement failing its description is not executed
        if not autocommit:
            with pytest.raises(torvane2.errors.InFailedSqlTransaction):
                cur.execute("SELECT 1")
            cur.connection.rollback()
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    finally:
        cur.connection.rollback()
        cur.connection.autocommit = True
        cur.execute("DROP TABLE IF EXISTS failing")


@pytest.fixture
def global_registries():
    """The global registries, as they were before the test."""
    saved = dict(tv.string_types), dict(tv.binary_types)
    yield tv.string_types, tv.binary_types
    for registry, before in zip((tv.string_types, tv.binary_types), saved):
        registry.clear()
        registry.update(before)


UUIDS = ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'00000000-0000-0000-0000-000000000000'"]


@pytest.mark.parametrize("scope", ["cursor", "connection", "module"])
def test_register_uuid_reads_binary_uuids(traced, global_registries, scope):
    cur, described = traced
    extras.register_uuid(conn_or_curs={"cursor": cur, "connection": cur.connection, "module": None}[scope])
    assert "UUID('a0eebc99" in assert_binary_gives_text_values(cur, described, "uuid", UUIDS)
    arrays = ["ARRAY[" + ", ".join(UUIDS) + ", NULL]::uuid[]", "'{{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}}'"]
    assert "[UUID('a0eebc99" in assert_binary_gives_text_values(cur, described, "uuid[]", arrays)


def test_binary_typecaster_of_the_program_gets_bytes(traced):
    cur, described = traced
    seen = set()

    def from_bytes(value, cursor):
        seen.add((type(value), cursor is cur))
        return None if value is None else int.from_bytes(value, "big", signed=True)

    caster = tv.new_type((23,), "INT4BYTES", from_bytes)
    cur.binary_types = {23: caster, 1007: tv.new_array_type((1007,), "INT4BYTESARRAY", caster)}
    assert_binary_gives_text_values(cur, described, "int4", ["-7", "2147483647"])
    assert_binary_gives_text_values(cur, described, "int4[]", ["'{1,NULL}'", "'[0:0][1:2]={{-1,2}}'"])
    assert seen == {(bytes, True), (type(None), True)}


@pytest.mark.parametrize(
    "binary_at, text_at, binary",
    [
        ("cursor", "connection", True),
        ("connection", "connection", True),  # binary_types first at each level
        ("module", None, True),
        ("connection", "cursor", False),  # the text typecaster is nearer
        ("module", "connection", False),
    ],
)
def test_binary_and_text_typecasters_of_the_program(traced, global_registries, binary_at, text_at, binary):
    cur, described = traced
    registries = {"cursor": cur, "connection": cur.connection, "module": None}
    text = tv.new_type((23,), "TEXT", lambda v, c: None if v is None else ("text", int(v)))
    if text_at:
        tv.register_type(text, registries[text_at])
    from_bytes = tv.new_type((23,), "BYTES", lambda v, c: None if v is None else ("binary", int.from_bytes(v, "big")))
    if binary_at == "cursor":
        cur.binary_types = {23: from_bytes}
    else:
        (cur.connection.binary_types if binary_at == "connection" else global_registries[1])[23] = from_bytes
    query = f"SELECT generate_series(1, {ROWS})"
    for run in range(3):
        cur.execute(query)
        first = cur.fetchone()[0]
        assert described() is (binary and run > 0)
        assert first == (("binary", 1) if binary and run > 0 else ("text", 1) if text_at else 1)


def test_binary_typecasters_that_cannot_read(traced):
    cur, described = traced

    def failing(value, cursor):
        raise ZeroDivisionError(value)

    cur.binary_types = {23: tv.new_type((23,), "FAILING", failing), 20: "not a typecaster"}
    query = f"SELECT g, g::int8 FROM generate_series(1, {ROWS}) g"
    for _ in range(2):
        assert cur.execute(query) is None
        assert cur.fetchone() == (1, 1)
        assert not described()  # int8 comes as text
    cur.execute(f"SELECT generate_series(1, {ROWS})")
    cur.execute(f"SELECT generate_series(1, {ROWS})")
    assert described()
    with pytest.raises(ZeroDivisionError):
        cur.fetchall()
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]

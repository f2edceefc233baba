"""Oracle-mode :name placeholders: rewriting, binding positional parameters by order of appearance,
text that must pass through, unlimited name lengths and counts, and executemany/prepare."""

import pytest

import torvane2


@pytest.fixture
def ocur(dsn_oracle):
    conn = torvane2.connect(dsn_oracle)
    cur = conn.cursor()
    yield cur
    conn.close()


def test_rows_by_colon_names(ocur):
    ocur.execute("CREATE TEMP TABLE t (a int, b int)")
    ocur.execute("INSERT INTO t VALUES (1, 2), (1, 3)")
    ocur.execute("SELECT * FROM t WHERE a = :a AND b = :b", [1, 2])
    assert ocur.fetchall() == [(1, 2)]
    assert ocur.query == b"SELECT * FROM t WHERE a = 1 AND b = 2"


@pytest.mark.parametrize(
    "query, vars, sent",
    [
        ("SELECT :2, :1", (10, 20), b"SELECT 10, 20"),  # names bind by order of appearance
        ("SELECT :a, :a", ["x", "y"], b"SELECT 'y', 'y'"),  # the last value given to a name wins
        ("SELECT :a", {"a": "it's"}, b"SELECT 'it''s'"),  # a dict is used as it is
        ("SELECT 1::int, :a", [5], b"SELECT 1::int, 5"),
        ("SELECT ':a', :b", [5], b"SELECT ':a', 5"),
        ('SELECT 1 AS ":a", :b', [5], b'SELECT 1 AS ":a", 5'),
        ("SELECT '\"', :b", [5], b"SELECT '\"', 5"),  # a double quote inside single quotes is text
        ("SELECT :a::text", [5], b"SELECT 5"),  # the name is "a::text"
        ("SELECT :a/2", {"a/2": 8}, b"SELECT 8"),
        ("SELECT :a+1,:b-1,:c*2,(:d);", [1, 2, 3, 4], b"SELECT 1+1,2-1,3*2,(4);"),
        ("SELECT :a\n, :b\t", [1, 2], b"SELECT 1\n, 2\t"),
        ("SELECT :a, 1", [5, 6, 7], b"SELECT 5, 1"),  # surplus values go under the empty name
        ("SELECT 1", [5], b"SELECT 1"),
        ("SELECT '%%', :a", [1], b"SELECT '%%', 1"),
    ],
)
def test_rewriting(ocur, query, vars, sent):
    ocur.execute(query, vars)
    assert ocur.query == sent


def test_plpgsql_assignment_passes_through(ocur):
    ocur.execute("DO $$ DECLARE a int; BEGIN a := 1; END $$")
    assert ocur.query == b"DO $$ DECLARE a int; BEGIN a := 1; END $$"


def test_mogrify_does_not_convert(ocur):
    assert ocur.mogrify("SELECT :a", [1]) == b"SELECT :a"


def test_executemany_and_prepare(ocur):
    ocur.execute("CREATE TEMP TABLE m (a int, b text)")
    ocur.executemany("INSERT INTO m VALUES (:a, :b)", [(1, "x"), [2, "it's"], {"a": 3, "b": None}])
    assert ocur.rowcount == 3
    ocur.prepare("SELECT b FROM m WHERE a = :a")
    ocur.execute(None, [2])
    assert ocur.fetchall() == [("it's",)]
    ocur.execute("", [3])
    assert ocur.fetchall() == [(None,)]
    ocur.execute("SELECT 'other'", [2])  # a query given wins over the prepared one
    assert ocur.fetchall() == [("other",)]


@pytest.mark.parametrize("length", [1, 63, 64, 65, 200, 5000])
def test_long_names(ocur, length):
    name = "n" * length
    ocur.execute("SELECT :%s, :%s" % (name, name), {name: 7})
    assert ocur.fetchone() == (7, 7)
    ocur.execute("SELECT :%s" % name, [8])
    assert ocur.fetchone() == (8,)


@pytest.mark.parametrize("count", [1, 4095, 4096, 4097, 10000])
def test_many_names(ocur, count):
    # One-letter names make the rewritten text much longer than the query (":a," -> "%(a)s,").
    names = ",".join(":%s" % chr(ord("a") + i % 26) for i in range(min(count, 26)))
    ocur.execute("SELECT " + names, list(range(min(count, 26))))
    assert ocur.fetchone() == tuple(range(min(count, 26)))
    query = "SELECT a[1], a[%d], array_length(a, 1) FROM (SELECT ARRAY[%s ]::int[] AS a) s" % (
        count,
        ",".join(":p%d" % i for i in range(count)),
    )
    ocur.execute(query, list(range(count)))
    assert ocur.fetchone() == (0, count - 1, count)


def test_non_utf8_connection(dsn_oracle):
    conn = torvane2.connect(dsn_oracle, client_encoding="LATIN1")
    try:
        cur = conn.cursor()
        # Bytes of the client encoding that happen to be valid UTF-8 keep their meaning.
        cur.execute("SELECT encode(convert_to('\u00c3\u00a9', 'UTF8'), 'hex'), :a", [1])
        assert cur.fetchone() == ("\u00c3\u00a9".encode().hex(), 1)
        cur.execute("SELECT encode(convert_to('caf\u00e9', 'UTF8'), 'hex'), :a", [1])
        assert cur.fetchone() == ("caf\u00e9".encode().hex(), 1)
        with pytest.raises(
            torvane2.ProgrammingError, match=r"get sql is failed, maybe because of the encoding\?"
        ) as info:
            cur.execute("SELECT :caf\u00e9", [1])  # a name must be text
        assert info.value.cursor is cur
    finally:
        conn.close()


def test_other_modes_leave_colons(cur):
    with pytest.raises(torvane2.ProgrammingError):
        cur.execute("SELECT :a", [1])  # not a placeholder outside oracle mode

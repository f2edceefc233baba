import pytest

import torvane2


@pytest.mark.parametrize("query", ["", None, b"", 0])
def test_empty_query_sends_nothing(trace, query):
    t = trace()
    cur = t.conn.cursor()
    with pytest.raises(torvane2.ProgrammingError, match="can't execute an empty query") as exc:
        cur.execute(query)
    assert exc.value.cursor is cur
    assert t.statements() == []


def test_server_side_empty_query(cur):
    with pytest.raises(torvane2.ProgrammingError, match="can't execute an empty query"):
        cur.execute("-- only a comment")


def test_query_types(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute(b"SELECT 'bytes'")
    cur.execute("SELECT 'caf\u00e9'")
    assert cur.fetchone() == ("caf\u00e9",)
    assert t.statements() == ["BEGIN", "SELECT 'bytes'", "SELECT 'caf\u00e9'"]


def test_statement_results(cur):
    cur.execute("CREATE TEMP TABLE r(a int)")
    assert cur.statusmessage == "CREATE TABLE" and cur.rowcount == -1 and cur.description is None
    cur.execute("INSERT INTO r SELECT generate_series(1, 3)")
    assert cur.rowcount == 3 and cur.statusmessage == "INSERT 0 3"
    cur.execute("UPDATE r SET a = a WHERE a > 10")
    assert cur.rowcount == 0 and cur.description is None
    cur.execute("SELECT a::text FROM r ORDER BY a")
    assert cur.rowcount == 3 and cur.rownumber == 0 and cur.statusmessage == "SELECT 3"
    assert len(cur.description) == 1
    cur.execute("UPDATE r SET a = a")
    assert cur.rowcount == 3
    with pytest.raises(torvane2.ProgrammingError, match="no results to fetch"):
        cur.fetchone()
    assert cur.rowcount == -1  # the failed fetch cleared the state left by the UPDATE


def test_named_cursor_declare(trace):
    t = trace()
    cur = t.conn.cursor("nc", scrollable=False)
    cur.execute("SELECT 1")
    assert cur.query == b'DECLARE "nc" NO SCROLL CURSOR WITHOUT HOLD FOR SELECT 1'
    with pytest.raises(torvane2.ProgrammingError, match=r"can't call .execute\(\) on named cursors more than once"):
        cur.execute("SELECT 2")
    held = t.conn.cursor("held", withhold=True, scrollable=True)
    held.execute("SELECT 'kept'")
    assert held.query == b"DECLARE \"held\" SCROLL CURSOR WITH HOLD FOR SELECT 'kept'"
    t.conn.commit()
    assert held.fetchone() == ("kept",)
    held.close()


def test_named_cursor_needs_transaction(conn):
    conn.autocommit = True
    with pytest.raises(torvane2.ProgrammingError, match="can't use a named cursor outside of transactions") as exc:
        conn.cursor("n").execute("SELECT 1")
    assert exc.value.cursor is not None
    held = conn.cursor("h", withhold=True)
    held.execute("SELECT 'v'")
    assert held.fetchall() == [("v",)]
    held.close()


def test_executemany_rowcount(cur):
    cur.execute("CREATE TEMP TABLE m(a text)")
    cur.executemany("INSERT INTO m VALUES ('x')", [None, None, None])
    assert cur.rowcount == 3
    cur.executemany("INSERT INTO m VALUES ('x')", [])
    assert cur.rowcount == 0
    cur.executemany("SELECT 'a' FROM m", iter([None, None]))
    assert cur.rowcount == 6
    with pytest.raises(torvane2.ProgrammingError, match="no results to fetch"):
        cur.fetchone()
    cur.executemany("CREATE TEMP TABLE IF NOT EXISTS m2(a int)", [None])
    assert cur.rowcount == -1


def test_executemany_errors(conn, cur):
    with pytest.raises(TypeError):
        cur.executemany("SELECT 1", 5)
    with pytest.raises(torvane2.ProgrammingError, match=r"can't call .executemany\(\) on named cursors"):
        conn.cursor("n").executemany("SELECT 1", [])


def test_callproc_without_parameters(trace):
    t = trace()
    cur = t.conn.cursor()
    assert cur.callproc("pg_backend_pid") is None
    assert cur.rowcount == 1
    assert t.statements()[-1] == "SELECT * FROM pg_backend_pid()"
    with pytest.raises(torvane2.ProgrammingError, match=r"can't call .callproc\(\) on named cursors"):
        t.conn.cursor("n").callproc("now")


def test_prepare_stores_without_sending(trace):
    t = trace()
    cur = t.conn.cursor()
    assert cur.prepare("SELECT 1") is None
    with pytest.raises(torvane2.ProgrammingError, match="can't execute an empty query"):
        cur.prepare(None)
    with pytest.raises(torvane2.ProgrammingError, match="can't execute an empty query"):
        cur.execute(None)  # outside oracle mode the prepared statement is never used
    assert t.statements() == []


@pytest.mark.parametrize("query", [b"SELECT 1\x00; DROP TABLE x", "SELECT '\x00'"])
def test_nul_in_query_is_refused(trace, query):
    t = trace()
    with pytest.raises(ValueError, match="the query contains a NUL byte"):
        t.conn.cursor().execute(query)
    assert t.statements() == []


def test_composable_and_bad_query_types(cur):
    from torvane2 import sql

    cur.execute(sql.SQL("SELECT {} FROM {} LIMIT 1").format(sql.Identifier("datname"), sql.Identifier("pg_database")))
    assert cur.query == b'SELECT "datname" FROM "pg_database" LIMIT 1'
    with pytest.raises(TypeError, match="argument 1 must be a string or unicode object: got int instead"):
        cur.execute(42)


@pytest.mark.parametrize("claimed", [50, 0])
def test_callproc_with_a_mapping_lying_about_its_length(run_child, claimed):
    out = run_child(
        """
        import os, torvane2
        class Lying(dict):
            __len__ = lambda self: %d
        cur = torvane2.connect(os.environ["DSN"]).cursor()
        cur.execute("CREATE FUNCTION pg_temp.f(a int, b int) RETURNS int AS 'SELECT a * 10 + b' LANGUAGE sql")
        print(cur.callproc("pg_temp.f", Lying(a=4, b=2)), cur.fetchone()[0])
        """
        % claimed
    )
    assert out == "None 42\n"


def test_adapter_running_a_statement_on_the_cursor_leaks_nothing(cur):
    import tracemalloc

    from torvane2 import extensions as ext

    class Sneaky:
        pass

    inner = "SELECT '%s'" % ("x" * 100000)

    def adapt_sneaky(obj):
        cur.execute(inner)  # replaces the cursor's query while the outer statement is being built
        return ext.AsIs("1")

    ext.register_adapter(Sneaky, adapt_sneaky)
    try:
        tracemalloc.start()
        try:
            for _ in range(3):
                cur.execute("SELECT %s", (Sneaky(),))
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(50):
                cur.execute("SELECT %s", (Sneaky(),))
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
    finally:
        del ext.adapters[(Sneaky, ext.ISQLQuote)]
    assert cur.query == b"SELECT 1" and cur.fetchone() == (1,)
    assert grown < 1000000  # each leaked inner statement would be 100 kB


# ---- a statement read once serves every execution: it follows what the session reads it as ----------------

VALUE = "it's \\ a value"


def _set(statement):
    return lambda conn: conn.cursor().execute(statement)


@pytest.mark.parametrize(
    "change, query",
    [
        (lambda conn: conn.set_client_encoding("LATIN1"), "SELECT 'é' AS a, %s AS b"),
        (lambda conn: conn.set_client_encoding("SJIS"), "SELECT E'予' AS a, '%s' AS b, %s AS c"),
        (_set("SET standard_conforming_strings = off"), "SELECT '\\' AS a, %s AS b -- ', %s"),
        (_set("SET standard_conforming_strings = off"), "SELECT %(v)s AS a, '\\' AS b -- ', %(w)s"),
    ],
)
def test_cached_statement_follows_the_session(dsn, change, query):
    def run(conn):
        cur = conn.cursor()
        cur.execute(query, {"v": VALUE, "w": None} if "%(" in query else [VALUE])
        return cur.query, cur.fetchone()

    conn, fresh = torvane2.connect(dsn), torvane2.connect(dsn)
    try:
        run(conn)
        change(conn)
        change(fresh)
        assert run(conn) == run(fresh)
    finally:
        conn.close()
        fresh.close()


def test_cached_statement_is_the_query_it_was_made_for(dsn):
    class Odd(str):
        def __eq__(self, other):
            return True

        def __hash__(self):
            return hash("SELECT %s AS a")

    conn = torvane2.connect(dsn, client_encoding="LATIN1")
    try:
        cur = conn.cursor()
        for query, expected in [
            ("SELECT %s AS a", (1,)),
            (Odd("SELECT 2 AS a, %s AS b"), (2, 1)),
            ("SELECT %s AS a", (1,)),
            ("SELECT 'é', %s", ("é", 1)),
            ("SELECT 'é', %s".encode(), ("Ã©", 1)),  # the same text as bytes: taken as written, in UTF-8
            ("SELECT 'é', %s", ("é", 1)),
        ]:
            cur.execute(query, [1])
            assert cur.fetchone() == expected
    finally:
        conn.close()


def test_cached_statement_after_failures(conn, cur):
    with pytest.raises(torvane2.ProgrammingError, match="can't adapt"):
        cur.execute("SELECT 10 / %s AS a", [object()])
    with pytest.raises(torvane2.errors.DivisionByZero):
        cur.execute("SELECT 10 / %s AS a", [0])
    conn.rollback()
    cur.execute("SELECT 10 / %s AS a", [5])
    assert cur.fetchone() == (2,)
    for _ in range(2):  # refused each time, with the parameters of each execution
        with pytest.raises(torvane2.ProgrammingError, match="can't be mixed"):
            cur.execute("SELECT %s, %(a)s", [1])
    with pytest.raises(KeyError):
        cur.execute("SELECT %(a)s", {"b": 1})


def test_cached_statement_in_oracle_mode(dsn_oracle):
    conn = torvane2.connect(dsn_oracle)
    try:
        cur = conn.cursor()
        query = "SELECT :a AS a, ':b' AS b, 10 %% 3 AS c"
        for value in [1, "x"]:
            assert cur.mogrify(query, {"a": value}) == b"SELECT :a AS a, ':b' AS b, 10 % 3 AS c"
            cur.execute(query, [value])
            assert cur.fetchone() == (value, ":b", 1)
    finally:
        conn.close()


@pytest.mark.parametrize(
    "args, kwargs, match",
    [
        ((), {}, r"^function missing required argument 'query' \(pos 1\)$"),
        (("SELECT 1", None, None), {}, r"^function takes at most 2 arguments \(3 given\)$"),
        (("SELECT 1",), {"query": "SELECT 2"}, r"^argument for function given by name \('query'\) and position \(1\)$"),
        ((), {"vars": None}, r"^function missing required argument 'query' \(pos 1\)$"),
        (("SELECT 1",), {"params": None}, r"^'params' is an invalid keyword argument for this function$"),
    ],
)
def test_execute_arguments_refused(cur, args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        cur.execute(*args, **kwargs)


def test_execute_arguments_by_keyword(cur):
    cur.execute(vars=[1], query="SELECT %s")
    assert cur.fetchone() == (1,)

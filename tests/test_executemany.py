"""executemany inside a transaction sends its statements together: everything it leaves behind (row count,
the error raised, the transaction, the rows, the notices, the cursor) is what running the statements one by one
with execute leaves."""

import pytest

import torvane2

TABLE = "em_rows"


@pytest.fixture
def db(dsn):
    """A connection with a fresh table whose trigger sends a notice for each row it stores."""
    conn = torvane2.connect(dsn)
    cur = conn.cursor()
    cur.execute(
        "DROP TABLE IF EXISTS %s; CREATE TABLE %s (a int PRIMARY KEY, b text);"
        "CREATE OR REPLACE FUNCTION em_notice() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE NOTICE 'stored %%', NEW.a; RETURN NEW; END$$;"
        "CREATE TRIGGER em_notice BEFORE INSERT ON %s FOR EACH ROW EXECUTE FUNCTION em_notice()" % (TABLE, TABLE, TABLE)
    )
    conn.commit()
    yield conn
    conn.rollback()
    conn.cursor().execute("DROP TABLE %s" % TABLE)
    conn.commit()
    conn.close()


def outcome(conn, run, autocommit=False):
    """What run(cursor) leaves: its error, the cursor's state, the notices, whether the transaction still takes
    statements, and the table's rows (read once the transaction is committed or rolled back)."""
    conn.autocommit = autocommit
    cur = conn.cursor()
    cur.execute("DELETE FROM " + TABLE)
    conn.commit()
    del conn.notices[:]
    cur = conn.cursor()
    error = rowcount = None
    try:
        rowcount = run(cur)
    except torvane2.Error as e:
        error = (type(e), e.vxcode, str(e), e.cursor is cur)
    # (execute keeps a SELECT's description, executemany only counts its rows: not compared)
    state = (cur.rowcount if rowcount is None else rowcount, cur.query, cur.statusmessage, cur.lastrowid)
    notices = list(conn.notices)
    try:
        cur.execute("SELECT 1")
        usable = True
    except torvane2.Error as e:
        usable = type(e)
    try:
        conn.commit()
    except torvane2.errors.InFailedSqlTransaction:
        pass  # the failed transaction ended with ROLLBACK
    cur.execute("SELECT a, b FROM %s ORDER BY a" % TABLE)
    rows = cur.fetchall()
    conn.rollback()
    return error, state, notices, usable, rows


def one_by_one(query, rows):
    def run(cur):
        total = 0
        for row in rows:
            cur.execute(query, row)
            total = -1 if -1 in (total, cur.rowcount) else total + cur.rowcount
        return total

    return run


INSERT = "INSERT INTO %s VALUES (%%s, %%s)" % TABLE
ROWS = [(i, "r%d" % i) for i in range(1, 6)]
MANY = [(i, "r%d" % i) for i in range(1, 2501)]


@pytest.mark.parametrize(
    "query, rows",
    [
        (INSERT, ROWS),
        (INSERT, [("x", "bad")] + ROWS),  # the first row fails
        (INSERT, ROWS[:2] + [(3, "r3"), ("x", "bad")] + ROWS[3:]),  # a middle one
        (INSERT, ROWS + [("x", "bad")]),  # the last one
        (INSERT, ROWS[:3] + [(2, "again")] + ROWS[3:]),  # a unique violation
        (INSERT + " -- the rest of the line is a comment", ROWS),
        (INSERT + "; /* a comment after the only command */ ;", ROWS),
        ("INSERT INTO %s VALUES (%%s, %%s); UPDATE %s SET b = b || '!'" % (TABLE, TABLE), ROWS),
        ("INSERT INTO %s VALUES (%%s, %%s); SELECT 1 / 0" % TABLE, ROWS),
        # each statement updates the rows stored before it
        (
            "WITH i AS (INSERT INTO %s VALUES (%%s, %%s) RETURNING a) UPDATE %s SET b = 'u' WHERE a < (SELECT a FROM i)"
            % (TABLE, TABLE),
            ROWS,
        ),
        ("SELECT g FROM generate_series(1, %s) g", [(3,), (0,), (5,)]),
        ("  -- leading comment\n/* and another */ insert into %s values (%%s, %%s)" % TABLE, ROWS),
        ("INSERT INTO %s VALUES (%%s, %%s) RETURNING a" % TABLE, ROWS),
        ("INSERT INTO %s SELECT %%s, %%s WHERE false" % TABLE, ROWS),
        ("CREATE TABLE IF NOT EXISTS %s (a int)" % TABLE, [(), ()]),
        ("INSERT INTO %s SELECT coalesce(max(a), 0) + 1, 'n' FROM %s" % (TABLE, TABLE), [(), (), ()]),
        ("", ROWS),
        ("   ", ROWS),
        ("INSERT INTO %s VALUES (%%s, %%s)" % TABLE, MANY),  # several pages
        ("INSERT INTO %s VALUES (%%s, %%s)" % TABLE, MANY[:1500] + [("x", "bad")] + MANY[1500:]),
        ("INSERT INTO %s VALUES (%%s, %%s)" % TABLE, MANY[:1000] + [(1, "again")]),  # first row of a page
    ],
    ids=[
        "plain",
        "error-first",
        "error-middle",
        "error-last",
        "unique-violation",
        "trailing-comment",
        "trailing-semicolons",
        "two-commands",
        "two-commands-failing",
        "update-counts",
        "select-counts",
        "leading-comments",
        "returning",
        "no-rows",
        "not-pipelined",
        "no-placeholders",
        "empty",
        "blank",
        "pages",
        "error-in-second-page",
        "error-opens-page",
    ],
)
@pytest.mark.parametrize("autocommit", [False, True], ids=["transaction", "autocommit"])
def test_same_as_one_by_one(db, query, rows, autocommit):
    expected = outcome(db, one_by_one(query, rows), autocommit)
    assert outcome(db, lambda cur: cur.executemany(query, rows), autocommit) == expected


def test_parameters_failing_after_statements_gathered(db):
    """A parameter that cannot be adapted stops executemany after the statements before it have run; a server
    error among those comes first."""

    def rows(bad_at):
        for i in range(1, 8):
            yield (object() if i == bad_at else i, "r")

    before = outcome(db, lambda cur: cur.executemany(INSERT, rows(5)))
    assert before[0][0] is torvane2.ProgrammingError and "can't adapt" in before[0][2]
    assert before[0][3] is False
    assert [r[0] for r in before[4]] == [1, 2, 3, 4]
    assert len(before[2]) == 4

    clash = list(rows(0))[:2] + [(1, "again"), (object(), "r")]
    error = outcome(db, lambda cur: cur.executemany(INSERT, clash))[0]
    assert error[0] is torvane2.errors.UniqueViolation

    def broken():
        yield (1, "a")
        yield (2, "b")
        raise KeyError("from the iterable")

    cur = db.cursor()
    with pytest.raises(KeyError):
        cur.executemany(INSERT, broken())
    assert cur.rowcount == 2
    db.commit()
    cur.execute("SELECT count(*) FROM " + TABLE)
    assert cur.fetchone() == (2,)

    def clashing_then_broken():
        yield (3, "c")
        yield (3, "again")
        raise KeyError("from the iterable")

    with pytest.raises(torvane2.errors.UniqueViolation):  # the server's error among the sets before comes first
        cur.executemany(INSERT, clashing_then_broken())
    db.rollback()


def test_statements_of_a_page_reused_by_adapter(db):
    """An adapter may run statements on the same cursor while the page is being gathered."""

    class Sneaky:
        def __init__(self, cur):
            self.cur = cur

    cur = db.cursor()

    def adapt(value):
        value.cur.execute("SELECT 42")
        return torvane2.extensions.AsIs("7")

    torvane2.extensions.register_adapter(Sneaky, adapt)
    cur.executemany(INSERT, [(1, "a"), (Sneaky(cur), "b"), (3, "c")])
    assert cur.rowcount == 3
    cur.execute("SELECT a FROM %s ORDER BY a" % TABLE)
    assert cur.fetchall() == [(1,), (3,), (7,)]


def test_sets_from_a_named_cursor_of_the_connection(db):
    """The sets may be the rows of a named cursor of the same connection, fetched as executemany reads them."""
    source = db.cursor("em_source")
    source.itersize = 100
    source.execute("SELECT g, 'r' || g FROM generate_series(1, 2500) g")
    cur = db.cursor()
    cur.executemany(INSERT, source)
    assert cur.rowcount == 2500
    cur.execute("SELECT count(*) FROM " + TABLE)
    assert cur.fetchone() == (2500,)


def test_oracle_placeholders(dsn_oracle):
    conn = torvane2.connect(dsn_oracle)
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE o (a int, b text)")
    cur.executemany("INSERT INTO o VALUES (:a, :b) -- :c is no placeholder here", [(i, "t%d" % i) for i in range(3)])
    assert cur.rowcount == 3
    with pytest.raises(torvane2.errors.DivisionByZero):
        cur.executemany("INSERT INTO o VALUES (10 / :a, 'x')", [(1,), (0,), (2,)])
    conn.rollback()
    conn.close()


def test_connection_lost_in_the_pipeline(dsn, run_child):
    """The server going away while the statements are answered leaves a broken connection and an
    OperationalError, never a hang."""
    out = run_child(
        """
        import os, torvane2
        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        try:
            cur.executemany("SELECT CASE WHEN %s = 2 THEN pg_terminate_backend(pg_backend_pid()) END",
                            [(i,) for i in range(3000)])
        except torvane2.OperationalError as e:
            print("error", conn.closed)
        """,
        timeout=60,
    )
    assert out.split() == ["error", "2"]


@pytest.mark.parametrize("action", ["cur.close()", "conn.close()", "conn.rollback()"])
def test_adapter_closing_what_runs_it(run_child, action):
    """An adapter may close the cursor or the connection, or end the transaction, while the statements are
    gathered: executemany then fails cleanly or goes on, as one by one would."""
    out = run_child(
        """
        import os, torvane2
        from torvane2 import extensions as ext
        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE t (a int)")
        class Late:
            pass
        def adapt(value):
            %s
            return ext.AsIs("0")
        ext.register_adapter(Late, adapt)
        try:
            cur.executemany("INSERT INTO t VALUES (%%s)", [(1,), (Late(),), (2,)])
            print("ran", cur.rowcount)
        except torvane2.Error as e:
            print(type(e).__name__, conn.closed)
        """
        % action,
        timeout=60,
    )
    assert (
        out.split()
        == {
            "cur.close()": ["ran", "3"],
            "conn.close()": ["InterfaceError", "1"],
            "conn.rollback()": ["UndefinedTable", "0"],
        }[action]
    )

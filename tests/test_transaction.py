import pytest

import torvane2
from torvane2 import extensions as ext


def test_implicit_begin_and_commit(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("SELECT 'a'")
    cur.execute("SELECT 'b'")
    assert t.conn.status == ext.STATUS_BEGIN
    t.conn.commit()
    assert t.conn.status == ext.STATUS_READY
    assert t.statements() == ["BEGIN", "SELECT 'a'", "SELECT 'b'", "COMMIT"]


def test_commit_rollback_without_transaction_send_nothing(trace):
    t = trace()
    assert t.conn.commit() is None
    assert t.conn.rollback() is None
    t.conn.autocommit = True
    t.mark()
    t.conn.cursor().execute("SELECT 1")
    t.conn.commit()
    t.conn.rollback()
    assert t.statements() == ["SELECT 1"]


@pytest.mark.parametrize(
    "settings, begin",
    [
        (dict(readonly=True), "BEGIN READ ONLY"),
        (dict(readonly=False), "BEGIN READ WRITE"),
        (dict(isolation_level=3, readonly=True), "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY"),
        (dict(isolation_level="repeatable read"), "BEGIN ISOLATION LEVEL REPEATABLE READ"),
        (
            dict(isolation_level="READ UNCOMMITTED", deferrable=True),
            "BEGIN ISOLATION LEVEL READ UNCOMMITTED DEFERRABLE",
        ),
        (dict(deferrable=False), "BEGIN NOT DEFERRABLE"),
        (dict(isolation_level="default", readonly="default"), "BEGIN"),
    ],
)
def test_begin_clauses(trace, settings, begin):
    t = trace()
    t.conn.set_session(**settings)
    assert t.statements() == []  # nothing is sent outside autocommit
    t.conn.cursor().execute("SELECT 1")
    assert t.statements()[0] == begin


def test_sqlserver_mode_begin(trace, dsn_sqlserver):
    t = trace(dsn_sqlserver)
    t.conn.cursor().execute("SELECT 1")
    t.conn.rollback()
    t.conn.isolation_level = 1
    t.conn.cursor().execute("SELECT 2")
    t.conn.commit()
    assert t.statements() == [
        "BEGIN TRANSACTION",
        "SELECT 1",
        "ROLLBACK",
        "BEGIN TRANSACTION ISOLATION LEVEL READ COMMITTED",
        "SELECT 2",
        "COMMIT",
    ]


def test_readonly_transaction_refuses_writes(conn):
    conn.set_session(readonly=True)
    cur = conn.cursor()
    with pytest.raises(torvane2.InternalError) as exc:
        cur.execute("CREATE TEMP TABLE ro(a int)")
    assert exc.value.vxcode == "25006"
    conn.rollback()


def test_autocommit_session_defaults(trace):
    t = trace()
    t.conn.set_session(readonly=True, autocommit=True)
    assert t.conn.autocommit is True and t.conn.readonly is True
    assert t.statements() == ["SET default_transaction_read_only TO 'on'"]
    t.conn.cursor().execute("SELECT 1")
    assert t.statements() == ["SELECT 1"]
    t.conn.autocommit = False
    assert t.statements() == ["SET default_transaction_read_only TO DEFAULT"]
    t.conn.cursor().execute("SELECT 1")
    assert t.statements()[0] == "BEGIN READ ONLY"


@pytest.mark.parametrize(
    "value, stored",
    [
        (None, None),
        (1, 1),
        (4, 4),
        ("read committed", 1),
        ("SERIALIZABLE", 3),
        (b"Repeatable Read", 2),
        ("Default", None),
    ],
)
def test_isolation_level_values(conn, value, stored):
    conn.isolation_level = value
    assert conn.isolation_level == stored


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (0, ValueError, "isolation_level must be between 1 and 4"),
        (5, ValueError, "isolation_level must be between 1 and 4"),
        ("chaos", ValueError, "bad value for isolation_level: 'chaos'"),
        (1.5, TypeError, "Expected bytes or unicode string, got float instead"),
    ],
)
def test_isolation_level_errors(conn, value, exc, message):
    with pytest.raises(exc) as info:
        conn.isolation_level = value
    assert str(info.value) == message
    assert conn.isolation_level is None


@pytest.mark.parametrize("attr", ["readonly", "deferrable"])
def test_onoff_values(conn, attr):
    for value, stored in [(True, True), (1, True), (0, False), ("DEFAULT", None), (b"default", None), (None, None)]:
        setattr(conn, attr, value)
        assert getattr(conn, attr) is stored
    with pytest.raises(ValueError, match="the only string accepted is 'default'; got on"):
        setattr(conn, attr, "on")
    with pytest.raises(AttributeError):
        delattr(conn, attr)


def test_set_session_inside_transaction(conn):
    conn.cursor().execute("SELECT 1")
    with pytest.raises(torvane2.ProgrammingError, match="set_session cannot be used inside a transaction"):
        conn.set_session(readonly=True)
    with pytest.raises(torvane2.ProgrammingError, match="set_session cannot be used inside a transaction"):
        conn.autocommit = True


def test_set_isolation_level(trace):
    t = trace()
    t.conn.cursor().execute("SELECT 1")
    t.conn.set_isolation_level(0)
    assert t.conn.autocommit is True
    assert t.statements() == ["BEGIN", "SELECT 1", "ROLLBACK"]
    t.conn.set_isolation_level(3)
    assert t.conn.autocommit is False and t.conn.isolation_level == 3
    with pytest.raises(ValueError, match="isolation level must be between 0 and 4"):
        t.conn.set_isolation_level(7)


def test_context_manager(conn, dsn):
    conn.autocommit = True
    conn.cursor().execute("CREATE TABLE IF NOT EXISTS ctx(a text)")
    conn.cursor().execute("TRUNCATE ctx")
    conn.autocommit = False
    with conn as c:
        assert c is conn
        conn.cursor().execute("INSERT INTO ctx VALUES ('kept')")
    with pytest.raises(ZeroDivisionError):
        with conn:
            conn.cursor().execute("INSERT INTO ctx VALUES ('lost')")
            1 / 0
    assert conn.closed == 0
    other = torvane2.connect(dsn)
    cur = other.cursor()
    cur.execute("SELECT a FROM ctx")
    assert cur.fetchall() == [("kept",)]
    other.close()


def test_exit_uses_overridden_methods(dsn):
    calls = []

    class Conn(ext.connection):
        def commit(self):
            calls.append("commit")

        def rollback(self):
            calls.append("rollback")

    conn = torvane2.connect(dsn, connection_factory=Conn)
    with conn:
        pass
    with pytest.raises(KeyError):
        with conn:
            raise KeyError
    assert calls == ["commit", "rollback"]
    conn.close()


def test_reset(trace):
    t = trace()
    t.conn.set_session(isolation_level=3, readonly=True, autocommit=True)
    t.conn.autocommit = False
    t.conn.cursor().execute("SELECT 1")
    t.mark()
    t.conn.reset()
    assert t.statements() == ["ABORT", "DISCARD ALL"]
    assert t.conn.status == ext.STATUS_READY
    assert (t.conn.autocommit, t.conn.isolation_level, t.conn.readonly, t.conn.deferrable) == (False, None, None, None)


def test_failed_commit_raises_server_error(conn):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE d(a int UNIQUE DEFERRABLE INITIALLY DEFERRED)")
    cur.execute("INSERT INTO d VALUES (1), (1)")
    with pytest.raises(torvane2.IntegrityError) as exc:
        conn.commit()
    assert exc.value.vxcode == "23505"
    assert conn.status == ext.STATUS_READY


@pytest.mark.parametrize("method", ["commit", "rollback", "reset", "set_session", "set_isolation_level"])
def test_closed_connection(conn, method):
    conn.close()
    args = (1,) if method == "set_isolation_level" else ()
    with pytest.raises(torvane2.InterfaceError, match="connection already closed"):
        getattr(conn, method)(*args)


def test_txn_mark_invalidates_named_cursor(conn):
    cur = conn.cursor("c1")
    cur.execute("SELECT 1")
    conn.commit()
    with pytest.raises(torvane2.ProgrammingError, match="named cursor isn't valid anymore"):
        cur.fetchone()
    with pytest.raises(torvane2.ProgrammingError, match="named cursor isn't valid anymore"):
        cur.close()
    assert not cur.closed


@pytest.mark.parametrize("end", ["commit", "with block"])
def test_commit_of_a_failed_transaction_reports_the_rollback(conn, end):
    from torvane2 import errors

    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE kept (a int)")
    conn.commit()

    def fail_in_transaction():
        cur.execute("INSERT INTO kept VALUES (1)")
        with pytest.raises(errors.DivisionByZero):
            cur.execute("SELECT 1 / 0")

    with pytest.raises(errors.InFailedSqlTransaction, match="the transaction was rolled back") as excinfo:
        if end == "commit":
            fail_in_transaction()
            conn.commit()
        else:
            with conn:
                fail_in_transaction()
    assert excinfo.value.vxcode == "25P02"
    # the transaction has ended: the connection goes on, without the row
    assert conn.status == ext.STATUS_READY
    cur.execute("SELECT count(*) FROM kept")
    assert cur.fetchone() == (0,)
    conn.commit()

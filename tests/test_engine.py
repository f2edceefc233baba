import threading
import time

import pytest

import torvane2
from torvane2 import errors


def test_server_error_fields(cur):
    cur.execute("CREATE TEMP TABLE u(a int PRIMARY KEY)")
    cur.execute("INSERT INTO u VALUES (1)")
    with pytest.raises(errors.UniqueViolation) as exc:
        cur.execute("INSERT INTO u VALUES (1)")
    err = exc.value
    assert isinstance(err, torvane2.IntegrityError)
    assert err.vxcode == "23505" and err.cursor is cur
    assert err.diag.constraint_name == "u_pkey" and err.diag.table_name == "u"
    assert err.diag.message_primary == 'duplicate key value violates unique constraint "u_pkey"'
    assert err.diag.sqlstate == "23505" and err.diag.severity == "ERROR"
    assert err.vxerror.startswith("ERROR:  duplicate key value violates unique constraint")
    assert str(err).startswith("duplicate key value")  # the severity prefix is removed
    assert cur.description is None and cur.rowcount == -1 and cur.vxresult_ptr is None


def test_syntax_error_class(cur):
    with pytest.raises(errors.SyntaxError) as exc:
        cur.execute("SELECT 1 FROM WHERE")
    assert isinstance(exc.value, torvane2.ProgrammingError)
    assert exc.value.vxcode == "42601" and exc.value.diag.statement_position == "15"


@pytest.mark.parametrize(
    "code, cls",
    [
        ("42000", "SyntaxErrorOrAccessRuleViolation"),
        ("42QQQ", "ProgrammingError"),
        ("5QQQQ", "OperationalError"),
        ("XQQQQ", "InternalError"),
        ("9QQQQ", "DatabaseError"),
        ("0AQQQ", "NotSupportedError"),
        ("P0001", "RaiseException"),
    ],
)
def test_raised_sqlstate_classes(cur, code, cls):
    with pytest.raises(torvane2.Error) as exc:
        cur.execute("DO $$BEGIN RAISE EXCEPTION 'boom' USING ERRCODE = '%s'; END$$" % code)
    expected = getattr(errors, cls, None) or getattr(torvane2, cls)
    assert type(exc.value) is expected and exc.value.vxcode == code and str(exc.value).startswith("boom")


def test_error_pickles_without_cursor(cur):
    import pickle

    with pytest.raises(errors.DivisionByZero) as exc:
        cur.execute("SELECT 1/0")
    copy = pickle.loads(pickle.dumps(exc.value))
    assert type(copy) is errors.DivisionByZero
    assert (copy.vxcode, copy.vxerror) == (exc.value.vxcode, exc.value.vxerror)
    assert copy.cursor is None and copy.diag.sqlstate is None


def test_error_then_transaction_in_error(conn, cur):
    with pytest.raises(torvane2.DataError):
        cur.execute("SELECT 1/0")
    with pytest.raises(torvane2.InternalError) as exc:
        cur.execute("SELECT 1")
    assert exc.value.vxcode == "25P02"
    conn.rollback()
    cur.execute("SELECT 'ok'")
    assert cur.fetchone() == ("ok",)


def test_lost_connection(conn, dsn):
    cur = conn.cursor()
    cur.execute("SELECT pg_backend_pid()::text")
    pid = cur.fetchone()[0]
    conn.commit()
    killer = torvane2.connect(dsn)
    killer.autocommit = True
    killer.cursor().execute("SELECT pg_terminate_backend(%s)" % pid)
    killer.close()
    with pytest.raises(torvane2.OperationalError):
        for _ in range(50):  # the termination reaches the client asynchronously
            cur.execute("SELECT 1")
            conn.rollback()
            time.sleep(0.05)
    assert conn.closed == 2
    with pytest.raises(torvane2.InterfaceError):
        cur.execute("SELECT 1")
    conn.close()
    assert conn.closed == 1


def test_oracle_numeric_description(dsn_oracle):
    conn = torvane2.connect(dsn_oracle)
    try:
        cur = conn.cursor()
        cur.execute("SELECT 1::numeric(10,0) AS a, 1::numeric(19,0) AS b")
        a, b = cur.description
        assert (a.type_code, a.precision, a.scale) == (1700, 10, 0)
        assert (b.type_code, b.precision, b.scale) == (1700, 19, 0)
    finally:
        conn.close()


def test_threads_share_a_connection(conn):
    results = {}
    errors = []

    def worker(n):
        try:
            cur = conn.cursor()
            for i in range(20):
                text = "%d-%d" % (n, i)
                cur.execute("SELECT %s, length(%s)", (text, text.encode()))  # both escaped with the connection
                assert cur.fetchone() == (text, len(text))
            results[n] = True
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 6


def test_long_statement_releases_the_interpreter(conn):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        conn.cursor().execute("SELECT pg_sleep(0.5)")
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 10


@pytest.mark.parametrize("copy", ["COPY (SELECT 1) TO STDOUT", "COPY pg_temp.cp FROM STDIN"])
def test_plain_copy_leaves_connection_usable(conn, copy):
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE cp(a int)")
    conn.commit()
    with pytest.raises(torvane2.ProgrammingError):
        cur.execute(copy)
    conn.rollback()
    cur.execute("SELECT 'still usable'")
    assert cur.fetchone() == ("still usable",)


def test_close_from_another_thread_while_waiting(conn):
    """A statement waiting for the connection while another thread closes it fails cleanly."""
    busy = conn.cursor()
    waiting = conn.cursor()
    outcome = []

    def run_long():
        try:
            busy.execute("SELECT pg_sleep(0.3)")
        except torvane2.Error as e:
            outcome.append(type(e))

    def run_after():
        time.sleep(0.1)
        try:
            waiting.execute("SELECT 1")
            outcome.append("ran")
        except torvane2.Error as e:
            outcome.append(type(e))

    threads = [threading.Thread(target=run_long), threading.Thread(target=run_after)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    conn.close()  # waits for the running statement, then closes
    for t in threads:
        t.join()
    assert conn.closed == 1
    assert outcome in (["ran"], [torvane2.InterfaceError])

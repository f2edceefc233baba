"""The connection's lock discipline, seen from Python: threads sharing a connection get the errors of
their own statements, Python code that runs during an exchange (a finalizer, a key's __eq__, a codec)
may use the same connection, and the garbage collector sees each owned object once.

Hangs and crashes would take the test run with them: those tests run in a child interpreter with a
time limit.
"""

import datetime
import gc
import subprocess
import sys
import textwrap

import pytest

import torvane2
from torvane2 import extensions


def run_child(code, dsn, timeout=60):
    """Runs code in a child interpreter (DSN defined) and returns its output; fails on a hang."""
    prelude = "import torvane2, threading, gc, codecs, sys\nDSN = %r\n" % dsn
    try:
        proc = subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the child interpreter hung")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_failing_command_beside_statements(dsn):
    """One thread changes to an unknown encoding in a loop while others run statements."""
    out = run_child(
        """
        from torvane2 import errors
        conn = torvane2.connect(DSN)
        stop = threading.Event()
        wrong, bad_selects, counts = [], [], {"enc": 0, "sel": 0}

        def encoder():
            while not stop.is_set():
                try:
                    conn.set_client_encoding("NOPE")
                except errors.InvalidParameterValue:
                    counts["enc"] += 1
                except Exception as e:
                    wrong.append(repr(e))

        def selecter():
            cur = conn.cursor()
            while not stop.is_set():
                try:
                    cur.execute("select 1")
                    assert cur.fetchall() == [(1,)]
                    counts["sel"] += 1
                except Exception as e:
                    bad_selects.append(repr(e))

        def spinner():
            while not stop.is_set():
                sum(range(1000))

        threads = [threading.Thread(target=f) for f in (encoder, selecter, selecter, spinner)]
        for t in threads:
            t.start()
        threading.Event().wait(3)
        stop.set()
        for t in threads:
            t.join()
        print(counts["enc"] > 0, counts["sel"] > 0, wrong[:3], bad_selects[:3])
        """,
        dsn,
    )
    assert out.split(None, 2)[:2] == ["True", "True"] and out.endswith("[] []\n"), out


def test_deferred_constraint_error_class_beside_statements(dsn):
    """A commit that fails keeps its own SQLSTATE class while another cursor works."""
    out = run_child(
        """
        from torvane2 import errors
        setup = torvane2.connect(DSN)
        setup.autocommit = True
        setup.cursor().execute(
            "DROP TABLE IF EXISTS tv_deferred; CREATE TABLE tv_deferred (a int UNIQUE DEFERRABLE INITIALLY DEFERRED)")
        setup.close()
        conn = torvane2.connect(DSN)
        stop = threading.Event()
        wrong = []

        def other():
            cur = conn.cursor()
            while not stop.is_set():
                try:
                    cur.execute("select 1")
                except torvane2.Error:
                    pass  # the committing thread may end this thread's transaction

        def spinner():
            while not stop.is_set():
                sum(range(1000))

        threads = [threading.Thread(target=other), threading.Thread(target=other), threading.Thread(target=spinner)]
        for t in threads:
            t.start()
        cur = conn.cursor()
        for _ in range(300):
            try:
                cur.execute("INSERT INTO tv_deferred VALUES (1), (1)")
                conn.commit()
            except errors.UniqueViolation:
                pass
            except torvane2.Error as e:
                if type(e) is not errors.InFailedSqlTransaction:
                    wrong.append(repr(e))
                conn.rollback()
        stop.set()
        for t in threads:
            t.join()
        print(wrong[:3])
        """,
        dsn,
    )
    assert out == "[]\n"


def test_finalizer_using_the_connection_during_fetch(dsn):
    """The collector may run a finalizer that uses the connection while a result is turned into rows."""
    out = run_child(
        """
        conn = torvane2.connect(DSN)
        done = []

        class Cycle:
            def __init__(self):
                self.me = self

            def __del__(self):
                c = conn.cursor()
                c.execute("select 2")
                done.append(c.fetchone()[0])

        # Each cycle is referenced for one round, so it reaches an older generation before it becomes
        # garbage; collecting that generation then often happens inside the next statement.
        gc.set_threshold(1, 1, 1)
        cur = conn.cursor()
        keep = None
        # More columns than the interpreter keeps spare tuples for: each description is a new allocation.
        columns = ", ".join(str(i) for i in range(25))
        for _ in range(1000):
            keep = Cycle()
            cur.execute("select " + columns)
            assert cur.fetchall() == [tuple(range(25))]
        del keep
        gc.collect()
        print(len(done) > 0, set(done))
        """,
        dsn,
    )
    assert out == "True {2}\n"


def test_typecaster_key_with_python_eq(dsn):
    """A registry key whose __eq__ uses the connection is compared without the connection locked."""
    out = run_child(
        """
        conn = torvane2.connect(DSN)
        calls = []

        class Key:
            def __hash__(self):
                return hash(23)

            def __eq__(self, other):
                c = conn.cursor()
                c.execute("select 'eq'")
                calls.append(c.fetchone()[0])
                return False

        conn.string_types[Key()] = torvane2._torvane.new_type((23,), "K", lambda value, cur: value)
        cur = conn.cursor()
        cur.execute("select 7::int4")
        print(cur.fetchone(), calls[:1])
        """,
        dsn,
    )
    assert out == "(7,) ['eq']\n"


def test_codec_using_the_connection_while_notices_arrive(dsn):
    """Notices are decoded after the connection is released: a codec may use the connection."""
    out = run_child(
        """
        from torvane2 import extensions
        state = {"conn": None, "inner": []}

        def decode(data, errors="strict"):
            text = data.decode("utf-8", errors) if isinstance(data, bytes) else bytes(data).decode("utf-8")
            conn = state["conn"]
            if conn is not None and "hello" in text and not state["inner"]:
                state["inner"].append("busy")
                c = conn.cursor()
                c.execute("select 'inner'")
                state["inner"].append(c.fetchone()[0])
            return text, len(data)

        def search(name):
            if name == "tvhook":
                utf8 = codecs.lookup("utf-8")
                return codecs.CodecInfo(utf8.encode, decode, name="tvhook")
        codecs.register(search)
        extensions.encodings["UTF8"] = "tvhook"
        conn = torvane2.connect(DSN)
        state["conn"] = conn
        cur = conn.cursor()
        cur.execute("DO $$ BEGIN RAISE NOTICE 'hello'; END $$")
        print(state["inner"], [n.strip() for n in conn.notices])
        """,
        dsn,
    )
    assert out == "['busy', 'inner'] ['NOTICE:  hello']\n"


def _instances(conn):
    cur = conn.cursor()
    cur.execute("SELECT 1 AS a")
    named = conn.cursor("tv_named")
    try:
        cur.execute("SELECT 1/0")
    except torvane2.DataError as e:
        error = e
    conn.rollback()
    column = extensions.Column(
        name=object(),
        type_code=object(),
        display_size=object(),
        internal_size=object(),
        precision=object(),
        scale=object(),
        null_ok=object(),
        table_oid=object(),
        table_column=object(),
    )
    caster = torvane2._torvane.new_type((1234,), "T", lambda value, cur: value)
    adapters = [
        extensions.AsIs(object()),
        extensions.Int(5),
        extensions.Float(1.5),
        extensions.Boolean(True),
        extensions.ISQLQuote(object()),
        torvane2._torvane.DateFromPy(datetime.date(2020, 1, 2)),
    ]
    for adapter in (extensions.QuotedString("x"), extensions.Binary(b"x"), torvane2._torvane.List([1])):
        adapter.prepare(conn)
        adapter.getquoted()
        adapters.append(adapter)
    return [conn, cur, named, column, error, error.diag, caster] + adapters


def test_text_literals_wait_for_no_session(dsn):
    """Quoting text takes no session lock: another thread quotes while a COPY keeps the session."""
    out = run_child(
        """
        conn = torvane2.connect(DSN)
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE t (a text)")
        quoted = []

        class Source:
            sent = False

            def read(self, size):
                if self.sent:
                    return b""
                self.sent = True
                # The COPY keeps the session while this runs: a thread that needed it would wait for ever.
                mogrify = conn.cursor().mogrify
                t = threading.Thread(target=lambda: quoted.append(mogrify("SELECT %s, %s", ("it's", 2))))
                t.start()
                t.join()
                return b"x\\n"

        cur.copy_from(Source(), "t")
        print(quoted)
        """,
        dsn,
    )
    assert out == "[b\"SELECT 'it''s', 2\"]\n"


def test_each_owned_object_visited_once(conn):
    conn.cursor_factory = extensions.cursor
    objects = _instances(conn)
    assert {type(o).__name__ for o in objects} >= {
        "connection",
        "cursor",
        "Column",
        "DivisionByZero",
        "Diagnostics",
        "type",
        "QuotedString",
        "List",
        "datetime",
    }
    for obj in objects:
        assert gc.is_tracked(obj), type(obj)
        referents = gc.get_referents(obj)
        seen = [id(r) for r in referents]
        assert len(seen) == len(set(seen)), (type(obj), referents)


@pytest.mark.parametrize("wait_callback", [False, True], ids=["blocking", "wait-callback"])
def test_exit_while_daemon_threads_run_statements(dsn, wait_callback):
    # The interpreter ends daemon threads that take its lock back while it shuts down: those inside a
    # statement must not take the process down with them.
    run_child(
        """
        import time
        from torvane2 import extensions, extras
        if %r:
            extensions.set_wait_callback(extras.wait_select)

        def loop():
            cur = torvane2.connect(DSN).cursor()
            while True:
                cur.execute("SELECT 1")

        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.5)
        """
        % wait_callback,
        dsn,
    )

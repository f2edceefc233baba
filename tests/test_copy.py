"""COPY between tables and file objects: copy_to, copy_from and copy_expert, text and binary files, the statements
they build, files that fail, server errors in the middle of the data, and the connection's state afterwards."""

import io
import os

import pytest

import torvane2
from torvane2 import errors
from torvane2 import extensions as ext

ROWS = [(1, "one", 1.5), (2, None, None), (3, "tab\there", -0.25), (4, "€ and ü", 2.0)]


@pytest.fixture
def table(conn):
    """A temporary table holding ROWS, and an empty one of the same shape."""
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_src (a int, b text, c float8); CREATE TEMP TABLE tv_dst (LIKE tv_src)")
    cur.executemany("INSERT INTO tv_src VALUES (%s, %s, %s)", ROWS)
    conn.commit()
    return cur


def rows(cur, name="tv_dst"):
    cur.execute("SELECT a, b, c FROM %s ORDER BY a" % name)
    return cur.fetchall()


class RecordsTypes:
    """Notes the types of what write() receives."""

    def write(self, data):
        self.types = getattr(self, "types", set()) | {type(data)}
        return super().write(data)


class Recording(RecordsTypes, io.BytesIO):
    pass


class TextRecording(RecordsTypes, io.StringIO):
    pass


@pytest.mark.parametrize("kind, file_type", [(Recording, bytes), (TextRecording, str)])
@pytest.mark.parametrize("encoding", ["UTF8", "LATIN9"])
def test_round_trip(conn, table, kind, file_type, encoding):
    """Out and back in, through a binary file (bytes) or a text stream (str in the connection's encoding)."""
    conn.set_client_encoding(encoding)
    out = kind()
    table.copy_to(out, "tv_src")
    assert out.types == {file_type} and table.rowcount == len(ROWS)
    assert table.description is None
    expected = "1\tone\t1.5\n2\t\\N\t\\N\n3\ttab\\there\t-0.25\n4\t€ and ü\t2\n"
    codec = {"UTF8": "utf-8", "LATIN9": "iso8859-15"}[encoding]
    assert out.getvalue() == (expected if file_type is str else expected.encode(codec))
    out.seek(0)
    table.copy_from(out, "tv_dst", size=5)
    assert table.rowcount == len(ROWS)
    assert rows(table) == ROWS


def test_separator_null_and_columns(conn, table):
    out = io.StringIO()
    table.copy_to(out, "tv_src", sep="|", null="<none>", columns=["b", "a"])
    assert out.getvalue().splitlines() == ["one|1", "<none>|2", "tab\\there|3", "€ and ü|4"]
    out.seek(0)
    table.copy_from(out, "tv_dst", sep="|", null="<none>", columns=("b", "a"))
    assert rows(table) == [(a, b, None) for a, b, _ in ROWS]


def test_copy_expert_both_ways(table):
    out = io.BytesIO()
    table.copy_expert("COPY (SELECT a, b FROM tv_src WHERE a > 2 ORDER BY a) TO STDOUT WITH (FORMAT csv)", out)
    assert out.getvalue() == "3,tab\there\n4,€ and ü\n".encode()
    assert table.rowcount == 2
    table.copy_expert("COPY tv_dst (a, b) FROM STDIN WITH (FORMAT csv)", io.BytesIO(b'7,seven\n8,"x,y"\n'), size=3)
    assert table.rowcount == 2
    assert rows(table) == [(7, "seven", None), (8, "x,y", None)]
    table.copy_expert("SELECT 1", io.BytesIO())  # not a COPY: simply runs
    assert table.fetchall() == [(1,)]


@pytest.mark.parametrize(
    "call, statement",
    [
        (
            lambda c, f: c.copy_from(f, "tv_dst", columns=["a", "b"]),
            "COPY tv_dst(a,b) FROM stdin WITH DELIMITER AS '\t' NULL AS '\\N'",
        ),
        (
            lambda c, f: c.copy_from(f, "tv_dst", columns=[]),
            "COPY tv_dst FROM stdin WITH DELIMITER AS '\t' NULL AS '\\N'",
        ),
        (
            lambda c, f: c.copy_to(f, "pg_temp.tv_src", sep="'", null="n/a"),
            "COPY pg_temp.tv_src TO stdout WITH DELIMITER AS '''' NULL AS 'n/a'",
        ),
        (
            lambda c, f: c.copy_to(f, "tv_src", null="it's"),
            "COPY tv_src TO stdout WITH DELIMITER AS '\t' NULL AS 'it''s'",
        ),
        (
            lambda c, f: c.copy_to(f, '"tv_src"', columns=['"a"', b"c"]),
            "COPY \"tv_src\"(\"a\",c) TO stdout WITH DELIMITER AS '\t' NULL AS '\\N'",
        ),
    ],
)
def test_statements(trace, call, statement):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_src (a int, b text, c float8); CREATE TEMP TABLE tv_dst (LIKE tv_src)")
    t.mark()
    call(cur, io.StringIO())
    assert statement in t.statements()


def test_escaped_literals_take_the_e_form(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("SET standard_conforming_strings TO off")
    cur.execute("CREATE TEMP TABLE tv_e (a text)")
    t.mark()
    cur.copy_from(io.StringIO("x\\\\y\n"), "tv_e", null="\\N")
    assert "COPY tv_e FROM stdin WITH DELIMITER AS E'\t' NULL AS E'\\\\N'" in t.statements()
    cur.execute("SELECT a FROM tv_e")
    assert cur.fetchall() == [("x\\y",)]


def test_odd_quoted_name(conn):
    cur = conn.cursor()
    cur.execute('CREATE TEMP TABLE "odd ""name"".x" ("my col" int)')
    cur.copy_from(io.StringIO("5\n"), '"odd ""name"".x"', columns=['"my col"'])
    out = io.StringIO()
    cur.copy_to(out, 'pg_temp."odd ""name"".x"')
    assert out.getvalue() == "5\n"


@pytest.mark.parametrize(
    "name, columns, error",
    [
        ("tv_dst; DROP TABLE tv_src", None, ValueError),
        ("tv_dst (a)", None, ValueError),
        ("tv_dst--", None, ValueError),
        ('"tv_dst', None, ValueError),
        ('""', None, ValueError),
        ("", None, ValueError),
        ("a.b.c.d", None, ValueError),
        ("tv_dst.", None, ValueError),
        ("tv_dst", ["a) FROM PROGRAM 'id' --"], ValueError),
        ("tv_dst", ["pg_temp.a"], ValueError),
        ("tv_dst", ["a", 1], TypeError),
        ("tv_dst", 5, TypeError),
    ],
)
def test_names_that_are_not_names(table, name, columns, error):
    """Table and column names go into the statement unchanged, so only names are taken."""
    with pytest.raises(error) as info:
        table.copy_from(io.StringIO("1\n"), name, columns=columns)
    if columns == ["a", 1]:
        assert str(info.value) == "Expected bytes or unicode string, got int instead"
    assert rows(table, "tv_src") == ROWS and rows(table) == []


@pytest.mark.parametrize(
    "method, file, message",
    [
        ("copy_to", object(), "argument 1 must have a .write() method"),
        ("copy_from", io.StringIO, "argument 1 must have a .read() method"),
        (
            "copy_expert",
            object(),
            "file must be a readable file-like object for COPY FROM; a writable file-like object for COPY TO.",
        ),
    ],
)
def test_file_without_the_method(cur, method, file, message):
    class WriteOnly:
        def write(self, data):
            pass

    f = WriteOnly() if file is io.StringIO else file
    args = ("COPY (SELECT 1) TO STDOUT", f) if method == "copy_expert" else (f, "tv_x")
    with pytest.raises(TypeError) as info:
        getattr(cur, method)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "statement, message",
    [
        ("COPY (SELECT 1) TO STDOUT", "can't execute COPY TO: use the copy_to() method instead"),
        ("COPY tv_dst FROM STDIN", "can't execute COPY FROM: use the copy_from() method instead"),
    ],
)
def test_copy_through_execute(conn, table, statement, message):
    """The COPY is ended without data and the transaction goes on."""
    table.execute("INSERT INTO tv_dst VALUES (9, 'kept', 0)")
    with pytest.raises(torvane2.ProgrammingError) as info:
        table.execute(statement)
    assert str(info.value) == message
    assert table.rowcount == -1
    conn.commit()
    assert rows(table) == [(9, "kept", 0.0)]


@pytest.mark.parametrize(
    "second, status",
    [
        ("COPY tv_dst FROM STDIN", ext.TRANSACTION_STATUS_INERROR),  # ended with a failure: the statement fails
        ("COPY (SELECT generate_series(1, 100000)) TO STDOUT", ext.TRANSACTION_STATUS_INTRANS),  # read to its end
    ],
)
def test_second_copy_through_execute_is_ended(conn, table, second, status):
    """The statement's second COPY is ended at once, so the connection is ready for the next statement."""
    with pytest.raises(torvane2.ProgrammingError, match="can't execute COPY FROM"):
        table.execute("INSERT INTO tv_dst VALUES (9, 'x', 0); COPY tv_dst FROM STDIN; " + second)
    assert conn.info.transaction_status == status
    conn.rollback()
    assert rows(table) == []


@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize(
    "statement, conforming, copies",
    [
        ("COPY tv_dst FROM STDIN; COPY (SELECT 1) TO STDOUT", "on", 2),
        ("copy tv_dst from stdin;\n/* the next one */ Copy tv_dst FROM STDIN", "on", 2),
        ("INSERT INTO tv_dst VALUES (9, 'x', 0); COPY (SELECT 1) TO STDOUT; COPY tv_dst FROM STDIN;", "on", 2),
        ("COPY tv_dst FROM STDIN; SELECT 'COPY; COPY', $$;COPY$$ AS \"; COPY\" -- ; COPY", "on", 1),
        ("COPY tv_dst FROM STDIN; SELECT 'x\\'; COPY tv_dst FROM STDIN; --'", "on", 2),
        ("COPY tv_dst FROM STDIN; SELECT 'x\\'; COPY tv_dst FROM STDIN; --'", "off", 1),
    ],
)
def test_one_copy_per_call(conn, table, autocommit, statement, conforming, copies):
    """The commands of a statement run in one exchange, where a second COPY shows only once the data of the first is
    in: a statement with two is refused before anything is sent."""
    table.execute("SET standard_conforming_strings TO " + conforming)
    conn.commit()
    conn.autocommit = autocommit
    if copies > 1:
        with pytest.raises(torvane2.ProgrammingError) as info:
            table.copy_expert(statement, io.BytesIO(b"1\tone\t0\n"))
        assert str(info.value) == "copy_expert runs one COPY per call, the statement holds %d" % copies
        assert conn.info.transaction_status == ext.TRANSACTION_STATUS_IDLE
    else:
        table.copy_expert(statement, io.BytesIO(b"1\tone\t0\n"))
    conn.commit()
    assert rows(table) == ([] if copies > 1 else [(1, "one", 0.0)])


def test_closed_cursor_and_connection(conn):
    cur = conn.cursor()
    cur.close()
    with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
        cur.copy_to(io.BytesIO(), "tv_src")
    cur = conn.cursor()
    conn.close()
    with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
        cur.copy_from(io.BytesIO(), "tv_src")


# ---- files that fail ----------------------------------------------------------------------------------------------


class Chunks:
    """A file for COPY FROM: good rows in chunks, then what `last` gives (a value to return, or an exception)."""

    def __init__(self, last, good=3):
        self.parts = [b"%d\tok\t0\n" % i for i in range(good)]
        self.last = last

    def read(self, size):
        if self.parts:
            return self.parts.pop(0)
        if isinstance(self.last, BaseException):
            raise self.last
        return self.last


class FailingWriter:
    def __init__(self, error, after=1):
        self.error, self.after = error, after

    def write(self, data):
        self.after -= 1
        if self.after < 0:
            raise self.error


BOOM = ValueError("boom")
DISK_FULL = OSError(28, "No space left on device")
CTRL_C = KeyboardInterrupt()
EXIT = SystemExit(3)


@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize(
    "case, run, raised, cause, message",  # raised: the class, or the very error the file raised
    [
        (
            "read raises",
            lambda c: c.copy_from(Chunks(BOOM), "tv_dst"),
            errors.QueryCanceled,
            BOOM,
            "COPY from stdin failed: error in .read() call: ValueError boom",
        ),
        # Ctrl-C and exit are no Exception: they end the COPY and are raised as themselves, not as its error.
        ("read gets Ctrl-C", lambda c: c.copy_from(Chunks(CTRL_C), "tv_dst"), CTRL_C, None, ""),
        ("read exits", lambda c: c.copy_expert("COPY tv_dst FROM STDIN", Chunks(EXIT)), EXIT, None, "3"),
        (
            "write gets Ctrl-C",
            lambda c: c.copy_expert("COPY (SELECT generate_series(1, 1000000)) TO STDOUT", FailingWriter(CTRL_C, 2)),
            CTRL_C,
            None,
            "",
        ),
        ("write exits", lambda c: c.copy_to(FailingWriter(EXIT, 0), "tv_src"), EXIT, None, "3"),
        (
            "read returns an int",
            lambda c: c.copy_from(Chunks(42), "tv_dst"),
            errors.QueryCanceled,
            TypeError,
            "error in .read() call: TypeError read() returned int: a file for COPY FROM must return bytes or str",
        ),
        (
            "read returns a list",
            lambda c: c.copy_expert("COPY tv_dst FROM STDIN", Chunks([b"1\n"])),
            errors.QueryCanceled,
            TypeError,
            "error in .read() call: TypeError read() returned list",
        ),
        (
            "read returns text that cannot be encoded",
            lambda c: c.copy_from(Chunks("9\t\ud800\t0\n"), "tv_dst"),
            errors.QueryCanceled,
            UnicodeEncodeError,
            "error in .read() call: UnicodeEncodeError",
        ),
        (
            "size 0 reads nothing",
            lambda c: c.copy_from(Chunks(b""), "tv_dst", size=0),
            ValueError,
            None,
            "size must not be 0",
        ),
        (
            "a file without read for COPY FROM",
            lambda c: c.copy_expert("COPY tv_dst FROM STDIN", FailingWriter(BOOM)),
            AttributeError,
            None,
            "read",
        ),
        (
            "a file without write for COPY TO",
            lambda c: c.copy_expert("COPY (SELECT generate_series(1, 1000000)) TO STDOUT", Chunks(b"")),
            AttributeError,
            None,
            "write",
        ),
        (
            "write raises",
            lambda c: c.copy_to(FailingWriter(DISK_FULL, 0), "tv_src"),
            DISK_FULL,
            None,
            "No space left on device",
        ),
        (
            "write raises in the middle",
            lambda c: c.copy_expert("COPY (SELECT generate_series(1, 1000000)) TO STDOUT", FailingWriter(BOOM, 2)),
            BOOM,
            None,
            "boom",
        ),
        (
            "text file gets undecodable data",
            lambda c: c.copy_expert("COPY (SELECT 'x'::bytea) TO STDOUT (FORMAT binary)", io.StringIO()),
            UnicodeDecodeError,
            None,
            "can't decode",
        ),
    ],
)
def test_bad_input(conn, table, autocommit, case, run, raised, cause, message):
    """Each failure ends the COPY with a clear error keeping the file's own error, commits nothing of it, and
    leaves the connection usable after rollback()."""
    conn.autocommit = autocommit
    with pytest.raises(raised if isinstance(raised, type) else type(raised)) as info:
        run(table)
    if not isinstance(raised, type):
        assert info.value is raised
    assert message in str(info.value)
    if isinstance(cause, BaseException):
        assert info.value.__cause__ is cause
    elif cause is not None:
        assert type(info.value.__cause__) is cause
    if isinstance(info.value, torvane2.Error):
        assert info.value.cursor is table
    conn.rollback()
    assert rows(table) == []
    assert rows(table, "tv_src") == ROWS


def test_server_error_in_the_middle(conn):
    """A bad row at line 500,000 raises the server's error for it, and nothing of the COPY stays."""

    class Lines:
        def __init__(self):
            self.i = 0

        def read(self, size):
            lines = []
            while self.i < 600000 and len(lines) < 1000:
                self.i += 1
                lines.append(b"oops\n" if self.i == 500000 else b"%d\n" % self.i)
            return b"".join(lines)

    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_many (a int)")
    conn.commit()
    with pytest.raises(errors.InvalidTextRepresentation) as info:
        cur.copy_from(Lines(), "tv_many")
    assert 'invalid input syntax for type integer: "oops"' in str(info.value)
    assert "line 500000" in info.value.diag.context
    assert info.value.cursor is cur
    conn.rollback()
    cur.execute("SELECT count(*) FROM tv_many")
    assert cur.fetchone() == (0,)


def test_chunk_fenceposts(conn):
    """Rows around the size of the chunks handed to write() come out whole."""
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE tv_long (n int, t text)")
    lengths = [0, 1, 65534, 65535, 65536, 65537, 200000, 3, 65533]
    cur.executemany("INSERT INTO tv_long VALUES (%s, repeat('x', %s))", list(enumerate(lengths)))
    out = Recording()
    cur.copy_to(out, "tv_long")
    expected = b"".join(b"%d\t%s\n" % (i, b"x" * n) for i, n in enumerate(lengths))
    assert out.getvalue() == expected
    cur.execute("CREATE TEMP TABLE tv_long2 (LIKE tv_long)")
    for size in (1, 4095, 4096, 4097, 65536, -1):
        out.seek(0)
        cur.execute("TRUNCATE tv_long2")
        cur.copy_from(out, "tv_long2", size=size)
        assert cur.rowcount == len(lengths)
    cur.execute("SELECT n, length(t) FROM tv_long2 ORDER BY n")
    assert cur.fetchall() == list(enumerate(lengths))


# ---- callbacks and threads ----------------------------------------------------------------------------------------


def test_file_methods_reusing_the_connection(run_child):
    """The file's methods run between chunks: they may use the cursor or connection, which refuse another statement
    while the COPY is underway, or close them."""
    out = run_child(
        """
        import io, os, torvane2
        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE t (a int)")
        seen = []

        class Reusing:
            def __init__(self, action):
                self.action, self.parts = action, [b"1\\n", b"2\\n"]
            def write(self, data):
                self.step()
            def read(self, size):
                self.step()
                return self.parts.pop(0) if self.parts else b""
            def step(self):
                try:
                    self.action()
                except torvane2.Error as e:
                    seen.append(type(e).__name__ + ": " + str(e))

        for action in (lambda: cur.execute("SELECT 1"), lambda: conn.cursor().execute("SELECT 1"),
                       conn.commit, conn.rollback, conn.reset, conn.lobject,
                       lambda: cur.copy_to(io.BytesIO(), "t")):
            cur.copy_from(Reusing(action), "t")
            cur.copy_to(Reusing(action), "t")
        cur.execute("SELECT count(*) FROM t")
        print(cur.fetchone()[0], len(seen), set(seen))

        for what in ("cursor", "connection"):
            c = conn.cursor()
            try:
                c.copy_expert("COPY (SELECT generate_series(1, 100000)) TO STDOUT",
                              Reusing(c.close if what == "cursor" else conn.close))
                print(what, "copied", c.closed, c.rowcount)
            except torvane2.InterfaceError as e:
                print(what, type(e).__name__, e)
        print(conn.closed)
        """
    )
    busy = "ProgrammingError: the connection cannot be used while a COPY on it is underway"
    lines = out.splitlines()
    assert lines[0].startswith("14 ") and lines[0].endswith("{'%s'}" % busy), lines[0]
    assert lines[1:] == ["cursor copied True 100000", "connection InterfaceError connection already closed", "1"]


def test_other_threads_wait_for_the_copy(run_child):
    out = run_child(
        """
        import os, threading, time, torvane2
        conn = torvane2.connect(os.environ["DSN"])
        events = []

        def other():
            c = conn.cursor()
            c.execute("SELECT 'other'")
            events.append(c.fetchone()[0])

        class Slow:
            def __init__(self):
                self.calls = 0
            def write(self, data):
                self.calls += 1
                if self.calls == 1:
                    threading.Thread(target=other).start()
                    time.sleep(0.5)
                events.append("write")

        cur = conn.cursor()
        cur.copy_expert("COPY (SELECT 1) TO STDOUT", Slow())
        time.sleep(0.5)
        print(events[0], sorted(events))
        """,
        timeout=60,
    )
    assert out == "write ['other', 'write']\n"


@pytest.mark.parametrize("direction", ["in", "out"])
def test_backend_terminated_during_copy(run_child, direction):
    out = run_child(
        """
        import io, os, torvane2
        dsn = os.environ["DSN"]
        conn = torvane2.connect(dsn)
        killer = torvane2.connect(dsn)
        killer.autocommit = True
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE t (a int)")
        cur.execute("SELECT pg_backend_pid()")
        pid = cur.fetchone()[0]

        def kill():
            killer.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))

        class File:
            calls = 0
            def read(self, size):
                self.calls += 1
                if self.calls == 2:
                    kill()
                return b"1\\n" * 1000
            def write(self, data):
                self.calls += 1
                if self.calls == 2:
                    kill()
        try:
            if DIRECTION == "in":
                cur.copy_from(File(), "t")
            else:
                cur.copy_expert("COPY (SELECT generate_series(1, 10000000)) TO STDOUT", File())
        except torvane2.OperationalError as e:
            print("OperationalError", conn.closed)
        """.replace("DIRECTION", repr(direction)),
        timeout=60,
    )
    assert out == "OperationalError 2\n"


def test_million_rows_round_trip_memory(run_child):
    """1,000,000 rows out to a BytesIO and back in: equal counts and checksums, and the process's peak memory grows by
    less than 50 MB (the rows themselves take about 14 MB in the BytesIO). The peak is the kernel's high-water mark of
    the child's own memory: ru_maxrss would start from the peak of the test process, which Linux keeps across exec."""
    out = run_child(
        """
        import io, os, torvane2

        def peak_kb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE src AS SELECT g AS a, g * 7 AS b FROM generate_series(1, 1000000) g;"
                    "CREATE TEMP TABLE dst (LIKE src)")
        before = peak_kb()
        data = io.BytesIO()
        cur.copy_to(data, "src")
        out_count = cur.rowcount
        data.seek(0)
        cur.copy_from(data, "dst")
        in_count = cur.rowcount
        grown = peak_kb() - before
        sums = []
        for t in ("src", "dst"):
            cur.execute("SELECT count(*), md5(string_agg(a || ':' || b, ',' ORDER BY a)) FROM " + t)
            sums.append(cur.fetchone())
        print(out_count, in_count, sums[0] == sums[1], sums[0][0], grown < 50 * 1024, grown)
        """,
        timeout=300,
    )
    assert out.split()[:4] == ["1000000", "1000000", "True", "1000000"], out
    # Under AddressSanitizer freed memory waits in quarantine: the peak says nothing about the driver there.
    assert out.split()[4] == "True" or "libasan" in os.environ.get("LD_PRELOAD", ""), out


def test_notices_during_copy(conn):
    """Notices raised while the rows go in reach the connection's list, in order."""
    cur = conn.cursor()
    cur.execute(
        "CREATE TEMP TABLE tv_noisy (a int);"
        "CREATE FUNCTION pg_temp.tv_say() RETURNS trigger LANGUAGE plpgsql AS"
        " $$BEGIN RAISE NOTICE 'row %', NEW.a; RETURN NEW; END$$;"
        "CREATE TRIGGER tv_say BEFORE INSERT ON tv_noisy FOR EACH ROW EXECUTE FUNCTION pg_temp.tv_say()"
    )
    del conn.notices[:]
    cur.copy_from(io.BytesIO(b"1\n2\n3\n"), "tv_noisy", size=2)
    assert [n.strip() for n in conn.notices] == ["NOTICE:  row 1", "NOTICE:  row 2", "NOTICE:  row 3"]

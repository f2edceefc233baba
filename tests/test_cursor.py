import gc
import pickle
import weakref

import pytest

import torvane2
from torvane2 import extensions as ext


def test_new_cursor_attributes(conn):
    cur = conn.cursor()
    assert (cur.rowcount, cur.arraysize, cur.itersize, cur.rownumber) == (-1, 1, 2000, 0)
    assert cur.description is None and cur.lastrowid == 0 and cur.row_factory is None
    assert cur.name is None and cur.closed is False and cur.withhold is False
    assert cur.scrollable is None and cur.connection is conn
    assert cur.query is None and cur.statusmessage is None
    assert cur.tzinfo_factory is torvane2.tz.FixedOffsetTimezone
    assert conn.cursor("n").scrollable is None
    assert ext.cursor(conn, "n").scrollable is False
    assert ext.cursor(conn, b"n").name == "n"


def test_cursor_constructor_errors(conn):
    with pytest.raises(TypeError):
        ext.cursor("not a connection")
    with pytest.raises(TypeError, match="Expected bytes or unicode string, got int instead"):
        ext.cursor(conn, 42)


def test_cursor_factory(conn):
    class MyCursor(ext.cursor):
        pass

    assert type(conn.cursor(cursor_factory=MyCursor)) is MyCursor
    conn.cursor_factory = MyCursor
    assert type(conn.cursor()) is MyCursor
    with pytest.raises(TypeError, match="cursor factory must be subclass of torvane2.extensions.cursor"):
        conn.cursor(cursor_factory=lambda conn, name: object())


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(withhold=True), "trying to set .withhold on unnamed cursor"),
        (dict(withhold=0), "trying to set .withhold on unnamed cursor"),
        (dict(scrollable=False), "trying to set .scrollable on unnamed cursor"),
    ],
)
def test_unnamed_cursor_options(conn, kwargs, message):
    with pytest.raises(torvane2.ProgrammingError, match=message):
        conn.cursor(**kwargs)


def test_named_cursor_options(conn):
    cur = conn.cursor("c", withhold=True, scrollable=True)
    assert cur.withhold is True and cur.scrollable is True
    unnamed = conn.cursor()
    unnamed.withhold = False
    unnamed.scrollable = None
    with pytest.raises(torvane2.ProgrammingError, match="trying to set .withhold on unnamed cursor"):
        unnamed.withhold = True
    with pytest.raises(torvane2.ProgrammingError, match="trying to set .scrollable on unnamed cursor"):
        unnamed.scrollable = True
    with pytest.raises(AttributeError):
        del cur.withhold


def test_close_and_closed_matrix(conn):
    cur = conn.cursor()
    assert cur.close() is None and cur.close() is None
    assert cur.closed is True
    for call in (
        cur.fetchone,
        cur.fetchall,
        cur.fetchmany,
        lambda: cur.execute("SELECT 1"),
        lambda: cur.executemany("SELECT 1", []),
        lambda: cur.callproc("now"),
        cur.nextset,
        lambda: cur.setinputsizes(1),
        lambda: cur.setoutputsize(1),
        lambda: cur.scroll(0),
        lambda: iter(cur),
    ):
        with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
            call()
    open_cur = conn.cursor()
    conn.close()
    assert open_cur.closed is True
    with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
        open_cur.execute("SELECT 1")


def test_repr(conn):
    cur = conn.cursor()
    assert repr(cur).endswith("closed: 0>") and str(cur) == repr(cur)
    cur.close()
    assert repr(cur).endswith("closed: -1>")


def test_context_manager(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT 1")
    assert cur.closed
    with pytest.raises(ZeroDivisionError):
        with conn.cursor() as cur:
            1 / 0
    assert cur.closed


def test_noop_methods(cur):
    assert cur.setinputsizes([1, 2]) is None
    assert cur.setoutputsize(10) is None and cur.setoutputsize(10, 2) is None
    with pytest.raises(torvane2.NotSupportedError, match="not supported by Quillora"):
        cur.nextset()


def test_scroll_unnamed(cur):
    cur.execute("SELECT 'x' FROM generate_series(1, 3)")
    cur.scroll(2)
    assert cur.rownumber == 2
    cur.scroll(-1)
    assert cur.rownumber == 1
    cur.scroll(0, "absolute")
    assert cur.rownumber == 0
    for args in [(3, "absolute"), (-1,)]:
        with pytest.raises(torvane2.ProgrammingError, match="scroll destination out of bounds") as exc:
            cur.scroll(*args)
        assert exc.value.cursor is cur
    with pytest.raises(torvane2.ProgrammingError, match="scroll mode must be 'relative' or 'absolute'"):
        cur.scroll(0, "sideways")


def test_scroll_named(trace):
    t = trace()
    cur = t.conn.cursor("sc", scrollable=True)
    cur.execute("SELECT generate_series(1, 10)::text")
    cur.scroll(5, "absolute")
    assert cur.fetchone() == ("6",)
    cur.scroll(-2)
    assert cur.fetchone() == ("5",)
    assert [s for s in t.statements() if s.startswith("MOVE")] == ['MOVE ABSOLUTE 5 FROM "sc"', 'MOVE -2 FROM "sc"']


def test_named_cursor_declared_and_closed(conn, trace):
    t = trace()
    cur = t.conn.cursor("my cursor")
    cur.execute("SELECT 1")
    assert cur.query == b'DECLARE "my cursor" CURSOR WITHOUT HOLD FOR SELECT 1'
    check = conn.cursor()
    check.execute("SELECT name FROM pg_cursors")  # another session: sees nothing
    assert check.fetchall() == []
    probe = t.conn.cursor()
    probe.execute("SELECT name FROM pg_cursors")
    assert probe.fetchall() == [("my cursor",)]
    t.mark()
    cur.close()
    assert t.statements() == ['CLOSE "my cursor"']
    probe.execute("SELECT name FROM pg_cursors")
    assert probe.fetchall() == []


def test_close_never_executed_named_cursor(trace):
    t = trace()
    cur = t.conn.cursor("it's")
    cur.close()
    assert cur.closed
    assert t.statements() == ["SELECT 1 FROM pg_catalog.pg_cursors where name = 'it''s'"]


def test_close_named_cursor_in_failed_transaction(trace):
    t = trace()
    cur = t.conn.cursor("fc")
    cur.execute("SELECT 1")
    with pytest.raises(torvane2.DatabaseError):
        t.conn.cursor().execute("SELECT 1/0")
    t.mark()
    cur.close()
    assert cur.closed and t.statements() == []


def test_cast(cur):
    assert cur.cast(23, "42") == 42
    assert cur.cast(25, "hello") == "hello"
    assert cur.cast(999999, "unknown") == "unknown"


def test_weakref_and_gc(conn):
    cur = conn.cursor()
    ref = weakref.ref(cur)
    del cur
    gc.collect()
    assert ref() is None

    class Cur(ext.cursor):
        pass

    cyclic = Cur(conn)
    cyclic.me = cyclic
    ref = weakref.ref(cyclic)
    del cyclic
    gc.collect()
    assert ref() is None


def test_column_protocols():
    col = ext.Column(name="id", type_code=23)
    assert col == ("id", 23, None, None, None, None, None)
    assert len(col) == 7 and tuple(col)[1] == 23
    assert col[-1] is None and col[1:3] == (23, None)
    with pytest.raises(IndexError):
        col[7]
    assert repr(col) == "Column(name='id', type_code=23)"
    assert ext.Column() == (None,) * 7
    col.__setstate__(("a", 1, 2))
    assert tuple(col) == ("a", 1, 2, None, None, None, None)
    with pytest.raises(TypeError, match="state is not a tuple"):
        col.__setstate__(["a"])
    col.__setstate__(tuple(range(9)))
    assert (col.table_oid, col.table_column) == (7, 8)
    copy = pickle.loads(pickle.dumps(col))
    assert tuple(copy) == tuple(col) and copy.table_oid is None and copy.table_column is None
    assert col > (0,) and col != ("a",)


def test_description_from_table(cur):
    cur.execute("CREATE TEMP TABLE dt(id int, price numeric(10,2), n numeric, name varchar(20))")
    cur.execute("SELECT id, price, n, name, 'lit'::text AS lit FROM dt")
    id_, price, n, name, lit = cur.description
    assert (id_.name, id_.type_code, id_.internal_size) == ("id", 23, 4)
    assert id_.table_oid is not None and id_.table_column == 1
    assert (price.type_code, price.precision, price.scale, price.internal_size) == (1700, 10, 2, 10)
    assert (n.precision, n.scale) == (65535, 65535)
    assert name.internal_size == 24 - 4 or name.internal_size == -1 or name.type_code == 1043
    assert lit.table_oid is None and lit.table_column is None and lit.precision is None


def _failing_statement(cur):
    with pytest.raises(torvane2.ProgrammingError, match="can't adapt"):
        cur.execute("SELECT %s", [object()])


# What may happen between a statement and the first reading of its description.
@pytest.mark.parametrize(
    "named, between",
    [
        (False, lambda cur: None),
        (False, lambda cur: cur.fetchall()),
        (True, lambda cur: (cur.fetchone(), cur.fetchall())),  # each FETCH brings a result of its own
        (False, _failing_statement),  # the result is freed, the description stays
        (False, lambda cur: cur.connection.set_client_encoding("LATIN1")),  # names as they were decoded
        (False, lambda cur: cur.connection.close()),
    ],
)
def test_description_read_late(dsn, named, between):
    query = "SELECT x.*, 'é'::text AS \"é\", 1.5::numeric(4,2) AS n FROM pg_class x LIMIT 2"
    conn = torvane2.connect(dsn)
    try:
        eager = conn.cursor()
        eager.execute(query)
        expected = [(*c, c.table_oid, c.table_column) for c in eager.description]
        cur = conn.cursor("late") if named else conn.cursor()
        cur.execute(query)
        between(cur)
        description = cur.description
        assert [(*c, c.table_oid, c.table_column) for c in description] == expected
        assert all(type(c) is ext.Column for c in description) and cur.description is description
    finally:
        conn.close()


def test_description_read_through_a_codec_running_a_statement(run_child):
    out = run_child(
        """
        import codecs, os, torvane2
        from torvane2 import extensions
        state = {}

        def decode(data, errors="strict"):
            cur = state.pop("cur", None)
            if cur is not None:
                cur.execute("SELECT 2 AS b, 3 AS c")
            return bytes(data).decode("utf-8", errors), len(data)

        def search(name):
            if name == "tvnames":
                return codecs.CodecInfo(codecs.lookup("utf-8").encode, decode, name="tvnames")

        codecs.register(search)
        extensions.encodings["UTF8"] = "tvnames"
        cur = torvane2.connect(os.environ["DSN"]).cursor()
        cur.execute("SELECT 1 AS a")
        state["cur"] = cur
        print([c.name for c in cur.description], cur.fetchall())
        """
    )
    assert out == "['b', 'c'] [(2, 3)]\n"


@pytest.mark.parametrize("scs_off, expected", [(False, "'a\\b''c'"), (True, "E'a\\\\b''c'")])
def test_close_check_quotes_the_name(trace, dsn, scs_off, expected):
    t = trace(dsn, options="-c standard_conforming_strings=off") if scs_off else trace()
    t.conn.cursor("a\\b'c").close()
    assert t.statements() == ["SELECT 1 FROM pg_catalog.pg_cursors where name = " + expected]


@pytest.mark.parametrize("named", [False, True])
def test_adapter_closing_its_cursor_stops_the_statement(conn, named):
    cur = conn.cursor("closed_by_adapter") if named else conn.cursor()

    class Closing:
        def __conform__(self, proto):
            return self

        def getquoted(self):
            cur.close()
            return b"1"

    with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
        cur.execute("SELECT %s", (Closing(),))
    check = conn.cursor()
    check.execute("SELECT 1")  # the session is usable
    assert check.fetchone() == (1,)


def test_executemany_refused_while_building_a_row_keeps_the_rowcount(conn):
    cur = conn.cursor()
    refused = []

    def factory(c):
        try:
            c.executemany("SELECT %s", [(1,)])
        except torvane2.InterfaceError as e:
            refused.append(str(e))
        return [None] * len(c.description)

    cur.execute("SELECT generate_series(1, 3)")
    cur.row_factory = factory
    assert len(cur.fetchall()) == 3
    assert refused and cur.rowcount == 3

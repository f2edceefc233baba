import datetime
import math
from decimal import Decimal

import pytest

import torvane2


@pytest.fixture
def three(cur):
    cur.execute("SELECT generate_series(1, 3) AS n, 'x' AS s")
    return cur


def test_fetchone_sequence(three):
    assert three.fetchone() == (1, "x")
    assert three.rownumber == 1
    assert [three.fetchone(), three.fetchone()] == [(2, "x"), (3, "x")]
    assert three.rownumber == 3
    assert three.fetchone() is None
    assert three.fetchall() == []


@pytest.mark.parametrize(
    "size, expected",
    [(None, [1]), (10, [1, 2, 3]), (-1, [1, 2, 3]), (0, []), (2, [1, 2])],
)
def test_fetchmany_sizes(three, size, expected):
    rows = three.fetchmany() if size is None else three.fetchmany(size)
    assert [r[0] for r in rows] == expected
    assert three.rownumber == len(expected)


def test_fetchmany_arraysize_and_bad_size(three):
    three.arraysize = 2
    assert len(three.fetchmany()) == 2
    assert len(three.fetchmany(size=None)) == 1
    with pytest.raises(TypeError):
        three.fetchmany("x")


def test_iteration_and_scroll_back(three):
    assert [r[0] for r in three] == [1, 2, 3]
    three.scroll(0, "absolute")
    assert three.fetchall() == [(1, "x"), (2, "x"), (3, "x")]


def test_no_results_to_fetch(cur):
    cur.execute("SET application_name TO 'x'")
    for method in (cur.fetchone, cur.fetchall, cur.fetchmany):
        with pytest.raises(torvane2.ProgrammingError, match="no results to fetch"):
            method()
    with pytest.raises(torvane2.ProgrammingError, match="no results to fetch"):
        next(iter(cur))


def test_row_factories(three):
    def as_dict(cursor):
        names = [c.name for c in cursor.description]

        class Row(dict):
            def __setitem__(self, i, value):
                dict.__setitem__(self, names[i], value)

        return Row()

    three.row_factory = lambda cursor: [None] * len(cursor.description)
    assert three.fetchone() == [1, "x"]
    three.row_factory = as_dict
    assert three.fetchone() == {"n": 2, "s": "x"}
    three.row_factory = lambda cursor: object()
    with pytest.raises(TypeError):
        three.fetchone()
    assert three.rownumber == 3  # the failed row was passed over
    three.row_factory = None
    three.scroll(0, "absolute")
    assert three.fetchone() == (1, "x")


def test_conversion_error_moves_on(cur):
    cur.string_types = {25: torvane2._torvane.INTEGER}
    cur.execute("SELECT v FROM (VALUES ('1'), ('x'), ('3')) AS t(v)")
    assert cur.fetchone() == (1,)
    with pytest.raises(ValueError):
        cur.fetchone()
    assert cur.fetchone() == (3,)


def test_named_cursor_batches(trace):
    t = trace()
    cur = t.conn.cursor("big")
    cur.itersize = 1000
    cur.execute("SELECT generate_series(1, 10000)")
    t.mark()
    values = [row[0] for row in cur]
    assert values == list(range(1, 10001))
    fetches = [s for s in t.statements() if s.startswith("FETCH")]
    assert fetches == ['FETCH FORWARD 1000 FROM "big"'] * 11


def test_named_cursor_fetch_methods(trace):
    t = trace()
    cur = t.conn.cursor("m")
    cur.execute("SELECT generate_series(1, 7)")
    t.mark()
    assert cur.fetchone() == (1,)
    assert [r[0] for r in cur.fetchmany(5)] == [2, 3, 4, 5, 6]
    assert cur.rownumber == 5
    assert cur.fetchall() == [(7,)]
    assert cur.fetchone() is None
    assert t.statements() == [
        'FETCH FORWARD 1 FROM "m"',
        'FETCH FORWARD 5 FROM "m"',
        'FETCH FORWARD ALL FROM "m"',
        'FETCH FORWARD 1 FROM "m"',
    ]


def test_named_cursor_small_batches(trace):
    t = trace()
    cur = t.conn.cursor("s")
    cur.itersize = 2
    cur.execute("SELECT generate_series(1, 5)")
    t.mark()
    assert [r[0] for r in cur] == [1, 2, 3, 4, 5]
    assert len([s for s in t.statements() if s.startswith("FETCH FORWARD 2")]) == 4


def test_named_cursor_invalid_after_commit(conn):
    cur = conn.cursor("gone")
    cur.execute("SELECT 1")
    conn.commit()
    for method in (cur.fetchone, cur.fetchall, cur.fetchmany, lambda: next(cur)):
        with pytest.raises(torvane2.ProgrammingError, match="named cursor isn't valid anymore"):
            method()


def test_named_cursor_fetchmany_negative_means_all(trace):
    t = trace()
    cur = t.conn.cursor("neg")
    cur.execute("SELECT generate_series(1, 4)")
    assert cur.fetchone() == (1,)
    t.mark()
    assert cur.fetchmany(-1) == [(2,), (3,), (4,)]
    assert t.statements() == ['FETCH FORWARD ALL FROM "neg"']


def test_long_cursor_name(conn):
    name = "n" * 60 + '"' * 30  # quoted, longer than any fixed command buffer of the past
    cur = conn.cursor(name, scrollable=True)
    cur.itersize = 123456789
    cur.execute("SELECT generate_series(1, 3)")
    assert [r[0] for r in cur] == [1, 2, 3]
    cur.scroll(0, "absolute")
    assert cur.fetchall() == [(1,), (2,), (3,)]
    cur.close()


@pytest.mark.parametrize(
    "callback",
    [
        "cur.row_factory = lambda c: (c.execute('SELECT 1'), [None] * 3)[1]",
        "cur.row_factory = lambda c: (c.close(), [None] * 3)[1]",
        "cur.row_factory = lambda c: (c.fetchone(), [None] * 3)[1]",
        "tv.register_type(tv.new_type((25,), 'T', lambda v, c: c.execute('SELECT 1')), cur)",
        "tv.register_type(tv.new_type((25,), 'T', lambda v, c: c.close()), cur)",
        "tv.register_type(tv.new_type((25,), 'T', lambda v, c: c.fetchall()), cur)",
    ],
)
def test_row_callbacks_cannot_take_the_result_away(run_child, callback):
    # A row factory or typecaster that runs a statement on, fetches from or closes the cursor building the
    # row is refused; the cursor stays usable.
    out = run_child(
        """
        import os, torvane2
        from torvane2 import _torvane as tv
        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        %s
        cur.execute("SELECT 'a', 'b', 'c'")
        try:
            cur.fetchone()
        except torvane2.InterfaceError as exc:
            print(exc)
        cur.row_factory = None
        cur.execute("SELECT 1")
        print(cur.fetchone(), cur.closed)
        """
        % callback
    )
    assert out == "the cursor cannot be used while it builds a row\n(1,) False\n"


def test_rows_and_the_collector(cur):
    """Rows of plain values are left out of the collector's walks; a row holding a container stays tracked, so a
    cycle through it is still collected; the fetched list itself is tracked."""
    import gc
    import weakref

    from torvane2 import _torvane as tv

    cur.execute("SELECT 1, 'a', 2.5::float8, NULL, true")
    rows = cur.fetchall()
    assert rows == [(1, "a", 2.5, None, True)]
    assert not gc.is_tracked(rows[0]) and gc.is_tracked(rows)

    class Box(list):
        pass

    tv.register_type(tv.new_type((25,), "BOX", lambda value, c: Box([value])), cur)
    cur.execute("SELECT 1, 'a'")
    row = cur.fetchone()
    assert gc.is_tracked(row)
    row[1].append(row)  # a cycle: the row holds the box, the box holds the row
    box = weakref.ref(row[1])
    del row
    gc.collect()
    assert box() is None


def test_rows_of_values_without_references_left_untracked(cur):
    """Values that can never reach back to their row (decimals, dates, bytea views) leave the row out of the
    collector's walks."""
    import gc

    cur.execute(
        "SELECT 1.5::numeric, timestamp '2024-01-01 10:00', date '2024-01-01', timestamptz '2024-01-01 10:00+02',"
        " '\\x0102'::bytea"
    )
    row = cur.fetchone()
    assert not gc.is_tracked(row)
    assert bytes(row[4]) == b"\x01\x02"


def test_fetched_arrays_stay_collectable(cur):
    """Array lists stay tracked even when they hold plain values: a cycle the program makes through one is
    collected."""
    import gc
    import weakref

    class Marker:
        pass

    cur.execute("SELECT ARRAY[1, 2], ARRAY[[1, 2], [3, 4]]")
    row = cur.fetchone()
    assert row == ([1, 2], [[1, 2], [3, 4]])
    assert gc.is_tracked(row) and gc.is_tracked(row[0]) and gc.is_tracked(row[1][0])
    marker = Marker()
    alive = weakref.ref(marker)
    inner = row[1][0]
    inner.append(inner)
    inner.append(marker)
    del row, inner, marker
    gc.collect()
    assert alive() is None


def test_array_of_containers_stays_tracked(cur):
    """An array whose elements are containers is a list the collector walks, and so is its row: a cycle through it
    is still collected."""
    import gc
    import weakref

    from torvane2 import _torvane as tv

    class Box(list):
        pass

    box_type = tv.new_type((25,), "BOX", lambda value, c: None if value is None else Box([value]))
    tv.register_type(tv.new_array_type((1009,), "BOXARRAY", box_type), cur)
    cur.execute("SELECT ARRAY['a', 'b'], ARRAY[1, 2]")
    row = cur.fetchone()
    assert row[0] == [["a"], ["b"]] and gc.is_tracked(row[0]) and gc.is_tracked(row)
    row[0][0].append(row)  # a cycle: row -> list -> box -> row
    box = weakref.ref(row[0][0])
    del row
    gc.collect()
    assert box() is None


def test_row_holding_an_untracked_dict_stays_tracked(cur):
    """A dict of plain values is untracked, but is tracked again once it takes a container: its row stays tracked,
    so a cycle made through it later is still collected."""
    import gc
    import weakref

    from torvane2 import _torvane as tv

    class Box(list):
        pass

    tv.register_type(tv.new_type((25,), "DICT", lambda value, c: {"v": value}), cur)
    cur.execute("SELECT 'a'")
    row = cur.fetchone()
    assert not gc.is_tracked(row[0]) and gc.is_tracked(row)
    row[0]["box"] = box = Box([row])  # a cycle: row -> dict -> box -> row
    ref = weakref.ref(box)
    del row, box
    gc.collect()
    assert ref() is None


def _fixed(minutes):
    return datetime.timezone(datetime.timedelta(minutes=minutes))


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("7::int2", 7),
        ("(-2147483648)::int4", -(2**31)),
        ("9223372036854775807::int8", 2**63 - 1),
        ("4294967295::oid", 4294967295),
        ("0.1::float8", 0.1),
        ("1e-310::float8", 1e-310),
        ("(-1.7976931348623157e308)::float8", -1.7976931348623157e308),
        ("2.5e-5::float4", 2.5e-5),
        ("'-Infinity'::float8", -math.inf),
        ("1.50::numeric(10,2)", Decimal("1.50")),
        ("0.000100::numeric", Decimal("0.000100")),
        ("'Infinity'::float4", math.inf),
        ("true", True),
        ("'caf\u00e9'::text", "caf\u00e9"),
        ("'a '::char(3)", "a  "),
        ("''::varchar", ""),
        ("'\\x00ff'::bytea", b"\x00\xff"),
        ("date '2024-02-29'", datetime.date(2024, 2, 29)),
        ("'infinity'::date", datetime.date.max),
        ("'-infinity'::date", datetime.date.min),
        ("timestamp '2024-01-01 10:00:00.5'", datetime.datetime(2024, 1, 1, 10, 0, 0, 500000)),
        ("'infinity'::timestamp", datetime.datetime.max),
        ("timestamptz '2024-01-01 10:00+00'", datetime.datetime(2024, 1, 1, 15, 30, tzinfo=_fixed(330))),
        ("'-infinity'::timestamptz", datetime.datetime.min.replace(tzinfo=_fixed(0))),
        ("time '23:59:59.999999'", datetime.time(23, 59, 59, 999999)),
        ("timetz '10:00-02:30'", datetime.time(10, 0, tzinfo=_fixed(-150))),
        ("interval '1 day -02:00:01'", datetime.timedelta(days=1, seconds=-7201)),
        ("'{}'::int[]", []),
        ("'{{1,NULL},{3,4}}'::int[]", [[1, None], [3, 4]]),
        ("'[0:1]={a,NULL}'::text[]", ["a", None]),
        ("'{1.5,NaN}'::float8[]", [1.5, "nan"]),
        ("'{0.10,NaN}'::numeric[]", [Decimal("0.10"), "nan"]),
        ("'{\"\\\\x01\",NULL}'::bytea[]", [b"\x01", None]),
        ("ARRAY[date '2024-01-01']", [datetime.date(2024, 1, 1)]),
        ("ARRAY[timestamptz '2024-01-01 00:00+00']", [datetime.datetime(2024, 1, 1, 5, 30, tzinfo=_fixed(330))]),
        ("'{t,f}'::bool[]", [True, False]),
        ("'NaN'::float8", "nan"),
        ("'NaN'::numeric", "nan"),
        ("'x'::unknown", "x"),
    ],
)
def test_builtin_values(cur, sql, expected):
    """Each built-in type comes back as the same value (and the same type) through fetchone and a batch of rows,
    and its NULL as None."""

    def same(value, expected):
        if isinstance(expected, list):
            return isinstance(value, list) and len(value) == len(expected) and all(map(same, value, expected))
        if expected == "nan":
            return value != value
        if isinstance(value, memoryview):
            return bytes(value) == expected
        return type(value) is type(expected) and value == expected and str(value) == str(expected)

    cur.execute("SET TIME ZONE 'Asia/Kolkata'")
    query = "SELECT %s, 1 UNION ALL SELECT NULL, 2 ORDER BY 2" % sql
    cur.execute(query)
    value, _ = cur.fetchone()
    assert same(value, expected)
    cur.execute(query)
    assert [row[0] for row in cur.fetchall()][1] is None
    cur.scroll(0, "absolute")
    assert same(cur.fetchmany(2)[0][0], expected)


@pytest.mark.parametrize(
    "factory, expected",
    [(None, datetime.datetime(2024, 1, 1, 15, 30)), (lambda minutes: _fixed(2 * minutes), _fixed(660))],
)
def test_tzinfo_factory_in_a_batch(cur, factory, expected):
    cur.tzinfo_factory = factory
    cur.execute("SET TIME ZONE 'Asia/Kolkata'")
    cur.execute("SELECT timestamptz '2024-01-01 10:00+00' FROM generate_series(1, 3)")
    values = [row[0] for row in cur.fetchall()]
    if factory is None:
        assert values == [expected] * 3 and values[0].tzinfo is None
    else:
        assert [v.tzinfo for v in values] == [expected] * 3


def test_batch_of_rows_runs_no_collection(cur):
    """The collector waits while a batch of rows is built, even rows that it tracks (arrays)."""
    import gc

    collections = []

    def count(phase, info):
        if phase == "start":
            collections.append(info["generation"])

    cur.execute("SELECT ARRAY[g], 'x' FROM generate_series(1, 5000) g")
    gc.callbacks.append(count)
    try:
        rows = cur.fetchall()
    finally:
        gc.callbacks.remove(count)
    assert len(rows) == 5000 and rows[-1] == ([5000], "x")
    # The list of rows is allocated before the batch: its allocation may start one.
    assert len(collections) <= 1 and gc.isenabled()


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("action, final", [("raise", None), ("enable", True), ("disable", False), ("none", None)])
def test_python_caster_and_the_collector(cur, enabled, action, final):
    """A Python typecaster in a batch sees the collector as the program left it; whatever it does to the
    collector stays done, and the batch's own pause is undone on every exit, an exception included."""
    import gc

    from torvane2 import _torvane as tv

    seen = []

    def caster(value, c):
        seen.append(gc.isenabled())
        if value == "b":
            if action == "raise":
                raise ZeroDivisionError(value)
            getattr(gc, action, lambda: None)()
        return value

    tv.register_type(tv.new_type((25,), "T", caster), cur)
    cur.execute("SELECT g, chr(96 + g) FROM generate_series(1, 3) g")
    (gc.enable if enabled else gc.disable)()
    try:
        if action == "raise":
            with pytest.raises(ZeroDivisionError):
                cur.fetchall()
        else:
            assert cur.fetchall() == [(1, "a"), (2, "b"), (3, "c")]
        after = gc.isenabled()
    finally:
        gc.enable()
    assert seen[:2] == [enabled, enabled]
    assert after == (enabled if final is None else final)


@pytest.mark.parametrize("fetch", ["fetchone", "fetchall"])
def test_caster_failing_on_a_rows_first_value(cur, fetch):
    """A typecaster that fails on a row's first value frees the part-built row, whose other values were never
    made: the fetch raises, and the next one goes on from the following row."""
    from torvane2 import _torvane as tv

    def caster(value, c):
        if value == "b":
            raise ZeroDivisionError(value)
        return value

    tv.register_type(tv.new_type((25,), "T", caster), cur)
    cur.execute("SELECT chr(96 + g), g, ARRAY[g] FROM generate_series(1, 3) g")
    assert cur.fetchone() == ("a", 1, [1])
    with pytest.raises(ZeroDivisionError):
        getattr(cur, fetch)()
    assert cur.fetchall() == [("c", 3, [3])]


@pytest.mark.parametrize("fetch", ["fetchall()", "fetchmany(2)", "fetchone()"])
@pytest.mark.parametrize("target", ["c", "c.connection"])
def test_caster_closing_its_cursor_or_connection_mid_batch(run_child, fetch, target):
    """Closing the cursor is refused while it builds rows; closing the connection leaves the rows being built
    whole."""
    out = run_child(
        """
        import gc, os, torvane2
        from torvane2 import _torvane as tv
        conn = torvane2.connect(os.environ["DSN"])
        cur = conn.cursor()
        def caster(value, c):
            try:
                %s.close()
            except torvane2.InterfaceError as exc:
                print(exc)
            return value
        tv.register_type(tv.new_type((25,), "T", caster), cur)
        cur.execute("SELECT g, chr(96 + g) FROM generate_series(1, 3) g")
        print(cur.%s)
        print(conn.closed, cur.closed, gc.isenabled())
        """
        % (target, fetch)
    )
    first, rows = {
        "fetchall()": ("[(1, 'a'), (2, 'b'), (3, 'c')]", 3),
        "fetchmany(2)": ("[(1, 'a'), (2, 'b')]", 2),
        "fetchone()": ("(1, 'a')", 1),
    }[fetch]
    if target == "c":
        refused = "the cursor cannot be used while it builds a row\n" * rows
        assert out == refused + first + "\n0 False True\n"
    else:
        assert out == first + "\n1 True True\n"

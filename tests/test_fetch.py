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

"""Server notices reach conn.notices (a list keeps the last 50), LISTEN/NOTIFY notifications reach conn.notifies as
Notify objects, and either list may be replaced by any object with an append method."""

import collections
import select

import pytest

import torvane2
from torvane2.extensions import Notify


def raise_notices(cur, count, start=1):
    cur.execute("DO $$ BEGIN FOR i IN %d..%d LOOP RAISE NOTICE 'n%%', i; END LOOP; END $$" % (start, count))


def texts(*numbers):
    return ["NOTICE:  n%d\n" % i for i in numbers]


@pytest.fixture
def autocommit(dsn):
    """Factory of connections in autocommit mode, closed after the test."""
    made = []

    def make():
        c = torvane2.connect(dsn)
        c.autocommit = True
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


@pytest.fixture
def aconn(autocommit):
    return autocommit()


@pytest.fixture
def sender(autocommit):
    """A second connection, sending notifications."""
    return autocommit()


class Sink:
    """A notices/notifies replacement that is not a list, with an optional action run on each append."""

    def __init__(self, action=None):
        self.items = []
        self.action = action

    def append(self, item):
        self.items.append(item)
        if self.action:
            self.action(item)


def test_list_keeps_the_last_50_in_order(conn):
    cur = conn.cursor()
    raise_notices(cur, 60)
    assert conn.notices == texts(*range(11, 61))
    raise_notices(cur, 3)
    assert conn.notices == texts(*range(14, 61)) + texts(1, 2, 3)


def test_list_subclass_is_trimmed_and_its_append_used(conn):
    class Seen(list):
        appended = 0

        def append(self, item):
            Seen.appended += 1
            super().append(item)

    conn.notices = Seen()
    raise_notices(conn.cursor(), 60)
    assert Seen.appended == 60
    assert conn.notices == texts(*range(11, 61))


def test_replacements_receive_every_notice_untrimmed(conn):
    conn.notices = collections.deque(maxlen=10)
    cur = conn.cursor()
    raise_notices(cur, 60)
    assert list(conn.notices) == texts(*range(51, 61))
    conn.notices = Sink()
    raise_notices(cur, 70)
    assert conn.notices.items == texts(*range(1, 71))


def test_many_notices_from_one_statement_are_bounded(conn):
    """Only the most recent notices are held while the statement runs: a list still ends with the last 50, a
    replacement receives a bounded tail (the most recent 1000), in order."""
    cur = conn.cursor()
    raise_notices(cur, 10000)
    assert conn.notices == texts(*range(9951, 10001))
    conn.notices = Sink()
    raise_notices(cur, 10000)
    assert conn.notices.items == texts(*range(9001, 10001))


def test_notices_of_a_failing_statement_arrive_with_the_error(conn):
    cur = conn.cursor()
    with pytest.raises(torvane2.DatabaseError, match="boom"):
        cur.execute("DO $$ BEGIN RAISE NOTICE 'before'; RAISE EXCEPTION 'boom'; END $$")
    assert conn.notices == ["NOTICE:  before\n"]


def test_notices_of_transaction_commands(aconn):
    aconn.autocommit = False
    cur = aconn.cursor()
    cur.execute("CREATE TEMP TABLE tv_deferred (x int)")
    cur.execute(
        "CREATE FUNCTION pg_temp.tv_warn() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE NOTICE 'at commit'; RETURN NULL; END $$"
    )
    cur.execute(
        "CREATE CONSTRAINT TRIGGER tv_t AFTER INSERT ON tv_deferred DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW EXECUTE FUNCTION pg_temp.tv_warn()"
    )
    cur.execute("INSERT INTO tv_deferred VALUES (1)")
    assert aconn.notices == []
    aconn.commit()
    assert aconn.notices == ["NOTICE:  at commit\n"]


def test_notices_are_decoded_with_the_client_encoding(conn):
    conn.set_client_encoding("LATIN1")
    conn.cursor().execute("DO $$ BEGIN RAISE NOTICE 'caf\u00e9'; END $$")
    assert conn.notices == ["NOTICE:  caf\u00e9\n"]


@pytest.mark.parametrize("replacement", [None, 42, "deleted"])
def test_unusable_notices_replacement_loses_only_notices(conn, replacement):
    if replacement == "deleted":
        del conn.notices
    else:
        conn.notices = replacement
    cur = conn.cursor()
    raise_notices(cur, 3)
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)


def test_failing_append_drops_the_rest_of_the_notices(conn):
    def fail_on_second(item):
        if len(sink.items) == 2:
            raise RuntimeError("full")

    sink = Sink(fail_on_second)
    conn.notices = sink
    cur = conn.cursor()
    raise_notices(cur, 5)
    assert sink.items == texts(1, 2)
    cur.execute("SELECT 2")  # no exception left behind
    assert cur.fetchone() == (2,)


def test_append_may_close_the_connection(conn):
    conn.notices = Sink(lambda item: conn.close())
    cur = conn.cursor()
    raise_notices(cur, 3)
    assert conn.closed == 1
    assert conn.notices.items == texts(1, 2, 3)
    with pytest.raises(torvane2.InterfaceError):
        cur.execute("SELECT 1")


def test_append_may_reuse_the_cursor_and_connection(conn):
    cur = conn.cursor()
    seen = []

    def reuse(item):
        if "n2" in item:
            cur.execute("DO $$ BEGIN RAISE NOTICE 'inner'; END $$; SELECT 6")
            seen.append(cur.fetchone())
            conn.commit()

    conn.notices = Sink(reuse)
    cur.execute("DO $$ BEGIN RAISE NOTICE 'n1'; RAISE NOTICE 'n2'; RAISE NOTICE 'n3'; END $$; SELECT 7")
    assert seen == [(6,)]
    assert cur.fetchall() == [(7,)]
    assert sorted(conn.notices.items) == sorted(texts(1, 2, 3) + ["NOTICE:  inner\n"])
    cur.execute("SELECT 8")
    assert cur.fetchone() == (8,)


def test_notify_with_payload_after_a_statement(aconn, sender):
    cur = aconn.cursor()
    cur.execute("LISTEN tv_chan")
    sender.cursor().execute("NOTIFY tv_chan, 'hello'; NOTIFY tv_chan")
    assert aconn.notifies == []
    cur.execute("SELECT 1")
    pid = sender.get_backend_pid()
    assert aconn.notifies == [Notify(pid, "tv_chan", "hello"), Notify(pid, "tv_chan")]
    first, second = aconn.notifies
    assert (first.pid, first.channel, first.payload) == (pid, "tv_chan", "hello")
    assert second.payload == "" and second == (pid, "tv_chan")
    assert type(first.pid) is int


def test_notifications_of_one_statement_in_order(aconn, sender):
    cur = aconn.cursor()
    cur.execute("LISTEN tv_many")
    sender.cursor().execute("SELECT pg_notify('tv_many', i::text) FROM generate_series(1, 300) i")
    cur.execute("SELECT 1")
    assert [n.payload for n in aconn.notifies] == [str(i) for i in range(1, 301)]


def test_own_notifications_and_replacement(aconn):
    aconn.notifies = collections.deque(maxlen=2)
    cur = aconn.cursor()
    cur.execute("LISTEN tv_self")
    cur.execute("NOTIFY tv_self, 'a'; NOTIFY tv_self, 'b'; NOTIFY tv_self, 'c'")
    pid = aconn.get_backend_pid()
    assert list(aconn.notifies) == [(pid, "tv_self"), (pid, "tv_self")]
    assert [n.payload for n in aconn.notifies] == ["b", "c"]


def test_failing_notifies_append_keeps_the_others(aconn):
    def refuse(item):
        if item.payload == "b":
            raise RuntimeError("no")

    aconn.notifies = Sink(refuse)
    cur = aconn.cursor()
    cur.execute("LISTEN tv_f")
    cur.execute("NOTIFY tv_f, 'a'; NOTIFY tv_f, 'b'; NOTIFY tv_f, 'c'")
    assert [n.payload for n in aconn.notifies.items] == ["a", "b", "c"]
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)


def test_notifies_append_may_close_the_connection(aconn):
    aconn.notifies = Sink(lambda item: aconn.close())
    cur = aconn.cursor()
    cur.execute("LISTEN tv_c")
    cur.execute("NOTIFY tv_c, 'x'; NOTIFY tv_c, 'y'")
    assert [n.payload for n in aconn.notifies.items] == ["x", "y"]
    assert aconn.closed == 1


def wait(conn):
    """Drives an asynchronous connection's poll() until the operation is complete."""
    while True:
        state = conn.poll()
        if state == 0:
            return
        select.select([conn.fileno()] if state == 1 else [], [conn.fileno()] if state == 2 else [], [], 10)


def test_notify_after_poll(dsn, sender):
    aconn = torvane2.connect(dsn, async_=1)
    try:
        if not hasattr(aconn, "poll"):
            pytest.skip("no asynchronous poll")
        wait(aconn)
        cur = aconn.cursor()
        cur.execute("LISTEN tv_poll")
        wait(aconn)
        sender.cursor().execute("NOTIFY tv_poll, 'polled'")
        select.select([aconn.fileno()], [], [], 10)
        assert aconn.poll() == 0
        assert aconn.notifies == [Notify(sender.get_backend_pid(), "tv_poll", "polled")]
    finally:
        aconn.close()


# Notify objects on their own.


def test_notify_construction_and_attributes():
    n = Notify(1, "ch")
    assert (n.pid, n.channel, n.payload) == (1, "ch", "")
    k = Notify(pid=2, channel="c", payload="p")
    assert (k.pid, k.channel, k.payload) == (2, "c", "p")
    anything = Notify([1], None, 3.5)
    assert anything.pid == [1] and anything.channel is None and anything.payload == 3.5
    with pytest.raises(AttributeError):
        n.pid = 5
    with pytest.raises(TypeError):
        Notify(1)
    with pytest.raises(TypeError):
        Notify(1, "a", "b", "c")


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Notify(1, "ch"), (1, "ch"), True),
        (Notify(1, "ch", "x"), (1, "ch"), True),
        (Notify(1, "ch", "x"), (1, "ch", "x"), False),
        (Notify(1, "ch", "x"), Notify(1, "ch", "x"), True),
        (Notify(1, "ch", "x"), Notify(1, "ch", "y"), False),
        (Notify(1, "ch"), Notify(1, "ch", ""), True),
        (Notify(1, "ch"), [1, "ch"], False),
    ],
)
def test_notify_equality(left, right, equal):
    assert (left == right) is equal
    assert (right == left) is equal
    # Anything but a tuple or a Notify is neither equal nor unequal.
    assert (left != right) is (not equal and isinstance(right, (tuple, Notify)))


def test_notify_unrelated_objects_are_neither_equal_nor_unequal():
    n = Notify(1, "ch")
    assert (n == 5) is False
    assert (n != 5) is False
    assert (n < 5) is False and (n >= 5) is False


def test_notify_ordering():
    assert Notify(1, "a") < Notify(2, "a")
    assert Notify(1, "a", "x") < Notify(1, "a", "y")
    assert Notify(1, "b") > (1, "a")
    assert Notify(1, "a", "zzz") <= (1, "a")


def test_notify_hash():
    assert hash(Notify(1, "ch")) == hash((1, "ch"))
    assert hash(Notify(1, "ch", "x")) == hash((1, "ch", "x"))
    assert {Notify(1, "ch"): "v"}[(1, "ch")] == "v"
    with pytest.raises(TypeError):
        hash(Notify([1], "ch"))


def test_notify_as_sequence():
    n = Notify(7, "ch", "p")
    pid, channel = n
    assert (pid, channel) == (7, "ch")
    assert len(n) == 2
    assert (n[0], n[1], n[-1], n[-2]) == (7, "ch", "ch", 7)
    for bad in (2, -3):
        with pytest.raises(IndexError, match="index out of range"):
            n[bad]
    assert tuple(n) == (7, "ch")


def test_notify_repr():
    assert repr(Notify(1, "ch")) == "Notify(1, 'ch', '')"
    assert repr(Notify(1, "ch", "x")) == "Notify(1, 'ch', 'x')"


def test_notify_cycle_is_collected():
    import gc
    import weakref

    class Box:
        pass

    box = Box()
    box.n = Notify(box, "ch")
    ref = weakref.ref(box)
    del box
    gc.collect()
    assert ref() is None


def test_types_are_exported():
    assert Notify.__name__ == "Notify" and Notify.__module__ == "torvane2.extensions"
    assert Notify.__doc__.startswith("A notification received from the backend.")
    assert torvane2.extensions.ConnectionInfo is torvane2._torvane.ConnectionInfo


def test_notices_while_other_threads_hold_the_interpreter(run_child):
    """Notices arrive inside client library calls while other threads run Python code and share the connection:
    nothing waits for the interpreter lock there, and every statement ends with the last 50 notices."""
    out = run_child(
        """
        import os, sys, threading
        import torvane2
        sys.setswitchinterval(1e-6)
        conn = torvane2.connect(os.environ["DSN"])
        conn.autocommit = True
        stop = threading.Event()

        def spin():
            x = 0
            while not stop.is_set():
                x += 1

        def flood(n):
            cur = conn.cursor()
            for _ in range(n):
                cur.execute("DO $$ BEGIN FOR i IN 1..10000 LOOP RAISE NOTICE 'n%', i; END LOOP; END $$")

        spinners = [threading.Thread(target=spin) for _ in range(2)]
        floods = [threading.Thread(target=flood, args=(3,)) for _ in range(2)]
        for t in spinners + floods:
            t.start()
        for t in floods:
            t.join()
        stop.set()
        for t in spinners:
            t.join()
        print(len(conn.notices), conn.notices[-1].strip())
        """,
        timeout=120,
    )
    assert out == "50 NOTICE:  n10000\n"

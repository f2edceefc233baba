"""Streaming replication: logical and physical replication connections, replication slots, reading and consuming
the stream, and the feedback that acknowledges it.

Every wait is bounded: stream reads give up after a deadline, and an alarm ends any test that would hang.
Malformed server messages are fed to a real stream through the client library's test hook
(ZRTfaultInjectCopyData, reached through ctypes), which answers one read with the given bytes.
"""

import ctypes
import datetime
import itertools
import os
import re
import signal
import struct
import time

import pytest

import torvane2
from server import conninfo
from torvane2 import extensions as ext
from torvane2 import extras

_slot_numbers = itertools.count()


@pytest.fixture(autouse=True)
def alarm():
    """Ends a test that hangs with TimeoutError."""

    def expire(signum, frame):
        raise TimeoutError("the test did not finish in time")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(60)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


class Replication:
    """Replication connections and slots of one test; closes the connections, then drops the slots."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.conns = []
        self.slots = []

    def connect(self, factory=extras.LogicalReplicationConnection, **params):
        conn = factory(self.dsn + (" " + conninfo(**params) if params else ""))
        self.conns.append(conn)
        return conn

    def slot_name(self):
        name = "tv_slot_%d_%d" % (os.getpid(), next(_slot_numbers))
        self.slots.append(name)
        return name

    def close(self):
        for conn in self.conns:
            conn.close()
        conn = torvane2.connect(self.dsn)
        conn.autocommit = True
        try:
            cur = conn.cursor()
            for name in self.slots:
                # The server process of a closed replication connection may hold its slot a moment longer.
                deadline = time.monotonic() + 10
                while True:
                    cur.execute("SELECT active FROM pg_replication_slots WHERE slot_name = %s", (name,))
                    row = cur.fetchone()
                    if row is None:
                        break
                    if not row[0]:
                        cur.execute("SELECT pg_drop_replication_slot(%s)", (name,))
                        break
                    assert time.monotonic() < deadline, "slot %s is still in use" % name
                    time.sleep(0.05)
        finally:
            conn.close()


@pytest.fixture
def repl(dsn):
    r = Replication(dsn)
    try:
        yield r
    finally:
        r.close()


@pytest.fixture
def plain(conn):
    conn.autocommit = True
    return conn.cursor()


@pytest.fixture
def inject():
    """inject(data): the next read of a copy stream answers these bytes."""
    hook = ctypes.CDLL(torvane2._torvane.__file__).ZRTfaultInjectCopyData
    hook.argtypes = [ctypes.c_char_p, ctypes.c_int]

    def feed(data):
        assert hook(data, len(data)) == 0

    yield feed
    hook(None, 0)


def read_until(cur, done, timeout=10):
    """Messages read without blocking until done(messages) holds; fails after `timeout` seconds."""
    messages = []
    deadline = time.monotonic() + timeout
    while not done(messages):
        assert time.monotonic() < deadline, "the stream stalled after %r" % [m.payload for m in messages]
        message = cur.read_message()
        if message is None:
            time.sleep(0.02)
        else:
            messages.append(message)
    return messages


def ends_with_commit(messages):
    return bool(messages) and messages[-1].payload[:6] in ("COMMIT", b"COMMIT")


def read_transaction(cur):
    """The messages of the next transaction with changes, BEGIN to COMMIT; transactions of other sessions that
    decode to BEGIN and COMMIT alone are skipped."""
    while True:
        messages = read_until(cur, ends_with_commit)
        if len(messages) > 2:
            return messages


def lsn_int(text):
    high, low = text.split("/")
    return int(high, 16) << 32 | int(low, 16)


def confirmed_flush(plain, slot):
    plain.execute("SELECT confirmed_flush_lsn::text FROM pg_replication_slots WHERE slot_name = %s", (slot,))
    return lsn_int(plain.fetchone()[0])


def wait_for_confirmed_flush(plain, slot, lsn):
    """Waits (at most 10 s) until the server has taken the slot's flush position to at least lsn."""
    deadline = time.monotonic() + 10
    while confirmed_flush(plain, slot) < lsn:
        assert time.monotonic() < deadline, "confirmed_flush_lsn stayed below %x" % lsn
        time.sleep(0.05)


@pytest.fixture
def logical_stream(repl, plain):
    """A cursor streaming a new test_decoding slot (decoded payloads), and the table it watches."""
    plain.execute("CREATE TABLE IF NOT EXISTS repl_t (id int, v text)")
    cur = repl.connect().cursor()
    slot = repl.slot_name()
    cur.create_replication_slot(slot, output_plugin="test_decoding")
    cur.start_replication(slot, decode=True, status_interval=60)
    cur.slot = slot
    return cur


# ---- connections and cursors ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "factory, replication, dbname",
    [
        (extras.LogicalReplicationConnection, "database", None),
        (extras.PhysicalReplicationConnection, "true", "replication"),
    ],
)
def test_connection_string_selects_the_mode(repl, dsn, factory, replication, dbname):
    conn = repl.connect(factory)
    params = ext.parse_dsn(conn.dsn)
    assert params["replication"] == replication
    assert params["dbname"] == (dbname or ext.parse_dsn(dsn)["dbname"])
    assert isinstance(conn, ext.ReplicationConnection)
    assert conn.replication_type == (
        ext.REPLICATION_LOGICAL if factory is extras.LogicalReplicationConnection else ext.REPLICATION_PHYSICAL
    )
    assert repr(conn) == "<ReplicationConnection object at 0x%x; dsn: '%s', closed: 0>" % (id(conn), conn.dsn)
    cur = conn.cursor()
    assert type(cur) is extras.ReplicationCursor
    assert repr(cur) == "<ReplicationCursor object at 0x%x; closed: 0>" % id(cur)
    assert cur.wal_end == 0


@pytest.mark.parametrize("kwargs", [{"replication_type": 1}, {}])
def test_replication_type_must_be_one_of_the_two(dsn, kwargs):
    with pytest.raises(TypeError, match="replication_type must be either REPLICATION_PHYSICAL or REPLICATION_LOGICAL"):
        ext.ReplicationConnection(dsn, **kwargs)


@pytest.mark.parametrize("name", ["autocommit", "isolation_level", "set_session", "set_isolation_level", "reset"])
def test_transaction_controls_are_switched_off(repl, name):
    conn = repl.connect()
    with pytest.raises(AttributeError):
        getattr(conn, name)
    with pytest.raises(AttributeError):
        setattr(conn, name, 1)
    # It stays in autocommit: a statement opens no transaction.
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert conn.status == ext.STATUS_READY


def test_closed_cursor_and_connection_refuse_the_stream_methods(repl):
    conn = repl.connect()
    cur = conn.cursor()
    cur.close()
    calls = [
        lambda: cur.read_message(),
        lambda: cur.send_feedback(),
        lambda: cur.consume_stream(print),
        lambda: cur.start_replication_expert("IDENTIFY_SYSTEM"),
        lambda: cur.io_timestamp,
        lambda: cur.feedback_timestamp,
    ]
    for call in calls:
        with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
            call()
    other = conn.cursor()
    conn.close()
    with pytest.raises(torvane2.InterfaceError, match="cursor already closed"):
        other.read_message()


@pytest.mark.parametrize("method", ["read_message", "send_feedback", "io_timestamp", "feedback_timestamp"])
def test_cursor_without_connection(method):
    cur = ext.ReplicationCursor.__new__(ext.ReplicationCursor)
    with pytest.raises(torvane2.InterfaceError, match="the cursor has no connection"):
        attribute = getattr(cur, method)
        attribute()


def test_replication_message_object(repl):
    cur = repl.connect().cursor()
    message = ext.ReplicationMessage(cur, b"data")
    assert (message.cursor, message.payload, message.data_size, message.data_start, message.wal_end) == (
        cur,
        b"data",
        0,
        0,
        0,
    )
    assert message.send_time == datetime.datetime.fromtimestamp(946684800)
    assert repr(message) == (
        "<ReplicationMessage object at 0x%x; data_size: 0; data_start: 0/0; wal_end: 0/0; send_time: 0>" % id(message)
    )
    with pytest.raises(TypeError):
        ext.ReplicationMessage("not a cursor", b"")
    with pytest.raises(AttributeError):
        message.payload = b"other"


# ---- commands -------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, text",
    [(0, "0/0"), (0x16B3748, "0/16B3748"), ((0xAB << 32) | 0xCD, "AB/CD"), ("16/b374d848", "16/B374D848")],
)
def test_lsn_forms(value, text):
    assert extras._lsn(value) == text


@pytest.mark.parametrize("value", [-1, 1 << 64, "16", "1/2/3", "0x10/0", "G/0", "123456789/0", 1.5, None, True])
def test_invalid_lsn(value):
    with pytest.raises(ValueError):
        extras._lsn(value)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"slot_type": ext.REPLICATION_LOGICAL}, "slot name is required for logical replication"),
        ({"slot_name": "s", "timeline": 1}, "cannot specify timeline for logical replication"),
        ({"slot_name": "s", "slot_type": ext.REPLICATION_PHYSICAL, "options": {"a": "b"}}, "cannot specify output"),
        ({"slot_name": "s", "slot_type": 5}, "unrecognized replication type"),
    ],
)
def test_start_replication_refusals(repl, kwargs, message):
    cur = repl.connect().cursor()
    with pytest.raises(torvane2.ProgrammingError, match=message):
        cur.start_replication(**kwargs)


def test_slot_commands_quote_names_and_values(repl):
    cur = repl.connect().cursor()
    # A name that would end the identifier reaches the server as one (invalid) slot name.
    with pytest.raises(torvane2.ProgrammingError, match="contains invalid character"):
        cur.create_replication_slot('x" LOGICAL "pgoutput', output_plugin="test_decoding")
    with pytest.raises(torvane2.ProgrammingError, match="output plugin name is required"):
        cur.create_replication_slot("s")
    slot = repl.slot_name()
    cur.create_replication_slot(slot, output_plugin="test_decoding")
    assert cur.fetchone()[0] == slot
    # An option value with a quote or a backslash reaches the output plugin whole.
    for value in ("it's", "a\\'b"):
        with pytest.raises(torvane2.Error, match=re.escape('value "%s" for parameter "include-xids"' % value)):
            cur.start_replication(slot, options={"include-xids": value})


def test_physical_slot_create_and_drop(repl, plain):
    cur = repl.connect(extras.PhysicalReplicationConnection).cursor()
    slot = repl.slot_name()
    cur.create_replication_slot(slot)
    plain.execute("SELECT slot_type FROM pg_replication_slots WHERE slot_name = %s", (slot,))
    assert plain.fetchone() == ("physical",)
    with pytest.raises(torvane2.ProgrammingError, match="cannot specify output plugin"):
        cur.create_replication_slot("other", output_plugin="test_decoding")
    cur.drop_replication_slot(slot)
    plain.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name = %s", (slot,))
    assert plain.fetchone() == (0,)


@pytest.mark.parametrize("command", ["START_REPLICATION SLOT nosuchslot LOGICAL 0/0", "START_REPLICATION bogus"])
def test_failed_start_changes_nothing(repl, command):
    cur = repl.connect().cursor()
    with pytest.raises(torvane2.Error):
        cur.start_replication_expert(command)
    with pytest.raises(torvane2.ProgrammingError, match="not replicating, call start_replication first"):
        cur.consume_stream(print)
    cur.execute("SELECT 1")  # the connection stays usable
    assert cur.fetchone() == (1,)


def test_stream_methods_refuse_a_wait_callback(logical_stream):
    cur = logical_stream
    ext.set_wait_callback(extras.wait_select)
    try:
        for method, call in [
            ("start_replication_expert", lambda: cur.start_replication_expert("IDENTIFY_SYSTEM")),
            ("read_message", cur.read_message),
            ("consume_stream", lambda: cur.consume_stream(print)),
        ]:
            with pytest.raises(
                torvane2.ProgrammingError, match="%s cannot be used with an asynchronous callback" % method
            ):
                call()
    finally:
        ext.set_wait_callback(None)
    assert cur.read_message() is None  # the stream is still there


def test_start_replication_expert_arguments(repl):
    cur = repl.connect().cursor()
    with pytest.raises(torvane2.ProgrammingError, match=r"status_interval must be >= 1 \(sec\)") as info:
        cur.start_replication_expert("START_REPLICATION SLOT x LOGICAL 0/0", status_interval=0.5)
    assert info.value.cursor is cur
    with pytest.raises(torvane2.ProgrammingError, match=r"status_interval must be >= 1 \(sec\)"):
        cur.start_replication_expert("START_REPLICATION SLOT x LOGICAL 0/0", status_interval=float("nan"))
    with pytest.raises(ValueError, match="NUL"):
        cur.start_replication_expert("START_REPLICATION\0 SLOT x LOGICAL 0/0")
    with pytest.raises(torvane2.ProgrammingError, match="empty query"):
        cur.start_replication_expert("")


# ---- logical stream -------------------------------------------------------------------------------------------------


def test_logical_stream_of_a_committed_transaction(logical_stream, plain):
    cur = logical_stream
    plain.execute("INSERT INTO repl_t VALUES (1, 'one')")
    messages = read_transaction(cur)
    payloads = [m.payload for m in messages]
    assert payloads[0].startswith("BEGIN")
    assert payloads[1:-1] == ["table public.repl_t: INSERT: id[integer]:1 v[text]:'one'"]
    assert payloads[-1].startswith("COMMIT")
    first = messages[0]
    assert first.cursor is cur
    assert first.data_size == len(first.payload)
    assert first.data_start > 0 and first.wal_end >= first.data_start
    assert abs(first.send_time - datetime.datetime.now()) < datetime.timedelta(minutes=5)
    assert cur.wal_end == messages[-1].wal_end
    assert abs(cur.io_timestamp - datetime.datetime.now()) < datetime.timedelta(minutes=5)


def test_payloads_are_bytes_without_decode(repl, plain):
    plain.execute("CREATE TABLE IF NOT EXISTS repl_t (id int, v text)")
    cur = repl.connect().cursor()
    slot = repl.slot_name()
    cur.create_replication_slot(slot, output_plugin="test_decoding")
    cur.start_replication(slot, options={"include-xids": None})
    plain.execute("INSERT INTO repl_t VALUES (2, 'é')")
    payloads = [m.payload for m in read_transaction(cur)]
    assert payloads[1] == "table public.repl_t: INSERT: id[integer]:2 v[text]:'é'".encode()
    assert payloads[0].startswith(b"BEGIN ")  # include-xids given without a value: the xid is shown


def test_feedback_advances_the_confirmed_flush_position(logical_stream, plain):
    cur = logical_stream
    plain.execute("INSERT INTO repl_t VALUES (3, 'three')")
    commit = read_transaction(cur)[-1]
    before = datetime.datetime.now() - datetime.timedelta(seconds=1)
    cur.send_feedback(flush_lsn=commit.data_start, force=True)
    assert cur.feedback_timestamp >= before
    wait_for_confirmed_flush(plain, cur.slot, commit.data_start)
    # A lower position later changes nothing: positions only grow.
    cur.send_feedback(flush_lsn=1, force=True)
    assert confirmed_flush(plain, cur.slot) >= commit.data_start


@pytest.mark.parametrize(
    "kwargs, error",
    [({"flush_lsn": -1}, OverflowError), ({"write_lsn": 1 << 64}, OverflowError), ({"apply_lsn": "0/1"}, TypeError)],
)
def test_feedback_positions_must_be_unsigned_64_bit_ints(logical_stream, kwargs, error):
    with pytest.raises(error):
        logical_stream.send_feedback(**kwargs)


# ---- messages fed to a real stream ----------------------------------------------------------------------------------


def data_message(payload, data_start=0x10, wal_end=0x20, send_time=0):
    return b"w" + struct.pack(">QQq", data_start, wal_end, send_time) + payload


@pytest.mark.parametrize(
    "data, error",
    [
        (data_message(b"")[:25], "data message header too small"),
        (data_message(b"")[:1], "data message header too small"),
        (b"k" + bytes(16), "keepalive message header too small"),
        (b"k", "keepalive message header too small"),
        (b"x" + bytes(30), "unrecognized replication message type"),
    ],
)
def test_malformed_messages(logical_stream, plain, inject, data, error):
    cur = logical_stream
    inject(data)
    with pytest.raises(torvane2.OperationalError, match=error) as info:
        cur.read_message()
    assert info.value.cursor is cur
    # Nothing of the real stream was lost.
    plain.execute("INSERT INTO repl_t VALUES (4, 'after')")
    payloads = [m.payload for m in read_transaction(cur)]
    assert "table public.repl_t: INSERT: id[integer]:4 v[text]:'after'" in payloads


def test_smallest_data_message(logical_stream, inject):
    cur = logical_stream
    inject(data_message(b"Z", data_start=(1 << 32) | 0xAB, wal_end=(2 << 32) | 0xCD, send_time=0))
    message = cur.read_message()
    assert (message.payload, message.data_size, message.data_start, message.wal_end) == (
        "Z",
        1,
        (1 << 32) | 0xAB,
        (2 << 32) | 0xCD,
    )
    assert message.send_time == datetime.datetime.fromtimestamp(946684800)
    assert "data_start: 1/ab; wal_end: 2/cd; send_time: 0>" in repr(message)
    assert cur.wal_end == (2 << 32) | 0xCD


def test_keepalive_asking_for_a_reply_gets_feedback(logical_stream, inject):
    cur = logical_stream
    cur.read_message()  # the first read sends the feedback due at the start
    sent = cur.feedback_timestamp
    time.sleep(0.01)
    inject(b"k" + struct.pack(">QQ", 0x30, 0) + b"\x01")
    assert cur.read_message() is None
    assert cur.feedback_timestamp > sent
    assert cur.wal_end == 0x30


def drain(cur):
    """Reads what the stream holds: the injected keepalive, and whatever the server's other sessions wrote since."""
    for _ in range(1000):
        if cur.read_message() is None:
            return
    raise AssertionError("the stream never ran dry")


def test_keepalive_moves_the_flush_position_when_everything_was_flushed(logical_stream, plain, inject):
    cur = logical_stream
    plain.execute("INSERT INTO repl_t VALUES (8, 'eight')")
    commit = read_transaction(cur)[-1]
    plain.execute("SELECT pg_current_wal_lsn()::text")
    wal_end = lsn_int(plain.fetchone()[0])
    # The application has not flushed what it was given: the server's end of WAL is not taken as flushed.
    inject(b"k" + struct.pack(">QQ", wal_end, 0) + b"\x01")
    drain(cur)
    assert confirmed_flush(plain, cur.slot) < commit.data_start
    # Now it has, and the next keepalive moves the flush position to the server's end of WAL.
    cur.send_feedback(flush_lsn=commit.data_start)
    inject(b"k" + struct.pack(">QQ", wal_end, 0) + b"\x01")
    drain(cur)
    wait_for_confirmed_flush(plain, cur.slot, wal_end)


# ---- consume_stream -------------------------------------------------------------------------------------------------


class Stop(Exception):
    pass


def test_consume_stream_hands_over_messages_until_the_consumer_stops(logical_stream, plain):
    cur = logical_stream
    plain.execute("INSERT INTO repl_t VALUES (5, 'five')")
    seen = []

    def consume(message):
        seen.append(message.payload)
        cur.send_feedback(flush_lsn=message.data_start)
        if message.payload.startswith("COMMIT"):
            raise Stop

    with pytest.raises(Stop):
        cur.consume_stream(consume, keepalive_interval=1e300)  # feedback then only when asked
    assert seen[1] == "table public.repl_t: INSERT: id[integer]:5 v[text]:'five'"
    with pytest.raises(torvane2.ProgrammingError, match="not replicating, call start_replication first"):
        cur.consume_stream(consume)
    cur.connection.close()  # closes cleanly after the stream was stopped
    assert cur.closed


@pytest.mark.parametrize(
    "consume, error",
    [
        (lambda cur: cur.connection.close(), torvane2.InterfaceError),
        (lambda cur: cur.close(), torvane2.InterfaceError),
        (lambda cur: cur.consume_stream(print), torvane2.ProgrammingError),
        (lambda cur: cur.execute("SELECT 1"), torvane2.OperationalError),
    ],
    ids=["close connection", "close cursor", "consume again", "execute"],
)
def test_consumer_may_close_or_reuse_the_cursor(logical_stream, plain, consume, error):
    cur = logical_stream
    plain.execute("INSERT INTO repl_t VALUES (6, 'six')")
    with pytest.raises(error):
        cur.consume_stream(lambda message: consume(cur))
    cur.connection.close()


def test_consumer_may_read_more_messages(logical_stream, plain):
    cur = logical_stream
    plain.execute("INSERT INTO repl_t VALUES (7, 'seven')")
    seen = []

    def consume(message):
        seen.append(message.payload)
        seen.extend(m.payload for m in read_until(cur, ends_with_commit))
        raise Stop

    with pytest.raises(Stop):
        cur.consume_stream(consume)
    assert seen[1] == "table public.repl_t: INSERT: id[integer]:7 v[text]:'seven'"


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((print, "1"), torvane2.ProgrammingError, "keepalive_interval must be int or float"),
        ((print, 0.5), torvane2.ProgrammingError, r"keepalive_interval must be >= 1 \(sec\)"),
        ((print, float("nan")), torvane2.ProgrammingError, r"keepalive_interval must be >= 1 \(sec\)"),
        (("not callable",), TypeError, "callable"),
    ],
)
def test_consume_stream_arguments(logical_stream, args, error, message):
    with pytest.raises(error, match=message):
        logical_stream.consume_stream(*args)
    assert logical_stream.read_message() is None  # still streaming


def test_idle_consume_stream_sleeps_and_sends_feedback_on_time(logical_stream):
    cur = logical_stream

    def stop(signum, frame):
        raise Stop

    signal.signal(signal.SIGALRM, stop)
    started = datetime.datetime.now()
    cpu, wall = time.process_time(), time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 2.5)
    with pytest.raises(Stop):
        cur.consume_stream(lambda message: None, keepalive_interval=1)
    cpu, wall = time.process_time() - cpu, time.monotonic() - wall
    assert wall >= 2
    assert cpu < wall / 4, "consume_stream used %.2fs of CPU in %.2fs idle" % (cpu, wall)
    # Feedback went out every second while no data came.
    assert cur.feedback_timestamp >= started + datetime.timedelta(seconds=1)


# ---- physical stream ------------------------------------------------------------------------------------------------


def test_physical_stream_and_keepalive_replies(repl, plain):
    # The server ends a stream that has not answered for a second; it asks for an answer after half of that.
    conn = repl.connect(
        extras.PhysicalReplicationConnection, options="-c wal_sender_timeout=1s", application_name="tv_physical"
    )
    cur = conn.cursor()
    cur.execute("IDENTIFY_SYSTEM")
    start = cur.fetchone()[2]
    cur.start_replication(start_lsn=start, status_interval=60)
    plain.execute("CREATE TABLE IF NOT EXISTS repl_t (id int, v text)")
    plain.execute("INSERT INTO repl_t SELECT g, 'wal' FROM generate_series(1, 100) g")
    plain.execute("SELECT pg_current_wal_lsn()::text")
    target = lsn_int(plain.fetchone()[0])
    messages = read_until(cur, lambda ms: bool(ms) and ms[-1].data_start + ms[-1].data_size >= target)
    assert all(isinstance(m.payload, bytes) for m in messages)
    assert messages[0].data_start == lsn_int(start)
    # Three timeouts long with no feedback but the answers to keepalives: the stream lives on.
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        cur.read_message()
        time.sleep(0.02)
    plain.execute("SELECT state, reply_time FROM pg_stat_replication WHERE application_name = 'tv_physical'")
    state, reply_time = plain.fetchone()
    assert state == "streaming"
    assert datetime.datetime.now(reply_time.tzinfo) - reply_time < datetime.timedelta(seconds=1)


def test_stream_ended_by_the_server(repl, plain):
    conn = repl.connect(application_name="tv_ended")
    cur = conn.cursor()
    slot = repl.slot_name()
    cur.create_replication_slot(slot, output_plugin="test_decoding")
    cur.start_replication(slot)
    plain.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_replication WHERE application_name = 'tv_ended'")
    with pytest.raises(torvane2.OperationalError) as info:
        read_until(cur, lambda ms: False)
    assert info.value.cursor is cur
    conn.close()

"""What each method refuses in each state of its connection or cursor: one table of method x state.

A method that finds several states at once refuses with the first in one fixed order: the connection closed, the
cursor closed, an asynchronous connection, an asynchronous query underway, a prepared two-phase transaction, a wait
callback, then the rest (a connection attempt underway, a two-phase transaction, a transaction, a named cursor's).
"""

import contextlib
import io
import itertools
import os
import types

import pytest

import torvane2
from torvane2 import extensions as ext
from torvane2 import extras

_gids = itertools.count()


def _connect(stack, dsn, factory=torvane2.connect, **kwargs):
    conn = factory(dsn, **kwargs)
    stack.callback(conn.close)
    return conn


def _ready(conn):
    """An asynchronous connection, connected."""
    extras.wait_select(conn)
    return conn


def _replication_cursor(stack, dsn):
    return _connect(stack, dsn, extras.LogicalReplicationConnection).cursor()


def _tpc_begin(stack, conn):
    conn.tpc_begin(conn.xid(1, "tvtest-usability-%d-%d" % (os.getpid(), next(_gids)), "b"))
    stack.callback(conn.tpc_rollback)


def _wait_callback(stack):
    ext.set_wait_callback(extras.wait_select)
    stack.callback(ext.set_wait_callback, None)


def connection_closed(stack, dsn):
    conn = _connect(stack, dsn)
    state = types.SimpleNamespace(conn=conn, cur=conn.cursor(), named=conn.cursor("n"), lob=conn.lobject())
    state.named.execute("SELECT 1")
    state.repl = _replication_cursor(stack, dsn)
    conn.close()
    state.repl.connection.close()
    return state


def cursor_closed(stack, dsn):
    conn = _connect(stack, dsn)
    state = types.SimpleNamespace(cur=conn.cursor(), named=conn.cursor("n"), repl=_replication_cursor(stack, dsn))
    for cur in (state.cur, state.named, state.repl):
        cur.close()
    return state


def no_connection(stack, dsn):
    return types.SimpleNamespace(cur=ext.cursor.__new__(ext.cursor))


def async_connection(stack, dsn):
    conn = _ready(_connect(stack, dsn, async_=True))
    repl = _ready(_connect(stack, dsn, extras.LogicalReplicationConnection, async_=True))
    return types.SimpleNamespace(conn=conn, cur=conn.cursor(), repl=repl.cursor())


def async_query_underway(stack, dsn):
    conn = _ready(_connect(stack, dsn, async_=True))
    conn.cursor().execute("SELECT 1")
    return types.SimpleNamespace(conn=conn, cur=conn.cursor())


def connection_attempt_underway(stack, dsn):
    return types.SimpleNamespace(conn=_connect(stack, dsn, async_=True))


def two_phase_begun(stack, dsn):
    conn = _connect(stack, dsn)
    _tpc_begin(stack, conn)
    return types.SimpleNamespace(conn=conn)


def two_phase_prepared(stack, dsn):
    conn = _connect(stack, dsn)
    _tpc_begin(stack, conn)
    state = types.SimpleNamespace(conn=conn, cur=conn.cursor(), named=conn.cursor("n"))
    state.named.execute("SELECT 1")
    conn.tpc_prepare()
    return state


def wait_callback(stack, dsn):
    conn = _connect(stack, dsn)
    state = types.SimpleNamespace(conn=conn, cur=conn.cursor(), repl=_replication_cursor(stack, dsn))
    _wait_callback(stack)
    return state


def prepared_and_wait_callback(stack, dsn):
    state = two_phase_prepared(stack, dsn)
    _wait_callback(stack)
    return state


def named_cursor_used(stack, dsn):
    named = _connect(stack, dsn).cursor("n")
    named.execute("SELECT 1")
    return types.SimpleNamespace(named=named)


def named_cursor_in_autocommit(stack, dsn):
    conn = _connect(stack, dsn)
    conn.autocommit = True
    return types.SimpleNamespace(named=conn.cursor("n"))


def named_cursor_past_its_transaction(stack, dsn):
    conn = _connect(stack, dsn)
    named = conn.cursor("n")
    named.execute("SELECT generate_series(1, 3)")
    conn.commit()
    return types.SimpleNamespace(named=named)


@pytest.fixture
def state(request, dsn):
    with contextlib.ExitStack() as stack:
        yield request.param(stack, dsn)


def _set_autocommit(conn):
    conn.autocommit = True


def _copy_from(cur):
    return cur.copy_from(io.StringIO(""), "t")


def _copy_to(cur):
    return cur.copy_to(io.StringIO(), "t")


def _copy_expert(cur):
    return cur.copy_expert("COPY t TO STDOUT", io.StringIO())


CLOSED = (torvane2.InterfaceError, "connection already closed")
CURSOR_CLOSED = (torvane2.InterfaceError, "cursor already closed")
NO_CONNECTION = (torvane2.InterfaceError, "the cursor has no connection")
CONNECTING = (torvane2.OperationalError, "asynchronous connection attempt underway")
INVALID = (torvane2.ProgrammingError, "named cursor isn't valid anymore")


def _naming_the_method(template):
    """The ProgrammingError of a refusal whose message names the method."""
    return lambda method: (torvane2.ProgrammingError, template % method)


asynchronous = _naming_the_method("%s cannot be used in asynchronous mode")
underway = _naming_the_method("%s cannot be used while an asynchronous query is underway")
prepared = _naming_the_method("%s cannot be used with a prepared two-phase transaction")
callback = _naming_the_method("%s cannot be used with an asynchronous callback.")
in_transaction = _naming_the_method("%s cannot be used inside a transaction")
during_two_phase = _naming_the_method("%s cannot be used during a two-phase transaction")


def programming_error(message):
    return torvane2.ProgrammingError, message


CASES = [
    # The connection closed: its own methods, then those of the objects made on it before.
    (connection_closed, "commit", lambda s: s.conn.commit(), CLOSED),
    (connection_closed, "rollback", lambda s: s.conn.rollback(), CLOSED),
    (connection_closed, "__enter__", lambda s: s.conn.__enter__(), CLOSED),
    (connection_closed, "set_session", lambda s: s.conn.set_session(readonly=True), CLOSED),
    (connection_closed, "autocommit", lambda s: _set_autocommit(s.conn), CLOSED),
    (connection_closed, "set_isolation_level", lambda s: s.conn.set_isolation_level(1), CLOSED),
    (connection_closed, "reset", lambda s: s.conn.reset(), CLOSED),
    (connection_closed, "set_client_encoding", lambda s: s.conn.set_client_encoding("UTF8"), CLOSED),
    (connection_closed, "poll", lambda s: s.conn.poll(), CLOSED),
    (connection_closed, "fileno", lambda s: s.conn.fileno(), CLOSED),
    (connection_closed, "cancel", lambda s: s.conn.cancel(), CLOSED),
    (connection_closed, "cursor", lambda s: s.conn.cursor(), CLOSED),
    (connection_closed, "get_parameter_status", lambda s: s.conn.get_parameter_status("TimeZone"), CLOSED),
    (connection_closed, "get_dsn_parameters", lambda s: s.conn.get_dsn_parameters(), CLOSED),
    (connection_closed, "info.dsn_parameters", lambda s: s.conn.info.dsn_parameters, CLOSED),
    (connection_closed, "get_backend_pid", lambda s: s.conn.get_backend_pid(), CLOSED),
    (connection_closed, "get_native_connection", lambda s: s.conn.get_native_connection(), CLOSED),
    (connection_closed, "xid", lambda s: s.conn.xid(1, "g", "b"), CLOSED),
    (connection_closed, "tpc_begin", lambda s: s.conn.tpc_begin("g"), CLOSED),
    (connection_closed, "tpc_prepare", lambda s: s.conn.tpc_prepare(), CLOSED),
    (connection_closed, "tpc_commit", lambda s: s.conn.tpc_commit(), CLOSED),
    (connection_closed, "tpc_rollback", lambda s: s.conn.tpc_rollback(), CLOSED),
    (connection_closed, "tpc_recover", lambda s: s.conn.tpc_recover(), CLOSED),
    (connection_closed, "lobject", lambda s: s.conn.lobject(), CLOSED),
    (connection_closed, "execute", lambda s: s.cur.execute("SELECT 1"), CURSOR_CLOSED),
    (connection_closed, "executemany", lambda s: s.cur.executemany("SELECT %s", [(1,)]), CURSOR_CLOSED),
    (connection_closed, "callproc", lambda s: s.cur.callproc("now"), CURSOR_CLOSED),
    (connection_closed, "prepare", lambda s: s.cur.prepare("SELECT 1"), CURSOR_CLOSED),
    (connection_closed, "fetchone", lambda s: s.cur.fetchone(), CURSOR_CLOSED),
    (connection_closed, "fetchmany", lambda s: s.cur.fetchmany(), CURSOR_CLOSED),
    (connection_closed, "fetchall", lambda s: s.cur.fetchall(), CURSOR_CLOSED),
    (connection_closed, "scroll", lambda s: s.cur.scroll(0), CURSOR_CLOSED),
    (connection_closed, "nextset", lambda s: s.cur.nextset(), CURSOR_CLOSED),
    (connection_closed, "setinputsizes", lambda s: s.cur.setinputsizes(None), CURSOR_CLOSED),
    (connection_closed, "setoutputsize", lambda s: s.cur.setoutputsize(1), CURSOR_CLOSED),
    (connection_closed, "iter", lambda s: iter(s.cur), CURSOR_CLOSED),
    (connection_closed, "copy_expert", lambda s: _copy_expert(s.cur), CURSOR_CLOSED),
    # The connection closed comes before a named cursor's own refusals.
    (connection_closed, "named execute", lambda s: s.named.execute("SELECT 1"), CURSOR_CLOSED),
    (connection_closed, "named next", lambda s: next(s.named), CURSOR_CLOSED),
    (connection_closed, "lobject read", lambda s: s.lob.read(), (torvane2.InterfaceError, "lobject already closed")),
    (connection_closed, "send_feedback", lambda s: s.repl.send_feedback(), CURSOR_CLOSED),
    (connection_closed, "read_message", lambda s: s.repl.read_message(), CURSOR_CLOSED),
    (connection_closed, "io_timestamp", lambda s: s.repl.io_timestamp, CURSOR_CLOSED),
    # The cursor closed.
    (cursor_closed, "execute", lambda s: s.cur.execute("SELECT 1"), CURSOR_CLOSED),
    (cursor_closed, "executemany", lambda s: s.cur.executemany("SELECT %s", [(1,)]), CURSOR_CLOSED),
    (cursor_closed, "callproc", lambda s: s.cur.callproc("now"), CURSOR_CLOSED),
    (cursor_closed, "fetchone", lambda s: s.cur.fetchone(), CURSOR_CLOSED),
    (cursor_closed, "scroll", lambda s: s.cur.scroll(0), CURSOR_CLOSED),
    (cursor_closed, "iter", lambda s: iter(s.cur), CURSOR_CLOSED),
    (cursor_closed, "copy_to", lambda s: _copy_to(s.cur), CURSOR_CLOSED),
    (cursor_closed, "named execute", lambda s: s.named.execute("SELECT 1"), CURSOR_CLOSED),
    (cursor_closed, "named fetchall", lambda s: s.named.fetchall(), CURSOR_CLOSED),
    (cursor_closed, "start_replication_expert", lambda s: s.repl.start_replication_expert("x"), CURSOR_CLOSED),
    (cursor_closed, "consume_stream", lambda s: s.repl.consume_stream(print), CURSOR_CLOSED),
    (cursor_closed, "feedback_timestamp", lambda s: s.repl.feedback_timestamp, CURSOR_CLOSED),
    # A cursor without a connection (made without its constructor).
    (no_connection, "execute", lambda s: s.cur.execute("SELECT 1"), NO_CONNECTION),
    (no_connection, "fetchone", lambda s: s.cur.fetchone(), NO_CONNECTION),
    (no_connection, "nextset", lambda s: s.cur.nextset(), NO_CONNECTION),
    (no_connection, "copy_to", lambda s: _copy_to(s.cur), NO_CONNECTION),
    # An asynchronous connection.
    (async_connection, "commit", lambda s: s.conn.commit(), asynchronous("commit")),
    (async_connection, "rollback", lambda s: s.conn.rollback(), asynchronous("rollback")),
    (async_connection, "set_session", lambda s: s.conn.set_session(readonly=True), asynchronous("set_session")),
    (async_connection, "autocommit", lambda s: _set_autocommit(s.conn), asynchronous("set_session")),
    (
        async_connection,
        "set_isolation_level",
        lambda s: s.conn.set_isolation_level(1),
        asynchronous('"isolation_level"'),
    ),
    (async_connection, "reset", lambda s: s.conn.reset(), asynchronous("reset")),
    (
        async_connection,
        "set_client_encoding",
        lambda s: s.conn.set_client_encoding("UTF8"),
        asynchronous("set_client_encoding"),
    ),
    (async_connection, "tpc_begin", lambda s: s.conn.tpc_begin("g"), asynchronous("tpc_begin")),
    (async_connection, "tpc_prepare", lambda s: s.conn.tpc_prepare(), asynchronous("tpc_prepare")),
    (async_connection, "tpc_commit", lambda s: s.conn.tpc_commit(), asynchronous("tpc_commit")),
    (async_connection, "tpc_rollback", lambda s: s.conn.tpc_rollback(), asynchronous("tpc_rollback")),
    (async_connection, "tpc_recover", lambda s: s.conn.tpc_recover(), asynchronous("tpc_recover")),
    (async_connection, "lobject", lambda s: s.conn.lobject(), asynchronous("lobject")),
    (
        async_connection,
        "named cursor",
        lambda s: s.conn.cursor("n"),
        programming_error("asynchronous connections cannot produce named cursors"),
    ),
    (async_connection, "executemany", lambda s: s.cur.executemany("SELECT %s", [(1,)]), asynchronous("executemany")),
    (async_connection, "consume_stream", lambda s: s.repl.consume_stream(print), asynchronous("consume_stream")),
    # An asynchronous query underway on another cursor of the connection.
    (async_query_underway, "execute", lambda s: s.cur.execute("SELECT 1"), underway("execute")),
    (async_query_underway, "callproc", lambda s: s.cur.callproc("now"), underway("callproc")),
    (async_query_underway, "prepare", lambda s: s.cur.prepare("SELECT 1"), underway("prepared")),
    # An asynchronous connection starts a COPY for the application to drive, but not beside another statement.
    (async_query_underway, "copy_from", lambda s: _copy_from(s.cur), underway("copy_from")),
    (async_query_underway, "copy_to", lambda s: _copy_to(s.cur), underway("copy_to")),
    (async_query_underway, "copy_expert", lambda s: _copy_expert(s.cur), underway("copy_expert")),
    # An asynchronous connection attempt underway.
    (connection_attempt_underway, "cursor", lambda s: s.conn.cursor(), CONNECTING),
    (connection_attempt_underway, "cancel", lambda s: s.conn.cancel(), CONNECTING),
    # A two-phase transaction begun, then prepared.
    (two_phase_begun, "commit", lambda s: s.conn.commit(), during_two_phase("commit")),
    (two_phase_begun, "rollback", lambda s: s.conn.rollback(), during_two_phase("rollback")),
    (two_phase_begun, "tpc_begin", lambda s: s.conn.tpc_begin("g"), in_transaction("tpc_begin")),
    (two_phase_begun, "set_session", lambda s: s.conn.set_session(readonly=True), in_transaction("set_session")),
    (two_phase_prepared, "commit", lambda s: s.conn.commit(), during_two_phase("commit")),
    (two_phase_prepared, "set_session", lambda s: s.conn.set_session(readonly=True), in_transaction("set_session")),
    (two_phase_prepared, "set_isolation_level", lambda s: s.conn.set_isolation_level(1), prepared('"isolation_level"')),
    (
        two_phase_prepared,
        "set_client_encoding",
        lambda s: s.conn.set_client_encoding("UTF8"),
        prepared("set_client_encoding"),
    ),
    (two_phase_prepared, "cancel", lambda s: s.conn.cancel(), prepared("cancel")),
    (two_phase_prepared, "tpc_prepare", lambda s: s.conn.tpc_prepare(), prepared("tpc_prepare")),
    (two_phase_prepared, "tpc_recover", lambda s: s.conn.tpc_recover(), prepared("tpc_recover")),
    (two_phase_prepared, "tpc_begin", lambda s: s.conn.tpc_begin("g"), in_transaction("tpc_begin")),
    (two_phase_prepared, "lobject", lambda s: s.conn.lobject(), prepared("lobject")),
    (two_phase_prepared, "execute", lambda s: s.cur.execute("SELECT 1"), prepared("execute")),
    (two_phase_prepared, "executemany", lambda s: s.cur.executemany("SELECT 1", []), prepared("executemany")),
    (two_phase_prepared, "callproc", lambda s: s.cur.callproc("now"), prepared("callproc")),
    (two_phase_prepared, "prepare", lambda s: s.cur.prepare("SELECT 1"), prepared("prepared")),
    (two_phase_prepared, "copy_expert", lambda s: _copy_expert(s.cur), prepared("copy_expert")),
    # The prepared transaction comes before a named cursor's own refusals.
    (two_phase_prepared, "named fetchone", lambda s: s.named.fetchone(), prepared("fetchone")),
    (two_phase_prepared, "named fetchmany", lambda s: s.named.fetchmany(), prepared("fetchmany")),
    (two_phase_prepared, "named fetchall", lambda s: s.named.fetchall(), prepared("fetchall")),
    (two_phase_prepared, "named next", lambda s: next(s.named), prepared("next")),
    (two_phase_prepared, "named scroll", lambda s: s.named.scroll(0), prepared("scroll")),
    # A wait callback registered, and, before it, a prepared transaction.
    (wait_callback, "lobject", lambda s: s.conn.lobject(), callback("lobject")),
    (wait_callback, "copy_from", lambda s: _copy_from(s.cur), callback("copy_from")),
    (wait_callback, "copy_to", lambda s: _copy_to(s.cur), callback("copy_to")),
    (wait_callback, "copy_expert", lambda s: _copy_expert(s.cur), callback("copy_expert")),
    (
        wait_callback,
        "start_replication_expert",
        lambda s: s.repl.start_replication_expert("IDENTIFY_SYSTEM"),
        callback("start_replication_expert"),
    ),
    (wait_callback, "read_message", lambda s: s.repl.read_message(), callback("read_message")),
    (wait_callback, "consume_stream", lambda s: s.repl.consume_stream(print), callback("consume_stream")),
    (prepared_and_wait_callback, "lobject", lambda s: s.conn.lobject(), prepared("lobject")),
    (prepared_and_wait_callback, "copy_to", lambda s: _copy_to(s.cur), prepared("copy_to")),
    # A named cursor's own refusals.
    (
        named_cursor_used,
        "execute",
        lambda s: s.named.execute("SELECT 1"),
        programming_error("can't call .execute() on named cursors more than once"),
    ),
    (
        named_cursor_used,
        "prepare",
        lambda s: s.named.prepare("SELECT 1"),
        programming_error("can't call .prepare() on named cursors more than once"),
    ),
    (
        named_cursor_used,
        "executemany",
        lambda s: s.named.executemany("SELECT 1", []),
        programming_error("can't call .executemany() on named cursors"),
    ),
    (
        named_cursor_used,
        "callproc",
        lambda s: s.named.callproc("now"),
        programming_error("can't call .callproc() on named cursors"),
    ),
    (
        named_cursor_in_autocommit,
        "execute",
        lambda s: s.named.execute("SELECT 1"),
        programming_error("can't use a named cursor outside of transactions"),
    ),
    (named_cursor_past_its_transaction, "fetchone", lambda s: s.named.fetchone(), INVALID),
    (named_cursor_past_its_transaction, "fetchmany", lambda s: s.named.fetchmany(2), INVALID),
    (named_cursor_past_its_transaction, "fetchall", lambda s: s.named.fetchall(), INVALID),
    (named_cursor_past_its_transaction, "next", lambda s: next(s.named), INVALID),
    (named_cursor_past_its_transaction, "scroll", lambda s: s.named.scroll(1), INVALID),
    (named_cursor_past_its_transaction, "close", lambda s: s.named.close(), INVALID),
]


@pytest.mark.parametrize(
    "state, call, refusal",
    [(state, call, refusal) for state, _, call, refusal in CASES],
    ids=["%s-%s" % (state.__name__, method) for state, method, _, _ in CASES],
    indirect=["state"],
)
def test_refusal(state, call, refusal):
    error, message = refusal
    with pytest.raises(torvane2.Error) as info:
        call(state)
    assert (type(info.value), str(info.value)) == (error, message)
    # The refusals about a named cursor's use carry the cursor; the others none.
    assert (info.value.cursor is not None) == message.startswith("can't")

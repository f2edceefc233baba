"""Two-phase commit: transaction identifiers, their text form, and the tpc_* methods of a
connection, including recovery of a transaction prepared by a connection that is gone."""

import datetime

import pytest

import torvane2
from torvane2 import _torvane as tv
from torvane2 import extensions as ext
from torvane2.extensions import Xid

GID_PREFIX = "tvtest-"


@pytest.fixture
def table(dsn):
    """A fresh table for the test's rows; afterwards every transaction the tests left prepared is
    rolled back (a prepared transaction holds its locks beyond its connection)."""
    admin = torvane2.connect(dsn)
    admin.autocommit = True
    cur = admin.cursor()
    cur.execute("DROP TABLE IF EXISTS tpc_rows; CREATE TABLE tpc_rows (v text)")
    yield "tpc_rows"
    cur.execute("SELECT gid FROM pg_prepared_xacts WHERE gid LIKE %s OR gid LIKE %s", (GID_PREFIX + "%", "%\\_%\\_%"))
    for (gid,) in cur.fetchall():
        cur.execute("ROLLBACK PREPARED %s", (gid,))
    cur.execute("DROP TABLE tpc_rows")
    admin.close()


def rows(dsn):
    with torvane2.connect(dsn) as c:
        cur = c.cursor()
        cur.execute("SELECT v FROM tpc_rows ORDER BY v")
        return [r[0] for r in cur.fetchall()]


def prepared_gids(dsn):
    c = torvane2.connect(dsn)
    try:
        cur = c.cursor()
        cur.execute("SELECT gid FROM pg_prepared_xacts")
        return {r[0] for r in cur.fetchall()}
    finally:
        c.close()


# ---- the Xid type --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "parts, text",
    [
        ((42, "gtrid", "bqual"), "42_Z3RyaWQ=_YnF1YWw="),
        ((0, "", ""), "0__"),
        ((2147483647, "a b~", "x" * 64), "2147483647_YSBifg==_" + "eHh4" * 21 + "eA=="),
    ],
)
def test_text_form_and_its_inverse(parts, text):
    xid = Xid(*parts)
    assert str(xid) == text
    assert tuple(xid) == parts
    back = Xid.from_string(text)
    assert (back.format_id, back.gtrid, back.bqual) == parts
    assert (back.prepared, back.owner, back.database) == (None, None, None)
    assert repr(back) == "<Xid: (%r, %r, %r)>" % parts


def test_sequence_protocol():
    xid = Xid(format_id=7, gtrid="g", bqual="b")
    fid, g, b = xid
    assert (fid, g, b) == (7, "g", "b")
    assert len(xid) == 3
    assert (xid[-3], xid[-2], xid[-1]) == (7, "g", "b")
    for index in (3, -4, 100):
        with pytest.raises(IndexError, match="index out of range"):
            xid[index]


@pytest.mark.parametrize(
    "text",
    [
        "my-transaction",
        "1_abc_def",
        "1_Z3RyaWQ=",
        "x_Z3RyaWQ=_YnF1YWw=",
        "1_Z3R!aWQ=_YnF1YWw=",
        "1_Z3RyaWQ=_YnF1YWw=_",
        "99999999999_Z3RyaWQ=_YnF1YWw=",
        "1_CQ==_YQ==",  # a tab in gtrid
        "1_AA==_Yg==",  # a NUL in gtrid
        "1_" + "Zw==" * 23 + "_Yg==",  # too long a gtrid
    ],
)
def test_texts_not_in_xa_form_stay_unparsed(text):
    xid = Xid.from_string(text)
    assert xid.gtrid == text
    assert (xid.format_id, xid.bqual, xid.prepared, xid.owner, xid.database) == (None,) * 5
    assert str(xid) == text
    assert repr(xid) == "<Xid: %r (unparsed)>" % (text,)
    assert tuple(xid) == (None, text, None)


@pytest.mark.parametrize(
    "text, exc, message",
    [
        (42, TypeError, "not a valid transaction id: expected str, got int"),
        (b"abc", TypeError, "not a valid transaction id: expected str, got bytes"),
        ("order-1\0-attacker", ValueError, "the transaction id contains a NUL byte"),
        ("\0", ValueError, "the transaction id contains a NUL byte"),
        ("1_Zw==_Yg==\0", ValueError, "the transaction id contains a NUL byte"),
    ],
)
def test_bad_texts_are_refused(conn, text, exc, message):
    """By every method that takes a transaction text: the server would read a text only up to a NUL."""
    for call in (Xid.from_string, conn.tpc_begin, conn.tpc_commit, conn.tpc_rollback):
        with pytest.raises(exc, match=message):
            call(text)
        assert conn.status == ext.STATUS_READY


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((-1, "g", "b"), ValueError, "format_id must be a non-negative 32-bit integer"),
        ((1, "g" * 65, "b"), ValueError, "gtrid must be a string no longer than 64 characters"),
        ((1, "\u00e8" * 33, "b"), ValueError, "gtrid must be a string no longer than 64 characters"),
        ((1, "a\tb", "b"), ValueError, "gtrid must contain only printable characters."),
        ((1, "caf\u00e9", "b"), ValueError, "gtrid must contain only printable characters."),
        ((1, "g", "b" * 65), ValueError, "bqual must be a string no longer than 64 characters"),
        ((1, "g", "\x7f"), ValueError, "bqual must contain only printable characters."),
        ((1, "order-1\0-attacker", "b"), ValueError, "gtrid must contain only printable characters."),
        ((1, "g", "b\0"), ValueError, "bqual must contain only printable characters."),
        ((2**31, "g", "b"), OverflowError, None),
        ((1, b"g", "b"), TypeError, None),
        (("1", "g", "b"), TypeError, None),
    ],
)
def test_bad_parts_are_refused_before_anything_is_prepared(conn, args, exc, message):
    for make in (Xid, conn.xid):
        with pytest.raises(exc, match=message and message.replace(".", r"\.")):
            make(*args)
    assert conn.status == ext.STATUS_READY and conn.tpc_recover() == []


def test_subclass_and_docs():
    class MyXid(Xid):
        pass

    xid = MyXid(1, "g", "b")
    assert isinstance(xid, Xid) and str(xid) == "1_Zw==_Yg=="
    assert Xid.__doc__.startswith("A transaction identifier used for two-phase commit.")
    assert Xid.format_id.__doc__.startswith("Format ID in a XA transaction.")
    with pytest.raises(AttributeError):
        xid.gtrid = "other"


# ---- two-phase transactions -----------------------------------------------------------------------


def write_row(conn, value):
    conn.cursor().execute("INSERT INTO tpc_rows VALUES (%s)", (value,))


@pytest.mark.parametrize("conclude, visible", [("tpc_commit", ["survivor"]), ("tpc_rollback", [])])
def test_prepared_transaction_survives_its_connection(dsn, table, conclude, visible):
    first = torvane2.connect(dsn)
    xid = first.xid(77, GID_PREFIX + "survivor", "branch")
    first.tpc_begin(xid)
    assert first.status == ext.STATUS_BEGIN
    write_row(first, "survivor")
    first.tpc_prepare()
    assert first.status == ext.STATUS_PREPARED
    first.close()
    assert rows(dsn) == []

    second = torvane2.connect(dsn)
    recovered = [x for x in second.tpc_recover() if x.gtrid == GID_PREFIX + "survivor"]
    assert len(recovered) == 1
    found = recovered[0]
    assert (found.format_id, found.bqual) == (77, "branch")
    assert isinstance(found.prepared, datetime.datetime) and found.prepared.tzinfo is not None
    cur = second.cursor()
    cur.execute("SELECT current_user, current_database()")
    assert (found.owner, found.database) == cur.fetchone()
    second.rollback()
    assert second.status == ext.STATUS_READY
    getattr(second, conclude)(found)
    assert second.status == ext.STATUS_READY
    second.close()
    assert rows(dsn) == visible
    assert str(xid) not in prepared_gids(dsn)


@pytest.mark.parametrize("conclude, visible", [("tpc_commit", ["own"]), ("tpc_rollback", [])])
def test_two_phases_on_one_connection(trace, dsn, table, conclude, visible):
    t = trace()
    xid = t.conn.xid(42, "gtrid", "bqual")
    t.conn.tpc_begin(xid)
    write_row(t.conn, "own")
    t.conn.tpc_prepare()
    getattr(t.conn, conclude)()
    assert t.conn.status == ext.STATUS_READY
    assert rows(dsn) == visible
    command = "COMMIT PREPARED" if conclude == "tpc_commit" else "ROLLBACK PREPARED"
    assert t.statements()[-2:] == ["PREPARE TRANSACTION '42_Z3RyaWQ=_YnF1YWw='", "%s '42_Z3RyaWQ=_YnF1YWw='" % command]
    # the connection is usable for ordinary transactions again
    write_row(t.conn, "after")
    t.conn.rollback()


@pytest.mark.parametrize("conclude, visible", [("tpc_commit", ["one"]), ("tpc_rollback", [])])
def test_one_phase_without_prepare(trace, dsn, table, conclude, visible):
    t = trace()
    t.conn.tpc_begin(t.conn.xid(1, GID_PREFIX + "one", ""))
    write_row(t.conn, "one")
    getattr(t.conn, conclude)()
    assert t.conn.status == ext.STATUS_READY
    assert rows(dsn) == visible
    assert t.statements()[-1] == ("COMMIT" if conclude == "tpc_commit" else "ROLLBACK")


def test_plain_text_identifier_is_used_unparsed(dsn, table):
    gid = GID_PREFIX + "it's; ROLLBACK; --"
    c = torvane2.connect(dsn)
    c.tpc_begin(gid)
    write_row(c, "plain")
    c.tpc_prepare()
    c.close()
    c = torvane2.connect(dsn)
    found = [x for x in c.tpc_recover() if x.gtrid == gid]
    assert len(found) == 1 and found[0].format_id is None and str(found[0]) == gid
    c.tpc_commit(gid)
    c.close()
    assert rows(dsn) == ["plain"]


@pytest.mark.parametrize(
    "xid",
    [Xid.from_string(GID_PREFIX + "back\\slash 'quoted' \\'; ROLLBACK; -- \\"), Xid(7, "g\\'; --", "b'\\")],
    ids=["text", "xa"],
)
@pytest.mark.parametrize("at_connect, in_session", [("off", "on"), ("on", "off")])
def test_identifier_quoted_as_the_session_reads_literals_now(dsn, table, xid, at_connect, in_session):
    """standard_conforming_strings changed after connecting: the identifier's backslashes and quotes reach
    the server as they are, and none of it runs as SQL."""
    c = torvane2.connect(dsn + " options='-c standard_conforming_strings=%s'" % at_connect)
    c.cursor().execute("SET standard_conforming_strings = " + in_session)
    c.commit()
    c.tpc_begin(xid)
    write_row(c, "quoted")
    c.tpc_prepare()
    assert str(xid) in prepared_gids(dsn)
    c.tpc_commit()
    assert c.notices == []
    c.close()
    assert rows(dsn) == ["quoted"] and str(xid) not in prepared_gids(dsn)


def test_text_cut_at_a_nul_reaches_no_other_transaction(dsn, table):
    holder = torvane2.connect(dsn)
    holder.tpc_begin(GID_PREFIX + "order-1")
    write_row(holder, "order")
    holder.tpc_prepare()
    holder.close()
    c = torvane2.connect(dsn)
    for call in (c.tpc_commit, c.tpc_rollback, c.tpc_begin):
        with pytest.raises(ValueError, match="NUL"):
            call(GID_PREFIX + "order-1\0-other")
    assert c.status == ext.STATUS_READY
    assert GID_PREFIX + "order-1" in prepared_gids(dsn) and rows(dsn) == []
    c.tpc_commit(GID_PREFIX + "order-1")
    c.close()
    assert rows(dsn) == ["order"]


def test_failed_prepare_keeps_the_transaction(dsn, table):
    holder = torvane2.connect(dsn)
    holder.tpc_begin(GID_PREFIX + "taken")
    holder.tpc_prepare()
    c = torvane2.connect(dsn)
    c.tpc_begin(GID_PREFIX + "taken")
    write_row(c, "lost")
    with pytest.raises(torvane2.DatabaseError, match="already in use"):
        c.tpc_prepare()
    assert c.status == ext.STATUS_BEGIN
    c.tpc_rollback()
    assert c.status == ext.STATUS_READY
    holder.tpc_rollback()
    holder.close()
    c.close()
    assert rows(dsn) == []


def test_recover_leaves_an_idle_connection_idle(conn):
    assert conn.autocommit is False
    assert isinstance(conn.tpc_recover(), list)
    assert conn.status == ext.STATUS_READY
    conn.cursor().execute("SELECT 1")
    conn.tpc_recover()  # inside a transaction it stays open
    assert conn.status == ext.STATUS_BEGIN


@pytest.mark.parametrize(
    "setup, call, exc, message",
    [
        (
            lambda c: c.cursor().execute("SELECT 1"),
            lambda c: c.tpc_begin("x"),
            torvane2.ProgrammingError,
            "tpc_begin cannot be used inside a transaction",
        ),
        (
            lambda c: setattr(c, "autocommit", True),
            lambda c: c.tpc_begin("x"),
            torvane2.ProgrammingError,
            "tpc_begin can't be called in autocommit mode",
        ),
        (None, lambda c: c.tpc_begin(42), TypeError, "not a valid transaction id"),
        (
            None,
            lambda c: c.tpc_prepare(),
            torvane2.ProgrammingError,
            "prepare must be called inside a two-phase transaction",
        ),
        (
            lambda c: c.cursor().execute("SELECT 1"),
            lambda c: c.tpc_commit("x"),
            torvane2.ProgrammingError,
            "tpc_commit/tpc_rollback with a xid must be called outside a transaction",
        ),
        (
            None,
            lambda c: c.tpc_rollback(),
            torvane2.ProgrammingError,
            "tpc_commit/tpc_rollback with no parameter must be called in a two-phase transaction",
        ),
        (
            lambda c: c.tpc_begin("x"),
            lambda c: c.commit(),
            torvane2.ProgrammingError,
            "commit cannot be used during a two-phase transaction",
        ),
        (
            lambda c: c.tpc_begin("x"),
            lambda c: c.rollback(),
            torvane2.ProgrammingError,
            "rollback cannot be used during a two-phase transaction",
        ),
        (
            lambda c: c.tpc_begin("x"),
            lambda c: c.tpc_begin("y"),
            torvane2.ProgrammingError,
            "tpc_begin cannot be used inside a transaction",
        ),
    ],
)
def test_misuse_is_refused(conn, setup, call, exc, message):
    if setup:
        setup(conn)
    status = conn.status
    with pytest.raises(exc, match=message):
        call(conn)
    assert conn.status == status


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.tpc_prepare(), "tpc_prepare cannot be used with a prepared two-phase transaction"),
        (lambda c: c.tpc_recover(), "tpc_recover cannot be used with a prepared two-phase transaction"),
        (lambda c: c.tpc_begin("y"), "tpc_begin cannot be used inside a transaction"),
        (lambda c: c.tpc_commit("y"), "tpc_commit/tpc_rollback with a xid must be called outside a transaction"),
        (lambda c: c.cursor().execute("SELECT 1"), "execute cannot be used with a prepared two-phase transaction"),
        (lambda c: c.lobject(), "lobject cannot be used with a prepared two-phase transaction"),
    ],
)
def test_prepared_connection_refuses(dsn, table, call, message):
    c = torvane2.connect(dsn)
    c.tpc_begin(GID_PREFIX + "refusing")
    c.tpc_prepare()
    try:
        with pytest.raises(torvane2.ProgrammingError, match=message):
            call(c)
        assert c.status == ext.STATUS_PREPARED
    finally:
        c.tpc_rollback()
        c.close()
    assert GID_PREFIX + "refusing" not in prepared_gids(dsn)


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.xid(1, "g", "b"),
        lambda c: c.tpc_begin("x"),
        lambda c: c.tpc_prepare(),
        lambda c: c.tpc_commit(),
        lambda c: c.tpc_rollback("x"),
        lambda c: c.tpc_recover(),
    ],
)
def test_closed_connection(dsn, call):
    c = torvane2.connect(dsn)
    c.close()
    with pytest.raises(torvane2.InterfaceError, match="connection already closed"):
        call(c)


def test_reset_forgets_the_two_phase_transaction(conn):
    conn.tpc_begin("x")
    conn.reset()
    assert conn.status == ext.STATUS_READY
    with pytest.raises(torvane2.ProgrammingError, match="no parameter"):
        conn.tpc_commit()


def test_typecaster_closing_the_connection_during_recover(dsn, table):
    holder = torvane2.connect(dsn)
    holder.tpc_begin(GID_PREFIX + "caster")
    holder.tpc_prepare()
    c = torvane2.connect(dsn)

    def closing(value, cur):
        c.close()
        return value

    tv.register_type(tv.new_type((1184,), "CLOSING", closing), c)
    with pytest.raises(torvane2.InterfaceError):
        c.tpc_recover()
    assert c.closed
    holder.tpc_rollback()
    holder.close()


def test_identifier_the_library_cannot_escape_is_not_sent(dsn, table):
    """Should the library refuse to escape the identifier, nothing is prepared under another name."""
    import ctypes

    inject = ctypes.CDLL(tv.__file__).ZRTfaultInject
    inject.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_int]
    c = torvane2.connect(dsn)
    c.tpc_begin(GID_PREFIX + "escaped")
    assert inject(b"ZRTescapeStringConn", 1, 1) == 0
    try:
        with pytest.raises(ValueError, match="the transaction id is not valid in the client encoding"):
            c.tpc_prepare()
    finally:
        inject(b"ZRTescapeStringConn", 0, 0)
    assert c.status == ext.STATUS_BEGIN
    gids = prepared_gids(dsn)
    assert "" not in gids and GID_PREFIX + "escaped" not in gids
    c.tpc_prepare()
    assert GID_PREFIX + "escaped" in prepared_gids(dsn)
    c.tpc_rollback()
    c.close()

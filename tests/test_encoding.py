"""Client encoding: set_client_encoding() and what it sends to the server (checked in the server's statement
log, filtered by a unique application name), the codec lookup through the public `encodings` table, and
the state left behind by every failure.
"""

import itertools
import sys

import pytest

import torvane2
from torvane2 import extensions as ext

_names = itertools.count()


@pytest.fixture
def app_conn(server):
    """(connection, application name): the name picks this session's statements out of the server log."""
    app = "tv-encoding-%d" % next(_names)
    conn = torvane2.connect(server.dsn(application_name=app))
    try:
        yield conn, app
    finally:
        conn.close()


def set_statements(server, mark, app):
    return [s for s in server.statements_since(mark, application_name=app) if s.startswith("SET client_encoding")]


def test_same_encoding_sends_nothing(server, app_conn):
    conn, app = app_conn
    assert conn.encoding == "UTF8"
    mark = server.log_mark()
    for name in ("utf-8", "UTF8", "utf_8", "Utf 8"):
        conn.set_client_encoding(name)
    conn.set_client_encoding("latin1")  # a statement after the no-ops shows the log is complete
    assert server.statements_since(mark, application_name=app) == ["SET client_encoding TO 'LATIN1'"]


@pytest.mark.parametrize(
    "name, cleaned",
    [
        ("latin1", "LATIN1"),
        ("Latin-1", "LATIN1"),
        ("iso_8859_5", "ISO88595"),
        ("WIN1252", "WIN1252"),
        ("sql_ascii", "SQLASCII"),
    ],
)
def test_set_client_encoding(server, app_conn, monkeypatch, name, cleaned):
    conn, app = app_conn
    # entries whose listed key is not in cleaned form are reachable once the cleaned key is added
    monkeypatch.setitem(ext.encodings, "ISO88595", "iso8859_5")
    monkeypatch.setitem(ext.encodings, "SQLASCII", "ascii")
    mark = server.log_mark()
    conn.set_client_encoding(name)
    assert conn.encoding == cleaned
    conn.set_client_encoding("utf8")
    assert conn.encoding == "UTF8"
    assert set_statements(server, mark, app) == [
        "SET client_encoding TO '%s'" % cleaned,
        "SET client_encoding TO 'UTF8'",
    ]


def test_encoding_without_python_codec(server, app_conn):
    conn, app = app_conn
    mark = server.log_mark()
    with pytest.raises(torvane2.OperationalError) as excinfo:
        conn.set_client_encoding("EUC_TW")
    assert str(excinfo.value) == "no Python encoding for Quillora encoding 'EUCTW'"
    assert conn.encoding == "UTF8"
    # the server accepted the SET; it is set back so that it keeps speaking what the connection decodes
    assert set_statements(server, mark, app) == ["SET client_encoding TO 'EUCTW'", "SET client_encoding TO 'UTF8'"]
    conn.set_client_encoding("latin1")
    assert conn.encoding == "LATIN1"


@pytest.mark.parametrize(
    "codec, exc, message",
    [
        ("no_such_codec", LookupError, "unknown encoding: no_such_codec"),
        (12, TypeError, "Expected bytes or unicode string, got int instead"),
        (None, TypeError, "Expected bytes or unicode string, got NoneType instead"),
    ],
)
def test_bad_encodings_entry(server, app_conn, monkeypatch, codec, exc, message):
    conn, app = app_conn
    monkeypatch.setitem(ext.encodings, "EUCJP", codec)
    mark = server.log_mark()
    with pytest.raises(exc) as excinfo:
        conn.set_client_encoding("euc-jp")
    assert str(excinfo.value) == message
    assert conn.encoding == "UTF8"
    assert set_statements(server, mark, app) == ["SET client_encoding TO 'EUCJP'", "SET client_encoding TO 'UTF8'"]


def test_codec_added_to_encodings(app_conn, monkeypatch):
    conn, _ = app_conn
    monkeypatch.setitem(ext.encodings, "EUCJP", b"euc_jp")  # bytes name accepted too
    conn.set_client_encoding("EUC_JP")
    assert conn.encoding == "EUCJP"


def test_server_rejects_encoding(app_conn):
    conn, _ = app_conn
    conn.set_client_encoding("latin1")
    with pytest.raises(torvane2.DataError) as excinfo:
        conn.set_client_encoding("no-such")
    assert excinfo.value.diag.sqlstate == "22023"
    assert conn.encoding == "LATIN1"


def test_switching_does_not_leak(app_conn):
    conn, _ = app_conn
    latin1 = ext.encodings["LATIN1"]
    before = sys.getrefcount(latin1)
    for _ in range(20):
        conn.set_client_encoding("latin1")
        conn.set_client_encoding("utf8")
    assert sys.getrefcount(latin1) == before


@pytest.mark.parametrize(
    "args, exc",
    [((), TypeError), ((1,), TypeError), ((None,), TypeError), (("utf8", "x"), TypeError), (("lat\0in1",), ValueError)],
)
def test_bad_arguments(conn, args, exc):
    with pytest.raises(exc):
        conn.set_client_encoding(*args)
    assert conn.encoding == "UTF8"


def test_closed_connection(dsn):
    conn = torvane2.connect(dsn)
    conn.close()
    with pytest.raises(torvane2.InterfaceError, match="^connection already closed$"):
        conn.set_client_encoding("latin1")


def test_asynchronous_connection(dsn):
    conn = torvane2.connect(dsn, async_=1)
    try:
        with pytest.raises(
            torvane2.ProgrammingError, match="^set_client_encoding cannot be used in asynchronous mode$"
        ):
            conn.set_client_encoding("latin1")
    finally:
        conn.close()


def test_method_doc():
    assert ext.connection.set_client_encoding.__doc__ == (
        "set_client_encoding(encoding) -- Set client encoding to ``encoding``."
    )


def test_change_rolls_back_open_transaction(trace):
    t = trace()
    cur = t.conn.cursor()
    cur.execute("SELECT 1")
    assert t.conn.status == torvane2.extensions.STATUS_BEGIN
    t.conn.set_client_encoding("latin1")
    assert t.conn.status == torvane2.extensions.STATUS_READY
    assert t.conn.encoding == "LATIN1"
    assert t.statements() == ["BEGIN", "SELECT 1", "ROLLBACK", "SET client_encoding TO 'LATIN1'"]
    cur.execute("SELECT 'caf\u00e9'")
    assert cur.fetchone()[0] == "caf\u00e9"


def test_data_through_a_python_codec(dsn):
    conn = torvane2.connect(dsn)
    try:
        conn.set_client_encoding("WIN1251")
        cur = conn.cursor()
        cur.execute("SELECT '\u0416\u0438\u0437\u043d\u044c'")
        assert cur.fetchone() == ("\u0416\u0438\u0437\u043d\u044c",)
        with pytest.raises(UnicodeEncodeError):
            cur.execute("SELECT '\u00e9\u4e2d'")
    finally:
        conn.close()


def test_text_to_text_codec_is_refused(app_conn, monkeypatch):
    conn, _ = app_conn
    monkeypatch.setitem(ext.encodings, "LATIN2", "rot_13")
    conn.set_client_encoding("LATIN2")
    with pytest.raises(TypeError, match="the codec of encoding 'LATIN2' returned str, not bytes"):
        conn.cursor().execute("SELECT 1")


@pytest.mark.parametrize(
    "encoding, text",
    [
        ("EUC_JP", "日本"),
        ("EUC_KR", "한국"),
        ("EUC_CN", "中文"),
        ("EUC_JIS_2004", "日本"),
        ("SHIFT_JIS_2004", "日本"),
        ("ISO_8859_5", "Жж"),
        ("ISO_8859_6", "ع"),
        ("ISO_8859_7", "Ωω"),
        ("ISO_8859_8", "ש"),
    ],
)
def test_encodings_named_with_underscores(dsn, encoding, text):
    conn = torvane2.connect(dsn, client_encoding=encoding)
    try:
        assert conn.encoding == encoding.replace("_", "")
        cur = conn.cursor()
        cur.execute("SELECT %s, %s || 'x'", (text, text))
        assert cur.fetchone() == (text, text + "x")
    finally:
        conn.close()


def test_sql_ascii_database(server, conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("DROP DATABASE IF EXISTS tv_sql_ascii")
    cur.execute("CREATE DATABASE tv_sql_ascii ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'")
    try:
        ascii_conn = torvane2.connect(server.dsn(dbname="tv_sql_ascii"))
        try:
            assert ascii_conn.encoding == "SQLASCII"
            ascii_cur = ascii_conn.cursor()
            ascii_cur.execute("SELECT %s", ("plain text",))
            assert ascii_cur.fetchone() == ("plain text",)
        finally:
            ascii_conn.close()
    finally:
        cur.execute("DROP DATABASE tv_sql_ascii")

"""Module-level functions of the extension: _connect, parse_dsn, quote_ident, encrypt_password and the
client library version.
"""

import hashlib

import pytest

import torvane2
from torvane2 import _torvane
from torvane2 import extensions as ext


@pytest.fixture
def closed_conn(dsn):
    conn = torvane2.connect(dsn)
    conn.close()
    return conn


# -- _connect


def record_args(*args):
    return args


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ("dbname=x",)),
        ({"async": 0}, ("dbname=x",)),
        ({"async": 1}, ("dbname=x", 1)),
        ({"async_": 1}, ("dbname=x", 1)),
        ({"async": 0, "async_": 1}, ("dbname=x", 1)),  # async_ wins when set
        ({"async": 1, "async_": 0}, ("dbname=x", 1)),
    ],
)
def test_connect_factory_arguments(kwargs, expected):
    # the factory's result is returned whatever its type
    assert _torvane._connect("dbname=x", connection_factory=record_args, **kwargs) == expected


def test_connect_default_factory(dsn):
    conn = _torvane._connect(dsn, connection_factory=None)
    try:
        assert type(conn) is ext.connection and conn.async_ == 0 and conn.closed == 0
    finally:
        conn.close()


def test_connect_async_(dsn):
    conn = _torvane._connect(dsn, async_=1, **{"async": 0})
    try:
        assert conn.async_ == 1 and getattr(conn, "async") == 1
    finally:
        conn.close()


def test_connect_subclass_factory(dsn):
    seen = []

    class Recording(ext.connection):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    conn = _torvane._connect(dsn, connection_factory=Recording)
    try:
        assert type(conn) is Recording and seen == [(dsn,)]
    finally:
        conn.close()


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        ((), {}, TypeError),
        ((None,), {}, TypeError),
        ((b"dbname=x",), {}, TypeError),
        (("dbname=x\0",), {}, ValueError),
        (("dbname=x",), {"async": "yes"}, TypeError),
        (("dbname=x",), {"nope": 1}, TypeError),
    ],
)
def test_connect_bad_arguments(args, kwargs, exc):
    with pytest.raises(exc):
        _torvane._connect(*args, connection_factory=record_args, **kwargs)


# -- parse_dsn


@pytest.mark.parametrize(
    "dsn, expected",
    [
        ("dbname=x password=s", {"dbname": "x", "password": "s"}),
        (b"dbname=x user=u", {"dbname": "x", "user": "u"}),
        (r"dbname='a b' password='it\'s'", {"dbname": "a b", "password": "it's"}),
        ("", {}),
        (
            "quillora://u:p@h:5433/db?sslmode=disable",
            {"user": "u", "password": "p", "host": "h", "port": "5433", "dbname": "db", "sslmode": "disable"},
        ),
        ("quillora:///db", {"dbname": "db"}),
    ],
)
def test_parse_dsn(dsn, expected):
    assert ext.parse_dsn(dsn) == expected
    assert ext.parse_dsn(dsn=dsn) == expected


@pytest.mark.parametrize(
    "dsn, message",
    [
        ("dbname=x port", 'invalid dsn: missing "=" after "port" in connection info string\n'),
        ("dbname='x", "invalid dsn: unterminated quoted string in connection info string\n"),
        ("dbname=x nope=1", 'invalid dsn: invalid connection option "nope"\n'),
    ],
)
def test_parse_dsn_malformed(dsn, message):
    with pytest.raises(torvane2.ProgrammingError) as excinfo:
        ext.parse_dsn(dsn)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (1, TypeError, "Expected bytes or unicode string, got int instead"),
        (None, TypeError, "Expected bytes or unicode string, got NoneType instead"),
        ("dbname=x\0 password=y", ValueError, "embedded null character"),
    ],
)
def test_parse_dsn_bad_argument(value, exc, message):
    with pytest.raises(exc) as excinfo:
        ext.parse_dsn(value)
    assert str(excinfo.value) == message


# -- quote_ident


@pytest.mark.parametrize(
    "ident, quoted",
    [
        ("abc", '"abc"'),
        ('a"b', '"a""b"'),
        (b'say "hi"', '"say ""hi"""'),
        ("", '""'),
        ("façade", '"façade"'),
    ],
)
def test_quote_ident(conn, ident, quoted):
    assert ext.quote_ident(ident, conn) == quoted
    assert ext.quote_ident(ident=ident, scope=conn) == quoted


@pytest.mark.parametrize("encoding", ["LATIN1", "WIN1252", "UTF8"])
def test_quote_ident_in_the_connection_encoding(conn, encoding):
    from torvane2 import sql

    conn.set_client_encoding(encoding)
    assert ext.quote_ident("café", conn) == '"café"'
    cur = conn.cursor()
    cur.execute(sql.SQL("SELECT 1 AS {}").format(sql.Identifier("café")))
    assert cur.description[0].name == "café"


def test_quote_ident_closed_connection(closed_conn):
    with pytest.raises(torvane2.InterfaceError, match="^connection not valid$"):
        ext.quote_ident("abc", closed_conn)


@pytest.mark.parametrize("scope", [None, 1, "conn", ext.connection])
def test_quote_ident_bad_scope(scope):
    with pytest.raises(TypeError, match="^argument 2 must be a connection or a cursor$"):
        ext.quote_ident("abc", scope)


@pytest.mark.parametrize("ident, exc", [(1, TypeError), (None, TypeError), ("a\0b", ValueError)])
def test_quote_ident_bad_ident(conn, ident, exc):
    with pytest.raises(exc):
        ext.quote_ident(ident, conn)


# -- encrypt_password


def md5_password(password, user):
    return "md5" + hashlib.md5((password + user).encode()).hexdigest()


@pytest.mark.parametrize("password, user", [("pw", "user"), (b"pw", b"user"), ("pässwörd", "üser")])
def test_encrypt_password_md5(password, user):
    def text(v):
        return v.decode() if isinstance(v, bytes) else v

    expected = md5_password(text(password), text(user))
    assert ext.encrypt_password(password, user, algorithm="md5") == expected
    assert ext.encrypt_password(password, user, None, "md5") == expected


def test_encrypt_password_with_connection(conn):
    assert ext.encrypt_password("pw", "user", conn).startswith("SCRAM-SHA-256$4096:")
    assert ext.encrypt_password("pw", "user", scope=conn, algorithm="scram-sha-256").startswith("SCRAM-SHA-256$")
    assert ext.encrypt_password("pw", "user", conn, "md5") == md5_password("pw", "user")


@pytest.mark.parametrize("algorithm", [None, "scram-sha-256"])
def test_encrypt_password_needs_connection(algorithm):
    with pytest.raises(torvane2.ProgrammingError) as excinfo:
        ext.encrypt_password("pw", "user", algorithm=algorithm)
    assert str(excinfo.value) == "password encryption (other than 'md5' algorithm) requires a connection or cursor"


def test_encrypt_password_unknown_algorithm(conn):
    with pytest.raises(torvane2.ProgrammingError) as excinfo:
        ext.encrypt_password("pw", "user", conn, "rot13")
    assert str(excinfo.value).startswith("password encryption failed: ")
    assert "rot13" in str(excinfo.value)


def test_encrypt_password_closed_connection(closed_conn):
    with pytest.raises(torvane2.ProgrammingError, match="^password encryption failed: no reason given$"):
        ext.encrypt_password("pw", "user", closed_conn)


@pytest.mark.parametrize("scope", [1, "conn", ext.connection, object()])
def test_encrypt_password_bad_scope(scope):
    with pytest.raises(TypeError, match="^the scope must be a connection or a cursor$"):
        ext.encrypt_password("pw", "user", scope, "md5")


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((1, "user"), TypeError, "Expected bytes or unicode string, got int instead"),
        (("pw", None), TypeError, "Expected bytes or unicode string, got NoneType instead"),
        (("pw", "user", None, 5), TypeError, "Expected bytes or unicode string, got int instead"),
        (("p\0w", "user", None, "md5"), ValueError, "embedded null character"),
        (("pw", "us\0er", None, "md5"), ValueError, "embedded null character"),
        (("pw", "user", None, "md5\0x"), ValueError, "embedded null character"),
    ],
)
def test_encrypt_password_bad_arguments(args, exc, message):
    with pytest.raises(exc) as excinfo:
        ext.encrypt_password(*args)
    assert str(excinfo.value) == message


# -- versions


def test_libzrt_version():
    assert _torvane.libzrt_version() >= 150000
    assert ext.libzrt_version() == _torvane.libzrt_version()
    assert _torvane.__libzrt_version__ == torvane2.__libzrt_version__ == 120002


@pytest.mark.parametrize(
    "name, doc",
    [
        ("_connect", "_connect(dsn, [connection_factory], [async]) -- New database connection."),
        ("parse_dsn", "parse_dsn(dsn) -> dict -- parse a connection string into parameters"),
        ("quote_ident", "quote_ident(str, conn_or_curs) -> str -- wrapper around ZRTescapeIdentifier"),
        ("libzrt_version", "Query actual libzrt version loaded."),
        (
            "encrypt_password",
            "encrypt_password(password, user, [scope], [algorithm]) -- Prepares the encrypted form "
            "of a Quillora password.",
        ),
    ],
)
def test_function_docs(name, doc):
    assert getattr(_torvane, name).__doc__.startswith(doc)


def test_cursor_scope(conn):
    cur = conn.cursor()
    assert _torvane.quote_ident('a"b', cur) == '"a""b"'
    assert _torvane.encrypt_password("pw", "user", cur).startswith("SCRAM-SHA-256$")

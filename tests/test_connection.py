import gc
import weakref

import pytest

import torvane2
from torvane2 import extensions as ext


def test_connect_attributes(conn):
    assert conn.closed == 0
    assert conn.status == ext.STATUS_READY
    assert conn.server_version >= 150000
    assert conn.protocol_version == 3
    assert conn.encoding == "UTF8"
    assert conn.dsn.endswith(" application_name=torvane2")
    assert conn.database_mode == ext.DATABASE_MODE_PG
    assert conn.notices == [] and conn.notifies == []
    assert conn.string_types == {} and conn.binary_types == {}
    assert conn.Error is torvane2.Error and conn.DataError is torvane2.DataError


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("oracle", ext.DATABASE_MODE_ORACLE),
        ("sqlserver", ext.DATABASE_MODE_SQLSERVER),
        ("mysql", ext.DATABASE_MODE_MYSQL),
        ("SQLSERVER", ext.DATABASE_MODE_OTHER),
        ("whatever", ext.DATABASE_MODE_OTHER),
    ],
)
def test_database_mode(dsn, mode, expected):
    conn = torvane2.connect(dsn, options="-c database_mode=%s" % mode)
    try:
        assert conn.database_mode == expected
        with pytest.raises(AttributeError):
            conn.database_mode = 2
    finally:
        conn.close()


def test_password_is_masked(server, dsn_password):
    conn = torvane2.connect(dsn_password)
    try:
        assert "password=xxx" in conn.dsn
        assert server.password not in conn.dsn
        assert server.password not in repr(conn)
        assert "password=xxx" in repr(conn)
    finally:
        conn.close()


@pytest.fixture
def libpq_env(server, monkeypatch):
    """Lets a connection string name only the database: the rest comes from the environment."""
    monkeypatch.setenv("PGHOST", server.host)
    monkeypatch.setenv("PGPORT", str(server.port))
    monkeypatch.setenv("PGUSER", server.superuser)
    return server.dbname


@pytest.mark.parametrize(
    "given, used",
    [
        ("dbname={db} sslmode=disable", "dbname={db} sslmode=disable application_name=torvane2"),
        ("dbname={db}", "dbname={db}"),
        ("dbname={db} application_name=mine", "dbname={db} application_name=mine"),
        ("quillora:///{db}", "quillora:///{db}?application_name=torvane2"),
        ("quillora:///{db}?sslmode=disable", "quillora:///{db}?sslmode=disable&application_name=torvane2"),
    ],
)
def test_application_name_amendment(libpq_env, given, used):
    conn = ext.connection(given.format(db=libpq_env))
    try:
        assert conn.dsn == used.format(db=libpq_env)
    finally:
        conn.close()


def test_application_name_reaches_server(conn, cur):
    cur.execute("show application_name")
    assert cur.fetchone() == ("torvane2",)


def test_quillora_uri(server):
    uri = "quillora://%s@127.0.0.1:%d/%s" % (server.superuser, server.port, server.dbname)
    conn = torvane2.connect(uri)
    try:
        assert conn.closed == 0
        assert conn.dsn == uri + "?application_name=torvane2"
    finally:
        conn.close()


def test_failed_connection():
    with pytest.raises(torvane2.OperationalError) as exc:
        ext.connection("host=127.0.0.1 port=1 dbname=x connect_timeout=1")
    assert "127.0.0.1" in str(exc.value)

    class Keeper(ext.connection):
        def __init__(self, *args):
            try:
                super().__init__(*args)
            except torvane2.OperationalError:
                pass

    conn = Keeper("host=127.0.0.1 port=1 dbname=x connect_timeout=1")
    assert conn.closed == 2
    conn.close()
    assert conn.closed == 1
    del conn
    gc.collect()


def test_invalid_dsn():
    with pytest.raises(torvane2.InternalError, match="the connection string is not valid"):
        ext.connection("dbname=x =y")


def test_close(conn):
    assert conn.close() is None
    assert conn.close() is None
    assert conn.closed == 1
    with pytest.raises(torvane2.InterfaceError, match="connection already closed"):
        conn.cursor()


def test_repr(conn):
    assert repr(conn).startswith("<connection object at 0x")
    assert "closed: 0>" in repr(conn)
    assert str(conn) == repr(conn)


def test_weakref_and_gc(dsn):
    class Conn(ext.connection):
        pass

    conn = torvane2.connect(dsn, connection_factory=Conn)
    ref = weakref.ref(conn)
    conn.cycle = conn  # a reference cycle through the instance dict
    del conn
    gc.collect()
    assert ref() is None


def test_connect_keywords(server, dsn):
    conn = torvane2.connect(host=server.host, port=server.port, database=server.dbname, user=server.superuser)
    try:
        assert "dbname=%s" % server.dbname in conn.dsn
    finally:
        conn.close()
    conn = torvane2.connect(dsn, dbname="postgres")
    try:
        assert "dbname=postgres" in conn.dsn
    finally:
        conn.close()


@pytest.mark.parametrize("value", ["abc\n", "abc\r\n", "\n", "a b", "it's", "back\\slash", "plain"])
def test_make_dsn_keeps_every_character(value):
    assert ext.parse_dsn(ext.make_dsn(password=value)) == {"password": value}


def test_cursor_factory_kwarg(dsn):
    class MyCursor(ext.cursor):
        pass

    conn = torvane2.connect(dsn, cursor_factory=MyCursor)
    try:
        assert conn.cursor_factory is MyCursor
    finally:
        conn.close()


@pytest.mark.parametrize(
    "options, replication, expected",
    [
        ("-c DateStyle=ISO,DMY", None, []),
        ("-c DateStyle=German", None, ["SET datestyle TO 'ISO'"]),
        ("-c DateStyle=German", "database", []),
    ],
)
def test_datestyle_setup(server, dsn, options, replication, expected):
    mark = server.log_mark()
    kwargs = {"replication": replication} if replication else {}
    conn = torvane2.connect(dsn, options=options, application_name="tvdatestyle", **kwargs)
    try:
        statements = [
            s for s in server.statements_since(mark, application_name="tvdatestyle") if s != "show database_mode"
        ]
        assert statements == expected
    finally:
        conn.close()


def test_second_init_is_refused(conn, dsn):
    with pytest.raises(torvane2.InterfaceError, match="the connection is already initialized"):
        conn.__init__(dsn)
    cur = conn.cursor("n")
    with pytest.raises(torvane2.InterfaceError, match="the cursor is already initialized"):
        cur.__init__(conn, "other")
    assert conn.closed == 0 and cur.name == "n"


def test_exception_attributes(conn):
    for name in [
        "Error",
        "Warning",
        "InterfaceError",
        "DatabaseError",
        "InternalError",
        "OperationalError",
        "ProgrammingError",
        "IntegrityError",
        "DataError",
        "NotSupportedError",
    ]:
        cls = getattr(torvane2, name)
        assert getattr(conn, name) is cls
        assert getattr(ext.connection, name).__doc__ == cls.__doc__
        with pytest.raises(AttributeError):
            setattr(conn, name, None)

"""Information about a live session: the connection's get_*() methods, info (ConnectionInfo) and vxconn_ptr; and
the password, which leaves only through info.password."""

import ctypes
import os
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

import torvane2
from torvane2.extensions import ConnectionInfo

TRANS_IDLE, TRANS_INTRANS, TRANS_INERROR, TRANS_UNKNOWN = 0, 2, 3, 4


def server_value(conn, sql):
    cur = conn.cursor()
    cur.execute(sql)
    return cur.fetchone()[0]


def test_backend_pid(conn):
    assert conn.get_backend_pid() == server_value(conn, "SELECT pg_backend_pid()")
    assert conn.info.backend_pid == conn.get_backend_pid()


def test_info_reports_the_session(server, conn):
    info = conn.info
    assert isinstance(info, ConnectionInfo)
    version = int(server_value(conn, "SHOW server_version_num"))
    assert info.server_version == conn.server_version == version
    assert info.protocol_version == conn.protocol_version == 3
    assert info.parameter_status("server_encoding") == conn.get_parameter_status("server_encoding") == "UTF8"
    assert info.parameter_status(name="DateStyle").startswith("ISO")
    assert info.parameter_status("no_such_parameter") is None
    assert conn.get_parameter_status("no_such_parameter") is None
    assert (info.dbname, info.user, info.host, info.port) == (server.dbname, server.superuser, server.host, server.port)
    assert info.options == ""
    assert info.status == 0
    assert info.error_message is None
    assert info.socket >= 0
    assert info.used_password is False and info.needs_password is False
    assert info.ssl_in_use is False
    names = info.ssl_attribute_names
    assert isinstance(names, list) and all(isinstance(n, str) for n in names)
    assert info.ssl_attribute("cipher") is None
    params = info.dsn_parameters
    assert params == conn.get_dsn_parameters()
    assert params["dbname"] == server.dbname and params["application_name"] == "torvane2"


def test_transaction_status_follows_the_session(conn):
    assert conn.get_transaction_status() == conn.info.transaction_status == TRANS_IDLE
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert conn.get_transaction_status() == conn.info.transaction_status == TRANS_INTRANS
    with pytest.raises(torvane2.DataError):
        cur.execute("SELECT 1/0")
    assert conn.get_transaction_status() == conn.info.transaction_status == TRANS_INERROR
    conn.rollback()
    assert conn.get_transaction_status() == TRANS_IDLE


def test_parameters_the_server_reports_change_with_the_session(conn):
    conn.autocommit = True
    conn.cursor().execute("SET TimeZone TO 'Europe/Rome'")
    assert conn.info.parameter_status("TimeZone") == conn.get_parameter_status("TimeZone") == "Europe/Rome"
    assert conn.info.parameter_status("client_encoding") == "UTF8"
    conn.set_client_encoding("LATIN1")
    assert conn.info.parameter_status("client_encoding") == conn.get_parameter_status("client_encoding") == "LATIN1"


def test_error_message_after_a_failure(conn):
    with pytest.raises(torvane2.DataError):
        conn.cursor().execute("SELECT 1/0")
    assert "division by zero" in conn.info.error_message


def test_native_connection(conn):
    capsule = conn.get_native_connection()
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    assert get_pointer(capsule, b"torvane2.connection.native_connection") == conn.vxconn_ptr
    assert isinstance(conn.vxconn_ptr, int) and conn.vxconn_ptr != 0


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get_parameter_status("TimeZone"),
        lambda c: c.get_parameter_status(None),  # the state is checked before the arguments
        lambda c: c.get_dsn_parameters(),
        lambda c: c.get_backend_pid(),
        lambda c: c.get_native_connection(),
        lambda c: c.info.dsn_parameters,
    ],
    ids=[
        "get_parameter_status",
        "get_parameter_status-bad-argument",
        "get_dsn_parameters",
        "get_backend_pid",
        "get_native_connection",
        "info.dsn_parameters",
    ],
)
def test_closed_connection_refuses(dsn, call):
    conn = torvane2.connect(dsn)
    conn.close()
    with pytest.raises(torvane2.InterfaceError, match="connection already closed"):
        call(conn)


INFO_READS = [
    "dbname",
    "user",
    "password",
    "host",
    "port",
    "options",
    "status",
    "transaction_status",
    "protocol_version",
    "server_version",
    "error_message",
    "socket",
    "backend_pid",
    "used_password",
    "needs_password",
    "ssl_in_use",
    "ssl_attribute_names",
]


def test_closed_connection_reads_without_a_session(dsn):
    conn = torvane2.connect(dsn)
    info = conn.info
    conn.close()
    assert conn.vxconn_ptr is None
    assert conn.get_transaction_status() == TRANS_UNKNOWN
    for name in INFO_READS:
        getattr(info, name)  # whatever the client library answers for no session, without failing
    assert info.dbname is None and info.port is None
    assert info.parameter_status("TimeZone") is None and info.ssl_attribute("cipher") is None
    with pytest.raises(torvane2.InterfaceError, match="connection already closed"):
        info.dsn_parameters


@pytest.mark.parametrize("arg", [None, 1, "dbname=x", object()])
def test_connection_info_needs_a_connection(arg):
    with pytest.raises(TypeError, match="The argument must be a torvane2 connection"):
        ConnectionInfo(arg)


def test_connection_info_arguments(conn):
    assert ConnectionInfo(conn).backend_pid == conn.get_backend_pid()
    with pytest.raises(TypeError):
        ConnectionInfo()
    with pytest.raises(TypeError):
        ConnectionInfo(conn, conn)
    with pytest.raises(TypeError):
        ConnectionInfo(connection=conn)
    with pytest.raises(AttributeError):
        conn.info.dbname = "x"
    with pytest.raises(AttributeError):
        conn.info = None


def test_connection_info_outlives_its_connection_reference(dsn):
    import gc

    conn = torvane2.connect(dsn)
    info = conn.info
    conn.notices.append(info)  # a cycle through the connection's own list
    pid = conn.get_backend_pid()
    del conn
    assert info.backend_pid == pid
    del info
    gc.collect()


# The password leaves only through info.password.


def password_forms(server):
    """(connection string, environment) pairs giving the password role's password in every accepted form."""
    quoted = urllib.parse.quote(server.password, safe="")
    uri = "quillora://%s:%s@127.0.0.1:%d/%s" % (server.password_user, quoted, server.port, server.dbname)
    uri_query = "quillora://%s@127.0.0.1:%d/%s?password=%s" % (server.password_user, server.port, server.dbname, quoted)
    no_password = "host=127.0.0.1 port=%d dbname=%s user=%s" % (server.port, server.dbname, server.password_user)
    return {
        "keyword": (server.dsn_password(), {}),
        "uri": (uri, {}),
        "uri-query": (uri_query, {}),
        "PGPASSWORD": (no_password, {"PGPASSWORD": server.password}),
    }


@pytest.mark.parametrize("form", ["keyword", "uri", "uri-query", "PGPASSWORD"])
def test_password_never_leaves_by_accident(server, tmp_path, form):
    """In a child interpreter logging everything: the password is in no dsn, parameters, repr or log line."""
    dsn, env = password_forms(server)[form]
    (tmp_path / "sys_service.conf").write_text("TORVANE2Log=%s\nTORVANE2LogLevel=debug5\n" % (tmp_path / "tv.log"))
    code = textwrap.dedent(
        """
        import os, torvane2
        conn = torvane2.connect(os.environ["TV_DSN"])
        info = conn.info
        cur = conn.cursor()
        cur.execute("SELECT 1")
        shown = [conn.dsn, repr(conn), str(conn), repr(info), repr(conn.get_dsn_parameters()),
                 repr(info.dsn_parameters), repr(cur)]
        print(repr(shown))
        print(info.password == os.environ["TV_PASSWORD"], info.used_password, "password" in conn.get_dsn_parameters())
        """
    )
    environ = {k: v for k, v in os.environ.items() if k != "PGPASSWORD"}
    environ.update(env, TV_DSN=dsn, TV_PASSWORD=server.password, QUILLORA_CONFDIR=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", code], env=environ, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    shown, deliberate = proc.stdout.splitlines()
    assert deliberate == "True True False"
    log = (tmp_path / "tv.log").read_text()
    assert "connection_setup" in log
    if not env:
        assert "password=xxx" in log
    secrets = {server.password, urllib.parse.quote(server.password, safe="")}
    for secret in secrets:
        assert secret not in shown and secret not in log and secret not in proc.stderr


def test_ssl_key_password_is_kept_out_like_the_password(dsn):
    conn = torvane2.connect(dsn + " sslpassword=k3ysecret")
    try:
        assert "k3ysecret" not in conn.dsn and "sslpassword=xxx" in conn.dsn
        assert "sslpassword" not in conn.get_dsn_parameters()
        assert "sslpassword" not in conn.info.dsn_parameters
    finally:
        conn.close()
    assert torvane2.extensions.parse_dsn("sslpassword=k3ysecret")["sslpassword"] == "k3ysecret"


def test_parse_dsn_keeps_the_password(dsn_password, server):
    assert torvane2.extensions.parse_dsn(dsn_password)["password"] == server.password

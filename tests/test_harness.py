"""Checks of the test harness itself, through psql rather than the driver: the database_mode setting,
the password role, replication access, the server settings the driver's tests rely on, and the statement log.
"""

import os
import uuid

import pytest

from server import TestServer, conninfo, psql


def one_value(dsn, sql):
    return psql(dsn, sql).stdout.strip()


@pytest.mark.parametrize("fixture, expected", [("dsn", "pg"), ("dsn_oracle", "oracle"), ("dsn_sqlserver", "sqlserver")])
def test_database_mode_from_connection_options(request, fixture, expected):
    assert one_value(request.getfixturevalue(fixture), "show database_mode") == expected


@pytest.mark.parametrize("value", ["oracle", "sqlserver", "SQLSERVER", "whatever"])
def test_database_mode_keeps_the_value_as_set(dsn, value):
    assert one_value(dsn, "set database_mode = '%s';\nshow database_mode" % value) == value
    assert one_value(dsn + " " + conninfo(options="-c database_mode=" + value), "show database_mode") == value


def test_password_role_over_tcp(dsn_password):
    assert "password='" in dsn_password  # the password needs quoting, which the driver must pass on intact
    assert (
        one_value(dsn_password, "select current_user || ' ' || coalesce(inet_server_addr()::text, 'socket')")
        == "tvpass 127.0.0.1/32"
    )


@pytest.mark.parametrize("password", ["wrong", "s3cr:et pw'", "s3cr:et pw'x "])
def test_password_role_refuses_a_wrong_password(server, password):
    proc = psql(server.dsn_password(password=password), "select 1", check=False)
    assert proc.returncode != 0
    assert 'password authentication failed for user "tvpass"' in proc.stderr


@pytest.mark.parametrize(
    "setting, expected",
    [("wal_level", "logical"), ("max_prepared_transactions", "20"), ("server_encoding", "UTF8"), ("lc_messages", "C")],
)
def test_server_settings(server, setting, expected):
    assert one_value(server.dsn(), "show " + setting) == expected


@pytest.mark.parametrize("replication", ["true", "database"])
def test_replication_connection(server, replication):
    out = one_value(server.dsn(replication=replication), "IDENTIFY_SYSTEM")
    assert out.split("|")[1] == "1"  # timeline


def test_statement_log(server):
    app = "probe-" + uuid.uuid4().hex[:8]
    mark = server.log_mark()
    dsn = server.dsn(application_name=app)
    proc = psql(dsn, "select pg_backend_pid();\nselect 'it''s'\n  || 'x';\nselect 1/0;\n", check=False)
    assert proc.returncode != 0 and "division by zero" in proc.stderr
    pid = int(proc.stdout.split()[0])
    psql(server.dsn(application_name="other"), "select 2;")
    expected = ["select pg_backend_pid();", "select 'it''s'\n  || 'x';", "select 1/0;"]
    assert server.statements_since(mark, application_name=app) == expected
    assert server.statements_since(mark, pid=pid) == expected
    assert server.statements_since(mark, application_name="other") == ["select 2;"]
    assert server.statements_since(server.log_mark()) == []


def test_second_server_runs_beside_the_first(server):
    with TestServer() as other:
        assert (other.port, other.tmpdir) != (server.port, server.tmpdir)
        assert one_value(other.dsn(), "select current_database()") == other.dbname
        assert one_value(server.dsn(), "select 1") == "1"
        tmpdir = other.tmpdir
    assert not os.path.exists(tmpdir)
    assert one_value(server.dsn(), "select 1") == "1"

"""Fixtures shared by the tests: one throwaway server per test session, connection strings, connections, cursors.

TORVANE2_TEST_DSN (a keyword connection string) points the tests at an existing server instead; then no server
is started and the tests that need the harness's own server (its log, its password role) are skipped.
torvane2 is imported inside the fixtures, so the harness works before the driver is built.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from server import TestServer, conninfo

EXTERNAL_DSN = os.environ.get("TORVANE2_TEST_DSN")


@pytest.fixture(scope="session")
def _test_server():
    """The harness's server, or None when the tests run against TORVANE2_TEST_DSN."""
    if EXTERNAL_DSN:
        yield None
        return
    srv = TestServer().start()  # stops itself at exit too, should the session die before the finalizer
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture(scope="session")
def server(_test_server):
    """The TestServer (log_mark(), statements_since(), psql(), ...); skips the test against an external server."""
    if _test_server is None:
        pytest.skip("needs the harness's own server (TORVANE2_TEST_DSN is set)")
    return _test_server


@pytest.fixture(scope="session")
def dsn(_test_server):
    """Keyword connection string for the superuser, over the unix socket."""
    return EXTERNAL_DSN if _test_server is None else _test_server.dsn()


@pytest.fixture(scope="session")
def dsn_oracle(dsn):
    return dsn + " " + conninfo(options="-c database_mode=oracle")


@pytest.fixture(scope="session")
def dsn_sqlserver(dsn):
    return dsn + " " + conninfo(options="-c database_mode=sqlserver")


@pytest.fixture(scope="session")
def dsn_password(server):
    """Connection string for the password role over TCP on 127.0.0.1 (scram-sha-256); the password needs quoting."""
    return server.dsn_password()


@pytest.fixture
def run_child(dsn):
    """Runs code in a new interpreter (with DSN in its environment) and returns its output: a crash or a hang
    there fails only the test that provoked it."""

    def run(code, timeout=120):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=dict(os.environ, DSN=dsn),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        assert proc.returncode == 0, proc.stderr[-4000:]
        return proc.stdout

    return run


@pytest.fixture
def conn(dsn):
    import torvane2

    c = torvane2.connect(dsn)
    try:
        yield c
    finally:
        c.close()


@pytest.fixture
def cur(conn):
    c = conn.cursor()
    try:
        yield c
    finally:
        c.close()


class Tracer:
    """A connection with its own application name, and the statements the server logged for it."""

    _count = 0

    def __init__(self, server, dsn, **connect_kwargs):
        import torvane2

        Tracer._count += 1
        self.server = server
        self.app = "tvtrace%d" % Tracer._count
        self.conn = torvane2.connect(dsn, application_name=self.app, **connect_kwargs)
        self.mark()

    def mark(self):
        self._mark = self.server.log_mark()

    def statements(self):
        """Statements logged since the last mark (or the connection), then marks again."""
        found = self.server.statements_since(self._mark, application_name=self.app)
        self.mark()
        return found


@pytest.fixture
def trace(server, dsn):
    """Factory of traced connections: trace() or trace(dsn_variant, **connect_kwargs)."""
    made = []

    def make(dsn_=None, **kwargs):
        t = Tracer(server, dsn_ or dsn, **kwargs)
        made.append(t)
        return t

    yield make
    for t in made:
        t.conn.close()

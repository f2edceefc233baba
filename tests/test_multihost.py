"""Multi-host connection strings: the client library tries the hosts in order and, with target_session_attrs,
keeps the first one whose session has the asked-for attributes. A primary and its streaming standby (made with
pg_basebackup) show the choice; stopping the primary and promoting the standby shows the failover."""

import socket

import pytest

import torvane2
from server import StandbyServer, TestServer, conninfo, wait_until

# Every attempt is bounded: a host that does not answer is given up after this many seconds.
TIMEOUT = 5


@pytest.fixture(scope="module")
def pair():
    primary = TestServer().start()
    try:
        standby = StandbyServer(primary).start()
        try:
            yield primary, standby
        finally:
            standby.stop()
    finally:
        primary.stop()


def _down_port():
    """A loopback port nobody listens on: connecting is refused at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keyword_dsn(ports, **params):
    return conninfo(
        host=",".join(["127.0.0.1"] * len(ports)),
        port=",".join(str(p) for p in ports),
        dbname=TestServer.dbname,
        user=TestServer.superuser,
        connect_timeout=TIMEOUT,
        **params,
    )


def uri_dsn(ports, **params):
    hosts = ",".join("127.0.0.1:%d" % p for p in ports)
    query = "&".join("%s=%s" % kv for kv in dict(connect_timeout=TIMEOUT, **params).items())
    return "quillora://%s@%s/%s?%s" % (TestServer.superuser, hosts, TestServer.dbname, query)


def served_by(dsn):
    """(port, in recovery) of the server the connection reached."""
    conn = torvane2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.execute("SELECT current_setting('port')::int, pg_is_in_recovery()")
        return cur.fetchone()
    finally:
        conn.close()


@pytest.mark.parametrize("make_dsn", [keyword_dsn, uri_dsn], ids=["keywords", "uri"])
@pytest.mark.parametrize(
    "order, attrs, chosen",
    [
        (("standby", "primary"), "read-write", "primary"),
        (("down", "standby", "primary"), "read-write", "primary"),
        (("down", "primary", "standby"), "read-write", "primary"),
        (("down", "standby", "primary"), "any", "standby"),
        (("primary", "standby"), "standby", "standby"),
        (("down", "primary"), "read-only", None),
    ],
)
def test_target_session_attrs_choose_the_host(pair, make_dsn, order, attrs, chosen):
    primary, standby = pair
    ports = {"primary": primary.port, "standby": standby.port, "down": _down_port()}
    dsn = make_dsn([ports[name] for name in order], target_session_attrs=attrs)
    if chosen is None:
        with pytest.raises(torvane2.OperationalError):
            served_by(dsn)
    else:
        assert served_by(dsn) == (ports[chosen], chosen == "standby")


def test_sqlalchemy_multihost_url(pair):
    sa = pytest.importorskip("sqlalchemy")
    primary, standby = pair
    url = sa.URL.create(
        "quillora+torvane2",
        username=TestServer.superuser,
        database=TestServer.dbname,
        query={
            "host": ["127.0.0.1:%d" % p for p in (_down_port(), standby.port, primary.port)],
            "target_session_attrs": "read-write",
            "connect_timeout": str(TIMEOUT),
        },
    )
    engine = sa.create_engine(url)
    try:
        with engine.connect() as conn:
            assert conn.scalar(sa.text("SELECT current_setting('port')::int")) == primary.port
    finally:
        engine.dispose()


def test_failover_to_the_promoted_standby(pair):
    """Runs last: it stops the primary for good."""
    primary, standby = pair
    dsn = keyword_dsn([primary.port, standby.port], target_session_attrs="read-write")
    assert served_by(dsn) == (primary.port, False)

    conn = torvane2.connect(dsn)
    cur = conn.cursor()
    cur.execute("CREATE TABLE failover_probe (n int)")
    cur.execute("INSERT INTO failover_probe VALUES (42)")
    conn.commit()
    # The row must have reached the standby before the primary goes away.
    cur.execute("SELECT pg_current_wal_lsn()")
    lsn = cur.fetchone()[0]
    conn.close()
    wait_until(
        lambda: standby.psql("SELECT pg_last_wal_replay_lsn() >= '%s'" % lsn).stdout.strip() == "t",
        30,
        "the standby to replay the primary's WAL",
    )

    # While the standby is still in recovery, nothing is writable.
    primary.stop()
    with pytest.raises(torvane2.OperationalError):
        served_by(dsn)

    standby.promote()
    assert served_by(dsn) == (standby.port, False)
    conn = torvane2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.execute("INSERT INTO failover_probe VALUES (43)")
        cur.execute("SELECT n FROM failover_probe ORDER BY n")
        assert cur.fetchall() == [(42,), (43,)]
        conn.commit()
    finally:
        conn.close()

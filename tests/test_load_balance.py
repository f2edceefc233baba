"""load_balance_hosts: with "random" the connections spread over the hosts of a multi-host connection string, each
host keeping its address and port, and a host that is down is passed over; "disable" keeps the order. Accepted
whatever the client library's version."""

import socket

import pytest

import torvane2
import torvane2.extensions
from server import TestServer, conninfo

# Enough connections that each of three hosts is chosen at least once but with a chance of about 1e-5.
CONNECTIONS = 30


@pytest.fixture(scope="module")
def ports(server):
    """The ports of three servers: the session's and two more."""
    others = [TestServer().start() for _ in range(2)]
    try:
        yield [server.port] + [s.port for s in others]
    finally:
        for s in others:
            s.stop()


def _down_port():
    """A loopback port nobody listens on: connecting is refused at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keyword_dsn(ports, mode):
    # Each host has a name of its own, resolved through its hostaddr: the name tells which address and port went
    # with it.
    return conninfo(
        host=",".join("p%d" % p for p in ports),
        hostaddr=",".join(["127.0.0.1"] * len(ports)),
        port=",".join(str(p) for p in ports),
        dbname=TestServer.dbname,
        user=TestServer.superuser,
        load_balance_hosts=mode,
    )


def uri_dsn(scheme):
    def make(ports, mode):
        hosts = ",".join("127.0.0.1:%d" % p for p in ports)
        return "%s://%s@%s/%s?load_balance_hosts=%s" % (scheme, TestServer.superuser, hosts, TestServer.dbname, mode)

    return make


DSN_FORMS = pytest.mark.parametrize(
    "make_dsn", [keyword_dsn, uri_dsn("postgresql"), uri_dsn("quillora")], ids=["keywords", "uri", "quillora"]
)


def served_port(dsn):
    conn = torvane2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.execute("SELECT current_setting('port')::int")
        (port,) = cur.fetchone()
        if conn.info.host.startswith("p"):
            assert conn.info.host == "p%d" % port
        return port
    finally:
        conn.close()


@DSN_FORMS
def test_random_spreads_over_every_host_and_skips_one_down(ports, make_dsn):
    dsn = make_dsn([_down_port()] + ports, "random")
    assert {served_port(dsn) for _ in range(CONNECTIONS)} == set(ports)


@DSN_FORMS
def test_disable_keeps_the_order(ports, make_dsn):
    dsn = make_dsn([_down_port()] + ports, "disable")
    assert {served_port(dsn) for _ in range(5)} == {ports[0]}


@DSN_FORMS
def test_bad_value_is_refused(make_dsn):
    with pytest.raises(torvane2.OperationalError, match='invalid load_balance_hosts value: "sometimes"'):
        torvane2.connect(make_dsn([_down_port()], "sometimes"))


@pytest.mark.parametrize(
    "dsn, parsed",
    [
        ("load_balance_hosts=random", {"load_balance_hosts": "random"}),
        # Quoted and escaped as libpq reads values; the last setting counts.
        (
            r"load_balance_hosts = 'dis\able' password='load_balance_hosts=x' load_balance_hosts=random",
            {"load_balance_hosts": "random", "password": "load_balance_hosts=x"},
        ),
        (
            "postgresql://h/db?load_balance_hosts=%72andom",
            {"host": "h", "dbname": "db", "load_balance_hosts": "random"},
        ),
        ("password='load_balance_hosts=random'", {"password": "load_balance_hosts=random"}),
        (
            "quillora://h1:1,h2:2/db?load_balance_hosts=disable&connect_timeout=3",
            {"host": "h1,h2", "port": "1,2", "dbname": "db", "connect_timeout": "3", "load_balance_hosts": "disable"},
        ),
    ],
)
def test_parse_dsn_reads_the_setting_as_libpq_does(dsn, parsed):
    assert torvane2.extensions.parse_dsn(dsn) == parsed


@pytest.mark.parametrize(
    "dsn", ["dbname=x load_balance_hosts='random", "load_balance_hosts='\xf7\xf7", "dbname=x load_balance_hosts"]
)
def test_parse_dsn_refuses_what_libpq_refuses(dsn):
    with pytest.raises(torvane2.ProgrammingError):
        torvane2.extensions.parse_dsn(dsn)

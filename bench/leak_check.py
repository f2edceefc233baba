"""Repeats the driver's main operations and reports the growth of Python's allocated blocks.

Run: scripts/bootstrap && .venv/bin/python bench/leak_check.py
A reference leak in the engine shows up as blocks that grow with the number of rounds.
"""

import gc
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import torvane2  # noqa: E402
from server import TestServer  # noqa: E402
from torvane2 import errors  # noqa: E402


def one_round(dsn):
    conn = torvane2.connect(dsn)
    cur = conn.cursor()
    cur.execute("SELECT g, g::text, g::numeric / 3, g % 2 = 0, NULL FROM generate_series(1, 50) g")
    cur.fetchmany(5)
    cur.fetchall()
    try:
        cur.execute("SELECT 1/0")
    except errors.DivisionByZero as e:
        e.diag.message_primary
    conn.rollback()
    cur.execute("CREATE TEMP TABLE many (a int PRIMARY KEY, b text, c float8)")
    cur.executemany("INSERT INTO many VALUES (%s, %s, %s)", [(i, "r%d" % i, i / 2) for i in range(20)])
    try:
        cur.executemany("INSERT INTO many VALUES (%s, %s, %s)", [(30, "a", 0.5), (1, "again", 1.5), (31, "b", 0.0)])
    except errors.UniqueViolation:
        pass
    conn.rollback()
    named = conn.cursor("leak")
    named.itersize = 7
    named.execute("SELECT generate_series(1, 20)")
    list(named)
    named.close()
    streamed = conn.cursor(stream=True)
    streamed.itersize = 7
    streamed.execute("SELECT g, g::text FROM generate_series(1, 20) g")
    streamed.fetchmany(3), list(streamed)
    streamed.execute("SELECT 1 / (10 - g) FROM generate_series(1, 20) g")
    try:
        conn.commit()
    except torvane2.ProgrammingError:
        pass
    try:
        streamed.fetchall()
    except errors.DivisionByZero:
        pass
    conn.rollback()
    streamed.execute("SELECT generate_series(1, 100)")
    streamed.close()
    conn.rollback()
    with conn:
        conn.cursor().execute("SELECT 'x'")
    conn.set_client_encoding("LATIN1")
    conn.set_session(readonly=True, autocommit=True)
    conn.cursor().execute("LISTEN leak; NOTIFY leak, 'x'; DO $$ BEGIN RAISE NOTICE 'n'; END $$")
    hash(conn.notifies[0]), repr(conn.notifies[0]), conn.notifies[0] == (0, "leak")
    info = conn.info
    info.dbname, info.port, info.dsn_parameters, info.ssl_attribute_names, info.parameter_status("TimeZone")
    conn.get_dsn_parameters(), conn.get_parameter_status("TimeZone"), conn.get_native_connection()
    conn.close()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with TestServer() as srv:
        dsn = srv.dsn()
        for _ in range(20):
            one_round(dsn)
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            one_round(dsn)
        gc.collect()
        growth = sys.getallocatedblocks() - before
        print("allocated blocks grew by %d over %d rounds (%.2f per round)" % (growth, rounds, growth / rounds))
        sys.exit(1 if growth / rounds >= 1 else 0)


if __name__ == "__main__":
    main()

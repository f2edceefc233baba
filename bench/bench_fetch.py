"""Fetch throughput of torvane2 against a throwaway local server.

Run: scripts/bootstrap && .venv/bin/python bench/bench_fetch.py [rows]
Prints rows per second for fetchall() over typical column types, and the same for pg8000 when it
is installed (pip install pg8000), as a reference point from a pure-Python driver.
"""

import os
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from server import TestServer  # noqa: E402

import torvane2  # noqa: E402

QUERIES = {
    "int": "SELECT g, g::int8, (g % 100)::int2 FROM generate_series(1, {n}) g",
    "text": "SELECT 'row ' || g, md5(g::text) FROM generate_series(1, {n}) g",
    "numeric": "SELECT g::numeric(12,2) / 7, g::float8 / 3 FROM generate_series(1, {n}) g",
    "bool": "SELECT g % 2 = 0, NULL::text FROM generate_series(1, {n}) g",
}


def measure(fetch, query, n, repeat=3):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        rows = fetch(query.format(n=n))
        elapsed = time.perf_counter() - start
        assert len(rows) == n
        best = elapsed if best is None else min(best, elapsed)
    return n / best


def torvane_fetch(conn):
    def fetch(query):
        cur = conn.cursor()
        cur.execute(query)
        rows = cur.fetchall()
        cur.close()
        return rows

    return fetch


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    with TestServer() as srv:
        drivers = {"torvane2": torvane_fetch(torvane2.connect(srv.dsn()))}
        try:
            import pg8000.dbapi

            pconn = pg8000.dbapi.connect(user=srv.superuser, unix_sock="%s/.s.PGSQL.%d" % (srv.host, srv.port),
                                         database=srv.dbname)

            def pg8000_fetch(query):
                cur = pconn.cursor()
                cur.execute(query)
                return cur.fetchall()

            drivers["pg8000"] = pg8000_fetch
        except ImportError:
            pass
        print("%-10s %-10s %14s" % ("columns", "driver", "rows/s"))
        for name, query in QUERIES.items():
            for driver, fetch in drivers.items():
                print("%-10s %-10s %14.0f" % (name, driver, measure(fetch, query, n)))
        tracemalloc.start()
        drivers["torvane2"](QUERIES["text"].format(n=n))
        _, peak = tracemalloc.get_traced_memory()
        print("peak Python memory for %d text rows: %.1f MB" % (n, peak / 1e6))


if __name__ == "__main__":
    main()

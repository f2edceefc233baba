"""torvane2 in a few lines: start a throwaway server, create a table, insert rows with parameters, read them back.

Run it with scripts/demo, which installs what is needed first. The server is stopped and removed at the end.
"""

import os
import sys

# The throwaway server lives with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import torvane2  # noqa: E402
from server import TestServer  # noqa: E402

FRUIT = [("apple", 12, "1.25"), ("pear", 7, "2.40"), ("fig", 30, "0.80"), ("quince", 0, None)]


def main():
    with TestServer() as server:
        print("server: PostgreSQL on 127.0.0.1:%d (socket in %s)" % (server.port, server.host))
        conn = torvane2.connect(server.dsn())
        cur = conn.cursor()
        cur.execute("CREATE TABLE fruit (id serial PRIMARY KEY, name text NOT NULL, qty integer, price numeric)")
        for name, qty, price in FRUIT:
            cur.execute("INSERT INTO fruit (name, qty, price) VALUES (%s, %s, %s)", (name, qty, price))
        conn.commit()

        cur.execute("SELECT id, name, qty, price FROM fruit WHERE qty > %s ORDER BY name", (5,))
        rows = cur.fetchall()
        print("fruit with more than 5 in stock:")
        for row in rows:
            print("  ", row)

        cur.close()
        conn.close()
    print("server stopped")


if __name__ == "__main__":
    main()

"""Runs SQLAlchemy's dialect compliance suite against a throwaway server of its own.

Arguments go to pytest (e.g. -k Insert, -x). Needs torvane2, SQLAlchemy and pytest installed.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import pytest  # noqa: E402

from server import TestServer  # noqa: E402


def main(args):
    with TestServer() as server:
        # The suite's schema tests use two schemas besides the default one.
        server.psql("CREATE SCHEMA test_schema; CREATE SCHEMA test_schema_2;")
        url = "postgresql+torvane2://%s@/%s?host=%s&port=%d" % (
            server.superuser,
            server.dbname,
            server.host,
            server.port,
        )
        os.chdir(HERE)
        return pytest.main(["--dburi", url] + args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Runs SQLAlchemy's dialect compliance suite against a throwaway server of its own.

Arguments go to pytest (e.g. -k Insert, -x), except a first ``--driver NAME``, which picks the dialect:
``torvane2`` (the default) or ``torvane2_async`` (the asyncio one, which needs greenlet). Needs torvane2, SQLAlchemy
and pytest installed.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import pytest  # noqa: E402

from server import TestServer  # noqa: E402

DRIVERS = ("torvane2", "torvane2_async")


def main(args):
    driver = "torvane2"
    if args[:1] == ["--driver"]:
        driver, args = args[1], args[2:]
        if driver not in DRIVERS:
            sys.exit("--driver must be one of %s, got %r" % (", ".join(DRIVERS), driver))
    with TestServer() as server:
        # The suite's schema tests use two schemas besides the default one.
        server.psql("CREATE SCHEMA test_schema; CREATE SCHEMA test_schema_2;")
        url = "postgresql+%s://%s@/%s?host=%s&port=%d" % (
            driver,
            server.superuser,
            server.dbname,
            server.host,
            server.port,
        )
        os.chdir(HERE)
        return pytest.main(["--dburi", url] + args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

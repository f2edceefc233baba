"""SQLAlchemy's dialect compliance suite, as third-party dialects run it."""

from sqlalchemy.testing.suite import *  # noqa: F401,F403


class ServerSideCursorsTest(ServerSideCursorsTest):  # noqa: F405
    def _is_server_side(self, cursor):
        # The suite knows the server-side cursors of the drivers it names only. The dialect's are named cursors, or
        # streaming ones in autocommit mode; under asyncio, the adapter's server-side cursor.
        return any(getattr(cursor, attr, None) for attr in ("server_side", "name", "stream"))

"""SQLAlchemy dialect for torvane2.

Registered through the ``sqlalchemy.dialects`` entry point, so that both spellings reach it::

    create_engine("quillora+torvane2://user:password@host/dbname")
    create_engine("postgresql+torvane2://user:password@host/dbname")

The asyncio dialect, for ``create_async_engine``, is `torvane2.sqlalchemy.asyncio` (``quillora+torvane2_async://``
and ``postgresql+torvane2_async://``).

Importing this package needs SQLAlchemy 2; the ``torvane2`` package itself never imports it.
"""

from torvane2.sqlalchemy.dialect import TorvaneDialect

dialect = TorvaneDialect

__all__ = ["TorvaneDialect", "dialect"]

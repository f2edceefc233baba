"""Loads SQLAlchemy's testing plugin; the dialect comes from torvane2's entry point. The suite's database
set-up (temporary tables, schemas, follower databases) is the PostgreSQL one, imported here since the dialect
package ships none of its own."""

import sqlalchemy.dialects.postgresql.provision  # noqa: F401
from sqlalchemy.testing.plugin.pytestplugin import *  # noqa: F401,F403

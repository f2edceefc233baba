"""Exception classes of torvane2.

The native module publishes here the DB-API classes and one class per SQLSTATE code when it is
imported; `lookup` finds the class of a code.
"""

from torvane2 import _torvane  # noqa: F401  (populates this module)


def lookup(code):
    """Return the exception class raised for the SQLSTATE ``code``.

    Raise KeyError if the code is unknown.
    """
    return _torvane.sqlstate_errors[code]

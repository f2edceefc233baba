"""Exception classes of torvane2.

The native module publishes here the DB-API classes and one class per SQLSTATE code when it is
imported; `lookup` finds the class of a code.
"""

# The native module imports this module while it initializes and fills it in; importing the
# native module here at import time would run its initialization a second time.


def lookup(code):
    """Return the exception class raised for the SQLSTATE ``code``.

    Raise KeyError if the code is unknown.
    """
    from torvane2 import _torvane

    return _torvane.sqlstate_errors[code]

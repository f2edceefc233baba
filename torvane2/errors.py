"""Exception classes of torvane2.

The native module publishes here the DB-API classes and one class per SQLSTATE code while it
is being imported, so this module must not import it at load time: `lookup` reaches it only
when called.
"""


def lookup(code):
    """Return the exception class raised for the SQLSTATE ``code``.

    Raise KeyError if the code is unknown.
    """
    from torvane2._torvane import sqlstate_errors

    return sqlstate_errors[code]

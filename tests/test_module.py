"""The extension module as imported: constants, the DB-API exception classes, the encodings table and
importing without the ssl module.
"""

import subprocess
import sys
from importlib import metadata

import pytest

import torvane2
import torvane2.errors as errors
from torvane2 import _torvane
from torvane2 import extensions as ext


@pytest.mark.parametrize(
    "name, value",
    [
        ("__doc__", "torvane2 Quillora driver"),
        ("__libzrt_version__", 120002),
        ("apilevel", "2.0"),
        ("threadsafety", 2),
        ("paramstyle", "pyformat"),
        ("REPLICATION_PHYSICAL", 12345678),
        ("REPLICATION_LOGICAL", 87654321),
    ],
)
def test_constants(name, value):
    assert getattr(_torvane, name) == value
    assert type(getattr(_torvane, name)) is type(value)


def test_dbapi_constants_reexported():
    assert (torvane2.apilevel, torvane2.threadsafety, torvane2.paramstyle) == ("2.0", 2, "pyformat")


def test_version():
    # The driver's version has one source, the project's (pyproject.toml), which the build hands to the module.
    release = metadata.version("torvane2")
    v = _torvane.__version__
    assert torvane2.__version__ == v
    assert v.startswith(
        "%s (dt dec zrt3 ext lo64)(for Python%d.%d QuilloraV009R001B0001, compiled on "
        % (release, *sys.version_info[:2])
    )
    assert v.endswith(", commit for *******)")


EXCEPTIONS = [
    # name, module, base, doc
    ("Error", "torvane2", Exception, "Base class for error exceptions."),
    ("Warning", "torvane2", Exception, "A database warning."),
    ("InterfaceError", "torvane2", "Error", "Error related to the database interface."),
    ("DatabaseError", "torvane2", "Error", "Error related to the database engine."),
    ("InternalError", "torvane2", "DatabaseError", "The database encountered an internal error."),
    (
        "OperationalError",
        "torvane2",
        "DatabaseError",
        "Error related to database operation (disconnect, memory allocation etc).",
    ),
    (
        "ProgrammingError",
        "torvane2",
        "DatabaseError",
        "Error related to database programming (SQL error, table not found etc).",
    ),
    ("IntegrityError", "torvane2", "DatabaseError", "Error related to database integrity."),
    ("DataError", "torvane2", "DatabaseError", "Error related to problems with the processed data."),
    (
        "NotSupportedError",
        "torvane2",
        "DatabaseError",
        "A method or database API was used which is not supported by the database.",
    ),
    ("QueryCanceledError", "torvane2.extensions", "OperationalError", "Error related to SQL query cancellation."),
    (
        "TransactionRollbackError",
        "torvane2.extensions",
        "OperationalError",
        "Error causing transaction rollback (deadlocks, serialization failures, etc).",
    ),
]


@pytest.mark.parametrize("name, module, base, doc", EXCEPTIONS)
def test_exception_classes(name, module, base, doc):
    cls = getattr(_torvane, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == module
    assert getattr(sys.modules[module], name) is cls  # importable where its name says (pickling needs it)
    assert getattr(errors, name) is cls
    if isinstance(base, str):
        base = getattr(_torvane, base)
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc


def test_exception_hierarchy():
    assert not issubclass(torvane2.Warning, torvane2.Error)
    assert issubclass(ext.QueryCanceledError, torvane2.OperationalError)
    assert issubclass(ext.TransactionRollbackError, torvane2.OperationalError)
    assert not hasattr(torvane2.Warning("x"), "vxcode")  # only Error and its subclasses carry server fields
    assert torvane2.InterfaceError("x").vxcode is None


def test_encodings():
    enc = _torvane.encodings
    assert enc is ext.encodings
    # the engine's 67 names, plus the cleaned form (as lookups use it) of the 25 that are not clean already
    assert len(enc) == 92
    assert enc["EUCJP"] == "euc_jp" and enc["SQLASCII"] == "ascii" and enc["SHIFTJIS2004"] == "shift_jis_2004"
    assert enc["UTF8"] == "utf_8"
    assert enc["SQL_ASCII"] == "ascii"
    assert enc["LATIN1"] == "iso8859_1" and enc["Windows950"] == "cp950" and enc["ShiftJIS"] == "cp932"
    assert all(type(k) is str and type(v) is str for k, v in enc.items())


@pytest.mark.parametrize(
    "blocked, shown, expected",
    [
        # without ssl the client library's cryptography set-up is skipped, nothing else changes
        ("ssl", "_torvane.apilevel, len(_torvane.sqlstate_errors)", ["2.0", "248"]),
        # without torvane2.errors the classes stay reachable through sqlstate_errors
        (
            "torvane2.errors",
            "len(_torvane.sqlstate_errors), _torvane.sqlstate_errors['23505'].__name__",
            ["248", "UniqueViolation"],
        ),
    ],
)
def test_import_with_a_module_unavailable(blocked, shown, expected):
    code = "import sys\nsys.modules[%r] = None\nfrom torvane2 import _torvane\nprint(%s)\n" % (blocked, shown)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == expected


def test_import_runs_initialization_once():
    """torvane2.errors is filled by the extension while it initializes; it must not import it back."""
    out = subprocess.run(
        [sys.executable, "-v", "-c", "import torvane2.errors"], capture_output=True, text=True, check=True
    )
    assert out.stderr.count("import 'torvane2._torvane'") == 1


def test_dbapi_type_objects(cur):
    import torvane2

    cur.execute("SELECT 1, 'x'::text, 1.5::float8, 'y'::varchar, '\\x00'::bytea")
    codes = [c.type_code for c in cur.description]
    assert codes[0] == torvane2.NUMBER and codes[2] == torvane2.NUMBER
    assert codes[1] == torvane2.STRING and codes[3] == torvane2.STRING
    assert codes[4] == torvane2.BINARY and codes[0] != torvane2.STRING
    assert torvane2.DATETIME == 1114 and torvane2.ROWID == 26

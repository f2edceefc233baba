"""Error objects: the SQLSTATE classes and their bases, the server fields of an error (vxerror, vxcode,
cursor, diag), Diagnostics, pickling, garbage collection, and errors raised with or without a server result.

Real server errors come from the connection's own commands: an encoding name the server rejects (22023), or
an encoding the database cannot convert to (0A000, on a database created in EUC_JP for these tests).
"""

import gc
import pickle
import select
import subprocess
import sys
import weakref

import pytest

import torvane2
import torvane2.errors as errors
from torvane2 import _torvane
from torvane2 import extensions as ext

DIAG_ATTRIBUTES = [
    "severity",
    "severity_nonlocalized",
    "sqlstate",
    "message_primary",
    "message_detail",
    "message_hint",
    "statement_position",
    "internal_position",
    "internal_query",
    "context",
    "schema_name",
    "table_name",
    "column_name",
    "datatype_name",
    "constraint_name",
    "source_file",
    "source_line",
    "source_function",
]

BAD_ENCODING_MESSAGE = 'invalid value for parameter "client_encoding": "FOO"\n'


def server_error(conn, encoding="foo"):
    """The exception of a SET client_encoding that the server rejects."""
    with pytest.raises(torvane2.Error) as excinfo:
        conn.set_client_encoding(encoding)
    return excinfo.value


@pytest.fixture(scope="module")
def eucjp_dsn(server):
    """A database in EUC_JP, reached with a UTF8 client encoding: it cannot convert to LATIN1 (0A000)."""
    server.psql("CREATE DATABASE tv_eucjp ENCODING 'EUC_JP' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
    try:
        yield server.dsn(dbname="tv_eucjp", client_encoding="UTF8")
    finally:
        server.psql("DROP DATABASE tv_eucjp WITH (FORCE)")


# -- the SQLSTATE classes


def test_sqlstate_errors_table():
    table = _torvane.sqlstate_errors
    assert len(table) == 248
    names = set()
    for code, cls in table.items():
        assert len(code) == 5
        assert cls.__module__ == "torvane2.errors"
        assert getattr(errors, cls.__name__) is cls
        assert errors.lookup(code) is cls
        assert cls.__doc__ is None
        assert issubclass(cls, torvane2.DatabaseError)
        names.add(cls.__name__)
    assert len(names) == 248
    # XX000 must not shadow the DB-API class of the same name
    assert errors.lookup("XX000").__name__ == "InternalError_"
    assert errors.InternalError is torvane2.InternalError


def test_lookup_unknown_code():
    with pytest.raises(KeyError):
        errors.lookup("99999")


@pytest.mark.parametrize(
    "code, name, base",
    [
        ("02000", "NoData", torvane2.DatabaseError),
        ("08006", "ConnectionFailure", torvane2.DatabaseError),  # not OperationalError
        ("09000", "TriggeredActionException", torvane2.DatabaseError),
        ("0A000", "FeatureNotSupported", torvane2.NotSupportedError),
        ("20000", "CaseNotFound", torvane2.ProgrammingError),
        ("21000", "CardinalityViolation", torvane2.ProgrammingError),
        ("22012", "DivisionByZero", torvane2.DataError),
        ("23505", "UniqueViolation", torvane2.IntegrityError),
        ("24000", "InvalidCursorState", torvane2.InternalError),
        ("25P02", "InFailedSqlTransaction", torvane2.InternalError),
        ("2B000", "DependentPrivilegeDescriptorsStillExist", torvane2.InternalError),
        ("2D000", "InvalidTransactionTermination", torvane2.InternalError),
        ("2F005", "FunctionExecutedNoReturnStatement", torvane2.InternalError),
        ("26000", "InvalidSqlStatementName", torvane2.OperationalError),
        ("27000", "TriggeredDataChangeViolation", torvane2.OperationalError),
        ("28P01", "InvalidPassword", torvane2.OperationalError),
        ("34000", "InvalidCursorName", torvane2.OperationalError),
        ("38001", "ContainingSqlNotPermitted", torvane2.InternalError),
        ("39P01", "TriggerProtocolViolated", torvane2.InternalError),
        ("3B001", "InvalidSavepointSpecification", torvane2.InternalError),
        ("3D000", "InvalidCatalogName", torvane2.ProgrammingError),
        ("3F000", "InvalidSchemaName", torvane2.ProgrammingError),
        ("40001", "SerializationFailure", ext.TransactionRollbackError),
        ("40P01", "DeadlockDetected", ext.TransactionRollbackError),
        ("42P01", "UndefinedTable", torvane2.ProgrammingError),
        ("44000", "WithCheckOptionViolation", torvane2.ProgrammingError),
        ("53200", "OutOfMemory", torvane2.OperationalError),
        ("57014", "QueryCanceled", ext.QueryCanceledError),
        ("57P01", "AdminShutdown", torvane2.OperationalError),
        ("72000", "SnapshotTooOld", torvane2.DatabaseError),
        ("F0000", "ConfigFileError", torvane2.InternalError),
        ("HV000", "FdwError", torvane2.OperationalError),
        ("P0001", "RaiseException", torvane2.InternalError),
        ("XX000", "InternalError_", torvane2.InternalError),
    ],
)
def test_sqlstate_class_bases(code, name, base):
    cls = errors.lookup(code)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__bases__ == (base,)


def test_query_canceled_and_operational_bases():
    assert issubclass(errors.QueryCanceled, ext.QueryCanceledError)
    assert issubclass(ext.QueryCanceledError, torvane2.OperationalError)
    assert issubclass(errors.DeadlockDetected, ext.TransactionRollbackError)
    assert not issubclass(errors.ConnectionFailure, torvane2.OperationalError)


def test_second_initialization_is_refused():
    """Loading the extension again in one process must not build a second set of SQLSTATE classes."""
    code = (
        "import importlib.util, torvane2\n"
        "spec = importlib.util.spec_from_file_location('again._torvane', torvane2._torvane.__file__)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except SystemError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "sqlstate_errors_init(): already called"


# -- errors raised from server results


def test_server_error_fields(conn):
    e = server_error(conn)
    assert type(e) is errors.InvalidParameterValue
    assert isinstance(e, torvane2.DataError)
    assert e.vxerror == "ERROR:  " + BAD_ENCODING_MESSAGE
    assert str(e) == BAD_ENCODING_MESSAGE  # severity prefix removed
    assert e.args == (BAD_ENCODING_MESSAGE,)
    assert e.vxcode == "22023"
    assert e.cursor is None
    d = e.diag
    assert isinstance(d, ext.Diagnostics)
    assert (d.severity, d.severity_nonlocalized, d.sqlstate) == ("ERROR", "ERROR", "22023")
    assert d.message_primary == BAD_ENCODING_MESSAGE.rstrip("\n")
    assert d.source_file.endswith(".c") and d.source_line.isdigit() and d.source_function
    assert d.message_detail is None and d.constraint_name is None and d.statement_position is None
    assert conn.encoding == "UTF8" and conn.closed == 0


def test_diag_outlives_the_connection(dsn):
    conn = torvane2.connect(dsn)
    e = server_error(conn)
    conn.close()
    del conn
    gc.collect()
    assert e.diag.sqlstate == "22023"
    assert ext.Diagnostics(e).message_primary == BAD_ENCODING_MESSAGE.rstrip("\n")


def test_server_error_with_detail(eucjp_dsn):
    conn = torvane2.connect(eucjp_dsn)
    try:
        e = server_error(conn, "latin1")
        assert type(e) is errors.FeatureNotSupported and isinstance(e, torvane2.NotSupportedError)
        assert e.diag.sqlstate == "0A000"
        assert e.diag.message_detail == "Conversion between LATIN1 and EUC_JP is not supported."
        assert conn.encoding == "UTF8"
    finally:
        conn.close()


@pytest.mark.parametrize(
    "code, fixture, encoding, expected",
    [
        ("22023", "dsn", "foo", torvane2.DataError),
        ("0A000", "eucjp_dsn", "latin1", torvane2.NotSupportedError),
    ],
)
def test_unregistered_code_uses_base_rule(request, monkeypatch, code, fixture, encoding, expected):
    monkeypatch.delitem(_torvane.sqlstate_errors, code)
    conn = torvane2.connect(request.getfixturevalue(fixture))
    try:
        e = server_error(conn, encoding)
        assert type(e) is expected
        assert e.vxcode == code and e.diag.sqlstate == code
    finally:
        conn.close()


def test_connection_failure_has_no_server_fields(dsn):
    with pytest.raises(torvane2.OperationalError) as excinfo:
        torvane2.connect(dsn, options="-c statement_timeout=bad")
    e = excinfo.value
    assert 'invalid value for parameter "statement_timeout": "bad"' in str(e)
    assert (e.vxerror, e.vxcode, e.cursor) == (None, None, None)
    assert all(getattr(e.diag, name) is None for name in DIAG_ATTRIBUTES)


def test_error_without_server_result(dsn):
    conn = torvane2.connect(dsn)
    conn.close()
    with pytest.raises(torvane2.InterfaceError, match="^connection already closed$") as excinfo:
        conn.cursor()
    e = excinfo.value
    assert (e.vxerror, e.vxcode, e.cursor) == (None, None, None)
    assert all(getattr(e.diag, name) is None for name in DIAG_ATTRIBUTES)


# -- the Error type


def test_error_type():
    assert torvane2.Error.__doc__ == "Base class for error exceptions."
    assert issubclass(torvane2.Error, Exception)
    e = torvane2.Error("a", 1)
    assert e.args == ("a", 1)
    assert (e.vxerror, e.vxcode, e.cursor) == (None, None, None)

    class Mine(torvane2.Error):
        pass

    m = Mine("x")
    assert m.vxcode is None and m.diag.sqlstate is None


@pytest.mark.parametrize("name", ["vxerror", "vxcode", "cursor", "diag"])
def test_error_fields_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(torvane2.Error(), name, "x")


def test_diagnostics_type():
    assert _torvane.Diagnostics is ext.Diagnostics
    assert ext.Diagnostics.__module__ == "torvane2.extensions"
    assert ext.Diagnostics.__doc__.startswith("Details from a database error report.")
    d = ext.Diagnostics(errors.UniqueViolation("x"))
    assert all(getattr(d, name) is None for name in DIAG_ATTRIBUTES)
    with pytest.raises(AttributeError):
        d.sqlstate = "23505"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((Exception(),), {}),
        ((None,), {}),
        ((torvane2.Warning(),), {}),
        ((), {}),
        ((torvane2.Error(), 1), {}),
        ((), {"err": torvane2.Error()}),
    ],
)
def test_diagnostics_bad_arguments(args, kwargs):
    with pytest.raises(TypeError) as excinfo:
        ext.Diagnostics(*args, **kwargs)
    if len(args) == 1:
        assert str(excinfo.value) == "The argument must be a torvane2.Error"


# -- pickling


def test_pickle_server_error(conn):
    e = server_error(conn)
    assert e.__reduce__() == (type(e), e.args, {"vxerror": e.vxerror, "vxcode": "22023"})
    e2 = pickle.loads(pickle.dumps(e))
    assert type(e2) is errors.InvalidParameterValue
    assert e2.args == e.args
    assert (e2.vxerror, e2.vxcode, e2.cursor) == (e.vxerror, "22023", None)
    assert all(getattr(e2.diag, name) is None for name in DIAG_ATTRIBUTES)
    assert e.diag.sqlstate == "22023"  # the original keeps its result


def test_pickle_keeps_instance_attributes(conn):
    """Attributes of the instance (notes included) travel with the server fields."""
    e = server_error(conn)
    e.add_note("while switching encodings")
    e.context_info = {"step": 3}
    e2 = pickle.loads(pickle.dumps(e))
    assert e2.__notes__ == ["while switching encodings"]
    assert e2.context_info == {"step": 3}
    assert (e2.vxerror, e2.vxcode) == (e.vxerror, e.vxcode)


@pytest.mark.parametrize(
    "cls",
    [torvane2.Error, torvane2.DatabaseError, ext.QueryCanceledError, errors.UniqueViolation, errors.InternalError_],
)
def test_pickle_plain_errors(cls):
    e2 = pickle.loads(pickle.dumps(cls("msg")))
    assert type(e2) is cls and e2.args == ("msg",) and e2.vxerror is None


def test_setstate():
    e = torvane2.Error()
    assert e.__setstate__(None) is None
    e.__setstate__({"vxerror": "ERROR:  boom", "vxcode": "XX000"})
    assert (e.vxerror, e.vxcode) == ("ERROR:  boom", "XX000")
    e.__setstate__({"vxcode": "42601"})
    assert (e.vxerror, e.vxcode) == (None, "42601")
    for bad in (1, "x", [("vxcode", "1")]):
        with pytest.raises(TypeError, match="^state is not a dictionary$"):
            e.__setstate__(bad)


# -- garbage collection


class Holder:
    pass


def test_cycle_through_diagnostics_is_collected(conn):
    e = server_error(conn)
    holder = Holder()
    holder.diag = e.diag  # error -> holder -> diagnostics -> error
    e.holder = holder
    ref = weakref.ref(holder)
    del e, holder
    gc.collect()
    assert ref() is None


def test_cycle_through_traceback_is_collected(conn):
    holder = Holder()
    ref = weakref.ref(holder)

    def fail():
        marker = holder  # noqa: F821, F841  (kept alive by the frame in the traceback)
        conn.set_client_encoding("foo")

    try:
        fail()
    except torvane2.Error as e:
        holder.err = e  # error -> traceback -> frame -> holder -> error
    del holder
    gc.collect()
    assert ref() is None


def _terminate(dsn, pid):
    killer = torvane2.connect(dsn)
    killer.autocommit = True
    killer.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))
    killer.close()


def _run_blocking(dsn, conn, statement):
    conn.cursor().execute(statement)


def _run_idle_then_blocking(dsn, conn, statement):
    # Terminated between statements: the server's report waits in the socket for the next one.
    _terminate(dsn, conn.info.backend_pid)
    conn.cursor().execute("SELECT 1")


def _wait(conn):
    while (state := conn.poll()) != ext.POLL_OK:
        select.select([conn.fileno()], [conn.fileno()] if state == ext.POLL_WRITE else [], [], 1)


def _run_async(dsn, conn, statement):
    conn.cursor().execute(statement)
    _wait(conn)


@pytest.mark.parametrize(
    "async_, run",
    [(False, _run_blocking), (False, _run_idle_then_blocking), (True, _run_async)],
    ids=["blocking", "terminated-while-idle", "async"],
)
def test_session_ended_by_the_server_reports_its_reason(dsn, async_, run):
    conn = torvane2.connect(dsn, async_=async_)
    try:
        if async_:
            _wait(conn)
        with pytest.raises(torvane2.OperationalError) as info:
            run(dsn, conn, "SELECT pg_terminate_backend(pg_backend_pid())")
        e = info.value
        assert isinstance(e, errors.AdminShutdown)
        assert e.vxcode == e.diag.sqlstate == "57P01"
        assert e.diag.message_primary == "terminating connection due to administrator command"
        assert e.vxerror.startswith("FATAL:  terminating connection due to administrator command")
        assert conn.closed == 2
    finally:
        conn.close()

// The Python type `connection`: construction with the application-name amendment, close,
// cursor(), attributes, repr, garbage collection and deallocation.
#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <string>

#include "connection/connection.h"
#include "connection/connection_int.h"
#include "connection/xid.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/text.h"
#include "cursor/cursor.h"
#include "engine/engine.h"
#include "lobject/lobject.h"
#include "log/mylog.h"

namespace {

// A string starting with this prefix is treated as URI syntax and amended with a query parameter.
constexpr const char quillora_prefix[] = "quillora://";
// Appended whole in both syntaxes, as a query parameter or as a keyword=value pair.
constexpr const char app_name_setting[] = "application_name=torvane2";

// The connection string actually used: amended with the application name where the syntax
// allows it. Returns a PyMem copy, or null with MemoryError.
char* amend_application_name(const char* dsn, bool* changed) {
  *changed = false;
  std::string amended(dsn);
  // Any occurrence of "application_name" anywhere in the string, even inside a value, leaves the
  // string unchanged.
  if (strstr(dsn, "application_name")) {
    // used unchanged
  } else if (strncmp(dsn, quillora_prefix, sizeof quillora_prefix - 1) == 0) {
    amended += strchr(dsn, '?') ? "&" : "?";
    amended += app_name_setting;
    *changed = true;
  } else if (strchr(dsn, ' ') && strchr(dsn, '=')) {
    amended += " ";
    amended += app_name_setting;
    *changed = true;
  }
  return tv_strdup(amended.c_str());
}

int connection_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"dsn", "async", "async_", nullptr};
  const char* dsn;
  long async = 0, async_ = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|ll", const_cast<char**>(kwlist), &dsn, &async, &async_)) return -1;
  // `async_` only overrides when nonzero: async=1, async_=0 stays 1, while async=0, async_=1 gives
  // 1.
  if (async_) async = async_;
  auto* conn = reinterpret_cast<connectionObject*>(self);
  // conn->dsn is set early in connection_setup, so even an __init__ whose connect failed blocks a
  // retry on the same object.
  if (conn->dsn) {
    // A second __init__ would replace the session and its lists while other objects use them.
    PyErr_SetString(InterfaceError, "the connection is already initialized");
    return -1;
  }
  bool changed;
  char* amended = amend_application_name(dsn, &changed);
  if (!amended) return -1;
  // The two masked copies are built only when the string changed and DEBUG2 logging is enabled, so
  // normal construction never pays for them.
  if (changed && tvlog_level <= TVLOG_DEBUG2) {
    char* shown_given = mask_dsn_password(dsn);
    // The second copy is made only if the first succeeded, and the line is logged only when both
    // exist.
    char* shown_amended = shown_given ? mask_dsn_password(amended) : nullptr;
    if (shown_amended) TVLOG(TVLOG_DEBUG2, "INFO", "\ndsn--%s\npNewDSN--%s\n\n", shown_given, shown_amended);
    // Any error raised while masking is discarded, so a logging failure never fails the
    // constructor.
    PyErr_Clear();  // logging never fails the constructor
    PyMem_Free(shown_given);
    PyMem_Free(shown_amended);
  }
  int rv = connection_setup(conn, amended, async);
  // The amended buffer is freed whatever connection_setup returned; the record keeps its own
  // masked copy.
  PyMem_Free(amended);
  return rv;
}

PyObject* connection_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  // tp_alloc zero-fills the object, so every field not set below starts null or 0, including dsn,
  // which __init__ and repr test.
  auto* conn = reinterpret_cast<connectionObject*>(type->tp_alloc(type, 0));
  if (!conn) return nullptr;
  pthread_mutex_init(&conn->lock, nullptr);
  pthread_cond_init(&conn->released, nullptr);
  // These defaults are set again by connection_setup; setting them here gives an object that never
  // ran __init__ the same starting state.
  conn->status = CONN_STATUS_SETUP;
  conn->async_status = ASYNC_DONE;
  conn->isolation_level = ISOLATION_LEVEL_DEFAULT;
  conn->readonly = SETTING_DEFAULT;
  conn->deferrable = SETTING_DEFAULT;
  return reinterpret_cast<PyObject*>(conn);
}

// The object fields a connection owns: its traverse and clear are made from this one list.
constexpr Py_ssize_t connection_owned[] = {
    TV_OWNED(connectionObject, twophase_xid),   TV_OWNED(connectionObject, async_owner),
    TV_OWNED(connectionObject, notices),        TV_OWNED(connectionObject, notifies),
    TV_OWNED(connectionObject, string_types),   TV_OWNED(connectionObject, binary_types),
    TV_OWNED(connectionObject, cursor_factory), TV_OWNED(connectionObject, codec_encoder),
    TV_OWNED(connectionObject, codec_decoder),
};
// Checked at compile time: a field listed twice would be released twice by connection_clear.
static_assert(tv_distinct_fields(connection_owned), "a field listed twice");

int connection_clear(PyObject* self) noexcept {
  tv_clear_fields(self, connection_owned);
  return 0;
}

int connection_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, connection_owned, visit, arg);
}

void connection_dealloc(PyObject* self) noexcept {
  auto* conn = reinterpret_cast<connectionObject*>(self);
  PyObject_GC_UnTrack(self);
  // The engine releases the session first, while the fields and the lock it may use are still
  // intact.
  engine_release_connection(conn);
  // Weak references are cleared before any field is freed, so weakref callbacks still see a whole
  // object.
  if (conn->weakreflist) PyObject_ClearWeakRefs(self);
  PyMem_Free(conn->dsn);
  PyMem_Free(conn->encoding);
  connection_clear(self);
  statement_cache_free(conn);
  // The condition and mutex are destroyed only after engine_release_connection has returned.
  pthread_cond_destroy(&conn->released);
  pthread_mutex_destroy(&conn->lock);
  Py_TYPE(self)->tp_free(self);
}

PyObject* connection_repr(PyObject* self) noexcept {
  auto* conn = reinterpret_cast<connectionObject*>(self);
  // The stored dsn is the masked copy, so no password appears; an object that never ran __init__
  // shows the placeholder.
  return PyUnicode_FromFormat("<connection object at %p; dsn: '%s', closed: %ld>", self,
                              conn->dsn ? conn->dsn : "<unintialized>", static_cast<long>(conn->closed));
}

PyObject* torva_conn_close(PyObject* self, PyObject*) noexcept {
  // Always returns None; closing is left entirely to the engine.
  engine_close(reinterpret_cast<connectionObject*>(self));
  Py_RETURN_NONE;
}

// Chooses the factory, calls it with (connection, name), checks that it produced a cursor, then
// applies stream, withhold and scrollable. Named and streaming cursors are refused on asynchronous
// connections, and a named cursor cannot stream.
PyObject* torva_conn_cursor(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  auto* conn = reinterpret_cast<connectionObject*>(self);
  if (conn_require(conn, CONN_OPEN | CONN_CONNECTED, "cursor") < 0) return nullptr;
  static const char* kwlist[] = {"name", "cursor_factory", "withhold", "scrollable", "stream", nullptr};
  PyObject *name = Py_None, *factory = Py_None, *withhold = Py_False, *scrollable = Py_None;
  int stream = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOp", const_cast<char**>(kwlist), &name, &factory, &withhold,
                                   &scrollable, &stream))
    return nullptr;
  // Precedence: an explicit factory, then the connection's cursor_factory unless it is unset or
  // None, then the base cursor type.
  if (factory == Py_None)
    factory = conn->cursor_factory && conn->cursor_factory != Py_None ? conn->cursor_factory
                                                                      : reinterpret_cast<PyObject*>(&cursorType);
  // The async refusals come before the factory is called, so a refused request never builds a
  // cursor.
  if (name != Py_None && conn->async == 1)
    return tv_raise(ProgrammingError, "asynchronous connections cannot produce named cursors");
  if (stream && conn->async == 1)
    return tv_raise(ProgrammingError, "asynchronous connections cannot produce streaming cursors");
  PyRef obj = PyRef::steal(PyObject_CallFunctionObjArgs(factory, self, name, nullptr));
  if (!obj) return nullptr;
  // A factory returning a non-cursor is refused after the call, and the PyRef drops the object it
  // built.
  if (!PyObject_TypeCheck(obj.get(), &cursorType))
    return tv_raise(PyExc_TypeError, "cursor factory must be subclass of torvane2.extensions.cursor");
  auto* curs = reinterpret_cast<cursorObject*>(obj.get());
  if (stream && curs->name)
    return tv_raise(ProgrammingError, "a named cursor cannot stream: it reads its rows from the server already");
  curs->stream = stream;
  // The test is by identity with False: withhold=0 on an unnamed cursor is not False and still
  // raises.
  if (withhold != Py_False) {
    if (!curs->name) return tv_raise(ProgrammingError, "trying to set .withhold on unnamed cursor");
    int truth = PyObject_IsTrue(withhold);
    if (truth < 0) return nullptr;
    curs->withhold = truth;
  } else {
    curs->withhold = 0;
  }
  if (scrollable == Py_None) {
    // -1 records that scrollable was not given, separate from an explicit False (0) or True (1).
    curs->scrollable = -1;
  } else {
    if (!curs->name) return tv_raise(ProgrammingError, "trying to set .scrollable on unnamed cursor");
    int truth = PyObject_IsTrue(scrollable);
    if (truth < 0) return nullptr;
    curs->scrollable = truth;
  }
  return obj.release();
}

// Computed attributes returning the module's exception classes; closure is the address of
// the global holding the class.
PyObject* connection_get_exception(PyObject*, void* closure) noexcept {
  // The global is read on each access rather than when the table is built, so the table can exist
  // before the module fills in the class globals.
  PyObject* exc = *static_cast<PyObject**>(closure);
  Py_INCREF(exc);
  return exc;
}

PyObject* connection_get_database_mode(PyObject* self, void*) noexcept {
  // database_mode is read from the record as is; the attribute's doc lists the values.
  return PyLong_FromLong(reinterpret_cast<connectionObject*>(self)->database_mode);
}

PyMethodDef connection_methods[] = {
    {"close", torva_conn_close, METH_NOARGS, "close() -- Close the connection."},
    {"cursor", tv_kwfunc(torva_conn_cursor), METH_VARARGS | METH_KEYWORDS,
     "cursor(name=None, cursor_factory=extensions.cursor, withhold=False, scrollable=None, stream=False) -- new "
     "cursor\n\n"
     "Return a new cursor.\n\nThe ``cursor_factory`` argument can be used to\n"
     "create non-standard cursors by passing a class different from the\n"
     "default. Note that the new class *should* be a sub-class of\n"
     "`extensions.cursor`.\n\n"
     "With ``stream=True`` (unnamed cursors of synchronous connections) execute() returns once the first row\n"
     "arrives and the rows are read as the server sends them, ``itersize`` at a time: rowcount is -1 until\n"
     "the last row is read, scroll() goes forward only, and the connection refuses other statements until\n"
     "the rows are read or the cursor is closed.\n\n:rtype: `extensions.cursor`"},
    {"commit", torva_conn_commit, METH_NOARGS, "commit() -- Commit all changes to database."},
    {"rollback", torva_conn_rollback, METH_NOARGS, "rollback() -- Roll back all changes done to database."},
    {"__enter__", torva_conn_enter, METH_NOARGS, "__enter__ -> self"},
    {"__exit__", torva_conn_exit, METH_VARARGS, "__exit__ -- commit if no exception, else roll back"},
    // connection[CursorType] names a connection class by the cursors it makes, for type checkers and subclasses.
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "connection[cursor type] -> an alias of the class"},
    {"set_session", tv_kwfunc(torva_conn_set_session), METH_VARARGS | METH_KEYWORDS,
     "set_session(...) -- Set one or more parameters for the next transactions.\n\n"
     "Accepted arguments are 'isolation_level', 'readonly', 'deferrable', 'autocommit'."},
    {"set_isolation_level", torva_conn_set_isolation_level, METH_VARARGS,
     "set_isolation_level(level) -- Switch isolation level to ``level``."},
    {"reset", torva_conn_reset, METH_NOARGS, "reset() -- Reset current connection to defaults."},
    {"set_client_encoding", torva_conn_set_client_encoding, METH_VARARGS,
     "set_client_encoding(encoding) -- Set client encoding to ``encoding``."},
    {"poll", torva_conn_poll, METH_NOARGS,
     "poll() -> int -- Advance the connection or query process without blocking."},
    {"_poll_idle", tv_fastfunc(torva_conn_poll_idle), METH_FASTCALL,
     "_poll_idle(other, timeout) -> int -- poll() for an event loop with nothing else to do: first waits until\n"
     "the socket is ready for the statement, the descriptor ``other`` (or -1) is readable, or ``timeout``\n"
     "milliseconds have passed (negative: no limit). What poll() gives, or asks to wait for when the wait\n"
     "ended otherwise."},
    {"fileno", torva_conn_fileno, METH_NOARGS,
     "fileno() -> int -- Return file descriptor associated to database connection."},
    {"isexecuting", torva_conn_isexecuting, METH_NOARGS,
     "isexecuting() -> bool -- Return True if the connection is executing an asynchronous operation."},
    {"cancel", torva_conn_cancel, METH_NOARGS, "cancel() -- cancel the current operation"},
    {"get_transaction_status", torva_conn_get_transaction_status, METH_NOARGS,
     "get_transaction_status() -- Get backend transaction status."},
    {"get_parameter_status", torva_conn_get_parameter_status, METH_VARARGS,
     "get_parameter_status(parameter) -- Get backend parameter status.\n\n"
     "Potential values for ``parameter``:\n"
     "  server_version, server_encoding, client_encoding, is_superuser,\n"
     "  session_authorization, DateStyle, TimeZone, integer_datetimes,\n"
     "  and standard_conforming_strings\n"
     "If server did not report requested parameter, None is returned.\n\n"
     "See libzrt docs for ZRTConnectionGetParameterValue() for further details."},
    {"get_dsn_parameters", torva_conn_get_dsn_parameters, METH_NOARGS,
     "get_dsn_parameters() -- Get effective connection parameters."},
    {"get_backend_pid", torva_conn_get_backend_pid, METH_NOARGS, "get_backend_pid() -- Get backend process id."},
    {"get_native_connection", torva_conn_get_native_connection, METH_NOARGS,
     "get_native_connection() -- Return the internal ZRTConnection* as a Python Capsule."},
    {"xid", tv_kwfunc(torva_conn_xid), METH_VARARGS | METH_KEYWORDS,
     "xid(format_id, gtrid, bqual) -- create a transaction identifier."},
    {"tpc_begin", torva_conn_tpc_begin, METH_VARARGS,
     "tpc_begin(xid) -- begin a TPC transaction with given transaction ID xid."},
    {"tpc_prepare", torva_conn_tpc_prepare, METH_NOARGS,
     "tpc_prepare() -- perform the first phase of a two-phase transaction."},
    {"tpc_commit", torva_conn_tpc_commit, METH_VARARGS,
     "tpc_commit([xid]) -- commit a transaction previously prepared."},
    {"tpc_rollback", torva_conn_tpc_rollback, METH_VARARGS,
     "tpc_rollback([xid]) -- abort a transaction previously prepared."},
    {"tpc_recover", torva_conn_tpc_recover, METH_NOARGS, "tpc_recover() -- returns a list of pending transaction IDs."},
    {"lobject", tv_kwfunc(torva_conn_lobject), METH_VARARGS | METH_KEYWORDS,
     "lobject(oid=0, mode=None, new_oid=0, new_file=None, lobject_factory=extensions.lobject) -- new lobject"},
    {nullptr, nullptr, 0, nullptr},
};

// Binds TV_MEMBER to connectionObject so each row below names only the field.
#define CONN_MEMBER(...) TV_MEMBER(connectionObject, __VA_ARGS__)

PyMemberDef connection_members[] = {
    CONN_MEMBER("closed", T_INT, closed, READONLY, "True if the connection is closed."),
    CONN_MEMBER("encoding", T_STRING, encoding, READONLY, "The current client encoding."),
    CONN_MEMBER("notices", T_OBJECT, notices, 0, ""),
    CONN_MEMBER("notifies", T_OBJECT, notifies, 0, ""),
    CONN_MEMBER("dsn", T_STRING, dsn, READONLY, "The current connection string."),
    CONN_MEMBER("async", T_INT, async, READONLY, "True if the connection is asynchronous."),
    CONN_MEMBER("async_", T_INT, async, READONLY, "True if the connection is asynchronous."),
    CONN_MEMBER("status", T_INT, status, READONLY, "The current transaction status."),
    CONN_MEMBER("cursor_factory", T_OBJECT, cursor_factory, 0, "Default cursor_factory for cursor()."),
    CONN_MEMBER("string_types", T_OBJECT, string_types, READONLY, "A set of typecasters to convert textual values."),
    CONN_MEMBER("binary_types", T_OBJECT, binary_types, READONLY, "A set of typecasters to convert binary values."),
    CONN_MEMBER("protocol_version", T_INT, protocol_version, READONLY,
                "Protocol version used for this connection. Currently always 3."),
    CONN_MEMBER("server_version", T_INT, server_version, READONLY, "Server version."),
    {nullptr, 0, 0, 0, nullptr},
};

// Read-only attributes returning the ten DB-API exception classes, documented by the classes' own
// documentation; the closure is the address of the global holding the class.
PyGetSetDef exception_getset(int i) {
  // The attribute name is the part of the qualified name after its last dot: "torvane2.Error"
  // becomes "Error".
  const ExceptionRow& row = exception_table[i];
  return tv_getset(strrchr(row.qualname, '.') + 1, connection_get_exception, nullptr, row.doc, row.ref);
}

PyGetSetDef connection_getsets[] = {
    exception_getset(0),
    exception_getset(1),
    exception_getset(2),
    exception_getset(3),
    exception_getset(4),
    exception_getset(5),
    exception_getset(6),
    exception_getset(7),
    exception_getset(8),
    exception_getset(9),
    tv_getset("database_mode", connection_get_database_mode, nullptr,
              "The server's compatibility mode (1 oracle, 2 pg, 3 mysql, 4 sqlserver, 5 other, 0 unknown)."),
    tv_getset("autocommit", get_autocommit, set_autocommit, "Set or return the autocommit status."),
    tv_getset("isolation_level", get_isolation_level, set_isolation_level,
              "Set or return the connection transaction isolation level."),
    tv_getset("readonly", get_readonly, set_readonly, "Set or return the connection read-only status."),
    tv_getset("deferrable", get_deferrable, set_deferrable, "Set or return the connection deferrable status."),
    tv_getset("info", connection_get_info, nullptr, "info -- Get connection info."),
    tv_getset("vxconn_ptr", connection_get_vxconn_ptr, nullptr,
              "vxconn_ptr -- Get the ZRTConnection structure pointer."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot connection_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(connection_repr)},
    {Py_tp_str, reinterpret_cast<void*>(connection_repr)},
    {Py_tp_doc, const_cast<char*>("connection(dsn, ...) -> new connection object\n\n"
                                  ":Groups:\n"
                                  "  * `DBAPI-2.0 errors`: Error, Warning, InterfaceError,\n"
                                  "    DatabaseError, InternalError, OperationalError,\n"
                                  "    ProgrammingError, IntegrityError, DataError, NotSupportedError")},
    {Py_tp_traverse, reinterpret_cast<void*>(connection_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(connection_clear)},
    {Py_tp_methods, connection_methods},
    {Py_tp_members, connection_members},
    {Py_tp_getset, connection_getsets},
    {Py_tp_init, reinterpret_cast<void*>(connection_init)},
    {Py_tp_new, reinterpret_cast<void*>(connection_new)},
    {0, nullptr},
};

const TypeSpec connection_spec = {
    "torvane2.extensions.connection",
    sizeof(connectionObject),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    connection_slots,
    offsetof(connectionObject, weakreflist),
};

}  // namespace

// Filled in by tv_type_add in connection_setup_types; ConnectionInfo's constructor type-checks
// against it.
PyTypeObject connectionType;

int connection_setup_types(PyObject* module) noexcept {
  // The connection type is added first, then Notify, ConnectionInfo and the xid types. The first
  // failure stops the rest and returns -1, and the xid set-up's own result is returned.
  if (tv_type_add(module, "connection", &connectionType, connection_spec) < 0) return -1;
  if (notify_setup_type(module) < 0) return -1;
  if (connection_info_setup_type(module) < 0) return -1;
  return xid_setup_types(module);
}

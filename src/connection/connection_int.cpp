// Connection strings: the building of one by the package, the displayable copy with the password
// masked, and the set-up of a new connection record before the engine connects it.
#include "connection/connection_int.h"
#include "connection/connection.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/info.h"
#include "log/mylog.h"

// Imports the package module on each call. Options may be null, which calls make_dsn(dsn) with no
// keyword arguments, because PyObject_Call accepts a null keyword dict.
PyObject* build_dsn_via_package(PyObject* dsn, PyObject* options) noexcept {
  PyRef ext = PyRef::steal(PyImport_ImportModule("torvane2.extensions"));
  if (!ext) return nullptr;
  PyRef make_dsn = PyRef::steal(PyObject_GetAttrString(ext.get(), "make_dsn"));
  if (!make_dsn) return nullptr;
  PyRef args = PyRef::steal(PyTuple_Pack(1, dsn));
  if (!args) return nullptr;
  return PyObject_Call(make_dsn.get(), args.get(), options);
}

// Parses with secrets masked. When nothing was masked, the input is copied unchanged; otherwise
// the string is rebuilt through make_dsn(None, **options), so its layout can differ from the
// input. The result is freed with PyMem_Free.
char* mask_dsn_password(const char* dsn) noexcept {
  if (!dsn) {
    tv_raise(InternalError, "unexpected null string");
    return nullptr;
  }
  ParsedDsn parsed = engine_parse_dsn(dsn, Secrets::masked);
  if (!parsed.parsed) {
    tv_raise(InternalError, "the connection string is not valid");
    return nullptr;
  }
  // A parse that succeeded but produced no options dict returns null without raising here, leaving
  // any error to the engine.
  if (!parsed.options) return nullptr;
  if (!parsed.masked) return tv_strdup(dsn);
  PyRef built = PyRef::steal(build_dsn_via_package(Py_None, parsed.options.get()));
  if (!built) return nullptr;
  PyRef bytes = PyRef::steal(as_bytes_or_raise(built.get()));
  if (!bytes) return nullptr;
  return tv_strdup(PyBytes_AS_STRING(bytes.get()));
}

int connection_setup(connectionObject* conn, const char* dsn, long async) noexcept {
  {
    // Only the stored and logged copy is masked; the engine still connects with the full string,
    // passwords included.
    char* masked = mask_dsn_password(dsn);
    if (!masked) return -1;
    TVLOG(TVLOG_DEBUG2, "INFO", "\nconnection_str--%s\n\n", masked);
    // Freeing any earlier copy before storing keeps the record to a single dsn buffer.
    PyMem_Free(conn->dsn);
    conn->dsn = masked;
  }
  conn->notices = PyList_New(0);
  conn->notifies = PyList_New(0);
  conn->string_types = PyDict_New();
  conn->binary_types = PyDict_New();
  // On failure the objects already created stay on the record; connection_clear in dealloc
  // releases them.
  if (!conn->notices || !conn->notifies || !conn->string_types || !conn->binary_types) return -1;
  conn->async = static_cast<int>(async);
  conn->status = CONN_STATUS_SETUP;
  conn->async_status = ASYNC_DONE;
  conn->isolation_level = ISOLATION_LEVEL_DEFAULT;
  conn->readonly = SETTING_DEFAULT;
  conn->deferrable = SETTING_DEFAULT;
  // conn->dsn is set before connecting, so a failed connect still leaves the record marked
  // initialised.
  return engine_connect(conn, dsn, async);
}

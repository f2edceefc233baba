// Two-phase commit on a connection: xid(), tpc_begin, tpc_prepare, tpc_commit, tpc_rollback and
// tpc_recover, with the refusals that keep the connection's state consistent.
#include <Python.h>

#include "connection/connection_int.h"
#include "connection/xid.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/cursor.h"
#include "engine/engine.h"
#include "engine/twophase.h"

namespace {

// An Xid given by the caller (used as it is) or parsed from a transaction text; new reference.
PyObject* xid_from_argument(PyObject* arg) {
  // PyObject_TypeCheck also accepts subclasses of the Xid type; anything else, such as a gid
  // string read back from the server, goes through xid_parse_text, whose result or error is passed
  // back unchanged.
  if (PyObject_TypeCheck(arg, &xidType)) {
    Py_INCREF(arg);
    return arg;
  }
  return xid_parse_text(arg);
}

// Sends command with the transaction text of xid.
int tpc_command(connectionObject* conn, const char* command, PyObject* xid) {
  // The transaction text is encoded to bytes and handed to the engine with an explicit length, so
  // the command gets the exact byte count.
  PyRef text = PyRef::steal(xid_text_form(reinterpret_cast<xidObject*>(xid)));
  if (!text) return -1;
  PyRef bytes = PyRef::steal(as_bytes_or_raise(text.get()));
  if (!bytes) return -1;
  return engine_tpc_command(conn, command, PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
}

}  // namespace

// Creating an Xid is gated only by the connection being open and supporting two-phase commit; the
// arguments go to the Xid type as they are.
PyObject* torva_conn_xid(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN | CONN_TWOPHASE_SUPPORTED, "xid") < 0) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(&xidType), args, kwargs);
}

PyObject* torva_conn_tpc_begin(PyObject* self, PyObject* args) noexcept {
  connectionObject* conn = as_conn(self);
  PyObject* arg;
  if (!PyArg_ParseTuple(args, "O", &arg)) return nullptr;
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_TWOPHASE_SUPPORTED | CONN_IDLE, "tpc_begin") < 0)
    return nullptr;
  // The identifier is converted before the autocommit check and before the transaction starts, so
  // a bad identifier leaves the connection untouched.
  PyRef xid = PyRef::steal(xid_from_argument(arg));
  if (!xid) return nullptr;
  if (conn->autocommit) return tv_raise(ProgrammingError, "tpc_begin can't be called in autocommit mode");
  if (engine_tpc_begin(conn) < 0) return nullptr;
  // Stored only after the engine began the transaction; its presence is what tpc_prepare and
  // tpc_conclude test for an open two-phase transaction, and Py_XSETREF drops any previous one.
  Py_XSETREF(conn->twophase_xid, xid.release());
  Py_RETURN_NONE;
}

PyObject* torva_conn_tpc_prepare(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_NOT_PREPARED, "tpc_prepare") < 0) return nullptr;
  if (!conn->twophase_xid) return tv_raise(ProgrammingError, "prepare must be called inside a two-phase transaction");
  PyRef xid = PyRef::borrow(conn->twophase_xid);  // kept alive should the command run Python code
  if (tpc_command(conn, "PREPARE TRANSACTION", xid.get()) < 0) return nullptr;
  // The prepared status sends tpc_conclude down the PREPARED-command path and makes later
  // CONN_NOT_PREPARED checks refuse.
  conn->status = CONN_STATUS_PREPARED;
  Py_RETURN_NONE;
}

// The shared body of tpc_commit and tpc_rollback: with an identifier, ends that prepared
// transaction (possibly prepared by another session) leaving this connection's state alone;
// without, ends the connection's own two-phase transaction in one or two phases.
static PyObject* tpc_conclude(connectionObject* conn, PyObject* args, const char* method,
                              int (*one_phase)(connectionObject*), const char* command) {
  PyObject* arg = nullptr;
  if (!PyArg_ParseTuple(args, "|O", &arg)) return nullptr;
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_TWOPHASE_SUPPORTED, method) < 0) return nullptr;
  // With an identifier the connection must be in READY status, and its twophase_xid and status are
  // left unchanged whatever the outcome.
  if (arg) {
    if (conn->status != CONN_STATUS_READY)
      return tv_raise(ProgrammingError, "tpc_commit/tpc_rollback with a xid must be called outside a transaction");
    PyRef xid = PyRef::steal(xid_from_argument(arg));
    if (!xid || tpc_command(conn, command, xid.get()) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  if (!conn->twophase_xid)
    return tv_raise(ProgrammingError,
                    "tpc_commit/tpc_rollback with no parameter must be called in a two-phase "
                    "transaction");
  PyRef xid = PyRef::borrow(conn->twophase_xid);
  int rv;
  // BEGIN means tpc_prepare was never called, so a plain commit or abort ends it in one phase;
  // PREPARED sends COMMIT PREPARED or ROLLBACK PREPARED with the stored identifier.
  if (conn->status == CONN_STATUS_BEGIN)
    rv = one_phase(conn);
  else if (conn->status == CONN_STATUS_PREPARED)
    rv = tpc_command(conn, command, xid.get());
  else
    return tv_raise(InterfaceError, "unexpected state in tpc_commit/tpc_rollback");
  if (rv < 0) return nullptr;
  // The identifier and status are reset only after success, so a failing command leaves the
  // connection in its two-phase state.
  Py_CLEAR(conn->twophase_xid);
  conn->status = CONN_STATUS_READY;
  Py_RETURN_NONE;
}

PyObject* torva_conn_tpc_commit(PyObject* self, PyObject* args) noexcept {
  // engine_commit is the one-phase path; COMMIT PREPARED is the command for a prepared
  // transaction.
  return tpc_conclude(as_conn(self), args, "tpc_commit", engine_commit, "COMMIT PREPARED");
}

PyObject* torva_conn_tpc_rollback(PyObject* self, PyObject* args) noexcept {
  return tpc_conclude(as_conn(self), args, "tpc_rollback", engine_abort, "ROLLBACK PREPARED");
}

// The transactions the server holds prepared, as Xid objects with their recovery details.
static PyObject* xid_list_prepared(connectionObject* conn) {
  // A regular cursor on this connection runs the query, so it goes through the connection's normal
  // transaction handling, which torva_conn_tpc_recover checks for afterwards.
  PyRef curs = PyRef::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&cursorType),
                                                         reinterpret_cast<PyObject*>(conn), nullptr));
  if (!curs) return nullptr;
  PyRef done = PyRef::steal(
      PyObject_CallMethod(curs.get(), "execute", "s", "SELECT gid, prepared, owner, database FROM pg_prepared_xacts"));
  if (!done) return nullptr;
  PyRef rows = PyRef::steal(PyObject_CallMethod(curs.get(), "fetchall", nullptr));
  if (!rows) return nullptr;
  // The rows are already fetched, so closing the cursor before building the Xid objects loses
  // nothing.
  done = PyRef::steal(PyObject_CallMethod(curs.get(), "close", nullptr));
  if (!done) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  PyRef iter = PyRef::steal(PyObject_GetIter(rows.get()));
  if (!iter) return nullptr;
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (PyRef row = PyRef::steal(PyIter_Next(iter.get()))) {
    PyRef fields[4];  // gid, prepared, owner, database
    for (int i = 0; i < 4; ++i)
      if (!(fields[i] = PyRef::steal(PySequence_GetItem(row.get(), i)))) return nullptr;
    // The gid is parsed as transaction text, then the prepared, owner and database columns replace
    // what the parse set, taking over the fetched references.
    PyRef xid = PyRef::steal(xid_parse_text(fields[0].get()));
    if (!xid) return nullptr;
    xidObject* x = reinterpret_cast<xidObject*>(xid.get());
    Py_XSETREF(x->prepared, fields[1].release());
    Py_XSETREF(x->owner, fields[2].release());
    Py_XSETREF(x->database, fields[3].release());
    if (PyList_Append(list.get(), xid.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return list.release();
}

PyObject* torva_conn_tpc_recover(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_NOT_PREPARED | CONN_TWOPHASE_SUPPORTED, "tpc_recover") < 0)
    return nullptr;
  // Status is sampled before the query: if the connection was READY and the SELECT left it in
  // BEGIN, only the transaction opened by this lookup is rolled back, while one the caller already
  // had stays open.
  int status_before = conn->status;
  PyRef list = PyRef::steal(xid_list_prepared(conn));
  if (!list) return nullptr;
  if (status_before == CONN_STATUS_READY && conn->status == CONN_STATUS_BEGIN) {
    PyRef done = PyRef::steal(PyObject_CallMethod(self, "rollback", nullptr));
    if (!done) return nullptr;
  }
  return list.release();
}

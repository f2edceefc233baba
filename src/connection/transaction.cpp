// Transactions and session characteristics: the implicit BEGIN with isolation level, read-only
// and deferrable clauses, COMMIT/ROLLBACK/reset, the SET command builder, and the Python
// methods and attributes that drive them.
#include <Python.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "connection/connection.h"
#include "engine/engine.h"
#include "module/error.h"
#include "module/module.h"

namespace {

const char* const isolation_names[] = {nullptr, "READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE",
                                       "READ UNCOMMITTED", "default"};
const char* const readonly_clauses[] = {" READ WRITE", " READ ONLY", ""};
const char* const deferrable_clauses[] = {" NOT DEFERRABLE", " DEFERRABLE", ""};
const char* const setting_values[] = {"off", "on", "default"};

constexpr size_t command_size = 256;

// Runs "SET param TO DEFAULT"/"SET param TO 'value'"; refuses commands that do not fit.
int set_guc(connectionObject* conn, const char* param, const char* value, PyThreadState** tstate) {
  char query[command_size];
  int n = strcmp(value, "default") == 0 ? snprintf(query, sizeof query, "SET %s TO DEFAULT", param)
                                        : snprintf(query, sizeof query, "SET %s TO '%s'", param, value);
  if (n < 0 || static_cast<size_t>(n) >= sizeof query) {
    PyEval_RestoreThread(*tstate);
    PyMem_Free(conn->pending_error);
    conn->pending_error = tv_strdup("SET: query too large");
    PyErr_Clear();
    *tstate = PyEval_SaveThread();
    return -1;
  }
  return zrt_execute_command_locked(conn, query, tstate);
}

// Raises the error of a COMMIT that the server answered with ROLLBACK: the transaction has ended and
// nothing of it was stored.
void raise_rolled_back() {
  PyErr_SetString(sqlstate_class("25P02"),
                  "the transaction was rolled back: a statement failed in it, so COMMIT ended it with ROLLBACK");
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && PyObject_TypeCheck(value, &errorType))
    Py_XSETREF(reinterpret_cast<errorObject*>(value)->vxcode, PyUnicode_FromString("25P02"));
  PyErr_Clear();  // a failed copy of the code only loses the attribute
  PyErr_Restore(type, value, tb);
}

// Runs one ending command (COMMIT/ROLLBACK) under the lock; processes notices afterwards. A failed
// COMMIT ends the transaction unless the server is still in it (the command never took effect).
int end_transaction(connectionObject* conn, const char* command, bool ready_on_failure) {
  bool failed_transaction = false;  // the server turns this COMMIT into a ROLLBACK
  int rv = conn_run_locked(
      conn,
      [=, &failed_transaction](PyThreadState** tstate) {
        int sent = 0;
        if (!conn->autocommit && conn->status == CONN_STATUS_BEGIN) {
          conn->txn_mark++;
          failed_transaction = ZRTConnectionGetTransactionStatus(conn->vxconn) == ZRT_TRANS_INERROR;
          sent = zrt_execute_command_locked(conn, command, tstate);
        }
        int server = ZRTConnectionGetTransactionStatus(conn->vxconn);
        if (sent == 0 || (ready_on_failure && server != ZRT_TRANS_INTRANS && server != ZRT_TRANS_INERROR))
          conn->status = CONN_STATUS_READY;
        return sent;
      },
      true);
  if (rv < 0) {
    zrt_complete_error(conn);
    return -1;
  }
  if (failed_transaction && strcmp(command, "COMMIT") == 0) {
    raise_rolled_back();
    return -1;
  }
  return 0;
}

}  // namespace

int zrt_set_guc_locked(connectionObject* conn, const char* param, const char* value, PyThreadState** tstate) noexcept {
  return set_guc(conn, param, value, tstate);
}

int zrt_begin_locked(connectionObject* conn, PyThreadState** tstate) noexcept {
  if (conn->autocommit || conn->status != CONN_STATUS_READY) return 0;
  bool sqlserver = conn->database_mode == DATABASE_MODE_SQLSERVER;
  char query[command_size];
  if (conn->isolation_level == ISOLATION_LEVEL_DEFAULT && conn->readonly == SETTING_DEFAULT &&
      conn->deferrable == SETTING_DEFAULT) {
    snprintf(query, sizeof query, "%s", sqlserver ? "BEGIN TRANSACTION" : "BEGIN");
  } else {
    const char* pattern;
    if (conn->server_version >= 80000)
      pattern = sqlserver ? "BEGIN TRANSACTION%s%s%s%s" : "BEGIN%s%s%s%s";
    else
      pattern = sqlserver ? "BEGIN TRANSACTION;SET TRANSACTION%s%s%s%s" : "BEGIN;SET TRANSACTION%s%s%s%s";
    bool explicit_level = conn->isolation_level >= 1 && conn->isolation_level <= 4;
    snprintf(query, sizeof query, pattern, explicit_level ? " ISOLATION LEVEL " : "",
             explicit_level ? isolation_names[conn->isolation_level] : "", readonly_clauses[conn->readonly],
             deferrable_clauses[conn->deferrable]);
  }
  int rv = zrt_execute_command_locked(conn, query, tstate);
  if (rv == 0) conn->status = CONN_STATUS_BEGIN;
  return rv;
}

int zrt_commit(connectionObject* conn) noexcept { return end_transaction(conn, "COMMIT", true); }
int zrt_abort(connectionObject* conn) noexcept { return end_transaction(conn, "ROLLBACK", false); }

int zrt_abort_locked(connectionObject* conn, PyThreadState** tstate) noexcept {
  if (conn->autocommit || conn->status != CONN_STATUS_BEGIN) return 0;
  conn->txn_mark++;
  int rv = zrt_execute_command_locked(conn, "ROLLBACK", tstate);
  if (rv == 0) conn->status = CONN_STATUS_READY;
  return rv;
}

int zrt_reset_locked(connectionObject* conn, PyThreadState** tstate) noexcept {
  conn->txn_mark++;
  if (!conn->autocommit && conn->status == CONN_STATUS_BEGIN &&
      zrt_execute_command_locked(conn, "ABORT", tstate) < 0)
    return -1;
  if (conn->server_version < 80300) {
    if (zrt_execute_command_locked(conn, "RESET ALL", tstate) < 0) return -1;
    if (zrt_execute_command_locked(conn, "SET SESSION AUTHORIZATION DEFAULT", tstate) < 0) return -1;
  } else if (zrt_execute_command_locked(conn, "DISCARD ALL", tstate) < 0) {
    return -1;
  }
  conn->status = CONN_STATUS_READY;
  return 0;
}

int zrt_reset(connectionObject* conn) noexcept {
  int rv = conn_run_locked(conn, [conn](PyThreadState** tstate) { return zrt_reset_locked(conn, tstate); }, true);
  if (rv < 0) {
    zrt_complete_error(conn);
    return -1;
  }
  Py_CLEAR(conn->twophase_xid);
  return 0;
}

int conn_set_session(connectionObject* conn, int autocommit, int isolation_level, int readonly,
                     int deferrable) noexcept {
  if (deferrable != -1 && conn->server_version < 90100) {
    tv_raise(ProgrammingError, "the 'deferrable' setting is only available from Quillora 9.1");
    return -1;
  }
  if (conn->server_version < 80000) {
    if (isolation_level == 4) isolation_level = 1;
    if (isolation_level == 2) isolation_level = 3;
  }
  int target_autocommit = autocommit != -1 ? autocommit : conn->autocommit;
  int rv = conn_run_locked(conn, [&](PyThreadState** tstate) {
    int sent = 0;
    if (target_autocommit) {
      if (sent == 0 && isolation_level != -1)
        sent = set_guc(conn, "default_transaction_isolation", isolation_names[isolation_level], tstate);
      if (sent == 0 && readonly != -1)
        sent = set_guc(conn, "default_transaction_read_only", setting_values[readonly], tstate);
      if (sent == 0 && deferrable != -1)
        sent = set_guc(conn, "default_transaction_deferrable", setting_values[deferrable], tstate);
    } else if (conn->autocommit) {
      if (sent == 0 && conn->isolation_level != ISOLATION_LEVEL_DEFAULT)
        sent = set_guc(conn, "default_transaction_isolation", "default", tstate);
      if (sent == 0 && conn->readonly != SETTING_DEFAULT)
        sent = set_guc(conn, "default_transaction_read_only", "default", tstate);
      if (sent == 0 && conn->server_version >= 90100 && conn->deferrable != SETTING_DEFAULT)
        sent = set_guc(conn, "default_transaction_deferrable", "default", tstate);
    }
    if (sent == 0) {
      if (autocommit != -1) conn->autocommit = autocommit;
      if (isolation_level != -1) conn->isolation_level = isolation_level;
      if (readonly != -1) conn->readonly = readonly;
      if (deferrable != -1) conn->deferrable = deferrable;
    }
    return sent;
  });
  if (rv < 0) {
    zrt_complete_error(conn);
    return -1;
  }
  return 0;
}

// ---- Python surface -------------------------------------------------------------------------

namespace {

connectionObject* as_conn(PyObject* self) { return reinterpret_cast<connectionObject*>(self); }

int check_closed(connectionObject* conn) {
  if (conn->closed > 0) {
    PyErr_SetString(InterfaceError, "connection already closed");
    return -1;
  }
  return 0;
}

int check_async(connectionObject* conn, const char* what) {
  if (conn->async == 1) {
    tv_raise(ProgrammingError, "%s cannot be used in asynchronous mode", what);
    return -1;
  }
  return 0;
}

int check_not_twophase(connectionObject* conn, const char* what) {
  if (conn->twophase_xid) {
    tv_raise(ProgrammingError, "%s cannot be used during a two-phase transaction", what);
    return -1;
  }
  return 0;
}

// The checks shared by set_session and the characteristic attribute setters.
int check_set_session(connectionObject* conn) {
  if (check_closed(conn) < 0 || check_async(conn, "set_session") < 0) return -1;
  if (conn->status != CONN_STATUS_READY) {
    tv_raise(ProgrammingError, "%s cannot be used inside a transaction", "set_session");
    return -1;
  }
  return 0;
}

// Parses an isolation level value into 1..5; -1 with an exception on bad input.
int parse_isolation_level(PyObject* value) {
  if (value == Py_None) return ISOLATION_LEVEL_DEFAULT;
  if (PyLong_Check(value)) {
    long level = PyLong_AsLong(value);
    if (level == -1 && PyErr_Occurred()) return -1;
    if (level < 1 || level > 4) {
      PyErr_SetString(PyExc_ValueError, "isolation_level must be between 1 and 4");
      return -1;
    }
    return static_cast<int>(level);
  }
  Py_INCREF(value);
  PyRef bytes = PyRef::steal(as_bytes_or_raise(value));
  Py_DECREF(value);
  if (!bytes) return -1;
  const char* text = PyBytes_AS_STRING(bytes.get());
  for (int level = 1; level <= 5; ++level)
    if (strcasecmp(text, isolation_names[level]) == 0) return level;
  tv_raise(PyExc_ValueError, "bad value for isolation_level: '%s'", text);
  return -1;
}

// Parses an on/off/default value into SETTING_*; -1 with an exception on bad input.
int parse_onoff(PyObject* value) {
  if (value == Py_None) return SETTING_DEFAULT;
  if (PyUnicode_CheckExact(value) || PyBytes_CheckExact(value)) {
    Py_INCREF(value);
    PyRef bytes = PyRef::steal(as_bytes_or_raise(value));
    Py_DECREF(value);
    if (!bytes) return -1;
    if (strcasecmp(PyBytes_AS_STRING(bytes.get()), "default") == 0) return SETTING_DEFAULT;
    tv_raise(PyExc_ValueError, "the only string accepted is 'default'; got %s", PyBytes_AS_STRING(bytes.get()));
    return -1;
  }
  int truth = PyObject_IsTrue(value);
  return truth < 0 ? -1 : truth;
}

PyObject* torva_conn_commit(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (check_closed(conn) < 0 || check_async(conn, "commit") < 0 || check_not_twophase(conn, "commit") < 0)
    return nullptr;
  if (zrt_commit(conn) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_rollback(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (check_closed(conn) < 0 || check_async(conn, "rollback") < 0 || check_not_twophase(conn, "rollback") < 0)
    return nullptr;
  if (zrt_abort(conn) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_enter(PyObject* self, PyObject*) noexcept {
  if (check_closed(as_conn(self)) < 0) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* torva_conn_exit(PyObject* self, PyObject* args) noexcept {
  PyObject *type, *value, *tb;
  if (!PyArg_ParseTuple(args, "OOO", &type, &value, &tb)) return nullptr;
  PyRef rv = PyRef::steal(PyObject_CallMethod(self, type == Py_None ? "commit" : "rollback", nullptr));
  if (!rv) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_set_session(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  connectionObject* conn = as_conn(self);
  if (check_set_session(conn) < 0) return nullptr;
  static const char* kwlist[] = {"isolation_level", "readonly", "deferrable", "autocommit", nullptr};
  PyObject *isolation = Py_None, *readonly = Py_None, *deferrable = Py_None, *autocommit = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO", const_cast<char**>(kwlist), &isolation, &readonly,
                                   &deferrable, &autocommit))
    return nullptr;
  int c_isolation = -1, c_readonly = -1, c_deferrable = -1, c_autocommit = -1;
  if (isolation != Py_None && (c_isolation = parse_isolation_level(isolation)) < 0) return nullptr;
  if (readonly != Py_None && (c_readonly = parse_onoff(readonly)) < 0) return nullptr;
  if (deferrable != Py_None && (c_deferrable = parse_onoff(deferrable)) < 0) return nullptr;
  if (autocommit != Py_None && (c_autocommit = PyObject_IsTrue(autocommit)) < 0) return nullptr;
  if (conn_set_session(conn, c_autocommit, c_isolation, c_readonly, c_deferrable) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_set_isolation_level(PyObject* self, PyObject* args) noexcept {
  connectionObject* conn = as_conn(self);
  if (check_closed(conn) < 0 || check_async(conn, "\"isolation_level\"") < 0) return nullptr;
  if (conn->status == CONN_STATUS_PREPARED)
    return tv_raise(ProgrammingError, "%s cannot be used with a prepared two-phase transaction",
                    "\"isolation_level\"");
  PyObject* value;
  if (!PyArg_ParseTuple(args, "O", &value)) return nullptr;
  long level = 1;
  if (value == Py_None) {
    level = ISOLATION_LEVEL_DEFAULT;
  } else if (PyLong_Check(value)) {
    level = PyLong_AsLong(value);
    if (level == -1 && PyErr_Occurred()) return nullptr;
    if (level < 0 || level > 4) {
      PyErr_SetString(PyExc_ValueError, "isolation level must be between 0 and 4");
      return nullptr;
    }
  }
  if (zrt_abort(conn) < 0) return nullptr;
  if (conn_set_session(conn, level == 0 ? 1 : 0, level == 0 ? -1 : static_cast<int>(level), -1, -1) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_reset(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (check_closed(conn) < 0 || check_async(conn, "reset") < 0) return nullptr;
  if (zrt_reset(conn) < 0 || conn_session_setup(conn) < 0) return nullptr;
  Py_RETURN_NONE;
}

int refuse_delete(PyObject* value, const char* name) {
  if (!value) {
    tv_raise(PyExc_AttributeError, "can't delete attribute '%s'", name);
    return -1;
  }
  return 0;
}

PyObject* get_autocommit(PyObject* self, void*) noexcept { return PyBool_FromLong(as_conn(self)->autocommit); }

int set_autocommit(PyObject* self, PyObject* value, void*) noexcept {
  if (refuse_delete(value, "autocommit") < 0 || check_set_session(as_conn(self)) < 0) return -1;
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  return conn_set_session(as_conn(self), truth, -1, -1, -1);
}

PyObject* get_isolation_level(PyObject* self, void*) noexcept {
  int level = as_conn(self)->isolation_level;
  if (level == ISOLATION_LEVEL_DEFAULT) Py_RETURN_NONE;
  return PyLong_FromLong(level);
}

int set_isolation_level(PyObject* self, PyObject* value, void*) noexcept {
  if (refuse_delete(value, "isolation_level") < 0 || check_set_session(as_conn(self)) < 0) return -1;
  int level = parse_isolation_level(value);
  if (level < 0) return -1;
  return conn_set_session(as_conn(self), -1, level, -1, -1);
}

PyObject* onoff_value(int value, const char* name) {
  switch (value) {
    case SETTING_OFF: Py_RETURN_FALSE;
    case SETTING_ON: Py_RETURN_TRUE;
    case SETTING_DEFAULT: Py_RETURN_NONE;
    default: return tv_raise(InternalError, "bad internal value for %s: %d", name, value);
  }
}

PyObject* get_readonly(PyObject* self, void*) noexcept { return onoff_value(as_conn(self)->readonly, "readonly"); }
PyObject* get_deferrable(PyObject* self, void*) noexcept {
  return onoff_value(as_conn(self)->deferrable, "deferrable");
}

int set_readonly(PyObject* self, PyObject* value, void*) noexcept {
  if (refuse_delete(value, "readonly") < 0 || check_set_session(as_conn(self)) < 0) return -1;
  int v = parse_onoff(value);
  return v < 0 ? -1 : conn_set_session(as_conn(self), -1, -1, v, -1);
}

int set_deferrable(PyObject* self, PyObject* value, void*) noexcept {
  if (refuse_delete(value, "deferrable") < 0 || check_set_session(as_conn(self)) < 0) return -1;
  int v = parse_onoff(value);
  return v < 0 ? -1 : conn_set_session(as_conn(self), -1, -1, -1, v);
}

}  // namespace

PyMethodDef connection_transaction_methods[] = {
    {"commit", torva_conn_commit, METH_NOARGS, "commit() -- Commit all changes to database."},
    {"rollback", torva_conn_rollback, METH_NOARGS, "rollback() -- Roll back all changes done to database."},
    {"__enter__", torva_conn_enter, METH_NOARGS, "__enter__ -> self"},
    {"__exit__", torva_conn_exit, METH_VARARGS, "__exit__ -- commit if no exception, else roll back"},
    {"set_session", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(torva_conn_set_session)),
     METH_VARARGS | METH_KEYWORDS,
     "set_session(...) -- Set one or more parameters for the next transactions.\n\n"
     "Accepted arguments are 'isolation_level', 'readonly', 'deferrable', 'autocommit'."},
    {"set_isolation_level", torva_conn_set_isolation_level, METH_VARARGS,
     "set_isolation_level(level) -- Switch isolation level to ``level``."},
    {"reset", torva_conn_reset, METH_NOARGS, "reset() -- Reset current connection to defaults."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef connection_transaction_getsets[] = {
    {const_cast<char*>("autocommit"), get_autocommit, set_autocommit,
     const_cast<char*>("Set or return the autocommit status."), nullptr},
    {const_cast<char*>("isolation_level"), get_isolation_level, set_isolation_level,
     const_cast<char*>("Set or return the connection transaction isolation level."), nullptr},
    {const_cast<char*>("readonly"), get_readonly, set_readonly,
     const_cast<char*>("Set or return the connection read-only status."), nullptr},
    {const_cast<char*>("deferrable"), get_deferrable, set_deferrable,
     const_cast<char*>("Set or return the connection deferrable status."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

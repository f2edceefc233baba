// The transaction methods and attributes of the connection: commit, rollback, the context
// manager, set_session, set_isolation_level, reset and the session characteristics, with the
// parsing of their arguments. The commands themselves run in the engine.
#include <Python.h>

#include <strings.h>

#include "connection/connection_int.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "engine/engine.h"

namespace {

// What set_session and the characteristic attribute setters need; their refusals name set_session.
constexpr unsigned session_needs = CONN_OPEN | CONN_NOT_ASYNC | CONN_IDLE;

// Parses an isolation level value into 1..5; -1 with an exception on bad input.
int parse_isolation_level(PyObject* value) {
  // None maps to ISOLATION_LEVEL_DEFAULT, an integer must be 1..4, and any other value is matched
  // against isolation_names[1..5] ignoring case, so the entry at index 5 is reachable only by
  // name.
  if (value == Py_None) return ISOLATION_LEVEL_DEFAULT;
  if (PyLong_Check(value)) {
    // PyLong_AsLong gives -1 with an exception on overflow, so only -1 with an error set is a
    // failure; a genuine -1 falls to the range check.
    long level = PyLong_AsLong(value);
    if (level == -1 && PyErr_Occurred()) return -1;
    if (level < 1 || level > 4) {
      PyErr_SetString(PyExc_ValueError, "isolation_level must be between 1 and 4");
      return -1;
    }
    return static_cast<int>(level);
  }
  PyRef bytes = PyRef::steal(as_bytes_or_raise(value));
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
  // Only exact str or bytes count as text, and the only text accepted is 'default' in any case;
  // every other object, subclasses included, goes by truthiness, its 0 or 1 returned directly.
  if (PyUnicode_CheckExact(value) || PyBytes_CheckExact(value)) {
    PyRef bytes = PyRef::steal(as_bytes_or_raise(value));
    if (!bytes) return -1;
    if (strcasecmp(PyBytes_AS_STRING(bytes.get()), "default") == 0) return SETTING_DEFAULT;
    tv_raise(PyExc_ValueError, "the only string accepted is 'default'; got %s", PyBytes_AS_STRING(bytes.get()));
    return -1;
  }
  int truth = PyObject_IsTrue(value);
  return truth < 0 ? -1 : truth;
}

// A null value is how a setter slot signals deletion, so del conn.readonly raises AttributeError.
int refuse_delete(PyObject* value, const char* name) {
  if (!value) {
    tv_raise(PyExc_AttributeError, "can't delete attribute '%s'", name);
    return -1;
  }
  return 0;
}

// Turns a stored setting back into False, True or None for the getters; any other stored value
// raises InternalError.
PyObject* onoff_value(int value, const char* name) {
  switch (value) {
    case SETTING_OFF: Py_RETURN_FALSE;
    case SETTING_ON: Py_RETURN_TRUE;
    case SETTING_DEFAULT: Py_RETURN_NONE;
    default: return tv_raise(InternalError, "bad internal value for %s: %d", name, value);
  }
}

}  // namespace

PyObject* torva_conn_commit(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  // Refused in the two-phase state (CONN_NOT_TWOPHASE), where tpc_commit and tpc_rollback end the
  // transaction instead.
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_NOT_TWOPHASE, "commit") < 0) return nullptr;
  if (engine_commit(conn) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_rollback(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_NOT_TWOPHASE, "rollback") < 0) return nullptr;
  if (engine_abort(conn) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_enter(PyObject* self, PyObject*) noexcept {
  // Entering checks only that the connection is open and returns it; no transaction is started
  // here.
  if (conn_require(as_conn(self), CONN_OPEN, "__enter__") < 0) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* torva_conn_exit(PyObject* self, PyObject* args) noexcept {
  PyObject *type, *value, *tb;
  if (!PyArg_ParseTuple(args, "OOO", &type, &value, &tb)) return nullptr;
  // The exception type alone decides: None commits, anything else rolls back. Calling by method
  // name means an overriding commit or rollback is used, and returning None lets the exception
  // propagate.
  PyRef rv = PyRef::steal(PyObject_CallMethod(self, type == Py_None ? "commit" : "rollback", nullptr));
  if (!rv) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_set_session(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, session_needs, "set_session") < 0) return nullptr;
  static const char* kwlist[] = {"isolation_level", "readonly", "deferrable", "autocommit", nullptr};
  PyObject *isolation = Py_None, *readonly = Py_None, *deferrable = Py_None, *autocommit = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO", const_cast<char**>(kwlist), &isolation, &readonly,
                                   &deferrable, &autocommit))
    return nullptr;
  // -1 is passed to engine_set_session for a setting to leave alone, so an argument given as None
  // or omitted keeps its current value, unlike the attribute setters, where None selects the
  // default.
  int c_isolation = -1, c_readonly = -1, c_deferrable = -1, c_autocommit = -1;
  if (isolation != Py_None && (c_isolation = parse_isolation_level(isolation)) < 0) return nullptr;
  if (readonly != Py_None && (c_readonly = parse_onoff(readonly)) < 0) return nullptr;
  if (deferrable != Py_None && (c_deferrable = parse_onoff(deferrable)) < 0) return nullptr;
  if (autocommit != Py_None && (c_autocommit = PyObject_IsTrue(autocommit)) < 0) return nullptr;
  if (engine_set_session(conn, c_autocommit, c_isolation, c_readonly, c_deferrable) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_set_isolation_level(PyObject* self, PyObject* args) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_NOT_PREPARED, "\"isolation_level\"") < 0) return nullptr;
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
  // Any transaction in progress is aborted before the change, so uncommitted work is discarded.
  if (engine_abort(conn) < 0) return nullptr;
  // Level 0 turns autocommit on and leaves the isolation level unchanged; 1..4 turn autocommit off
  // and set that level, and None turns it off with ISOLATION_LEVEL_DEFAULT.
  if (engine_set_session(conn, level == 0 ? 1 : 0, level == 0 ? -1 : static_cast<int>(level), -1, -1) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

PyObject* torva_conn_reset(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC, "reset") < 0) return nullptr;
  // The session setup runs only after a successful reset; a failing reset skips it.
  if (engine_reset(conn) < 0 || engine_session_setup(conn) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* get_autocommit(PyObject* self, void*) noexcept { return PyBool_FromLong(as_conn(self)->autocommit); }

// The attribute setters share set_session's requirements and name it in their refusals; each
// changes one setting and passes -1 for the rest.
int set_autocommit(PyObject* self, PyObject* value, void*) noexcept {
  if (refuse_delete(value, "autocommit") < 0 || conn_require(as_conn(self), session_needs, "set_session") < 0)
    return -1;
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  return engine_set_session(as_conn(self), truth, -1, -1, -1);
}

PyObject* get_isolation_level(PyObject* self, void*) noexcept {
  int level = as_conn(self)->isolation_level;
  // The default level reads back as None, the same value the setter accepts to ask for it.
  if (level == ISOLATION_LEVEL_DEFAULT) Py_RETURN_NONE;
  return PyLong_FromLong(level);
}

int set_isolation_level(PyObject* self, PyObject* value, void*) noexcept {
  if (refuse_delete(value, "isolation_level") < 0 || conn_require(as_conn(self), session_needs, "set_session") < 0)
    return -1;
  // Here None parses to the default level rather than meaning unchanged.
  int level = parse_isolation_level(value);
  if (level < 0) return -1;
  return engine_set_session(as_conn(self), -1, level, -1, -1);
}

PyObject* get_readonly(PyObject* self, void*) noexcept { return onoff_value(as_conn(self)->readonly, "readonly"); }
PyObject* get_deferrable(PyObject* self, void*) noexcept {
  return onoff_value(as_conn(self)->deferrable, "deferrable");
}

int set_readonly(PyObject* self, PyObject* value, void*) noexcept {
  if (refuse_delete(value, "readonly") < 0 || conn_require(as_conn(self), session_needs, "set_session") < 0) return -1;
  int v = parse_onoff(value);
  return v < 0 ? -1 : engine_set_session(as_conn(self), -1, -1, v, -1);
}

int set_deferrable(PyObject* self, PyObject* value, void*) noexcept {
  if (refuse_delete(value, "deferrable") < 0 || conn_require(as_conn(self), session_needs, "set_session") < 0)
    return -1;
  int v = parse_onoff(value);
  return v < 0 ? -1 : engine_set_session(as_conn(self), -1, -1, -1, v);
}

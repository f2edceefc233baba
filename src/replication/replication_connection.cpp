// The Python type ReplicationConnection: a connection opened in the server's physical or logical
// replication mode, always in autocommit, whose cursors are the package's ReplicationCursor. The
// transaction attributes and methods of a connection make no sense here and are switched off.
#include <Python.h>
#include <structmember.h>

#include "connection/connection.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "replication/replication_int.h"

namespace {

// The connection string options that select the replication mode.
PyObject* replication_options(long replication_type) {
  // Physical mode sends replication=true and dbname=replication. Every other value, the logical
  // one included, gets replication=database; only the two checked values reach here.
  if (replication_type == REPLICATION_PHYSICAL)
    return Py_BuildValue("{ssss}", "replication", "true", "dbname", "replication");
  return Py_BuildValue("{ss}", "replication", "database");
}

// Checks the replication type and merges the replication options into the dsn. It then opens the
// connection through the base type's init with the amended dsn and async, passing no keywords.
int repl_conn_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"dsn", "async", "replication_type", "async_", nullptr};
  PyObject* dsn;
  long async = 0, replication_type = 0, async_ = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|lll", const_cast<char**>(kwlist), &dsn, &async, &replication_type,
                                   &async_))
    return -1;
  // A nonzero async_ overrides async, as in _connect.
  if (async_) async = async_;
  // The cursor class is fetched before the type check, so a failed import is reported even when
  // replication_type is also wrong.
  PyRef extras = PyRef::steal(PyImport_ImportModule("torvane2.extras"));
  if (!extras) return -1;
  PyRef cursor_class = PyRef::steal(PyObject_GetAttrString(extras.get(), "ReplicationCursor"));
  if (!cursor_class) return -1;
  if (replication_type != REPLICATION_PHYSICAL && replication_type != REPLICATION_LOGICAL) {
    PyErr_SetString(PyExc_TypeError, "replication_type must be either REPLICATION_PHYSICAL or REPLICATION_LOGICAL");
    return -1;
  }
  // replication_type is stored before connecting, so it is set even if the base init fails.
  reinterpret_cast<replicationConnectionObject*>(self)->replication_type = replication_type;
  PyRef options = PyRef::steal(replication_options(replication_type));
  if (!options) return -1;
  PyRef amended = PyRef::steal(build_dsn_via_package(dsn, options.get()));
  if (!amended) return -1;
  PyRef init_args = PyRef::steal(Py_BuildValue("(Ol)", amended.get(), async));
  if (!init_args || connectionType.tp_init(self, init_args.get(), nullptr) < 0) return -1;
  connectionObject* conn = &reinterpret_cast<replicationConnectionObject*>(self)->conn;
  // autocommit is set on the field directly, because the autocommit attribute is hidden below.
  // release moves cursor_class's reference into cursor_factory, and Py_XSETREF drops the previous
  // factory.
  conn->autocommit = 1;
  Py_XSETREF(conn->cursor_factory, cursor_class.release());
  return 0;
}

// dsn may be null before init has run, hence the placeholder text. str uses this same function.
PyObject* repl_conn_repr(PyObject* self) noexcept {
  connectionObject* conn = &reinterpret_cast<replicationConnectionObject*>(self)->conn;
  return PyUnicode_FromFormat("<ReplicationConnection object at %p; dsn: '%s', closed: %ld>", self,
                              conn->dsn ? conn->dsn : "<unintialized>", static_cast<long>(conn->closed));
}

PyMemberDef repl_conn_members[] = {
    TV_MEMBER(replicationConnectionObject, "replication_type", T_LONG, replication_type, READONLY,
              "replication_type -- the replication connection type"),
    {nullptr, 0, 0, 0, nullptr},
};

// Descriptors without getter or setter: reading, assigning or calling these raises AttributeError.
PyGetSetDef repl_conn_getsets[] = {
    tv_getset("autocommit", nullptr, nullptr, nullptr),  tv_getset("isolation_level", nullptr, nullptr, nullptr),
    tv_getset("set_session", nullptr, nullptr, nullptr), tv_getset("set_isolation_level", nullptr, nullptr, nullptr),
    tv_getset("reset", nullptr, nullptr, nullptr),       {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No object field is added to the base record: the base's traverse and clear cover them all.
int repl_conn_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return connectionType.tp_traverse(self, visit, arg);
}

int repl_conn_clear(PyObject* self) noexcept { return connectionType.tp_clear(self); }

// tp_repr and tp_str share one function. Methods and every slot not listed here come from
// connectionType.
PyType_Slot repl_conn_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(repl_conn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(repl_conn_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repl_conn_repr)},
    {Py_tp_str, reinterpret_cast<void*>(repl_conn_repr)},
    {Py_tp_doc, const_cast<char*>("A replication connection.")},
    {Py_tp_members, repl_conn_members},
    {Py_tp_getset, repl_conn_getsets},
    {Py_tp_init, reinterpret_cast<void*>(repl_conn_init)},
    {0, nullptr},
};

// The last field names connectionType as the base. PyInit__torvane runs connection_setup_types
// before replication_setup_types, so the base is ready first.
const TypeSpec repl_conn_spec = {
    "torvane2.extensions.ReplicationConnection",
    sizeof(replicationConnectionObject),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    repl_conn_slots,
    0,
    nullptr,
    nullptr,
    &connectionType,
};

}  // namespace

// Filled by tv_type_add in replication_connection_setup_type.
PyTypeObject replicationConnectionType;

// Publishes the type as the module attribute ReplicationConnection.
int replication_connection_setup_type(PyObject* module) noexcept {
  return tv_type_add(module, "ReplicationConnection", &replicationConnectionType, repl_conn_spec);
}

// Information about a live session, as the engine reads it from the client library: the
// connection's get_*() methods, `info` and `vxconn_ptr`, and the ConnectionInfo type that `info`
// returns.
#include <Python.h>

#include "connection/connection.h"
#include "connection/connection_int.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/text.h"
#include "engine/info.h"

namespace {

// How a text of the session becomes a Python value.
enum class TextForm {
  text,           // str, or None for a null text
  nonempty_text,  // str, or None for a null or empty text
  port,           // int parsed in base 10, or None for a null or empty text
};

// Returns nullptr after setting InterfaceError, so callers can write `return closed_error();`.
PyObject* closed_error() { return tv_raise(InterfaceError, "connection already closed"); }

// The engine hands back a copy of one session text. Not present gives None; present but with a
// null copy means the copy failed and gives MemoryError. An empty text gives None for
// nonempty_text and port but "" for plain text. A port such as "5432" becomes the int 5432, and
// other texts are decoded through the connection.
PyObject* read_text(connectionObject* conn, SessionItem item, TextForm form = TextForm::text,
                    const char* name = nullptr) {
  SessionText copy = engine_session_text(conn, item, name);
  if (!copy.present) Py_RETURN_NONE;
  if (!copy.text) return PyErr_NoMemory();
  if (form != TextForm::text && !*copy.text) Py_RETURN_NONE;
  // A port text that is not a base-10 integer makes PyLong_FromString raise ValueError, which
  // propagates to the caller.
  if (form == TextForm::port) return PyLong_FromString(copy.text.get(), nullptr, 10);
  return conn_chars_to_text(conn, copy.text.get());
}

// A parameter the server reported, or None.
PyObject* parameter_value(connectionObject* conn, const char* name) {
  return read_text(conn, SessionItem::parameter, TextForm::text, name);
}

// The effective connection options without any password; InterfaceError once closed.
PyObject* dsn_parameters(connectionObject* conn) {
  // A null conn only comes from a ConnectionInfo cleared by the collector; the connection's own
  // get_dsn_parameters always passes self.
  if (!conn) return closed_error();
  // The open check comes before the engine is asked, so a closed connection raises InterfaceError
  // rather than returning stale options.
  if (conn_require(conn, CONN_OPEN, "get_dsn_parameters") < 0) return nullptr;
  return engine_dsn_parameters(conn);
}

// ConnectionInfo: the connection it describes (null only once the garbage collector cleared it).
struct connInfoObject {
  // The conn pointer is a strong reference taken in info_new and dropped by info_clear.
  PyObject_HEAD
  connectionObject* conn;
};

PyTypeObject connectionInfoType;

connectionObject* info_conn(PyObject* self) { return reinterpret_cast<connInfoObject*>(self)->conn; }

// Accepts exactly one positional connection, or an instance of a subclass, and keeps a strong
// reference to it for the object's life.
PyObject* info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* conn;
  // PyArg_ParseTuple never looks at kwargs, so keyword arguments must be rejected here or they
  // would be silently ignored.
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
    return tv_raise(PyExc_TypeError, "ConnectionInfo() takes no keyword arguments");
  if (!PyArg_ParseTuple(args, "O", &conn)) return nullptr;
  if (!PyObject_TypeCheck(conn, &connectionType))
    return tv_raise(PyExc_TypeError, "The argument must be a torvane2 connection");
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // The reference is taken only after tp_alloc succeeds, so a failed allocation leaves the
  // connection's count untouched.
  Py_INCREF(conn);
  reinterpret_cast<connInfoObject*>(self)->conn = as_conn(conn);
  return self;
}

// The single owned field: traverse and clear are both built from this list, so they cannot
// disagree.
const Py_ssize_t info_owned[] = {TV_OWNED(connInfoObject, conn)};

int info_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, info_owned, visit, arg);
}

int info_clear(PyObject* self) noexcept {
  tv_clear_fields(self, info_owned);
  return 0;
}

void info_dealloc(PyObject* self) noexcept {
  // Untracking comes first so the collector cannot visit the object while its field is being
  // released.
  PyObject_GC_UnTrack(self);
  info_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// Attributes read from one text or number of the session; the getset closure points at the row.
struct TextAttribute {
  SessionItem item;
  TextForm form;
};
struct IntAttribute {
  SessionItem item;
  PyObject* (*convert)(long);
};

// Unlike the connection's get_*() methods, no open check is made here; what a closed session
// yields is left to the engine's text reader.
PyObject* info_text(PyObject* self, void* closure) noexcept {
  const auto* attr = static_cast<const TextAttribute*>(closure);
  return read_text(info_conn(self), attr->item, attr->form);
}

PyObject* read_int(connectionObject* conn, const IntAttribute& attr) {
  // The row's converter picks the Python type: PyLong_FromLong for counts and ids, as_bool for
  // flags, so a used_password of 1 reads as True.
  return attr.convert(engine_session_number(conn, attr.item));
}

PyObject* info_int(PyObject* self, void* closure) noexcept {
  return read_int(info_conn(self), *static_cast<const IntAttribute*>(closure));
}

PyObject* info_dsn_parameters(PyObject* self, void*) noexcept { return dsn_parameters(info_conn(self)); }

PyObject* info_ssl_attribute_names(PyObject* self, void*) noexcept {
  // The names are constants of the client library: only the array is read under the lock.
  const char* const* names = engine_ssl_attribute_names(info_conn(self));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  // The walk stops at the first null entry; a null array from the engine yields an empty list
  // rather than an error.
  for (const char* const* name = names; name && *name; ++name) {
    PyRef text = PyRef::steal(PyUnicode_FromString(*name));
    // On failure the PyRef guards drop the partial list and the text, and the Python error set by
    // the failing call is returned.
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* info_ssl_attribute(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"name", nullptr};
  const char* name;
  // The "s" format requires a str argument named `name` and rejects embedded NUL characters.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", const_cast<char**>(kwlist), &name)) return nullptr;
  return read_text(info_conn(self), SessionItem::ssl_attribute, TextForm::text, name);
}

PyObject* info_parameter_status(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"name", nullptr};
  const char* name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", const_cast<char**>(kwlist), &name)) return nullptr;
  return parameter_value(info_conn(self), name);
}

// Any nonzero value becomes True, matching the C convention the session flags use.
PyObject* as_bool(long value) { return PyBool_FromLong(value); }

// The text rows: only the port is parsed to an int, and only error_message maps an empty text to
// None.
const TextAttribute dbname_attr{SessionItem::database, TextForm::text};
const TextAttribute user_attr{SessionItem::user, TextForm::text};
const TextAttribute password_attr{SessionItem::password, TextForm::text};
const TextAttribute host_attr{SessionItem::host, TextForm::text};
const TextAttribute port_attr{SessionItem::port, TextForm::port};
const TextAttribute options_attr{SessionItem::options, TextForm::text};
const TextAttribute error_message_attr{SessionItem::error_message, TextForm::nonempty_text};
// The number rows: the last three report flags and so convert to bool.
const IntAttribute status_attr{SessionItem::status, PyLong_FromLong};
const IntAttribute transaction_status_attr{SessionItem::transaction_status, PyLong_FromLong};
const IntAttribute protocol_version_attr{SessionItem::protocol_version, PyLong_FromLong};
const IntAttribute server_version_attr{SessionItem::server_version, PyLong_FromLong};
const IntAttribute socket_attr{SessionItem::socket, PyLong_FromLong};
const IntAttribute backend_pid_attr{SessionItem::backend_pid, PyLong_FromLong};
const IntAttribute used_password_attr{SessionItem::used_password, as_bool};
const IntAttribute needs_password_attr{SessionItem::needs_password, as_bool};
const IntAttribute ssl_in_use_attr{SessionItem::ssl_in_use, as_bool};

PyGetSetDef text_getset(const char* name, const TextAttribute& attr, const char* doc) {
  // The const_cast is needed because the closure slot is void*; info_text only reads through it.
  return tv_getset(name, info_text, nullptr, doc, const_cast<TextAttribute*>(&attr));
}

PyGetSetDef int_getset(const char* name, const IntAttribute& attr, const char* doc) {
  return tv_getset(name, info_int, nullptr, doc, const_cast<IntAttribute*>(&attr));
}

// Python lists the attributes in this order; the all-null row ends the table.
PyGetSetDef info_getsets[] = {
    text_getset("dbname", dbname_attr,
                "The database name of the connection.\n\n:type: `!str`\n\n"
                ".. seealso:: the client library's `ZRTConnectionGetDatabase()`."),
    text_getset("user", user_attr,
                "The user name of the connection.\n\n:type: `!str`\n\n"
                ".. seealso:: the client library's `ZRTConnectionGetUser()`."),
    text_getset("password", password_attr,
                "The password of the connection.\n\n:type: `!str`\n\n"
                ".. seealso:: the client library's `ZRTConnectionGetPassword()`."),
    text_getset("host", host_attr,
                "The server host name of the connection.\n\n"
                "This can be a host name, an IP address, or a directory path if the\n"
                "connection is via Unix socket.\n\n:type: `!str`\n\n"
                ".. seealso:: the client library's `ZRTConnectionGetHost()`."),
    text_getset("port", port_attr,
                "The port of the connection.\n\n:type: `!int`\n\n"
                ".. seealso:: the client library's `ZRTConnectionGetPort()`."),
    text_getset("options", options_attr,
                "The command-line options passed in the connection request.\n\n:type: `!str`\n\n"
                ".. seealso:: the client library's `ZRTConnectionGetCommandLineOptions()`."),
    tv_getset("dsn_parameters", info_dsn_parameters, nullptr,
              "The effective connection parameters, without the password.\n\n:type: `!dict`\n\n"
              ".. seealso:: the client library's `ZRTConnectionGetConninfo()`."),
    int_getset("status", status_attr,
               "The status of the connection.\n\n:type: `!int`\n\n"
               ".. seealso:: the client library's `ZRTConnectionGetStatus()`."),
    int_getset("transaction_status", transaction_status_attr,
               "The current in-transaction status of the connection.\n\n"
               "Symbolic constants for the values are defined in the module\n"
               "`torvane2.extensions`.\n\n:type: `!int`\n\n"
               ".. seealso:: the client library's `ZRTConnectionGetTransactionStatus()`."),
    int_getset("protocol_version", protocol_version_attr,
               "The frontend/backend protocol being used.\n\n:type: `!int`\n\n"
               ".. seealso:: the client library's `ZRTConnectionGetProtocolVersion()`."),
    int_getset("server_version", server_version_attr,
               "An integer representing the server version.\n\n:type: `!int`\n\n"
               ".. seealso:: the client library's `ZRTConnectionGetServerVersion()`."),
    text_getset("error_message", error_message_attr,
                "The error message most recently generated by an operation on the connection.\n\n"
                "`!None` if there is no current message.\n\n"
                ".. seealso:: the client library's `ZRTConnectionGetLastError()`."),
    int_getset("socket", socket_attr,
               "The file descriptor number of the connection socket to the server.\n\n:type: `!int`\n\n"
               ".. seealso:: the client library's `ZRTConnectionGetSocket()`."),
    int_getset("backend_pid", backend_pid_attr,
               "The process ID (PID) of the backend process you connected to.\n\n:type: `!int`\n\n"
               ".. seealso:: the client library's `ZRTConnectionGetBackendPid()`."),
    int_getset("used_password", used_password_attr,
               "True if the connection authentication method used a password.\n\n:type: `!bool`\n\n"
               ".. seealso:: the client library's `ZRTconnectionUsedPassword()`."),
    int_getset("needs_password", needs_password_attr,
               "True if the connection authentication method required a password, but none was provided.\n\n"
               ":type: `!bool`\n\n.. seealso:: the client library's `ZRTconnectionNeedsPassword()`."),
    int_getset("ssl_in_use", ssl_in_use_attr,
               "True if the connection uses SSL, False if not.\n\n"
               "Only available if the client library is at least version 9.5: otherwise\n"
               "`~torvane2.NotSupportedError` is raised.\n\n:type: `!bool`\n\n"
               ".. seealso:: the client library's `ZRTsslInUse()`."),
    tv_getset("ssl_attribute_names", info_ssl_attribute_names, nullptr,
              "The list of the SSL attribute names available.\n\n"
              "Only available if the client library is at least version 9.5: otherwise\n"
              "`~torvane2.NotSupportedError` is raised.\n\n:type: `!list` of `!str`\n\n"
              ".. seealso:: the client library's `ZRTsslAttributeNames()`."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both methods take a required `name` str, given positionally or by keyword.
PyMethodDef info_methods[] = {
    {"ssl_attribute", tv_kwfunc(info_ssl_attribute), METH_VARARGS | METH_KEYWORDS,
     "Returns SSL-related information about the connection.\n\n"
     ":param name: the name of the attribute to return.\n:type name: `!str`\n"
     ":return: the attribute value, `!None` if unknown.\n:rtype: `!str`\n\n"
     "Only available if the client library is at least version 9.5: otherwise\n"
     "`~torvane2.NotSupportedError` is raised.\n\n"
     ".. seealso:: the client library's `ZRTsslAttribute()`."},
    {"parameter_status", tv_kwfunc(info_parameter_status), METH_VARARGS | METH_KEYWORDS,
     "Looks up a current parameter setting of the server.\n\n"
     ":param name: The name of the parameter to return.\n:type name: `!str`\n"
     ":return: The parameter value, `!None` if the parameter is unknown.\n:rtype: `!str`\n\n"
     ".. seealso:: the client library's `ZRTConnectionGetParameterValue()`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot info_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(info_dealloc)},
    {Py_tp_doc, const_cast<char*>("Details about the native Quillora database connection.\n\n"
                                  "This class exposes several informative functions about the status\n"
                                  "of the client library connection.\n\n"
                                  "Objects of this class are exposed as the `connection.info` attribute.")},
    {Py_tp_traverse, reinterpret_cast<void*>(info_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(info_clear)},
    {Py_tp_methods, info_methods},
    {Py_tp_getset, info_getsets},
    {Py_tp_new, reinterpret_cast<void*>(info_new)},
    {0, nullptr},
};

// Subclassing is allowed, and the GC flag goes with the traverse and clear slots that report the
// held connection.
const TypeSpec info_spec = {"torvane2.extensions.ConnectionInfo", sizeof(connInfoObject),
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, info_slots};

}  // namespace

// No open check is made here: what a closed connection reports is left to the engine.
PyObject* torva_conn_get_transaction_status(PyObject* self, PyObject*) noexcept {
  return read_int(as_conn(self), transaction_status_attr);
}

PyObject* torva_conn_get_parameter_status(PyObject* self, PyObject* args) noexcept {
  connectionObject* conn = as_conn(self);
  // The open check comes before argument parsing, so a closed connection raises InterfaceError
  // even when the argument is wrong.
  if (conn_require(conn, CONN_OPEN, "get_parameter_status") < 0) return nullptr;
  const char* name;
  if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
  return parameter_value(conn, name);
}

// The open check is made inside dsn_parameters.
PyObject* torva_conn_get_dsn_parameters(PyObject* self, PyObject*) noexcept { return dsn_parameters(as_conn(self)); }

PyObject* torva_conn_get_backend_pid(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN, "get_backend_pid") < 0) return nullptr;
  return read_int(conn, backend_pid_attr);
}

PyObject* torva_conn_get_native_connection(PyObject* self, PyObject*) noexcept {
  connectionObject* conn = as_conn(self);
  if (conn_require(conn, CONN_OPEN, "get_native_connection") < 0) return nullptr;
  void* handle = engine_session_handle(conn);
  // The handle is re-read after the open check, so a session closed between the two still gets
  // InterfaceError rather than a capsule holding null.
  if (!handle) return closed_error();  // closed by another thread meanwhile
  // The capsule has no destructor: dropping it never touches the session the pointer names.
  return PyCapsule_New(handle, "torvane2.connection.native_connection", nullptr);
}

PyObject* connection_get_info(PyObject* self, void*) noexcept {
  // Calling the type object runs info_new, so each read of `info` builds a fresh ConnectionInfo
  // that holds its own reference to the connection.
  return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&connectionInfoType), self);
}

PyObject* connection_get_vxconn_ptr(PyObject* self, void*) noexcept {
  void* handle = engine_session_handle(as_conn(self));
  // Without a session this attribute is None rather than an error, unlike get_native_connection.
  if (!handle) Py_RETURN_NONE;
  return PyLong_FromVoidPtr(handle);
}

int connection_info_setup_type(PyObject* module) noexcept {
  // Creates the type from info_spec into connectionInfoType and publishes it on the module as
  // "ConnectionInfo".
  return tv_type_add(module, "ConnectionInfo", &connectionInfoType, info_spec);
}

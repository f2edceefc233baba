// The lobject type and the connection method that makes one: mode parsing, the checks that keep
// a descriptor from outliving its transaction, and the file-like methods over the engine's
// large-object exchanges.
#include "lobject/lobject.h"

#include <Python.h>
#include <structmember.h>

#include <climits>
#include <cstring>

#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/require.h"

namespace {

lobjectObject* as_lobj(PyObject* self) { return reinterpret_cast<lobjectObject*>(self); }

// Mode text to LOB_MODE_* flags: r, w, rw, n or nothing (reading), then t, b or nothing (text).
// -1 with ValueError for anything else.
int parse_mode(const char* mode) {
  int flags;
  const char* rest = mode;
  // "rw" is tested before the single letters; otherwise "rw" would take the 'r' branch and fail on
  // the leftover "w". For example, "rwb" gives read, write and binary.
  if (strncmp(mode, "rw", 2) == 0) {
    flags = LOB_MODE_READ | LOB_MODE_WRITE;
    rest += 2;
  } else if (*mode == 'r' || *mode == 'w' || *mode == 'n') {
    // An 'n' sets neither read nor write, so "n" alone gives only the text flag.
    flags = *mode == 'r' ? LOB_MODE_READ : *mode == 'w' ? LOB_MODE_WRITE : 0;
    rest += 1;
  } else {
    // When the text does not start with r, w or n, the whole text is read as the suffix: "b" gives
    // read and binary, "" gives read and text, and "x" raises.
    flags = LOB_MODE_READ;
  }
  if (*rest == '\0' || strcmp(rest, "t") == 0) return flags | LOB_MODE_TEXT;
  if (strcmp(rest, "b") == 0) return flags | LOB_MODE_BINARY;
  tv_raise(PyExc_ValueError, "bad mode for lobject: '%s'", mode);
  return -1;
}

// The stored mode text rebuilt from the flags (PyMem), or null with MemoryError.
char* mode_text(int flags) {
  // Four bytes hold the longest result, "rw" plus the suffix and the terminator.
  char text[4] = {};
  char* p = text;
  if (flags & LOB_MODE_READ) *p++ = 'r';
  if (flags & LOB_MODE_WRITE) *p++ = 'w';
  // A mode with neither read nor write prints as a bare "n" with no suffix, while read, write and
  // binary together give "rwb".
  if (p == text)
    *p = 'n';
  else
    *p = flags & LOB_MODE_BINARY ? 'b' : 't';
  return tv_strdup(text);
}

// "O&" converter of an OID argument: a non-negative int that fits 32 bits.
int oid_converter(PyObject* arg, void* out) {
  // A negative int makes PyLong_AsUnsignedLong fail. Its -1 return counts as an error only when an
  // exception is set, since -1 also converts from a genuine maximum value.
  unsigned long value = PyLong_AsUnsignedLong(arg);
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return 0;
  // Where long is 64 bits, the conversion succeeds up to 2^64-1, so anything above 4294967295 is
  // rejected here. The 0 and 1 returns follow the "O&" converter protocol.
  if (value > 0xFFFFFFFFUL) {
    PyErr_SetString(PyExc_OverflowError, "oid out of range");
    return 0;
  }
  *static_cast<LobOid*>(out) = static_cast<LobOid>(value);
  return 1;
}

bool is_closed(const lobjectObject* self) { return self->lob.fd < 0 || !self->conn || self->conn->closed != 0; }

int check_in_transaction(const connectionObject* conn) {
  if (conn->autocommit) {
    PyErr_SetString(ProgrammingError, "can't use a lobject outside of transactions");
    return -1;
  }
  return 0;
}

// The checks shared by the file-like methods: an open descriptor of the current transaction.
int check_usable(lobjectObject* self) {
  if (is_closed(self)) {
    PyErr_SetString(InterfaceError, "lobject already closed");
    return -1;
  }
  if (check_in_transaction(self->conn) < 0) return -1;
  // The mark is copied from the connection when the object opens; a different current mark means
  // the descriptor was opened in another transaction. The closed test runs first, so conn is known
  // to be non-null here.
  if (self->lob.txn_mark != self->conn->txn_mark) {
    PyErr_SetString(ProgrammingError, "lobject isn't valid anymore");
    return -1;
  }
  return 0;
}

// Closes the descriptor when it is still valid; otherwise it died with its transaction or session.
int close_if_valid(lobjectObject* self) {
  connectionObject* conn = self->conn;
  // Outside a transaction, or with a changed mark, there is nothing left on the server to close,
  // so this returns 0 without a call.
  if (self->lob.fd < 0 || !conn || conn->closed != 0 || conn->autocommit || self->lob.txn_mark != conn->txn_mark)
    return 0;
  return lob_close(conn, &self->lob);
}

PyObject* lobject_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // Only positional arguments are taken; torva_conn_lobject turns its keywords into this
  // positional order.
  if (kwargs && PyDict_Size(kwargs) > 0) return tv_raise(PyExc_TypeError, "lobject() takes no keyword arguments");
  PyObject* conn_arg;
  LobOid oid = 0, new_oid = 0;
  const char *mode = nullptr, *new_file = nullptr;
  if (!PyArg_ParseTuple(args, "O!|O&zO&z", &connectionType, &conn_arg, oid_converter, &oid, &mode, oid_converter,
                        &new_oid, &new_file))
    return nullptr;
  auto* conn = reinterpret_cast<connectionObject*>(conn_arg);
  // Autocommit is refused before anything is allocated or opened.
  if (check_in_transaction(conn) < 0) return nullptr;
  // A null mode becomes the empty text, which parse_mode reads as reading in text mode.
  int flags = parse_mode(mode ? mode : "");
  if (flags < 0) return nullptr;
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  lobjectObject* lobj = as_lobj(self.get());
  lobj->lob = LobDescriptor{};
  // The mark is taken from the connection at open time, and check_usable later compares against
  // it.
  lobj->lob.txn_mark = conn->txn_mark;
  // The connection is owned before lob_open runs. Any failure below drops self through PyRef, and
  // dealloc then releases conn.
  Py_INCREF(conn);
  lobj->conn = conn;
  // oid and flags are passed by pointer, and the values stored below are the ones lob_open leaves
  // in them.
  if (lob_open(conn, &oid, &flags, new_oid, new_file, &lobj->lob) < 0) return nullptr;
  lobj->oid = oid;
  lobj->mode_flags = flags;
  // If this fails after a successful open, dealloc of the released object closes the descriptor
  // through close_if_valid.
  if (!(lobj->mode = mode_text(flags))) return nullptr;
  return self.release();
}

// conn is the only Python reference the object owns, so traversal and clearing visit only it.
constexpr Py_ssize_t lobject_owned[] = {TV_OWNED(lobjectObject, conn)};

int lobject_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, lobject_owned, visit, arg);
}

// Breaks a cycle through the connection (say an object kept in an attribute of a connection
// subclass); the object then reads as closed.
int lobject_clear(PyObject* self) noexcept {
  tv_clear_fields(self, lobject_owned);
  return 0;
}

void lobject_dealloc(PyObject* self) noexcept {
  lobjectObject* lobj = as_lobj(self);
  // The object is untracked before the close below, which can run Python code.
  PyObject_GC_UnTrack(self);
  if (lobj->conn && lobj->lob.fd != -1) {
    PyObject *type, *value, *tb;
    // A pending exception is set aside while closing. A close error is reported as unraisable
    // instead of replacing or leaking it.
    PyErr_Fetch(&type, &value, &tb);
    if (close_if_valid(lobj) < 0) PyErr_WriteUnraisable(self);
    PyErr_Restore(type, value, tb);
  }
  tv_clear_fields(self, lobject_owned);
  // mode was allocated by tv_strdup in mode_text and may be null when construction failed.
  PyMem_Free(lobj->mode);
  lobj->mode = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* lobject_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<lobject object at %p; closed: %d>", self, is_closed(as_lobj(self)) ? 1 : 0);
}

PyObject* lobject_read(PyObject* self, PyObject* args) noexcept {
  // The default size of -1 reads to the end of the object.
  Py_ssize_t size = -1;
  if (!PyArg_ParseTuple(args, "|n", &size)) return nullptr;
  lobjectObject* lobj = as_lobj(self);
  if (check_usable(lobj) < 0) return nullptr;
  char* buffer;
  Py_ssize_t count = lob_read(lobj->conn, lobj->lob.fd, size, &buffer);
  if (count < 0) return nullptr;
  // Binary mode returns bytes; text mode decodes through the connection's codec.
  PyObject* result = lobj->mode_flags & LOB_MODE_BINARY ? PyBytes_FromStringAndSize(buffer, count)
                                                        : conn_bytes_to_text(lobj->conn, buffer, count);
  // The buffer from lob_read is released with free() once the Python object has been built from
  // it.
  free(buffer);
  return result;
}

PyObject* lobject_write(PyObject* self, PyObject* arg) noexcept {
  lobjectObject* lobj = as_lobj(self);
  PyRef data;
  if (PyBytes_Check(arg)) {
    data = PyRef::borrow(arg);
  } else if (PyUnicode_Check(arg)) {
    // conn is checked before encoding, since the encoding goes through the connection.
    if (!lobj->conn) return tv_raise(InterfaceError, "lobject already closed");
    data = PyRef::steal(conn_text_to_bytes(lobj->conn, arg));  // a codec may run Python code
    if (!data) return nullptr;
  } else {
    return tv_raise(PyExc_TypeError, "lobject.write requires a string; got %s instead", Py_TYPE(arg)->tp_name);
  }
  // The usability check comes after encoding because the codec may run Python code that closes the
  // object or ends the transaction.
  if (check_usable(lobj) < 0) return nullptr;
  Py_ssize_t count = lob_write(lobj->conn, lobj->lob.fd, PyBytes_AS_STRING(data.get()), PyBytes_GET_SIZE(data.get()));
  return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

PyObject* lobject_seek(PyObject* self, PyObject* args) noexcept {
  Py_ssize_t offset;
  int whence = 0;
  if (!PyArg_ParseTuple(args, "n|i", &offset, &whence)) return nullptr;
  lobjectObject* lobj = as_lobj(self);
  if (check_usable(lobj) < 0) return nullptr;
  // Without the 64-bit API, an offset must fit an int; for example, 3000000000 raises
  // NotSupportedError here instead of reaching the server.
  if (!lob_has_64bit_api(lobj->conn) && (offset < INT_MIN || offset > INT_MAX))
    return tv_raise(NotSupportedError,
                    "offset out of range (%ld): server version %d does not support the lobject 64 API",
                    static_cast<long>(offset), lobj->conn->server_version);
  // lob_seek returns the new position, and a negative value means an exception is already set.
  int64_t position = lob_seek(lobj->conn, lobj->lob.fd, offset, whence);
  return position < 0 ? nullptr : PyLong_FromLongLong(position);
}

PyObject* lobject_tell(PyObject* self, PyObject*) noexcept {
  lobjectObject* lobj = as_lobj(self);
  if (check_usable(lobj) < 0) return nullptr;
  int64_t position = lob_tell(lobj->conn, lobj->lob.fd);
  return position < 0 ? nullptr : PyLong_FromLongLong(position);
}

PyObject* lobject_truncate(PyObject* self, PyObject* args) noexcept {
  Py_ssize_t length = 0;
  if (!PyArg_ParseTuple(args, "|n", &length)) return nullptr;
  lobjectObject* lobj = as_lobj(self);
  if (check_usable(lobj) < 0) return nullptr;
  // Only the upper bound is checked against the 32-bit limit; the length otherwise goes to
  // lob_truncate as given.
  if (!lob_has_64bit_api(lobj->conn) && length > INT_MAX)
    return tv_raise(NotSupportedError, "len out of range (%zd): server version %d does not support the lobject 64 API",
                    length, lobj->conn->server_version);
  if (lob_truncate(lobj->conn, lobj->lob.fd, length) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* lobject_close(PyObject* self, PyObject*) noexcept {
  // A descriptor that is already invalid makes close a quiet no-op that returns None.
  if (close_if_valid(as_lobj(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* lobject_unlink(PyObject* self, PyObject*) noexcept {
  lobjectObject* lobj = as_lobj(self);
  if (!lobj->conn) return tv_raise(InterfaceError, "lobject already closed");
  // No open descriptor or transaction check is made here; lob_unlink receives both the descriptor
  // and the oid.
  if (lob_unlink(lobj->conn, &lobj->lob, lobj->oid) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* lobject_export(PyObject* self, PyObject* args) noexcept {
  const char* filename;
  if (!PyArg_ParseTuple(args, "s", &filename)) return nullptr;
  lobjectObject* lobj = as_lobj(self);
  if (!lobj->conn) return tv_raise(InterfaceError, "lobject already closed");
  // Export works from the oid alone, so it needs a transaction but not an open descriptor.
  if (check_in_transaction(lobj->conn) < 0) return nullptr;
  if (lob_export(lobj->conn, lobj->oid, filename) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* lobject_get_closed(PyObject* self, void*) noexcept { return PyBool_FromLong(is_closed(as_lobj(self))); }

PyMethodDef lobject_methods[] = {
    {"read", lobject_read, METH_VARARGS, "read(size=-1) -- Read at most size bytes or to the end of the large object."},
    {"write", lobject_write, METH_O, "write(str) -- Write a string to the large object."},
    {"seek", lobject_seek, METH_VARARGS, "seek(offset, whence=0) -- Set the lobject's current position."},
    {"tell", lobject_tell, METH_NOARGS, "tell() -- Return the lobject's current position."},
    {"truncate", lobject_truncate, METH_VARARGS, "truncate(len=0) -- Truncate large object to given size."},
    {"close", lobject_close, METH_NOARGS, "close() -- Close the lobject."},
    {"unlink", lobject_unlink, METH_NOARGS, "unlink() -- Close and then remove the lobject."},
    {"export", lobject_export, METH_VARARGS, "export(filename) -- Export large object to given file."},
    {nullptr, nullptr, 0, nullptr},
};

// A null mode (construction failed) reads as None through T_STRING.
PyMemberDef lobject_members[] = {
    TV_MEMBER(lobjectObject, "oid", T_UINT, oid, READONLY, "The backend OID associated to this lobject."),
    TV_MEMBER(lobjectObject, "mode", T_STRING, mode, READONLY, "Open mode."),
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef lobject_getsets[] = {
    tv_getset("closed", lobject_get_closed, nullptr, "The if the large object is closed (no file-like methods)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot lobject_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(lobject_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(lobject_repr)},
    {Py_tp_str, reinterpret_cast<void*>(lobject_repr)},
    {Py_tp_doc, const_cast<char*>("A database large object.")},
    {Py_tp_traverse, reinterpret_cast<void*>(lobject_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(lobject_clear)},
    {Py_tp_methods, lobject_methods},
    {Py_tp_members, lobject_members},
    {Py_tp_getset, lobject_getsets},
    {Py_tp_new, reinterpret_cast<void*>(lobject_new)},
    {0, nullptr},
};

// BASETYPE lets lobject factories return subclasses; GC support is needed because the object owns
// its connection.
const TypeSpec lobject_spec = {"torvane2.extensions.lobject", sizeof(lobjectObject),
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, lobject_slots};

}  // namespace

PyTypeObject lobjectType;

int lobject_setup_types(PyObject* module) noexcept {
  return tv_type_add(module, "lobject", &lobjectType, lobject_spec);
}

PyObject* torva_conn_lobject(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"oid", "mode", "new_oid", "new_file", "lobject_factory", nullptr};
  LobOid oid = 0, new_oid = 0;
  const char *mode = nullptr, *new_file = nullptr;
  PyObject* factory = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&zO&zO", const_cast<char**>(kwlist), oid_converter, &oid, &mode,
                                   oid_converter, &new_oid, &new_file, &factory))
    return nullptr;
  auto* conn = reinterpret_cast<connectionObject*>(self);
  // These connection state checks run before any factory code is called.
  if (conn_require(conn, CONN_OPEN | CONN_NOT_ASYNC | CONN_NOT_PREPARED | CONN_NO_WAIT_CALLBACK, "lobject") < 0)
    return nullptr;
  // With no factory, or None, the type itself is called, which lands in lobject_new.
  if (!factory || factory == Py_None) factory = reinterpret_cast<PyObject*>(&lobjectType);
  // new_file is passed only when given, because the "s" format cannot take null. A missing mode is
  // sent as "", which lobject_new parses as reading text.
  PyRef result = PyRef::steal(
      new_file ? PyObject_CallFunction(factory, "OIsIs", self, oid, mode ? mode : "", new_oid, new_file)
               : PyObject_CallFunction(factory, "OIsI", self, oid, mode ? mode : "", new_oid));
  if (!result) return nullptr;
  // A factory result that is not an lobject or a subclass is dropped, and TypeError is raised.
  if (!PyObject_TypeCheck(result.get(), &lobjectType))
    return tv_raise(PyExc_TypeError, "lobject factory must be subclass of torvane2.extensions.lobject");
  return result.release();
}

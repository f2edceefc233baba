// The built-in typecasters: the two constant tables that module setup turns into typecaster
// objects (the first registered by OID in the global string registry, a later row replacing an
// earlier one for a shared OID; the second published only), and the scalar conversions.
#include <cstdint>
#include <cstring>

#include "core/globals.h"
#include "core/pyref.h"
#include "core/records.h"
#include "core/text.h"
#include "typecast/casts.h"
#include "typecast/typecast.h"

namespace {

// One row of a built-in table: name, zero-terminated OIDs, conversion, name of the element
// typecaster (an earlier row) or null.
struct typecast_entry {
  // Also the module attribute name, and the key that a later row's base is looked up by in the
  // module dictionary.
  const char* name;
  // Zero-terminated: typecast_from_entry counts up to the first 0, so 0 itself can never be listed
  // as an OID, and DEFAULT_oids yields an empty tuple.
  const long* values;
  cast_function cast;
  // Must name a row already added to the module, meaning an earlier row of the same table (or of
  // typecast_builtins for the second table); otherwise typecast_from_entry raises "typecast base
  // not found".
  const char* base;
};

// Every OID here is also listed by a later row (LONGINTEGER, INTEGER, FLOAT, DECIMAL), so
// string_types ends up mapping each one to that later typecaster; NUMBER stays reachable as the
// module attribute.
const long NUMBER_oids[] = {20, 23, 21, 701, 700, 1700, 0};
const long LONGINTEGER_oids[] = {20, 0};
const long INTEGER_oids[] = {8100, 23, 21, 0};
const long FLOAT_oids[] = {701, 700, 0};
const long DECIMAL_oids[] = {1700, 0};
// Shared by UNICODE, BYTES and STRING; STRING is registered last, so string_types maps these OIDs
// to STRING, which uses the same conversion as UNICODE.
const long STRING_oids[] = {19, 18, 25, 1042, 1043, 0};
const long BOOLEAN_oids[] = {16, 0};
const long DATETIME_oids[] = {7952, 7954, 1114, 0};
const long DATETIMETZ_oids[] = {1184, 0};
const long TIME_oids[] = {1083, 1266, 0};
const long DATE_oids[] = {7944, 1082, 0};
const long INTERVAL_oids[] = {7950, 704, 1186, 0};
const long BINARY_oids[] = {17, 0};
const long ROWID_oids[] = {26, 0};
const long LONGINTEGERARRAY_oids[] = {1016, 0};
const long INTEGERARRAY_oids[] = {1005, 1006, 1007, 0};
const long FLOATARRAY_oids[] = {1021, 1022, 0};
const long DECIMALARRAY_oids[] = {1231, 0};
// As with STRING_oids, the STRINGARRAY row comes last among its three users and wins in
// string_types.
const long STRINGARRAY_oids[] = {1002, 1003, 1009, 1014, 1015, 0};
const long BOOLEANARRAY_oids[] = {1000, 0};
const long DATETIMEARRAY_oids[] = {1115, 0};
const long DATETIMETZARRAY_oids[] = {1185, 0};
const long TIMEARRAY_oids[] = {1183, 1270, 0};
const long DATEARRAY_oids[] = {1182, 0};
const long INTERVALARRAY_oids[] = {1187, 0};
const long BINARYARRAY_oids[] = {1001, 0};
const long ROWIDARRAY_oids[] = {1028, 1013, 0};
const long UNKNOWN_oids[] = {705, 0};
const long INETARRAY_oids[] = {1041, 0};
const long CIDRARRAY_oids[] = {651, 0};
const long MACADDRARRAY_oids[] = {1040, 0};
// Only the terminator: the DEFAULT typecaster has an empty values tuple and is registered under no
// OID.
const long DEFAULT_oids[] = {0};

// Order matters twice: each array row follows its element row so that its base is found, and for a
// shared OID the last row listed is the one string_types keeps.
const typecast_entry typecast_builtins[] = {
    {"NUMBER", NUMBER_oids, typecast_FLOAT_cast, nullptr},
    {"LONGINTEGER", LONGINTEGER_oids, typecast_INTEGER_cast, nullptr},
    {"INTEGER", INTEGER_oids, typecast_INTEGER_cast, nullptr},
    {"FLOAT", FLOAT_oids, typecast_FLOAT_cast, nullptr},
    {"DECIMAL", DECIMAL_oids, typecast_DECIMAL_cast, nullptr},
    {"UNICODE", STRING_oids, typecast_STRING_cast, nullptr},
    {"BYTES", STRING_oids, typecast_BYTES_cast, nullptr},
    {"STRING", STRING_oids, typecast_STRING_cast, nullptr},
    {"BOOLEAN", BOOLEAN_oids, typecast_BOOLEAN_cast, nullptr},
    {"DATETIME", DATETIME_oids, typecast_PYDATETIME_cast, nullptr},
    {"DATETIMETZ", DATETIMETZ_oids, typecast_PYDATETIMETZ_cast, nullptr},
    {"TIME", TIME_oids, typecast_PYTIME_cast, nullptr},
    {"DATE", DATE_oids, typecast_PYDATE_cast, nullptr},
    {"INTERVAL", INTERVAL_oids, typecast_PYINTERVAL_cast, nullptr},
    {"BINARY", BINARY_oids, typecast_BINARY_cast, nullptr},
    {"ROWID", ROWID_oids, typecast_INTEGER_cast, nullptr},
    {"LONGINTEGERARRAY", LONGINTEGERARRAY_oids, typecast_GENERIC_ARRAY_cast, "LONGINTEGER"},
    {"INTEGERARRAY", INTEGERARRAY_oids, typecast_GENERIC_ARRAY_cast, "INTEGER"},
    {"FLOATARRAY", FLOATARRAY_oids, typecast_GENERIC_ARRAY_cast, "FLOAT"},
    {"DECIMALARRAY", DECIMALARRAY_oids, typecast_GENERIC_ARRAY_cast, "DECIMAL"},
    {"UNICODEARRAY", STRINGARRAY_oids, typecast_GENERIC_ARRAY_cast, "UNICODE"},
    {"BYTESARRAY", STRINGARRAY_oids, typecast_GENERIC_ARRAY_cast, "BYTES"},
    {"STRINGARRAY", STRINGARRAY_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
    {"BOOLEANARRAY", BOOLEANARRAY_oids, typecast_GENERIC_ARRAY_cast, "BOOLEAN"},
    {"DATETIMEARRAY", DATETIMEARRAY_oids, typecast_GENERIC_ARRAY_cast, "DATETIME"},
    {"DATETIMETZARRAY", DATETIMETZARRAY_oids, typecast_GENERIC_ARRAY_cast, "DATETIMETZ"},
    {"TIMEARRAY", TIMEARRAY_oids, typecast_GENERIC_ARRAY_cast, "TIME"},
    {"DATEARRAY", DATEARRAY_oids, typecast_GENERIC_ARRAY_cast, "DATE"},
    {"INTERVALARRAY", INTERVALARRAY_oids, typecast_GENERIC_ARRAY_cast, "INTERVAL"},
    {"BINARYARRAY", BINARYARRAY_oids, typecast_GENERIC_ARRAY_cast, "BINARY"},
    {"ROWIDARRAY", ROWIDARRAY_oids, typecast_GENERIC_ARRAY_cast, "ROWID"},
    {"UNKNOWN", UNKNOWN_oids, typecast_UNKNOWN_cast, nullptr},
    {"INETARRAY", INETARRAY_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
    {"CIDRARRAY", CIDRARRAY_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
    {"MACADDRARRAY", MACADDRARRAY_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
};

// Reuses the OID arrays of the datetime rows, but typecast_init only publishes these as module
// attributes, so lookups by OID still find the typecast_builtins rows.
const typecast_entry typecast_pydatetime[] = {
    {"PYDATETIME", DATETIME_oids, typecast_PYDATETIME_cast, nullptr},
    {"PYDATETIMETZ", DATETIMETZ_oids, typecast_PYDATETIMETZ_cast, nullptr},
    {"PYTIME", TIME_oids, typecast_PYTIME_cast, nullptr},
    {"PYDATE", DATE_oids, typecast_PYDATE_cast, nullptr},
    {"PYINTERVAL", INTERVAL_oids, typecast_PYINTERVAL_cast, nullptr},
    {"PYDATETIMEARRAY", DATETIMEARRAY_oids, typecast_GENERIC_ARRAY_cast, "PYDATETIME"},
    {"PYDATETIMETZARRAY", DATETIMETZARRAY_oids, typecast_GENERIC_ARRAY_cast, "PYDATETIMETZ"},
    {"PYTIMEARRAY", TIMEARRAY_oids, typecast_GENERIC_ARRAY_cast, "PYTIME"},
    {"PYDATEARRAY", DATEARRAY_oids, typecast_GENERIC_ARRAY_cast, "PYDATE"},
    {"PYINTERVALARRAY", INTERVALARRAY_oids, typecast_GENERIC_ARRAY_cast, "PYINTERVAL"},
};

const typecast_entry typecast_default_entry = {"DEFAULT", DEFAULT_oids, typecast_STRING_cast, nullptr};

// The Decimal class, cached once taken in the main interpreter.
PyObject* decimal_type;

// Builds a typecaster from a table row; bases are looked up in the module dictionary.
PyObject* typecast_from_entry(const typecast_entry& row, PyObject* dict) {
  Py_ssize_t n = 0;
  while (row.values[n]) ++n;
  // PyTuple_New starts with empty slots, so an early return below frees a partly filled tuple
  // without touching unset items.
  PyRef values = PyRef::steal(PyTuple_New(n));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* oid = PyLong_FromLong(row.values[i]);
    if (!oid) return nullptr;
    // PyTuple_SET_ITEM steals the new reference, so oid needs no release here.
    PyTuple_SET_ITEM(values.get(), i, oid);
  }
  PyRef name = PyRef::steal(PyUnicode_FromString(row.name));
  if (!name) return nullptr;
  PyObject* base = nullptr;
  if (row.base) {
    // Returns a borrowed reference and reports no error of its own when the key is missing, hence
    // the explicit raise.
    base = PyDict_GetItemString(dict, row.base);
    if (!base) return tv_raise(Error, "typecast base not found: %s", row.base);
  }
  return typecast_new(name.get(), values.get(), row.cast, nullptr, base);
}

// PyModule_AddObject steals a reference only on success, so the extra one taken here is given back
// on failure; the caller keeps its own reference either way.
int add_module_object(PyObject* module, const char* name, PyObject* obj) {
  Py_INCREF(obj);
  if (PyModule_AddObject(module, name, obj) < 0) {
    Py_DECREF(obj);
    return -1;
  }
  return 0;
}

// A zero-terminated copy of a text: on the stack when short, else with the interpreter's
// allocator. Texts holding a zero byte or a non-ASCII byte are refused (ok() is false) so that
// callers parse them through a str instead.
class AsciiText {
 public:
  // A refused text leaves text_ null without an exception; an allocation failure also leaves it
  // null but sets MemoryError, which callers tell apart with PyErr_Occurred().
  AsciiText(const char* s, Py_ssize_t len) noexcept {
    for (Py_ssize_t i = 0; i < len; ++i)
      if (s[i] == '\0' || static_cast<unsigned char>(s[i]) >= 0x80) return;
    // The copy needs len + 1 bytes, so 47 characters still fit in small_ (terminator at index 47)
    // and 48 go to the heap.
    if (len >= static_cast<Py_ssize_t>(sizeof small_)) {
      heap_ = static_cast<char*>(PyMem_Malloc(static_cast<size_t>(len) + 1));
      if (!heap_) {
        PyErr_NoMemory();
        return;
      }
    }
    char* buf = heap_ ? heap_ : small_;
    memcpy(buf, s, static_cast<size_t>(len));
    buf[len] = '\0';
    text_ = buf;
    end_ = buf + len;
  }
  // heap_ is null for stack copies and refused texts; PyMem_Free(nullptr) does nothing.
  ~AsciiText() { PyMem_Free(heap_); }
  // A copy would point text_ into the other object's small_ and free heap_ twice.
  AsciiText(const AsciiText&) = delete;
  AsciiText& operator=(const AsciiText&) = delete;
  bool ok() const noexcept { return text_ != nullptr; }
  char* text() const noexcept { return text_; }
  const char* end() const noexcept { return end_; }

 private:
  char small_[48];
  char* heap_ = nullptr;
  char* text_ = nullptr;
  const char* end_ = nullptr;
};

PyObject* utf8_text(const char* s, Py_ssize_t len) {
  // Non-ASCII bytes are decoded strictly as UTF-8, so invalid sequences raise UnicodeDecodeError.
  return typecast_is_ascii(s, len) ? typecast_ascii_text(s, len) : PyUnicode_DecodeUTF8(s, len, nullptr);
}

// Decimal(text): the class's constructor called straight when calling the class would do no more
// (a class whose instances are initialized as any object's are), sparing the generic call's steps.
PyObject* new_decimal(PyObject* cls, PyObject* text) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // Non-types, types without tp_new, and types with an __init__ of their own go through the
  // ordinary call.
  if (!PyType_Check(cls) || !type->tp_new || type->tp_init != PyBaseObject_Type.tp_init)
    return PyObject_CallOneArg(cls, text);
  PyRef args = PyRef::steal(PyTuple_Pack(1, text));
  // tp_new gets no keyword arguments, as in a one-argument call.
  return args ? type->tp_new(type, args.get(), nullptr) : nullptr;
}

}  // namespace

PyObject* typecast_STRING_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  // A null pointer stands for a NULL value and gives None.
  if (!s) Py_RETURN_NONE;
  // ASCII text reads the same in UTF-8 and Latin-1, the connection encodings decoded in C.
  if ((!ctx->connection || ctx->connection->fast_decoder) && typecast_is_ascii(s, len))
    return typecast_ascii_text(s, len);
  // Non-ASCII text, or any text on a connection without fast_decoder, goes through the
  // connection's own decoding.
  return conn_bytes_to_text(ctx->connection, s, len);
}

PyObject* typecast_UNKNOWN_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  return typecast_STRING_cast(s, len, ctx);
}

PyObject* typecast_BYTES_cast(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (!s) Py_RETURN_NONE;
  // No decoding: the len bytes are copied as they are.
  return PyBytes_FromStringAndSize(s, len);
}

// As int(text, 0): the whole text is parsed, whatever its length.
PyObject* typecast_INTEGER_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (!s) Py_RETURN_NONE;
  long small;
  if (typecast_small_integer(s, len, &small)) return PyLong_FromLong(small);
  // Oracle mode reads small scale-0 NUMERIC columns with this caster; their NaN has no int form.
  if (len == 3 && memcmp(s, "NaN", 3) == 0) return typecast_DECIMAL_cast(s, len, ctx);
  {
    AsciiText text(s, len);
    if (text.ok()) {
      // Base 0, as int(text, 0): prefixes such as 0x and underscores between digits are accepted.
      PyObject* value = PyLong_FromString(text.text(), nullptr, 0);
      // Only ValueError falls through to the str path; MemoryError and the like propagate
      // unchanged.
      if (value || !PyErr_ExceptionMatches(PyExc_ValueError)) return value;
      PyErr_Clear();  // bad input: the str conversion below raises int()'s own error
    }
    // After the clear above no error remains, so an error here can only be AsciiText's
    // MemoryError.
    if (PyErr_Occurred()) return nullptr;
  }
  // Texts holding a zero byte or non-ASCII bytes land here; int() accepts Unicode digits, so "١٢"
  // in UTF-8 gives 12.
  PyRef str = PyRef::steal(utf8_text(s, len));
  if (!str) return nullptr;
  return PyLong_FromUnicodeObject(str.get(), 0);
}

// As float(text): NaN, Infinity and -Infinity give the special values.
PyObject* typecast_FLOAT_cast(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (!s) Py_RETURN_NONE;
  double quick;
  if (typecast_read_double(s, len, &quick)) return PyFloat_FromDouble(quick);
  {
    AsciiText text(s, len);
    // Empty text skips the C parse; float('') below raises ValueError.
    if (text.ok() && len > 0) {
      char* end;
      // With an end pointer, trailing characters stop the parse without an error; failure returns
      // -1.0 with ValueError set, so a genuine "-1" (-1.0, no error) is told apart by
      // PyErr_Occurred(). Overflow gives an infinity, since no overflow exception is passed.
      double d = PyOS_string_to_double(text.text(), &end, nullptr);
      if (d == -1.0 && PyErr_Occurred())
        PyErr_Clear();
      else if (end == text.end())
        return PyFloat_FromDouble(d);
    }
    // As in the integer cast, the only error still set here is AsciiText's MemoryError.
    if (PyErr_Occurred()) return nullptr;
  }
  // Blanks, underscores and bad input: the str conversion decides and raises.
  PyRef str = PyRef::steal(utf8_text(s, len));
  if (!str) return nullptr;
  // float() strips blanks, so " 1.5" (which stops short of text.end()) gives 1.5 here.
  return PyFloat_FromString(str.get());
}

PyObject* typecast_DECIMAL_cast(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (!s) Py_RETURN_NONE;
  PyRef str = PyRef::steal(utf8_text(s, len));
  // Strict UTF-8 decoding, then the Decimal class or the float fallback.
  return str ? typecast_decimal(str.get()) : nullptr;
}

PyObject* typecast_decimal(PyObject* str) noexcept {
  // Only the main interpreter reads or writes decimal_type; any other imports decimal on every
  // call.
  bool main_interp = PyInterpreterState_Get() == PyInterpreterState_Main();
  PyRef cls;
  if (main_interp && decimal_type) {
    cls = PyRef::borrow(decimal_type);
  } else {
    PyRef mod = PyRef::steal(PyImport_ImportModule("decimal"));
    if (mod) cls = PyRef::steal(PyObject_GetAttrString(mod.get(), "Decimal"));
    // The cache holds its own reference for the life of the process.
    if (cls && main_interp) decimal_type = PyRef::borrow(cls.get()).release();
  }
  if (!cls) {
    // If decimal cannot be imported or lacks Decimal, the error is dropped and "1.5" becomes the
    // float 1.5.
    PyErr_Clear();
    return PyFloat_FromString(str);
  }
  return new_decimal(cls.get(), str);
}

PyObject* typecast_BOOLEAN_cast(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (!s) Py_RETURN_NONE;
  if (len > 0) {
    // Only the first character is checked: "true", "t" and "T" all give True.
    if (s[0] == 't' || s[0] == 'T') Py_RETURN_TRUE;
    if (s[0] == 'f' || s[0] == 'F') Py_RETURN_FALSE;
  }
  // Invalid bytes are replaced so the error message can always be built.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(s, len, "replace"));
  if (!text) return nullptr;
  PyErr_Format(InterfaceError, "can't parse boolean: '%U'", text.get());
  return nullptr;
}

int typecast_init(PyObject* module) noexcept {
  string_types = PyDict_New();
  // The module gets its own reference; the global keeps the one from PyDict_New.
  if (!string_types || add_module_object(module, "string_types", string_types) < 0) return -1;
  binary_types = PyDict_New();
  if (!binary_types || add_module_object(module, "binary_types", binary_types) < 0) return -1;

  // Borrowed; each row is added to it before the next row looks up its base.
  PyObject* dict = PyModule_GetDict(module);
  for (const typecast_entry& row : typecast_builtins) {
    PyRef caster = PyRef::steal(typecast_from_entry(row, dict));
    if (!caster) return -1;
    PyObject* values = reinterpret_cast<typecastObject*>(caster.get())->values;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values); ++i)
      if (PyDict_SetItem(string_types, PyTuple_GET_ITEM(values, i), caster.get()) < 0) return -1;
    if (add_module_object(module, row.name, caster.get()) < 0) return -1;
    // Found by its OID array, not by name; BINARYARRAY uses a different array. The global keeps an
    // extra reference.
    if (row.values == BINARY_oids) typecast_binary_default = PyRef::borrow(caster.get()).release();
  }

  // Neither published nor registered by OID; the global owns the new reference.
  typecast_default = typecast_from_entry(typecast_default_entry, dict);
  if (!typecast_default) return -1;

  if (typecast_datetime_init() < 0 || typecast_binary_init() < 0) return -1;

  for (const typecast_entry& row : typecast_pydatetime) {
    PyRef caster = PyRef::steal(typecast_from_entry(row, dict));
    // Bases resolve to earlier PY rows, which are already in the module dictionary.
    if (!caster || add_module_object(module, row.name, caster.get()) < 0) return -1;
  }
  return 0;
}

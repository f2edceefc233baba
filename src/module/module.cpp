// The module entry point: builds _torvane in one fixed sequence (cryptography set-up, types,
// constants, public types, datetime capsule, encodings table, typecasters, adapters, DB-API
// exception classes, SQLSTATE classes). Everything created here lives for the process lifetime.
#include <Python.h>

#include <cstring>

#include "adapters/adapters.h"
#include "connection/connection.h"
#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "cursor/cursor.h"
#include "engine/engine.h"
#include "engine/info.h"
#include "lobject/lobject.h"
#include "module/functions.h"
#include "replication/replication.h"
#include "typecast/typecast.h"

#ifndef TORVANE_PY_VERSION
// Two levels make the version macros expand before # turns them into text, so major 3 and minor 12
// become "3" "." "12". With one level the result would be the macro names themselves.
#define TORVANE_PY_STR2(x) #x
#define TORVANE_PY_STR(x) TORVANE_PY_STR2(x)
#define TORVANE_PY_VERSION TORVANE_PY_STR(PY_MAJOR_VERSION) "." TORVANE_PY_STR(PY_MINOR_VERSION)
#endif

namespace {

// Maps server encoding names to Python codec names, with several names sharing one codec: LATIN1
// and ISO_8859_1 both give iso8859_1. The table is copied into the module's encodings dict, so its
// order does not matter.
const char* const encodings_table[][2] = {
    {"ABC", "cp1258"},
    {"ALT", "cp866"},
    {"BIG5", "big5"},
    {"EUC_CN", "euccn"},
    {"EUC_JIS_2004", "euc_jis_2004"},
    {"EUC_JP", "euc_jp"},
    {"EUC_KR", "euc_kr"},
    {"GB18030", "gb18030"},
    {"GBK", "gbk"},
    {"ISO_8859_1", "iso8859_1"},
    {"ISO_8859_2", "iso8859_2"},
    {"ISO_8859_3", "iso8859_3"},
    {"ISO_8859_5", "iso8859_5"},
    {"ISO_8859_6", "iso8859_6"},
    {"ISO_8859_7", "iso8859_7"},
    {"ISO_8859_8", "iso8859_8"},
    {"ISO_8859_9", "iso8859_9"},
    {"ISO_8859_10", "iso8859_10"},
    {"ISO_8859_13", "iso8859_13"},
    {"ISO_8859_14", "iso8859_14"},
    {"ISO_8859_15", "iso8859_15"},
    {"ISO_8859_16", "iso8859_16"},
    {"JOHAB", "johab"},
    {"KOI8", "koi8_r"},
    {"KOI8R", "koi8_r"},
    {"KOI8U", "koi8_u"},
    {"LATIN1", "iso8859_1"},
    {"LATIN2", "iso8859_2"},
    {"LATIN3", "iso8859_3"},
    {"LATIN4", "iso8859_4"},
    {"LATIN5", "iso8859_9"},
    {"LATIN6", "iso8859_10"},
    {"LATIN7", "iso8859_13"},
    {"LATIN8", "iso8859_14"},
    {"LATIN9", "iso8859_15"},
    {"LATIN10", "iso8859_16"},
    {"Mskanji", "cp932"},
    {"ShiftJIS", "cp932"},
    {"SHIFT_JIS_2004", "shift_jis_2004"},
    {"SJIS", "cp932"},
    {"SQL_ASCII", "ascii"},
    {"TCVN", "cp1258"},
    {"TCVN5712", "cp1258"},
    {"UHC", "cp949"},
    {"UNICODE", "utf_8"},
    {"UTF8", "utf_8"},
    {"VSCII", "cp1258"},
    {"WIN", "cp1251"},
    {"WIN866", "cp866"},
    {"WIN874", "cp874"},
    {"WIN932", "cp932"},
    {"WIN936", "gbk"},
    {"WIN949", "cp949"},
    {"WIN950", "cp950"},
    {"WIN1250", "cp1250"},
    {"WIN1251", "cp1251"},
    {"WIN1252", "cp1252"},
    {"WIN1253", "cp1253"},
    {"WIN1254", "cp1254"},
    {"WIN1255", "cp1255"},
    {"WIN1256", "cp1256"},
    {"WIN1257", "cp1257"},
    {"WIN1258", "cp1258"},
    {"Windows932", "cp932"},
    {"Windows936", "gbk"},
    {"Windows949", "cp949"},
    {"Windows950", "cp950"},
};

// Adds fixed module attributes and stops with -1 at the first failure. apilevel, threadsafety and
// paramstyle are the DB-API module globals, and pyformat is the %(name)s style that
// split_placeholders reads.
int add_constants(PyObject* m) {
  const char* version = TORVANE_VERSION " (dt dec zrt3 ext lo64)(for Python" TORVANE_PY_VERSION
                                        " QuilloraV009R001B0001, compiled on " __DATE__ " " __TIME__
                                        ", commit for *******)";
  if (PyModule_AddStringConstant(m, "__version__", version) < 0) return -1;
  if (PyModule_AddStringConstant(m, "__doc__", "torvane2 Quillora driver") < 0) return -1;
  if (PyModule_AddIntConstant(m, "__libzrt_version__", 120002) < 0) return -1;
  if (PyModule_AddStringConstant(m, "apilevel", "2.0") < 0) return -1;
  if (PyModule_AddIntConstant(m, "threadsafety", 2) < 0) return -1;
  if (PyModule_AddStringConstant(m, "paramstyle", "pyformat") < 0) return -1;
  if (PyModule_AddIntConstant(m, "REPLICATION_PHYSICAL", 12345678) < 0) return -1;
  if (PyModule_AddIntConstant(m, "REPLICATION_LOGICAL", 87654321) < 0) return -1;
  return 0;
}

int datetime_init() {
  PyRef mod = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!mod) return -1;
  // datetime_capi keeps the capsule's C API pointer for the rest of the module. On a failed
  // import, the capsule's own error is replaced with ImportError.
  datetime_capi = PyCapsule_Import("datetime.datetime_CAPI", 0);
  if (!datetime_capi) {
    PyErr_SetString(PyExc_ImportError, "datetime initialization failed");
    return -1;
  }
  return 0;
}

int encodings_init(PyObject* m) {
  encodings = PyDict_New();
  if (!encodings) return -1;
  // PyModule_AddObject steals a reference only on success. The extra reference keeps the global
  // encodings owned either way and is given back on failure.
  Py_INCREF(encodings);
  if (PyModule_AddObject(m, "encodings", encodings) < 0) {
    Py_DECREF(encodings);
    return -1;
  }
  // The dict is filled after it is published; on a failure here the whole module init returns
  // null.
  for (const auto& row : encodings_table) {
    PyRef value = PyRef::steal(PyUnicode_FromString(row[1]));
    if (!value || PyDict_SetItemString(encodings, row[0], value.get()) < 0) return -1;
  }
  return 0;
}

int basic_exceptions_init(PyObject* m) {
  // Error is the static type readied earlier, not a class made by PyErr_NewException. The first
  // loop therefore skips it, and the second loop still publishes it.
  Error = reinterpret_cast<PyObject*>(&errorType);
  for (const ExceptionRow& row : exception_table) {
    if (row.ref == &Error) continue;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return -1;
    PyRef doc = PyRef::steal(PyUnicode_FromString(row.doc));
    if (!doc || PyDict_SetItemString(dict.get(), "__doc__", doc.get()) < 0) return -1;
    // *row.base is read when the row is reached, so a base must come earlier in exception_table or
    // be Error. A null base field means Exception.
    PyObject* base = row.base ? *row.base : PyExc_Exception;
    *row.ref = PyErr_NewException(row.qualname, base, dict.get());
    if (!*row.ref) return -1;
  }
  // torvane2.errors is optional: if it cannot be imported, the error is dropped and the classes
  // are set only on this module.
  PyRef errors_mod = PyRef::steal(PyImport_ImportModule("torvane2.errors"));
  if (!errors_mod) PyErr_Clear();
  for (const ExceptionRow& row : exception_table) {
    // Takes the part after the last dot, so a.b.C gives C.
    const char* shortname = strrchr(row.qualname, '.') + 1;
    // The extra reference is for PyModule_AddObject to steal, while the global keeps its own.
    Py_INCREF(*row.ref);
    if (PyModule_AddObject(m, shortname, *row.ref) < 0) {
      Py_DECREF(*row.ref);
      return -1;
    }
    if (errors_mod && PyObject_SetAttrString(errors_mod.get(), shortname, *row.ref) < 0) return -1;
  }
  return 0;
}

// m_size -1 marks a module that keeps its state in C globals.
PyModuleDef torvane_module = {
    PyModuleDef_HEAD_INIT, "_torvane", nullptr, -1, module_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__torvane(void) {
  // The engine's SSL set-up runs only when Python's ssl module imports. Otherwise the import error
  // is cleared and loading goes on.
  PyRef ssl = PyRef::steal(PyImport_ImportModule("ssl"));
  if (ssl)
    engine_library_init_ssl();
  else
    PyErr_Clear();
  ssl.reset();

  if (typecast_types_ready() < 0) return nullptr;
  if (error_type_ready() < 0) return nullptr;

  null_bytes = PyBytes_FromString("NULL");
  if (!null_bytes) return nullptr;

  // From here m is owned by a PyRef, so each early return below releases the half-built module.
  PyRef m = PyRef::steal(PyModule_Create2(&torvane_module, 1013));
  if (!m) return nullptr;
  if (add_constants(m.get()) < 0) return nullptr;
  // One set-up per subsystem: each readies its types and publishes the public ones.
  if (connection_setup_types(m.get()) < 0) return nullptr;
  if (cursor_setup_types(m.get()) < 0) return nullptr;
  if (replication_setup_types(m.get()) < 0) return nullptr;
  if (engine_setup_types(m.get()) < 0) return nullptr;
  if (diagnostics_setup_type(m.get()) < 0) return nullptr;
  if (adapters_setup_types(m.get()) < 0) return nullptr;
  if (lobject_setup_types(m.get()) < 0) return nullptr;
  if (datetime_init() < 0) return nullptr;
  if (encodings_init(m.get()) < 0) return nullptr;
  if (typecast_init(m.get()) < 0) return nullptr;
  if (adapters_init(m.get()) < 0) return nullptr;
  // The DB-API class globals are assigned only at this step, so sqlstate_base_class must not run
  // before it.
  if (basic_exceptions_init(m.get()) < 0) return nullptr;
  if (sqlstate_errors_init(m.get()) < 0) return nullptr;
  // Ownership of the module passes to the interpreter.
  return m.release();
}

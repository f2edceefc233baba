// Process-wide objects of the _torvane module: the DB-API exception classes, the shared "NULL"
// literal, the encodings table and the datetime interface. All are created once by the module's
// initialization and live for the life of the process.
#pragma once

#include <Python.h>

// Exception classes (owned by the module for the process lifetime).
extern PyObject* Error;  // the native errorType, as an object
extern PyObject* Warning;
extern PyObject* InterfaceError;
extern PyObject* DatabaseError;
extern PyObject* InternalError;
extern PyObject* OperationalError;
extern PyObject* ProgrammingError;
extern PyObject* IntegrityError;
extern PyObject* DataError;
extern PyObject* NotSupportedError;
extern PyObject* QueryCanceledError;
extern PyObject* TransactionRollbackError;

// The DB-API exception classes in creation order (each base before its subclasses): where the
// class is held, its qualified name, its base (null for Exception) and its documentation.
struct ExceptionRow {
  PyObject** ref;
  const char* qualname;
  PyObject** base;
  const char* doc;
};
constexpr int exception_count = 12;
extern const ExceptionRow exception_table[exception_count];

extern PyObject* null_bytes;       // b"NULL", the SQL literal of a null value
extern PyObject* encodings;        // Quillora encoding name -> Python codec name
extern PyObject* sqlstate_errors;  // SQLSTATE code -> exception class
extern void* datetime_capi;        // contents of the "datetime.datetime_CAPI" capsule

// Raises exc with a printf-style message; always returns nullptr so callers can `return` it.
PyObject* tv_raise(PyObject* exc, const char* fmt, ...) noexcept;

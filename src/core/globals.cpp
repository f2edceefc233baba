// The process-wide objects of the extension (exception classes, the NULL literal, the encodings
// table, the datetime interface), created by the module's initialization, and the raise helper.
#include "core/globals.h"

#include <cstdarg>

// Each pointer stays null until the class is stored through the matching ref in exception_table.
PyObject* Error;
PyObject* Warning;
PyObject* InterfaceError;
PyObject* DatabaseError;
PyObject* InternalError;
PyObject* OperationalError;
PyObject* ProgrammingError;
PyObject* IntegrityError;
PyObject* DataError;
PyObject* NotSupportedError;
PyObject* QueryCanceledError;
PyObject* TransactionRollbackError;

PyObject* null_bytes;
PyObject* encodings;
// An untyped pointer; it has meaning only once initialization has filled it.
void* datetime_capi;

// The format codes are those of PyErr_FormatV, so %R and %S take Python objects, as in
// PyUnicode_FromFormat.
PyObject* tv_raise(PyObject* exc, const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  PyErr_FormatV(exc, fmt, ap);
  va_end(ap);
  return nullptr;
}

// The rows hold addresses rather than classes, so the table can be constant while the classes are
// created at run time. A base row must come before any row that names it, because its class must
// already exist; a null base means Exception.
const ExceptionRow exception_table[exception_count] = {
    {&Error, "torvane2.Error", nullptr, "Base class for error exceptions."},
    {&Warning, "torvane2.Warning", nullptr, "A database warning."},
    {&InterfaceError, "torvane2.InterfaceError", &Error, "Error related to the database interface."},
    {&DatabaseError, "torvane2.DatabaseError", &Error, "Error related to the database engine."},
    {&InternalError, "torvane2.InternalError", &DatabaseError, "The database encountered an internal error."},
    {&OperationalError, "torvane2.OperationalError", &DatabaseError,
     "Error related to database operation (disconnect, memory allocation etc)."},
    {&ProgrammingError, "torvane2.ProgrammingError", &DatabaseError,
     "Error related to database programming (SQL error, table not found etc)."},
    {&IntegrityError, "torvane2.IntegrityError", &DatabaseError, "Error related to database integrity."},
    {&DataError, "torvane2.DataError", &DatabaseError, "Error related to problems with the processed data."},
    {&NotSupportedError, "torvane2.NotSupportedError", &DatabaseError,
     "A method or database API was used which is not supported by the database."},
    {&QueryCanceledError, "torvane2.extensions.QueryCanceledError", &OperationalError,
     "Error related to SQL query cancellation."},
    {&TransactionRollbackError, "torvane2.extensions.TransactionRollbackError", &OperationalError,
     "Error causing transaction rollback (deadlocks, serialization failures, etc)."},
};

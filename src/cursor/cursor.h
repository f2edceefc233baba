// The cursor record shared by the cursor, engine, typecast and adapter subsystems, the Column
// type, and the precondition checks of cursor methods.
#pragma once

#include <Python.h>

#include <string>

#include "connection/connection.h"
#include "zrt.h"

struct cursorObject {
  PyObject_HEAD
  connectionObject* connection;  // owned
  unsigned int closed : 1;       // set by close()
  unsigned int no_rows : 1;      // no rows to fetch
  unsigned int withhold : 1;     // named cursor declared WITH HOLD
  unsigned int building_row : 1; // a row is being built from vxres: methods that could free it refuse
  int scrollable;                // -1 server decides, 0 NO SCROLL, 1 SCROLL
  int rowcount;                  // rows of the last statement, -1 unknown
  int columns;                   // columns of the current result
  int arraysize;
  int itersize;
  int rownumber;                 // index of the next row
  int txn_mark;                  // connection's txn_mark when the cursor was set up
  PyObject* description;         // tuple of Column or null
  ZRTResult* vxres;              // current result, owned
  PyObject* statusmessage;
  unsigned int lastrowid;
  PyObject* column_casters;      // tuple: one typecaster per column, or null
  PyObject* typecaster;          // not owned: caster being applied
  PyObject* copyfile;
  Py_ssize_t copysize;
  PyObject* row_factory;
  PyObject* tzinfo_factory;
  PyObject* query;               // bytes of the last statement sent
  PyObject* prepared_query;
  char* name;                    // PyMem, null for an unnamed cursor
  char* quoted_name;             // libzrt allocation (ZRTFreeMemory)
  PyObject* string_types;
  PyObject* binary_types;
  PyObject* weakreflist;
};

// Column: the 7-item description of one result column, plus table oid and column.
struct columnObject {
  PyObject_HEAD
  PyObject* name;
  PyObject* type_code;
  PyObject* display_size;
  PyObject* internal_size;
  PyObject* precision;
  PyObject* scale;
  PyObject* null_ok;
  PyObject* table_oid;
  PyObject* table_column;
};

extern PyTypeObject cursorType;
extern PyTypeObject columnType;

// Clears the result state left by a statement without rows (run first by every fetch).
void curs_prefetch(cursorObject* curs) noexcept;

// Statement bytes for a query given as str, bytes or torvane2.sql.Composable; new reference or
// null (ProgrammingError "can't execute an empty query" for a false query).
PyObject* curs_validate_sql_basic(cursorObject* curs, PyObject* query) noexcept;
// Interpolates vars, wraps a named cursor's statement in DECLARE, and sends it; 0 or -1.
int _torva_curs_execute(cursorObject* curs, PyObject* query, PyObject* vars, int async, int count_only) noexcept;

// Precondition checks shared by the cursor methods; each returns -1 with the exception set.
int curs_check_connection(cursorObject* curs) noexcept;            // the cursor has a connection
int curs_check_closed(cursorObject* curs) noexcept;                // cursor or connection closed, or row underway
int curs_check_building_row(cursorObject* curs) noexcept;          // a row factory or typecaster is running
int curs_check_async_owner(cursorObject* curs, const char* what) noexcept;  // async query underway
int curs_check_async(cursorObject* curs, const char* what) noexcept;        // asynchronous connection
int curs_check_tpc(cursorObject* curs, const char* what) noexcept;          // prepared two-phase txn
int curs_check_named_valid(cursorObject* curs) noexcept;           // named cursor's transaction ended
// Checks the connection's status as zrt_execute does before sending.
int curs_check_conn_status(cursorObject* curs) noexcept;
// Sends a command on the cursor's own statement path (FETCH, MOVE, CLOSE, the existence check)
// after the connection-status check; the cursor then holds its result. 0 or -1.
int curs_send_command(cursorObject* curs, const std::string& command, int skip_begin) noexcept;

// Method tables contributed by the cursor's source files.
extern PyMethodDef cursor_exec_methods[];
extern PyMethodDef cursor_fetch_methods[];
PyObject* curs_next(PyObject* self) noexcept;

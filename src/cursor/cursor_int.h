// Declarations shared by the cursor's own sources: the statement steps, the precondition checks of
// cursor methods, and the methods listed in the type's tables (cursor_type.cpp).
#pragma once

#include <Python.h>

#include <string>

#include "core/records.h"

inline cursorObject* as_curs(PyObject* self) noexcept { return reinterpret_cast<cursorObject*>(self); }

// Clears the result state left by a statement without rows (run first by every fetch).
void curs_prefetch(cursorObject* curs) noexcept;

// Statement bytes for a query given as str, bytes or torvane2.sql.Composable; new reference or
// null (ProgrammingError "can't execute an empty query" for a false query).
PyObject* curs_validate_sql_basic(cursorObject* curs, PyObject* query) noexcept;
// The statement bytes with the parameters merged in (unchanged without parameters); new reference
// or null. `backslash_quotes` as curs_backslash_quotes gives it (read now when not given).
PyObject* curs_interpolate(cursorObject* curs, PyObject* statement, PyObject* vars) noexcept;
PyObject* curs_interpolate(cursorObject* curs, PyObject* statement, PyObject* vars, bool backslash_quotes) noexcept;
// Interpolates vars, wraps a named cursor's statement in DECLARE, and sends it; 0 or -1.
int _torva_curs_execute(cursorObject* curs, PyObject* query, PyObject* vars, int async, int count_only) noexcept;

// The outline of a statement text, over the lexer (cursor_exec.cpp). `backslash_quotes` as
// curs_backslash_quotes gives it.
// Past the spaces and comments from q[i].
Py_ssize_t sql_skip_blank(const char* q, Py_ssize_t len, Py_ssize_t i) noexcept;
// Whether the word at q[i] is `keyword` (given in capitals, matched in any case).
bool sql_keyword_at(const char* q, Py_ssize_t len, Py_ssize_t i, const char* keyword) noexcept;
// The ';' that ends the command going on at q[i] (len when none does): the first outside the
// quoted parts and comments.
Py_ssize_t sql_statement_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool backslash_quotes) noexcept;

// Precondition checks shared by the cursor methods; each returns -1 with the exception set.
int curs_check_connection(cursorObject* curs) noexcept;    // the cursor has a connection
int curs_check_closed(cursorObject* curs) noexcept;        // cursor or connection closed, or row underway
int curs_check_building_row(cursorObject* curs) noexcept;  // a row factory or typecaster is running
int curs_check_async_owner(cursorObject* curs, const char* what) noexcept;  // async query underway
int curs_check_async(cursorObject* curs, const char* what) noexcept;        // asynchronous connection
int curs_check_tpc(cursorObject* curs, const char* what) noexcept;          // prepared two-phase txn
int curs_check_named_valid(cursorObject* curs) noexcept;                    // named cursor's transaction ended
// Sends a command on the cursor's own statement path (FETCH, MOVE, CLOSE, the existence check);
// the cursor then holds its result. 0 or -1.
int curs_send_command(cursorObject* curs, const std::string& command, int skip_begin) noexcept;

// Methods (cursor_exec.cpp, cursor_fetch.cpp, interpolate.cpp).
PyObject* curs_execute(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* curs_executemany(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* curs_callproc(PyObject* self, PyObject* args) noexcept;
PyObject* curs_prepare(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* curs_mogrify(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* curs_fetchone(PyObject* self, PyObject*) noexcept;
PyObject* curs_fetchmany(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* curs_fetchall(PyObject* self, PyObject*) noexcept;
PyObject* curs_next(PyObject* self) noexcept;
// COPY methods (cursor_copy.cpp).
PyObject* curs_copy_from(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* curs_copy_to(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* curs_copy_expert(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

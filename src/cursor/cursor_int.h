// Declarations shared by the cursor's own sources: the statement steps, the precondition checks of
// cursor methods, and the methods listed in the type's tables (cursor_type.cpp).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "cursor/cursor.h"
#include "engine/outcome.h"
#include "engine/require.h"
#include "typecast/typecast.h"

struct StatementTemplate;

inline cursorObject* as_curs(PyObject* self) noexcept { return reinterpret_cast<cursorObject*>(self); }

// The context of the conversions of the cursor's values: its connection and its tzinfo_factory,
// typecaster and string_types fields.
inline CastContext curs_cast_context(cursorObject* curs) noexcept {
  return CastContext{reinterpret_cast<PyObject*>(curs), curs->connection, &curs->tzinfo_factory, &curs->typecaster,
                     &curs->string_types};
}

// Statements and their outcomes (cursor_result.cpp).
// Clears the cursor's result state: no rows, unknown row count, no description or typecasters.
void curs_reset_result_state(cursorObject* curs) noexcept;
// The description of the last result with rows (built when first read), or None; new reference or
// nullptr.
PyObject* curs_description(cursorObject* curs) noexcept;
// Frees what the description is built from (the deallocator).
void curs_free_description_source(cursorObject* curs) noexcept;
// Runs query on the cursor's connection (after the implicit BEGIN unless skip_begin) and turns its
// outcome into cursor state; with async the statement is only sent, and its outcome reaches the
// cursor through poll(). A COPY the statement starts moves its data through `file` (read() is
// given `size`); without a file it is refused. 0 (sent, or no result), 1, or -1 with an exception.
int curs_run_statement(cursorObject* curs, const char* query, int async, int count_only, int skip_begin,
                       PyObject* file = nullptr, Py_ssize_t size = 0) noexcept;
// Runs the statement (bytes) merged from `tmpl` as curs_run_statement does, asking for its rows in
// binary when the template's last run showed that they can come so, and remembers its column types
// for the next run.
int curs_run_template(cursorObject* curs, const StatementTemplate& tmpl, PyObject* statement, int async,
                      int count_only) noexcept;
// Hands the results of executemany's pipelined statements to the cursor in order, as one-by-one
// execution would (each failure raised with its own class, the exchange's own failure last), adding
// each row count to *total (-1 once one is unknown); with `kept`, the rows of the statements that
// return rows are kept there (curs_keep_rows). 0 or -1.
int curs_take_pipeline(cursorObject* curs, PyObject* const* statements, PipelineOutcome& outcome, long* total,
                       ZrtResultRef* kept = nullptr) noexcept;
// Adds the rows of `result` (taken) to those kept in *kept (the first result kept becomes it), and
// makes its command status the cursor's; 0, or -1 with NotSupportedError (the columns differ from the
// first result's) or MemoryError.
int curs_keep_rows(cursorObject* curs, ZrtResultRef* kept, ZrtResultRef& result) noexcept;
// The same for a result as the cursor holds it: the rows of a compacted result are put back into the
// client library's result first.
int curs_keep_rows(cursorObject* curs, ZrtResultRef* kept, OwnedResult& result) noexcept;
// Makes `result` the cursor's current result, whose rows the fetch methods read (the status message
// stays); 0 or -1.
int curs_take_rows(cursorObject* curs, ZrtResultRef result) noexcept;
// The cursor's `query`: the bytes of its last statement, made now when executemany left what makes
// them (a new reference, None when there is none), or nullptr.
PyObject* curs_query_text(cursorObject* curs) noexcept;
// Adds one statement's row count to executemany's running total: -1 once any count is unknown.
inline void add_rowcount(long* total, int rowcount) noexcept {
  if (*total != -1) *total = rowcount == -1 ? -1 : *total + rowcount;
}
// Installs the cursor's callbacks in the lower layers: the receiver of asynchronous outcomes
// (engine) and the conversion context of a cursor given from Python (typecast).
void curs_install_callbacks() noexcept;

// Takes a statement's result from `outcome` (the cursor's previous result is freed) and turns it into
// cursor state: 0 for no result, 1, or -1 with the exception set.
int curs_take_outcome(cursorObject* curs, StatementOutcome& outcome, int count_only) noexcept;

// Clears the result state left by a statement without rows (run first by every fetch).
void curs_prefetch(cursorObject* curs) noexcept;
// Builds the next `count` rows of the cursor's result (count > 0, all within it); new list or null.
PyObject* curs_build_rows(cursorObject* curs, Py_ssize_t count) noexcept;

// Streamed rows (cursor_stream.cpp): a cursor made with stream=True reads the rows of its statement
// a batch (itersize rows) at a time, while the server still sends the rest. vxres holds the current
// batch, rownumber and rowcount count within it, stream_start counts the rows of the batches before.
// Runs query with its rows streamed; returns once the first row or the statement's end arrives. 0
// (no result), 1, or -1 with an exception.
int curs_stream_execute(cursorObject* curs, const char* query) noexcept;
// Once the batch's rows are all read: reads the next batch, or raises the failure met after the last
// row. 0 (with no row left when the rows have ended), or -1. Does nothing for a cursor not streamed.
int curs_stream_refill(cursorObject* curs) noexcept;
// fetchmany(size) and fetchall (size < 0) of a streamed cursor: rows across batches. The failure
// met after the last row is raised by fetchall, and by the fetchmany that finds no row before it.
// New list or null.
PyObject* curs_stream_fetch(cursorObject* curs, long size) noexcept;
// scroll() of a streamed cursor: forward only, reading the rows passed over. None or null.
PyObject* curs_stream_scroll(cursorObject* curs, long value, bool absolute) noexcept;
// Ends the streamed statement of a cursor that is closed or freed; never raises (an exception
// already set is kept).
void curs_stream_end(cursorObject* curs) noexcept;
// The rowcount and rownumber the cursor shows: across batches for a streamed cursor (rowcount is -1
// until the end of the rows has been read and every row given).
long curs_shown_rowcount(const cursorObject* curs) noexcept;
long curs_shown_rownumber(const cursorObject* curs) noexcept;

// Statement bytes for a query given as str, bytes or torvane2.sql.Composable; new reference or
// null (ProgrammingError "can't execute an empty query" for a false query).
PyObject* curs_validate_sql_basic(cursorObject* curs, PyObject* query) noexcept;
// The statement bytes with the parameters merged in (unchanged without parameters), the statement
// read as `style` says (curs_quoting); new reference or null.
PyObject* curs_interpolate(cursorObject* curs, PyObject* statement, PyObject* vars, const QuotingStyle& style) noexcept;
// The client library would silently cut a statement at a NUL byte: ValueError; 0 or -1.
int curs_check_no_nul(PyObject* statement) noexcept;
// Interpolates vars, wraps a named cursor's statement in DECLARE, and sends it; 0 or -1.
int curs_execute_query(cursorObject* curs, PyObject* query, PyObject* vars, int async, int count_only) noexcept;

// What a cursor method needs of the cursor, besides what it needs of the connection (the CONN_
// needs of engine/require.h, which may be given here too). curs_require checks the cursor's own
// state first, then the connection's needs, then those of a named cursor, each group in the order
// of its list.
enum CursNeed : unsigned {
  // InterfaceError "the cursor cannot be used while it builds a row": a row factory or typecaster runs.
  CURS_NOT_BUILDING_ROW = 1u << 16,
  // InterfaceError "cursor already closed" when the cursor or its connection is closed; implies
  // CURS_NOT_BUILDING_ROW.
  CURS_OPEN = 1u << 17,
  // A named cursor runs one statement: ProgrammingError "can't call .%s() on named cursors more than once".
  CURS_NAMED_ONCE = 1u << 18,
  // ProgrammingError "can't use a named cursor outside of transactions" (in autocommit, without WITH HOLD).
  CURS_NAMED_IN_TRANSACTION = 1u << 19,
  // ProgrammingError "named cursor isn't valid anymore": its transaction ended (without WITH HOLD).
  CURS_NAMED_VALID = 1u << 20,
  // ProgrammingError "can't call .%s() on named cursors".
  CURS_UNNAMED = 1u << 21,
};
// What reading rows needs: a named cursor reads them from the server.
inline unsigned curs_read_needs(const cursorObject* curs) noexcept {
  return curs->name ? CURS_OPEN | CONN_NO_ASYNC_QUERY | CONN_NOT_PREPARED | CURS_NAMED_VALID : CURS_OPEN;
}
// 0 when the cursor meets every need, else -1 with the exception of the first it fails. Any need
// but CURS_NOT_BUILDING_ROW first refuses a cursor without a connection: InterfaceError "the cursor
// has no connection". The messages with "can't" carry the cursor in the exception's `cursor`.
int curs_require(cursorObject* curs, unsigned needs, const char* method) noexcept;
// Sends a command on the cursor's own statement path (FETCH, MOVE, CLOSE, the existence check);
// the cursor then holds its result. 0 or -1.
int curs_send_command(cursorObject* curs, const std::string& command, int skip_begin) noexcept;

// Methods (cursor_exec.cpp, executemany.cpp, cursor_fetch.cpp, interpolate.cpp).
PyObject* curs_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
// _execute_idle(query, vars, other, timeout): execute() of an asynchronous connection whose send
// then takes the first poll() step as the connection's _poll_idle(other, timeout) takes it, under
// the same session lock; that step's POLL_* value, or None when only the statement was sent (Python
// code ran to make it, and the event loop may have work).
PyObject* curs_execute_idle(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* curs_executemany(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
// executemany of an asynchronous connection, one exchange at a time: _start_many(query) returns
// what the call keeps across them (a capsule; in autocommit every set runs on its own, without
// it); _send_many(kept, sets, start) sends the sets of the list from `start` (a page at most) in
// one pipelined exchange, apart from the prepared statement or merged into it, and returns how
// many, or 0 for the exchange that learns the parameter types first, or None when the set at
// `start` runs on its own (the sets of the list after a page sent are made into the next page
// while the server runs it: a call that starts there sends that one); _send_many(kept, sets, start,
// True) sends that next page into the pipeline of the page under way, before its answers are read,
// and returns how many sets, or None when it cannot go so; once poll() has read an exchange,
// _take_many(kept) hands its outcome to the cursor and returns the sets' total row count (the
// exchanges are taken in the order they were sent).
PyObject* curs_start_many(PyObject* self, PyObject* query) noexcept;
PyObject* curs_send_many(PyObject* self, PyObject* args) noexcept;
PyObject* curs_take_many(PyObject* self, PyObject* kept) noexcept;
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
PyObject* curs_copy_get(PyObject* self, PyObject*) noexcept;
PyObject* curs_copy_put(PyObject* self, PyObject* data) noexcept;
PyObject* curs_copy_end(PyObject* self, PyObject* args) noexcept;
// What the value formatting of executemany and copy_records share (executemany.cpp): the `bytes`
// low bytes of v, big-endian; repr(v) of a finite float; the days from 2000-01-01 to a date.
void put_be(std::string& data, uint64_t v, int bytes) noexcept;
void append_float_repr(std::string& data, double v) noexcept;
int64_t days_since_2000(int y, int m, int d) noexcept;
PyObject* curs_copy_records(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* curs_copy_records_reader(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
// The statements of copy_records, after the checks every COPY method makes, with the table and
// column names (a tuple, or null) checked as copy_from checks them: "COPY table (columns) FROM
// stdin" in the text format (returned: new bytes, or null), the same in the binary format, and the
// query of the columns' type oids, one row per column in their order.
PyObject* curs_copy_records_statements(cursorObject* curs, const char* table, PyObject* columns, std::string& binary,
                                       std::string& types) noexcept;

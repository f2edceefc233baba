// Streamed cursors (connection.cursor(stream=True)): execute() sends the statement in single-row
// mode and returns once its first row arrives; the fetches then read the rows a batch of itersize at
// a time while the server still sends the rest, so memory holds one batch however many rows come.
// Until the last row is read the statement holds the session: the connection refuses every other
// statement (CONN_NOT_STREAMING), and closing the cursor ends the statement (drained when few rows
// remain, else cancelled).
#include <Python.h>

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/cursor_int.h"
#include "engine/engine.h"

namespace {

PyObject* as_object(cursorObject* curs) { return reinterpret_cast<PyObject*>(curs); }

// Keeps the failure that ended the streamed rows, raised once the rows before it are read; 0 or -1
// when the failure could not be made.
int keep_failure(cursorObject* curs, SessionError& error) {
  raise_session_error(curs->connection, as_object(curs), error);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Py_XSETREF(curs->stream_error, value);
  return value ? 0 : -1;
}

// The statement's end, read with the last rows: its command status, or its failure kept.
int take_end(cursorObject* curs, StatementOutcome& end) {
  curs->streaming = 0;
  if (end.error) return keep_failure(curs, end.error);
  if (!end.result) return 0;
  PyObject* message = chars_to_text(ResultView(end.result).command_status(), curs->connection->codec_decoder);
  if (!message) return -1;
  Py_XSETREF(curs->statusmessage, message);
  return 0;
}

// Reads the next batch into the cursor once the current one is read. The batch replaces the
// current result: the description and the column casters stay those of the statement.
int next_batch(cursorObject* curs) {
  if (curs_require(curs, CURS_OPEN, "fetch") < 0) return -1;
  StreamBatch batch;
  engine_stream_read(curs->connection, std::max(curs->itersize, 1), batch);
  if (batch.rows) {
    curs->stream_start += curs->rowcount;
    curs->vxres = std::move(batch.rows);
    curs->rownumber = 0;
    curs->rowcount = ResultView(curs->vxres).rows();
  }
  return batch.ended ? take_end(curs, batch.final) : 0;
}

// Raises the failure that ended the rows; the cursor is then left as a failed execute() leaves it,
// without a result. 0 when there is none.
int raise_failure(cursorObject* curs) {
  if (!curs->stream_error) return 0;
  PyRef failure = PyRef::steal(std::exchange(curs->stream_error, nullptr));
  curs->vxres.reset();
  curs_reset_result_state(curs);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.get())), failure.get());
  return -1;
}

}  // namespace

int curs_stream_execute(cursorObject* curs, const char* query) noexcept {
  if (conn_require(curs->connection, CONN_NO_WAIT_CALLBACK, "streaming") < 0) return -1;
  StreamBatch batch;
  if (engine_stream_start(curs->connection, query, as_object(curs), batch) < 0) return -1;
  StatementOutcome& end = batch.final;
  if (!batch.rows) {
    // No row: the statement's result is taken as a plain cursor takes it.
    if (end.error && !end.result) end.result = std::move(end.error.result);
    const int taken = curs_take_outcome(curs, end, 0);
    if (taken < 0 || !end.error) return taken;
    return raise_session_error(curs->connection, as_object(curs), end.error);
  }
  StatementOutcome first;
  first.result = std::move(batch.rows);
  int rv = curs_take_outcome(curs, first, 0);
  curs->streamed = 1;
  curs->streaming = !batch.ended;
  if (rv >= 0 && batch.ended) rv = take_end(curs, end) < 0 ? -1 : 1;
  // Without its description the cursor cannot read the rows: they are dropped.
  if (rv < 0) curs_stream_end(curs);
  return rv;
}

int curs_stream_refill(cursorObject* curs) noexcept {
  if (!curs->streamed) return 0;
  if (curs->streaming && next_batch(curs) < 0) return -1;
  return curs->rownumber < curs->rowcount ? 0 : raise_failure(curs);
}

PyObject* curs_stream_fetch(cursorObject* curs, long size) noexcept {
  PyRef rows = PyRef::steal(PyList_New(0));
  if (!rows) return nullptr;
  while (size < 0 || PyList_GET_SIZE(rows.get()) < size) {
    if (curs->rownumber >= curs->rowcount) {
      if (curs->streaming && next_batch(curs) < 0) return nullptr;
      if (curs->rownumber >= curs->rowcount) {
        // fetchmany gives the rows before the failure and the next fetch raises it; fetchall, which
        // has no next fetch, raises it at once.
        if ((size < 0 || PyList_GET_SIZE(rows.get()) == 0) && raise_failure(curs) < 0) return nullptr;
        break;
      }
    }
    Py_ssize_t count = curs->rowcount - curs->rownumber;
    if (size >= 0) count = std::min(count, static_cast<Py_ssize_t>(size) - PyList_GET_SIZE(rows.get()));
    PyRef part = PyRef::steal(curs_build_rows(curs, count));
    if (!part) return nullptr;
    if (PyList_GET_SIZE(rows.get()) == 0)
      rows = std::move(part);
    else if (PyList_SetSlice(rows.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, part.get()) < 0)
      return nullptr;
  }
  return rows.release();
}

PyObject* curs_stream_scroll(cursorObject* curs, long value, bool absolute) noexcept {
  const long target = absolute ? value : curs_shown_rownumber(curs) + value;
  if (target < curs_shown_rownumber(curs)) {
    raise_with_cursor(ProgrammingError, as_object(curs), curs->connection,
                      "a streaming cursor cannot scroll backwards: its rows are read once");
    return nullptr;
  }
  // The rows passed over are read and dropped; the destination must be a row.
  for (;;) {
    const long skip = std::min<long>(target - curs_shown_rownumber(curs), curs->rowcount - curs->rownumber);
    curs->rownumber += static_cast<int>(skip);
    if (curs->rownumber < curs->rowcount) Py_RETURN_NONE;
    if (!curs->streaming) break;
    if (next_batch(curs) < 0) return nullptr;
  }
  raise_with_cursor(ProgrammingError, as_object(curs), curs->connection, "scroll destination out of bounds");
  return nullptr;
}

void curs_stream_end(cursorObject* curs) noexcept {
  if (!curs->streaming) return;
  curs->streaming = 0;
  connectionObject* conn = curs->connection;
  if (!conn || conn->stream_owner != as_object(curs)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  engine_stream_end(conn, std::max(curs->itersize, 1));
  PyErr_Clear();  // a server message handler's error: the rows are dropped all the same
  PyErr_Restore(type, value, tb);
}

long curs_shown_rowcount(const cursorObject* curs) noexcept {
  if (!curs->streamed) return curs->rowcount;
  if (curs->streaming || curs->rownumber < curs->rowcount || curs->stream_error) return -1;
  return static_cast<long>(curs->stream_start) + curs->rowcount;
}

long curs_shown_rownumber(const cursorObject* curs) noexcept {
  return curs->streamed ? static_cast<long>(curs->stream_start) + curs->rownumber : curs->rownumber;
}

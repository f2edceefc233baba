// Statement execution: sends statement texts through libzrt under the session lock, hands the
// result to the cursor, and turns it into cursor state (row count, OID, status message,
// description and column typecasters) once the lock is released.
#include <cstdlib>
#include <cstring>

#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "log/mylog.h"
#include "typecast/typecast.h"

namespace {

void free_curs_result(cursorObject* curs) {
  if (curs->vxres) ZRTResultFree(curs->vxres);
  curs->vxres = nullptr;
}

}  // namespace

void curs_reset_result_state(cursorObject* curs) noexcept {
  curs->no_rows = 1;
  curs->rowcount = -1;
  curs->rownumber = 0;
  Py_CLEAR(curs->description);
  Py_CLEAR(curs->column_casters);
}

namespace {

void read_rowcount(cursorObject* curs) { curs->rowcount = result_rowcount(curs->vxres); }

// The typecaster for one column, with the oracle-mode redirection of small integral NUMERICs.
PyObject* column_cast(cursorObject* curs, const ZRTResult* res, int i) {
  ZRTOid oid = ZRTResultGetColumnType(res, i);
  if (curs->connection->database_mode == DATABASE_MODE_ORACLE && oid == 1700) {
    int m = ZRTResultGetColumnModifier(res, i);
    if (m > 0) m -= 4;
    int precision = (m >> 16) & 0xFFFF, scale = m & 0xFFFF;
    TVLOG(TVLOG_DEBUG5, "INFO", "precision--%d, scale--%d.\n", precision, scale);
    if (precision <= 18 && scale == 0) oid = 23;
  }
  PyRef key = PyRef::steal(PyLong_FromUnsignedLong(oid));
  if (!key) return nullptr;
  PyObject* cast = curs_get_cast(curs, key.get());
  if (!cast) return nullptr;
  if (cast == typecast_binary_default && ZRTResultIsBinary(res, i)) cast = typecast_default;
  Py_INCREF(cast);
  return cast;
}

// Builds the description and the column typecasters from the cursor's own result: no mutex is
// needed (the result is not shared with the client library), and Python code may run here.
int fetch_tuples(cursorObject* curs) {
  connectionObject* conn = curs->connection;
  int n = ZRTResultGetColumnCount(curs->vxres);
  curs->no_rows = 0;
  Py_CLEAR(curs->description);
  Py_CLEAR(curs->column_casters);
  PyRef description = PyRef::steal(PyTuple_New(n));
  PyRef casters = PyRef::steal(PyTuple_New(n));
  int outcome = description && casters ? 0 : -1;
  curs->columns = n;
  for (int i = 0; outcome == 0 && i < n; ++i) {
    PyObject* column = column_from_result(conn, curs->vxres, i);
    PyObject* cast = column ? column_cast(curs, curs->vxres, i) : nullptr;
    if (!column || !cast) {
      Py_XDECREF(column);
      outcome = -1;
      break;
    }
    PyTuple_SET_ITEM(description.get(), i, column);
    PyTuple_SET_ITEM(casters.get(), i, cast);
  }
  if (outcome == 0) {
    curs->description = description.release();
    curs->column_casters = casters.release();
  }
  return outcome;
}

// The status dispatch of a statement result held by the cursor; 1 on success, -1 on failure.
// `error` holds what the session lock recorded about a failed result; `copy` what the transfer of
// a COPY the statement started left behind.
int handle_result(cursorObject* curs, int count_only, SessionError& error, CopyTransfer& copy) {
  connectionObject* conn = curs->connection;
  int status = ZRTResultGetStatus(curs->vxres);
  PyObject* message = chars_to_text(ZRTResultGetCommandStatus(curs->vxres), conn->codec_decoder);
  if (!message) return -1;
  Py_XSETREF(curs->statusmessage, message);
  switch (status) {
    case ZRT_EMPTY_QUERY:
      PyErr_SetString(ProgrammingError, "can't execute an empty query");
      free_curs_result(curs);
      return -1;
    case ZRT_COMMAND_OK:
      read_rowcount(curs);
      curs->lastrowid = ZRTResultGetInsertOid(curs->vxres);
      free_curs_result(curs);
      return 1;
    case ZRT_TUPLES_OK:
      if (count_only) {
        read_rowcount(curs);
        free_curs_result(curs);
        return 1;
      }
      curs->rowcount = ZRTResultGetRowCount(curs->vxres);
      if (fetch_tuples(curs) < 0) return -1;
      return 1;
    case ZRT_COPY_OUT:
    case ZRT_COPY_IN:
      free_curs_result(curs);
      if (!copy.status) {
        // A COPY whose result was received outside a statement run here: it is transferred now.
        SessionLock s(conn);
        copy_transfer(s, curs, status, copy);
      }
      return copy_complete(curs, copy);
    case ZRT_BAD_RESPONSE:
    case ZRT_NONFATAL_ERROR:
    case ZRT_FATAL_ERROR:
      error.result.reset(std::exchange(curs->vxres, nullptr));
      return raise_session_error(conn, curs, error);
    case ZRT_COPY_BOTH: curs->rowcount = -1; return 1;
    default:
      tv_raise(NotSupportedError, "got server response with unsupported status %s", ZRTResultStatusName(status));
      free_curs_result(curs);
      return -1;
  }
}

}  // namespace

int result_rowcount(const ZRTResult* res) noexcept {
  const char* count = ZRTResultGetAffectedCount(res);
  return count && *count ? static_cast<int>(strtol(count, nullptr, 10)) : -1;
}

int curs_take_result(cursorObject* curs, ZRTResult* res, int count_only) noexcept {
  free_curs_result(curs);
  curs->vxres = res;
  curs_reset_result_state(curs);
  if (!res) return 0;
  SessionError error;
  CopyTransfer copy;
  return handle_result(curs, count_only, error, copy) < 0 ? -1 : 1;
}

PyObject* column_from_result(connectionObject* conn, const ZRTResult* res, int i) noexcept {
  ZRTOid oid = ZRTResultGetColumnType(res, i);
  int size = ZRTResultGetColumnSize(res, i);
  int m = ZRTResultGetColumnModifier(res, i);
  ZRTOid table = ZRTResultGetColumnTable(res, i);
  int tcol = ZRTResultGetColumnTableColumn(res, i);
  PyRef column = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&columnType)));
  if (!column) return nullptr;
  auto* c = reinterpret_cast<columnObject*>(column.get());
  if (!(c->type_code = PyLong_FromUnsignedLong(oid))) return nullptr;
  Py_XSETREF(c->name, chars_to_text(ZRTResultGetColumnName(res, i), conn ? conn->codec_decoder : nullptr));
  if (!c->name) return nullptr;
  if (m > 0) m -= 4;
  long internal = size;
  if (size == -1) internal = oid == 1700 ? (m >> 16) : m;
  Py_XSETREF(c->internal_size, PyLong_FromLong(internal));
  if (!c->internal_size) return nullptr;
  if (oid == 1700) {
    Py_XSETREF(c->precision, PyLong_FromLong((m >> 16) & 0xFFFF));
    Py_XSETREF(c->scale, PyLong_FromLong(m & 0xFFFF));
    if (!c->precision || !c->scale) return nullptr;
  }
  if (table != 0) {
    Py_XSETREF(c->table_oid, PyLong_FromUnsignedLong(table));
    if (!c->table_oid) return nullptr;
  }
  if (tcol > 0) {
    Py_XSETREF(c->table_column, PyLong_FromLong(tcol));
    if (!c->table_column) return nullptr;
  }
  return column.release();
}

namespace {

int zrt_execute_blocking(cursorObject* curs, const char* query, int count_only, int skip_begin) {
  connectionObject* conn = curs->connection;
  free_curs_result(curs);
  SessionError error;
  CopyTransfer copy;
  ZRTResult* res = nullptr;
  bool sent = false;
  {
    SessionLock s(conn);
    if (ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK) {
      // Broken, closed by another thread while this one waited, or kept by this thread's COPY.
      s.fail(error, nullptr);
    } else if (skip_begin || begin_transaction(s, error) == 0) {
      sent = true;
      res = session_execute(s, query);
      int status = ZRTResultGetStatus(res);
      if (!res) {
        s.fail(error, nullptr);
      } else if (is_error_status(status)) {
        s.fail(error, res);
        res = nullptr;
      } else if (status == ZRT_COPY_OUT || status == ZRT_COPY_IN) {
        copy_transfer(s, curs, status, copy);
      }
      conn_notifies_process(s);
    }
  }
  // A statement that failed with a result goes through the status dispatch like any other: the
  // cursor keeps its status message and the error names the cursor. Other failures (the BEGIN, no
  // result at all) are the connection's.
  if (error && !(sent && error.result)) return raise_session_error(conn, nullptr, error);
  // The server messages delivered when the lock was released may have run a statement on this cursor.
  free_curs_result(curs);
  curs->vxres = error ? error.result.release() : res;
  curs_reset_result_state(curs);
  return handle_result(curs, count_only, error, copy) < 0 ? -1 : 1;
}

int zrt_execute_nonblocking(cursorObject* curs, const char* query) {
  connectionObject* conn = curs->connection;
  free_curs_result(curs);
  // The cursor becomes the owner together with the statement, under the lock: a poller in another
  // thread sees both or neither.
  PyRef owner = PyRef::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(curs), nullptr));
  if (!owner) return -1;
  SessionError error;
  {
    SessionLock s(conn);
    if (ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK || !ZRTStatementSend(s.handle(), query)) {
      s.fail(error, nullptr);
    } else {
      int flushed = ZRTConnectionFlush(s.handle());
      if (flushed == 0 || flushed == 1) {
        conn->async_status = flushed == 0 ? ASYNC_READ : ASYNC_WRITE;
        owner.reset(std::exchange(conn->async_owner, owner.release()));
      } else {
        // The statement may be partly sent: nothing can resume the session.
        s.fail(error, nullptr);
        conn->closed = 2;
      }
    }
  }
  if (error) return raise_session_error(conn, nullptr, error);
  return 0;
}

}  // namespace

int zrt_execute(cursorObject* curs, const char* query, int async, int count_only, int skip_begin) noexcept {
  if (!async) return zrt_execute_blocking(curs, query, count_only, skip_begin);
  return zrt_execute_nonblocking(curs, query);
}

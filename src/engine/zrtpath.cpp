// Statement execution: sends statement texts through libzrt with the connection's mutex held
// and the interpreter lock released, moves results from the connection to the cursor, and turns
// them into cursor state (row count, OID, status message, description and column typecasters).
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "log/mylog.h"
#include "module/error.h"
#include "module/module.h"
#include "typecast/typecast.h"

namespace {

void store_conn_result(connectionObject* conn, ZRTResult* res) {
  if (conn->vxres) ZRTResultFree(conn->vxres);
  conn->vxres = res;
}

void free_curs_result(cursorObject* curs) {
  if (curs->vxres) ZRTResultFree(curs->vxres);
  curs->vxres = nullptr;
}

void reset_result_state(cursorObject* curs) {
  curs->no_rows = 1;
  curs->rowcount = -1;
  curs->rownumber = 0;
  Py_CLEAR(curs->description);
  Py_CLEAR(curs->column_casters);
}

void read_rowcount(cursorObject* curs) {
  const char* count = ZRTResultGetAffectedCount(curs->vxres);
  curs->rowcount = count && *count ? static_cast<int>(strtol(count, nullptr, 10)) : -1;
}

// The typecaster for one column, with the oracle-mode redirection of small integral NUMERICs.
PyObject* column_cast(cursorObject* curs, const ZRTResult* res, int i) {
  ZRTOid oid = ZRTResultGetColumnType(res, i);
  if (curs->connection->database_mode == DATABASE_MODE_ORACLE && oid == 1700) {
    int m = ZRTResultGetColumnModifier(res, i);
    if (m > 0) m -= 4;
    int precision = (m >> 16) & 0xFFFF, scale = m & 0xFFFF;
    TVLOG(TVLOG_DEBUG5, "DEBUG5", "_get_cast", "INFO", "precision--%d, scale--%d.\n", precision, scale);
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

int fetch_tuples(cursorObject* curs) {
  connectionObject* conn = curs->connection;
  conn_lock_with_gil(conn);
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
  {
    GilRelease nogil;
    pthread_mutex_unlock(&conn->lock);
  }
  return outcome;
}

// Ends a COPY that no file object takes part in, so that the connection stays usable: the
// outgoing data is read and dropped, an incoming transfer is refused.
void end_copy(connectionObject* conn, int status) {
  GilRelease nogil;
  ConnLock lock(conn);
  if (status == ZRT_COPY_OUT) {
    char* buffer;
    while (ZRTCopyReceiveData(conn->vxconn, &buffer, 0) > 0) ZRTFreeMemory(buffer);
  } else {
    ZRTCopySendEnd(conn->vxconn, "COPY FROM STDIN needs a file object");
  }
  ZRTResult* res;
  while ((res = ZRTConnectionGetResult(conn->vxconn)) != nullptr) ZRTResultFree(res);
}

// The status dispatch of a statement result held by the cursor; 1 on success, -1 on failure.
int handle_result(cursorObject* curs, int count_only) {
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
      curs->rowcount = -1;
      free_curs_result(curs);
      end_copy(conn, status);
      PyErr_SetString(NotSupportedError, "COPY is not supported by this cursor method");
      return -1;
    case ZRT_BAD_RESPONSE:
    case ZRT_NONFATAL_ERROR:
    case ZRT_FATAL_ERROR:
      zrt_raise(conn, curs, nullptr);
      return -1;
    case ZRT_COPY_BOTH:
      curs->rowcount = -1;
      return 1;
    default:
      tv_raise(NotSupportedError, "got server response with unsupported status %s", ZRTResultStatusName(status));
      free_curs_result(curs);
      return -1;
  }
}

}  // namespace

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

int zrt_execute_command_locked(connectionObject* conn, const char* query, PyThreadState** tstate) noexcept {
  store_conn_result(conn, ZRTStatementExecute(conn->vxconn, query));
  if (!conn->vxres) {
    PyEval_RestoreThread(*tstate);
    if (!PyErr_Occurred()) {
      const char* msg = ZRTConnectionGetLastError(conn->vxconn);
      PyMem_Free(conn->pending_error);
      conn->pending_error = msg && *msg ? tv_strdup(msg) : nullptr;
      PyErr_Clear();  // a failed copy only loses the message
    }
    *tstate = PyEval_SaveThread();
    return -1;
  }
  if (ZRTResultGetStatus(conn->vxres) == ZRT_COMMAND_OK) {
    store_conn_result(conn, nullptr);
    return 0;
  }
  return -1;
}

int zrt_execute_blocking(cursorObject* curs, const char* query, int count_only, int skip_begin) noexcept {
  connectionObject* conn = curs->connection;
  free_curs_result(curs);
  PyThreadState* tstate = PyEval_SaveThread();
  pthread_mutex_lock(&conn->lock);
  if (!conn->vxconn) {
    // Closed by another thread while this one waited for the mutex.
    pthread_mutex_unlock(&conn->lock);
    PyEval_RestoreThread(tstate);
    PyErr_SetString(InterfaceError, "connection already closed");
    return -1;
  }
  if (!skip_begin && zrt_begin_locked(conn, &tstate) < 0) {
    pthread_mutex_unlock(&conn->lock);
    PyEval_RestoreThread(tstate);
    zrt_complete_error(conn);
    return -1;
  }
  store_conn_result(conn, ZRTStatementExecute(conn->vxconn, query));
  if (!conn->vxres) {
    if (ZRTConnectionGetStatus(conn->vxconn) == ZRT_CONNECTION_BAD) conn->closed = 2;
    // The message belongs to the handle: copy it while the mutex keeps the handle alive.
    char* message = strdup(ZRTConnectionGetLastError(conn->vxconn));
    pthread_mutex_unlock(&conn->lock);
    PyEval_RestoreThread(tstate);
    if (!PyErr_Occurred())
      PyErr_SetString(OperationalError, !message ? "out of memory" : *message ? message : "unknown error");
    free(message);
    return -1;
  }
  PyEval_RestoreThread(tstate);
  curs->vxres = std::exchange(conn->vxres, nullptr);
  conn_notifies_process(conn);
  conn_notice_process(conn);
  tstate = PyEval_SaveThread();
  pthread_mutex_unlock(&conn->lock);
  PyEval_RestoreThread(tstate);
  reset_result_state(curs);
  return handle_result(curs, count_only) < 0 ? -1 : 1;
}

int zrt_execute_nonblocking(cursorObject* curs, const char* query) noexcept {
  connectionObject* conn = curs->connection;
  free_curs_result(curs);
  bool ok = false;
  {
    GilRelease nogil;
    ConnLock lock(conn);
    if (!ZRTStatementSend(conn->vxconn, query)) {
      if (ZRTConnectionGetStatus(conn->vxconn) == ZRT_CONNECTION_BAD) conn->closed = 2;
    } else {
      int flushed = ZRTConnectionFlush(conn->vxconn);
      if (flushed == 0 || flushed == 1) {
        conn->async_status = flushed == 0 ? ASYNC_READ : ASYNC_WRITE;
        ok = true;
      }
    }
  }
  if (!ok) {
    PyErr_SetString(OperationalError, ZRTConnectionGetLastError(conn->vxconn));
    return -1;
  }
  PyObject* ref = PyWeakref_NewRef(reinterpret_cast<PyObject*>(curs), nullptr);
  if (!ref) return -1;
  Py_XSETREF(conn->async_owner, ref);
  return 0;
}

int zrt_execute(cursorObject* curs, const char* query, int async, int count_only, int skip_begin) noexcept {
  connectionObject* conn = curs->connection;
  if (ZRTConnectionGetStatus(conn->vxconn) != ZRT_CONNECTION_OK) {
    if (ZRTConnectionGetStatus(conn->vxconn) == ZRT_CONNECTION_BAD) conn->closed = 2;
    PyErr_SetString(OperationalError, ZRTConnectionGetLastError(conn->vxconn));
    return -1;
  }
  if (!async) return zrt_execute_blocking(curs, query, count_only, skip_begin);
  return zrt_execute_nonblocking(curs, query);
}


// Statements sent together: executemany's statements queued in the client library's pipeline mode
// and answered in one exchange, then handed to the cursor in order as one-by-one execution would.
#include <utility>

#include "core/globals.h"
#include "core/pyref.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

namespace {

// One statement of the pipeline: its text (read without the interpreter lock: the caller holds the
// bytes) and its result once received.
struct Slot {
  const char* text;
  ZRTResult* result;
};

// Leaves pipeline mode, first reading and dropping what is still pending of the batch (after a
// failed read); false when the connection cannot leave it.
bool leave_pipeline(ZRTConnection* handle) {
  int nulls = 0;  // two in a row: nothing more will come
  while (!ZRTexitPipelineMode(handle)) {
    if (nulls == 2 || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK) return false;
    ZRTResult* res = ZRTConnectionGetResult(handle);
    nulls = res ? 0 : nulls + 1;
    ZRTResultFree(res);
  }
  return true;
}

// Sends the n statements in one pipeline and takes their results into their slots, in order;
// returns how many arrived. A failure of the exchange itself is recorded in `error`.
Py_ssize_t run_pipeline(SessionLock& s, SessionError& error, Slot* slots, Py_ssize_t n) {
  ZRTConnection* handle = s.handle();
  if (!ZRTenterPipelineMode(handle)) {
    s.fail(error, nullptr);
    return 0;
  }
  Py_ssize_t sent = 0;
  while (sent < n && ZRTStatementSendSingle(handle, slots[sent].text)) ++sent;
  Py_ssize_t received = 0;
  // Without the sync the server would keep its answers: nothing can be read then.
  if (ZRTpipelineSync(handle)) {
    // Each statement's answer is one result followed by null; the batch ends with the sync result.
    // Two nulls in a row mean nothing more will come (the connection is lost).
    bool answer_starts = true;
    for (;;) {
      ZRTResult* res = ZRTConnectionGetResult(handle);
      if (!res) {
        if (answer_starts) break;
        answer_starts = true;
        continue;
      }
      if (ZRTResultGetStatus(res) == ZRT_PIPELINE_SYNC) {
        ZRTResultFree(res);
        break;
      }
      if (answer_starts && received < sent)
        slots[received++].result = res;
      else
        ZRTResultFree(res);
      answer_starts = false;
    }
  }
  // A lost connection may still have answered every statement (those after the failure aborted).
  if (!leave_pipeline(handle) || received < n || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK)
    s.fail(error, nullptr);
  return received;
}

// The results of the first `count` statements, in order. Results that need nothing but their row
// count (and OID) are read here; the last one and any other status go through the cursor's result
// handling, which raises the first failure with its own class. Frees every result.
int hand_over(cursorObject* curs, PyObject* const* statements, Slot* slots, Py_ssize_t count, long* total) {
  for (Py_ssize_t i = 0; i < count; ++i) {
    ZRTResult* res = std::exchange(slots[i].result, nullptr);
    int status = ZRTResultGetStatus(res);
    if (i + 1 < count && (status == ZRT_COMMAND_OK || status == ZRT_TUPLES_OK)) {
      curs->rowcount = result_rowcount(res);
      if (status == ZRT_COMMAND_OK) curs->lastrowid = ZRTResultGetInsertOid(res);
      ZRTResultFree(res);
      add_rowcount(total, curs->rowcount);
      continue;
    }
    Py_INCREF(statements[i]);
    Py_XSETREF(curs->query, statements[i]);
    if (curs_take_result(curs, res, 1) < 0) {
      for (Py_ssize_t j = i + 1; j < count; ++j) ZRTResultFree(slots[j].result);
      return -1;
    }
    add_rowcount(total, curs->rowcount);
  }
  return 0;
}

}  // namespace

int zrt_execute_pipeline(cursorObject* curs, PyObject* const* statements, Py_ssize_t n, long* total) noexcept {
  if (n == 0) return 0;
  // A wait callback drives each exchange itself, so the statements go one by one through it.
  if (wait_callback_set()) return 1;
  connectionObject* conn = curs->connection;
  auto* slots = static_cast<Slot*>(PyMem_Calloc(static_cast<size_t>(n), sizeof(Slot)));
  if (!slots) {
    PyErr_NoMemory();
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; ++i) slots[i].text = PyBytes_AS_STRING(statements[i]);
  ZRTResultFree(curs->vxres);
  curs->vxres = nullptr;

  SessionError error;
  bool begun = false, in_transaction = false;
  Py_ssize_t received = 0;
  {
    SessionLock s(conn);
    if (!s.handle()) {
      // Closed by another thread while this one waited for the mutex, or busy with a COPY.
      s.fail(error, nullptr);
    } else if (ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK) {
      s.fail(error, nullptr);
    } else if (begin_transaction(s, error) == 0) {
      begun = true;
      // Only inside a transaction block does a failure leave the statements before it in place, as
      // it would one by one; outside one the pipeline would run them as one unit.
      in_transaction = ZRTConnectionGetTransactionStatus(s.handle()) == ZRT_TRANS_INTRANS;
      if (in_transaction) received = run_pipeline(s, error, slots, n);
      conn_notifies_process(s);
    }
  }
  int rv;
  if (!begun)
    rv = raise_session_error(conn, nullptr, error);
  else if (!in_transaction)
    rv = 1;
  else if (hand_over(curs, statements, slots, received, total) < 0)
    rv = -1;
  else
    rv = error ? raise_session_error(conn, nullptr, error) : 0;
  PyMem_Free(slots);
  return rv;
}
